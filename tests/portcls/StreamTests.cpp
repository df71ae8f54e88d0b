/*
 * StreamTests.cpp - the audio engine streaming through the fixture's WaveRT
 * pins: render and capture in notification and polling mode, stepped by the
 * fixture's hardware on the virtual clock, with the counter pattern checked
 * end to end; state changes; the WaveRT pin properties; the format-change
 * event; and a paced run on the real clock.
 */
#include "PortClsFixture.h"

#include <KernelProcess.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

namespace {

using tavik::audio::BufferMode;
using tavik::audio::StreamOptions;

constexpr ULONG FrameBytes = 8; /* stereo, 32-bit containers */

/* Frames of the DAC recording from byte Start on that do not follow the
   counter pattern from its first frame (24 valid bits, left-justified). */
size_t PatternMismatches(const std::vector<UCHAR> &Dac, size_t Start, size_t Frames)
{
    size_t Mismatches = 0;
    for (size_t Frame = 0; Frame < Frames; ++Frame)
        for (int Channel = 0; Channel < 2; ++Channel) {
            int32_t Container;
            memcpy(&Container, Dac.data() + Start + Frame * FrameBytes + Channel * 4, 4);
            if ((Container >> 8) != tavik::instrument::counterSample(Frame, Channel, 3) || (Container & 0xFF) != 0) {
                ++Mismatches;
                break;
            }
        }
    return Mismatches;
}

StreamOptions Options(BufferMode Mode)
{
    StreamOptions O;
    O.mode = Mode;
    O.bufferMs = 20; /* two 10 ms packets, or a 20 ms polling buffer */
    return O;
}

TEST_F(PortClsTest, RenderMovesTheSourceToTheDacInBothModes)
{
    Boot();
    for (BufferMode Mode : {BufferMode::Notification, BufferMode::Polling}) {
        SCOPED_TRACE(Mode == BufferMode::Notification ? "notification" : "polling");
        tavik::audio::EngineStream &Stream = OpenStream(false, Options(Mode));
        EXPECT_EQ(Stream.bufferMode(), Mode);
        EXPECT_EQ(Stream.bufferBytes(), 2 * PacketFrames * FrameBytes);
        EXPECT_EQ(Stream.mode(), std::optional<GUID>(AUDIO_SIGNALPROCESSINGMODE_RAW));
        Stream.setSource(tavik::instrument::makeCounterSource());
        size_t Start = FixDacBytes().size();
        ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
        Step(Stream, 12);
        std::vector<UCHAR> Dac = FixDacBytes();
        ASSERT_EQ(Dac.size() - Start, 12 * PacketFrames * FrameBytes);
        EXPECT_EQ(PatternMismatches(Dac, Start, 12 * PacketFrames), 0u);
        tavik::audio::StreamStats Stats = Stream.stats();
        EXPECT_EQ(Stats.lastError, STATUS_SUCCESS);
        EXPECT_EQ(Stats.timeouts, 0u);
        if (Mode == BufferMode::Notification) {
            EXPECT_EQ(Stats.packets, 14u); /* packet 0 before RUN, packet 1 at RUN, one per packet played */
        }
        /* The engine writes through its own mapping of the buffer's pages. */
        std::vector<KH_USER_MAPPING_INFO> Mappings = KhProcessMappings(Engine->process());
        ASSERT_EQ(Mappings.size(), 1u);
        EXPECT_EQ(Mappings[0].UserAddress, Stream.bufferAddress());
        Streams.clear();
        EXPECT_TRUE(KhProcessMappings(Engine->process()).empty());
    }
    EXPECT_EQ(KhPoolTagStats('fBcP').Blocks, 0u);
}

/*
 * The engine holds a device to Windows' WaveRT contract: a device whose
 * count moves one packet per notification and whose positions agree with
 * it passes; an engine that sleeps through notifications sees the count
 * jump and reports the packets it missed as glitches.
 */
TEST_F(PortClsTest, EngineChecksTheWaveRtContract)
{
    Boot();
    tavik::audio::EngineStream &Stream = OpenStream(false, Options(BufferMode::Notification));
    Stream.setSource(tavik::instrument::makeCounterSource());
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    Step(Stream, 6);
    tavik::audio::StreamStats Stats = Stream.stats();
    EXPECT_EQ(Stats.glitches, 0u);
    EXPECT_EQ(Stats.contractErrors, 0u) << (Stats.lastBreach != nullptr ? Stats.lastBreach : "");

    /* Three packets played while the engine slept. */
    KhClockAdvance(3LL * PacketFrames * 10000000 / FixConfig.RateHz);
    Step(Stream, 4);
    Stats = Stream.stats();
    EXPECT_EQ(Stats.glitches, 1u);
    EXPECT_EQ(Stats.contractErrors, 0u) << (Stats.lastBreach != nullptr ? Stats.lastBreach : "");
    EXPECT_EQ(Stream.stop(), STATUS_SUCCESS);
    EXPECT_EQ(Stream.stats().contractErrors, 0u) << "RUN, PAUSE, ACQUIRE, STOP, each reported back";
}

TEST_F(PortClsTest, CaptureDeliversTheAdcPatternInBothModes)
{
    Boot();
    for (BufferMode Mode : {BufferMode::Notification, BufferMode::Polling}) {
        SCOPED_TRACE(Mode == BufferMode::Notification ? "notification" : "polling");
        tavik::audio::EngineStream &Stream = OpenStream(true, Options(Mode));
        auto Analyser = std::make_shared<tavik::instrument::Analyser>();
        Analyser->expect({tavik::instrument::Expectation::Kind::Counter});
        Stream.setSink(Analyser);
        ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
        Step(Stream, 12);
        tavik::instrument::AnalyserReport Report = Analyser->report();
        EXPECT_EQ(Report.frames, 12 * PacketFrames);
        EXPECT_TRUE(Report.locked);
        EXPECT_EQ(Report.discontinuities, 0u);
        EXPECT_EQ(Report.mismatchedFrames, 0u);
        EXPECT_EQ(Stream.stats().lastError, STATUS_SUCCESS);
        Streams.clear();
    }
}

/* Each of the engine's checks of the WaveRT contract sees a device that
   breaks it, in the mode where the engine reads what is broken; the same
   device unbroken passes them all. In polling mode the position runs back a
   packet per packet from the third on: with a 50 ms buffer each step back
   reads as four packets on, which only the time the device had gives away. */
TEST_F(PortClsTest, TheEngineReportsEachBreachOfTheContract)
{
    const char *PositionBack = "the position went back (it ran ahead of the time the device had)";
    const struct {
        FIX_BREAK Break;
        bool Capture;
        BufferMode Mode;
        const char *Breach;
    } Cases[] = {
        {FIX_BREAK::None, false, BufferMode::Notification, nullptr},
        {FIX_BREAK::None, true, BufferMode::Notification, nullptr},
        {FIX_BREAK::None, false, BufferMode::Polling, nullptr},
        {FIX_BREAK::None, true, BufferMode::Polling, nullptr},
        {FIX_BREAK::PacketCountBack, false, BufferMode::Notification, "the packet count went back"},
        {FIX_BREAK::PresentationBack, false, BufferMode::Notification, "the presentation position went back"},
        {FIX_BREAK::ReadPacketRepeated, true, BufferMode::Notification, "a capture packet number came again"},
        {FIX_BREAK::PositionBack, false, BufferMode::Polling, PositionBack},
        {FIX_BREAK::PositionBack, true, BufferMode::Polling, PositionBack},
    };
    Boot();
    for (const auto &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Capture ? "capture, " : "render, ") +
                     (Case.Mode == BufferMode::Notification ? "notification, " : "polling, ") +
                     (Case.Breach != nullptr ? Case.Breach : "no breach"));
        FixConfig.Break = Case.Break;
        StreamOptions O = Options(Case.Mode);
        if (Case.Mode == BufferMode::Polling)
            O.bufferMs = 50;
        tavik::audio::EngineStream &Stream = OpenStream(Case.Capture, O);
        ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
        Step(Stream, 12);
        tavik::audio::StreamStats Stats = Stream.stats();
        if (Case.Breach == nullptr) {
            EXPECT_EQ(Stats.lastError, STATUS_SUCCESS);
            EXPECT_EQ(Stats.contractErrors, 0u) << (Stats.lastBreach != nullptr ? Stats.lastBreach : "");
        } else {
            EXPECT_GT(Stats.contractErrors, 0u);
            EXPECT_STREQ(Stats.lastBreach, Case.Breach);
        }
        Streams.clear();
    }
}

