// AsioRaceTests.cpp - TavikAsio's module under a host that opens, streams,
// stops and closes in a loop while the panel's commands arrive through the
// pipe at random moments, on a machine in the test process. The commands
// act on the same driver object and driver link as the host's calls; run
// under ThreadSanitizer (label tsan) any access they make outside the
// driver's lock is reported, and a command that meets a host call halfway
// shows as a failed call, a crash or state left behind.
//
// A host thread reads the sample position meanwhile.
//
// TAVIK_ASIO_STRESS_SECONDS lengthens the run for a stress loop by hand.
#include "AsioHost.h"
#include "AsioMachine.h"

#include <windows.h>

#include <TavikPanelCommand.h>
#include <Win32Host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tavik::asio::AsioHost;
using tavik::asio::HostRecord;

// One PanelCommand as the panel writes it; true once the server has read
// it and closed the connection (it has then acted on it).
bool SendPanelCommand(const char *text)
{
    char message[PANEL_COMMAND_BYTES] = {};
    memcpy(message, text, strlen(text));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        HANDLE pipe =
            CreateFileA(PANEL_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            const BOOL sent = WriteFile(pipe, message, sizeof(message), &written, nullptr);
            char reply;
            DWORD read = 0;
            ReadFile(pipe, &reply, 1, &read, nullptr);
            CloseHandle(pipe);
            return sent && written == sizeof(message);
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

double StressSeconds()
{
    const char *text = getenv("TAVIK_ASIO_STRESS_SECONDS");
    return text != nullptr ? atof(text) : 1.5;
}

// A second driver object of the same process, as a host that looks at the
// driver again while it streams: made, opened and asked about the device,
// given buffers and started when the first host has none at the moment, made
// to change the rate now and then, and released, over and over.
void ProbeWithSecondObjects(HMODULE module, const CLSID &clsid, const std::atomic<bool> &done,
                            std::atomic<unsigned> &objects)
{
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    IClassFactory *factory = nullptr;
    ASSERT_EQ(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
    static ASIOCallbacks quiet = {[](LONG, ASIOBool) {}, [](ASIOSampleRate) {},
                                  [](LONG, LONG, void *, double *) -> LONG { return 0; },
                                  [](ASIOTime *, LONG, ASIOBool) -> ASIOTime * { return nullptr; }};
    std::mt19937 random(23);
    for (unsigned i = 0; !done; ++i) {
        IASIO *second = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, clsid, reinterpret_cast<void **>(&second)), S_OK);
        if (second->init(nullptr) == ASIOTrue) {
            LONG inputs = 0, outputs = 0, inputLatency = 0, outputLatency = 0;
            second->getChannels(&inputs, &outputs);
            second->getLatencies(&inputLatency, &outputLatency);
            if (i % 8 == 7)
                second->setSampleRate(i % 16 == 7 ? 44100.0 : 48000.0);
            ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
            if (second->createBuffers(infos, 2, 128, &quiet) == ASE_OK) {
                second->start();
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
                second->stop();
                second->disposeBuffers();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
        second->Release();
        ++objects;
    }
    factory->Release();
}

void RunRace(bool secondObjects)
{
    auto machine = std::make_unique<AsioMachine>();
    ASSERT_TRUE(machine->started());
    const auto drivers = tavik::asio::InstalledDrivers(TAVIK_MODULE_DIR);
    ASSERT_EQ(drivers.size(), 1u);
    auto host = std::make_unique<AsioHost>();
    std::string error;
    ASSERT_TRUE(host->load(drivers[0], &error)) << error;
    IASIO *driver = host->driver();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);

    std::atomic<bool> done{false};
    std::atomic<unsigned> commandsSent{0};
    std::thread panel([&] {
        static const char *const kCommands[] = {"sr48000", "lc128", "sr44100", "lc256"};
        std::mt19937 random(17);
        for (unsigned i = 0; !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 81));
            if (SendPanelCommand(kCommands[i % 4]))
                ++commandsSent;
        }
    });

    // A host thread that asks for the position as a host's own clock
    // does, at any moment: the position and its time are one pair, never
    // half of one switch and half of the next.
    std::atomic<unsigned> positions{0};
    std::thread sampler([&] {
        while (!done) {
            ASIOSamples position{};
            ASIOTimeStamp time{};
            if (driver->getSamplePosition(&position, &time) == ASE_OK)
                ++positions;
            std::this_thread::sleep_for(50us);
        }
    });

    std::atomic<unsigned> objects{0};
    std::thread prober([&] {
        if (secondObjects)
            ProbeWithSecondObjects(host->module(), drivers[0].clsid, done, objects);
    });

    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(StressSeconds());
    unsigned rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        // A command may change the device's period at any moment: the
        // stream may stop by itself, and a size the device just took from
        // the panel is as good as the host's own.
        if (host->createBuffers(2, 2, rounds % 2 == 0 ? 128 : 256) == ASE_OK) {
            EXPECT_EQ(driver->start(), ASE_OK);
            // The commands register and withdraw the streaming thread's
            // event meanwhile: the bus runs as it comes.
            machine->stepBus(3);
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(host->disposeBuffers(), ASE_OK);
        }
        ++rounds;
    }
    done = true;
    panel.join();
    prober.join();
    sampler.join();
    EXPECT_GT(commandsSent.load(), 3u);
    EXPECT_GT(rounds, 3u);
    EXPECT_GT(positions.load(), 3u);
    if (secondObjects) {
        EXPECT_GT(objects.load(), 3u);
    }

    // Nothing was left behind, and the driver streams as before. (The host's
    // object may still hold the connection with its MeterBlock view: its
    // last createBuffers may have been refused after the getBufferSize that
    // opened it.)
    EXPECT_EQ(machine->asioRingsRegistered(), 0u);
    EXPECT_FALSE(machine->asioSharedBufferHeld());
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(host->createBuffers(2, 2, 256), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(machine->waitForAsioChannels());
    machine->run(50);
    host->clearRecord();
    machine->run(300);
    const HostRecord record = host->record();
    EXPECT_GT(record.bufferSwitches, 50u);
    for (const tavik::asio::InputAnalysis &input : record.inputs) {
        EXPECT_TRUE(input.locked);
        EXPECT_EQ(input.discontinuities, 0u);
    }
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(host->disposeBuffers(), ASE_OK);
    EXPECT_EQ(host->unload(), S_OK);
    EXPECT_EQ(machine->mappings(), 0u);
    EXPECT_EQ(machine->kernelHandles(), 0u);
    host.reset();
    machine.reset();
    for (const std::string &report : AsioMachine::TakeReports())
        ADD_FAILURE() << report;
}

TEST(AsioRaceTest, PanelCommandsDuringTheHostsOpenStreamAndCloseLeaveTheDriverWhole)
{
    RunRace(false);
}

// The same with a second driver object of the process coming and going:
// it neither takes the first host's buffers nor stops its stream, and
// nothing of either is left behind.
TEST(AsioRaceTest, ASecondDriverObjectComingAndGoingLeavesTheFirstHostsStreamWhole)
{
    RunRace(true);
}

} // namespace
