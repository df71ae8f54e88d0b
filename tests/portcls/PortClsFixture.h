/*
 * PortClsFixture.h - a machine with the FixAudio adapter on a root device,
 * an audio-engine process connected to it, and helpers to step the fixture's
 * hardware on the virtual clock. The kernel fixture underneath fails a test
 * for any verifier violation or pool block left behind; TearDown destroys
 * the engine's streams, its process and the machine first and checks that
 * no fixture object outlived them.
 */
#pragma once

#include "FixtureAudio.h"

#include <AudioEngine/AudioEngine.h>
#include <KernelTestFixture.h>
#include <Machine/Machine.h>
#include <PcHost.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

class PortClsTest : public KernelTest {
protected:
    static constexpr ULONG PacketFrames = 480; /* 10 ms at 48 kHz, two packets per 20 ms buffer */

    void SetUp() override
    {
        KernelTest::SetUp();
        FixReset();
        PcHostTakeEtwEvents();
        const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
        Folder = std::filesystem::temp_directory_path() /
                 ("tavik-portcls-" + std::to_string(getpid()) + "-" + Info->name());
        std::filesystem::remove_all(Folder);
    }

    void TearDown() override
    {
        Streams.clear();
        Engine.reset();
        Machine.reset();
        std::filesystem::remove_all(Folder);
        EXPECT_EQ(FixLiveObjects(), 0) << "fixture objects outlived the machine";
        /* A clean run traces no error; tests that provoke one take it. */
        for (const KH_LOG_LINE &Line : KhLogLines())
            EXPECT_NE(Line.Level, (ULONG)DPFLTR_ERROR_LEVEL) << Line.Text;
        KernelTest::TearDown();
    }

    /* Boots the machine with the adapter started; the hardware runs on the
       virtual clock unless asked for real time. */
    void Boot(bool VirtualClock = true)
    {
        KhClockSetVirtual(VirtualClock ? TRUE : FALSE);
        Machine = std::make_unique<tavik::machine::Machine>(tavik::machine::Machine::Options{Folder});
        Machine->bindDriver(FIXAUDIO_HARDWARE_ID, {u"FixAudio", FixAudioDriverEntry, {},
                                                   tavik::machine::kMediaClassGuid, {FixTag, FixWdfTag}});
        KH_ROOT_DEVICE Device;
        Device.DeviceId = u"ROOT\\FIXAUDIO";
        Device.HardwareIds = {FIXAUDIO_HARDWARE_ID};
        Device.Description = u"Fixture audio adapter";
        Device.Removable = TRUE;
        Instance = Machine->addRootDevice(Device);
        ASSERT_FALSE(Instance.empty());
        Engine = Machine->connectProcess("audiodg");
        ASSERT_NE(Engine, nullptr);
    }

    tavik::audio::Endpoint EndpointOf(bool Capture)
    {
        for (const tavik::audio::Endpoint &E : tavik::audio::findEndpoints(*Engine))
            if (E.capture == Capture)
                return E;
        ADD_FAILURE() << "no " << (Capture ? "capture" : "render") << " endpoint";
        return {};
    }

    std::u16string FilterPath(const std::u16string &Name)
    {
        for (const tavik::ks::FilterInfo &F : tavik::ks::audioFilters(*Engine))
            if (F.name == Name)
                return F.path;
        ADD_FAILURE() << "no audio filter of that name";
        return {};
    }

    tavik::audio::EngineStream &OpenStream(bool Capture, tavik::audio::StreamOptions Options = {})
    {
        std::unique_ptr<tavik::audio::EngineStream> Stream;
        /* The engine's time is the fixture hardware's clock. */
        if (!Options.clock)
            Options.clock = [] { return (int64_t)KhClockNow(); };
        NTSTATUS Status = tavik::audio::EngineStream::open(*Engine, EndpointOf(Capture), Options, &Stream);
        EXPECT_EQ(Status, STATUS_SUCCESS);
        if (Stream == nullptr)
            throw std::runtime_error("stream did not open");
        Streams.push_back(std::move(Stream));
        return *Streams.back();
    }

    /* Lets the fixture's hardware complete Packets packets, with one engine
       cycle after each. */
    static void Step(tavik::audio::EngineStream &Stream, ULONG Packets, ULONG Frames = PacketFrames)
    {
        for (ULONG I = 0; I < Packets; ++I) {
            KhClockAdvance((LONGLONG)Frames * 10000000 / FixConfig.RateHz);
            Stream.service(0);
        }
    }

    static bool Logged(const std::string &Line)
    {
        std::vector<std::string> Lines = FixLogLines();
        return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
    }

    std::filesystem::path Folder;
    std::unique_ptr<tavik::machine::Machine> Machine;
    std::unique_ptr<tavik::machine::DirectUserPort> Engine;
    std::vector<std::unique_ptr<tavik::audio::EngineStream>> Streams;
    std::u16string Instance;
};