TEST_F(PortClsTest, PauseHoldsAndStopRestartsTheStream)
{
    Boot();
    tavik::audio::EngineStream &Stream = OpenStream(false, Options(BufferMode::Notification));
    Stream.setSource(tavik::instrument::makeCounterSource());
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    /* Kernel streaming steps the pin through every state. */
    std::vector<std::string> Lines = FixLogLines();
    std::vector<std::string> States;
    for (const std::string &L : Lines)
        if (L.rfind("pin 0 state", 0) == 0)
            States.push_back(L.substr(12));
    EXPECT_EQ(States, (std::vector<std::string>{"ACQUIRE", "PAUSE", "RUN"}));

    Step(Stream, 4);
    ASSERT_EQ(Stream.pause(), STATUS_SUCCESS);
    size_t Held = FixDacBytes().size();
    EXPECT_EQ(Held, 4 * PacketFrames * FrameBytes);
    KhClockAdvance(10 * 100000);
    EXPECT_EQ(Stream.service(0), STATUS_TIMEOUT); /* no packet completes in PAUSE */
    EXPECT_EQ(FixDacBytes().size(), Held);

    /* Resumed, the stream goes on where it was. */
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    Step(Stream, 4);
    std::vector<UCHAR> Dac = FixDacBytes();
    EXPECT_EQ(PatternMismatches(Dac, 0, 8 * PacketFrames), 0u);
    EXPECT_EQ(Stream.stats().lateErrors + Stream.stats().overrunErrors, 0u);

    ASSERT_EQ(Stream.stop(), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("pin 0 state STOP"));
    KSSTATE State = KSSTATE_RUN;
    ASSERT_EQ(Stream.pin().state(&State), STATUS_SUCCESS);
    EXPECT_EQ(State, KSSTATE_STOP);
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    Step(Stream, 2);
    EXPECT_EQ(FixDacBytes().size(), 10 * PacketFrames * FrameBytes);
    EXPECT_EQ(Stream.stats().lastError, STATUS_SUCCESS);
}

TEST_F(PortClsTest, WaveRTPinPropertiesReachTheStream)
{
    Boot();
    tavik::audio::EngineStream &Render = OpenStream(false, Options(BufferMode::Notification));
    tavik::ks::KsPin &Pin = Render.pin();
    KSRTAUDIO_HWLATENCY Latency{};
    ASSERT_EQ(Pin.hwLatency(&Latency), STATUS_SUCCESS);
    EXPECT_EQ(Latency.FifoSize, 64u);
    EXPECT_EQ(Latency.CodecDelay, 20u);
    KSAUDIO_PRESENTATION_POSITION Presentation{};
    EXPECT_EQ(Pin.presentationPosition(&Presentation), STATUS_SUCCESS);
    KSRTAUDIO_GETREADPACKET_INFO Read{};
    EXPECT_EQ(Pin.getReadPacket(&Read), STATUS_NOT_SUPPORTED); /* a render stream has no input interface */
    /* Packet numbers other than the next are refused by the stream. */
    EXPECT_EQ(Pin.setWritePacket(3), STATUS_DATA_OVERRUN);
    EXPECT_EQ(Pin.setWritePacket(0), STATUS_SUCCESS);
    /* The format the pin was created with: the mode attribute is announced
       by its Flags. */
    std::vector<uint8_t> Format;
    ASSERT_EQ(Pin.dataFormat(&Format), STATUS_SUCCESS);
    ASSERT_EQ(Format.size(), Render.format().size());
    EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT *>(Format.data())->Flags, (ULONG)KSDATAFORMAT_ATTRIBUTES);
    EXPECT_TRUE(std::equal(Format.begin() + 8, Format.end(), Render.format().begin() + 8));

    /* The buffer belongs to STOP; events are the miniport's to answer for. */
    ASSERT_EQ(Pin.setState(KSSTATE_RUN), STATUS_SUCCESS);
    tavik::ks::KsBuffer Buffer;
    EXPECT_EQ(Pin.allocateBufferWithNotification(2, 7680, &Buffer), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(Pin.setState(KSSTATE_STOP), STATUS_SUCCESS);
    HANDLE Stranger = Engine->createEvent(false, false);
    EXPECT_EQ(Pin.unregisterNotificationEvent(Stranger), STATUS_NOT_FOUND);
    EXPECT_EQ(Pin.registerNotificationEvent((HANDLE)0x4444), STATUS_INVALID_HANDLE);
    Engine->closeHandle(Stranger);

    /* A second buffer replaces the first; the old pages go back. */
    ASSERT_EQ(Pin.allocateBufferWithNotification(4, 4 * 960, &Buffer), STATUS_SUCCESS);
    EXPECT_EQ(Buffer.bytes, 3840u);
    EXPECT_EQ(KhProcessMappings(Engine->process()).size(), 1u);
    EXPECT_EQ(KhPoolTagStats('fBcP').Blocks, 2u); /* one page block and its record */
}

TEST_F(PortClsTest, FormatChangeEventReachesTheEngine)
{
    Boot();
    StreamOptions O = Options(BufferMode::Notification);
    O.watchFormatChange = true;
    tavik::audio::EngineStream &Stream = OpenStream(false, O);
    EXPECT_TRUE(Logged("pin caps event verb 1"));
    EXPECT_FALSE(Stream.formatChanged());
    FixRaiseFormatChange();
    EXPECT_TRUE(Stream.formatChanged());
    EXPECT_TRUE(Stream.formatChanged()) << "the stream's format stays changed";
    Streams.clear();
    EXPECT_TRUE(Logged("pin caps event verb 2"));
    FixRaiseFormatChange(); /* nobody listens any more */
}

TEST_F(PortClsTest, PacedRenderRunsOnTheRealClock)
{
    Boot(false);
    StreamOptions O;
    O.bufferMs = 40;
    O.notificationCount = 4;
    tavik::audio::EngineStream &Stream = OpenStream(false, O);
    Stream.setSource(tavik::instrument::makeCounterSource());
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    Stream.startPaced();
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    /* The engine counts a packet after the device has taken its bytes:
       wait for both. */
    while ((FixDacBytes().size() < 8 * PacketFrames * FrameBytes || Stream.stats().packets < 8u) &&
           std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Stream.stopPaced();
    ASSERT_EQ(Stream.stop(), STATUS_SUCCESS);
    std::vector<UCHAR> Dac = FixDacBytes();
    ASSERT_GE(Dac.size(), 8 * PacketFrames * FrameBytes);
    /* The packets written before the timing mattered arrive intact. */
    EXPECT_EQ(PatternMismatches(Dac, 0, 2 * PacketFrames), 0u);
    EXPECT_GE(Stream.stats().packets, 8u);
}

/* A render source that holds the engine's cycle up once, as a stalled
   engine thread would. */
class StallingSource final : public tavik::instrument::AudioSource {
public:
    void produce(std::span<int32_t> Samples, const tavik::instrument::StreamFormat &) override
    {
        std::fill(Samples.begin(), Samples.end(), 0);
        if (++Calls == 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }

private:
    int Calls = 0;
};

/* A late poll is the engine's own lateness, reported as a late wake is in
   notification mode, so that a break after it is laid at the engine's door
   and not at the device's ring. */
TEST_F(PortClsTest, APacedPollThatComesLateIsReportedLikeALateWake)
{
    Boot(false);
    StreamOptions O = Options(BufferMode::Polling);
    std::atomic<int> Late{0};
    std::atomic<bool> OnCapture{false};
    O.onLateWake = [&](bool Capture, double LateMs, int) {
        if (LateMs >= 20)
            Late++;
        OnCapture = OnCapture || Capture;
    };
    tavik::audio::EngineStream &Stream = OpenStream(false, O);
    Stream.setSource(std::make_shared<StallingSource>());
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    Stream.startPaced(5);
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Late == 0 && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Stream.stopPaced();
    EXPECT_GE(Late.load(), 1);
    EXPECT_FALSE(OnCapture.load());
    EXPECT_GE(Stream.stats().lateWakes, 1u);
    EXPECT_GE(Stream.stats().maxLateWakeMs, 20.0);
}

} // namespace
