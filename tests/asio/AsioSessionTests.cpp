// AsioSessionTests.cpp - TavikAsio's module as an ASIO host loads and drives
// it, on a machine in the test process with TavikDRV and the instrument
// looping its output back to its input: channels, buffer sizes and rates
// through the real device path with TavikWDM's notices around a rate
// change, counter audio through the loopback at several buffer sizes,
// stop and dispose undoing what TavikDRV holds, the panel's commands
// through the pipe, device removal reaching the listener window, and the
// control-panel request.
#include "AsioHost.h"
#include "AsioMachine.h"

#include <windows.h>

#include <TavikControl.h>
#include <TavikPanelCommand.h>
#include <TavikWaveRt.h>
#include <Win32Host.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using tavik::asio::AsioHost;
using tavik::asio::HostRecord;
using tavik::asio::InstalledDriver;

// Once the stream has settled, one switch per period of the device while
// the bus ran (the periods' edges fall anywhere in the first and last frame).
void ExpectSwitchesOver(const HostRecord &record, uint32_t ms, double rate, LONG frames)
{
    const double periods = ms * rate / 1000.0 / frames;
    EXPECT_GE(double(record.bufferSwitches), periods - 2);
    EXPECT_LE(double(record.bufferSwitches), periods + 2);
}

// The counter came back locked and whole on every input and at the
// instrument's output.
void ExpectCounterWholeBothWays(const HostRecord &record, const OutStreamCheck &out)
{
    for (size_t i = 0; i < record.inputs.size(); ++i) {
        EXPECT_TRUE(record.inputs[i].locked) << "input " << i;
        EXPECT_EQ(record.inputs[i].discontinuities, 0u) << "input " << i;
    }
    EXPECT_TRUE(out.locked);
    EXPECT_EQ(out.discontinuities, 0u);
}

class AsioSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        M = std::make_unique<AsioMachine>();
        ASSERT_TRUE(M->started());
        const std::vector<InstalledDriver> drivers = tavik::asio::InstalledDrivers(TAVIK_MODULE_DIR);
        ASSERT_EQ(drivers.size(), 1u);
        EXPECT_EQ(drivers[0].name, "Tavik ASIO DRIVER");
        std::string error;
        Host = std::make_unique<AsioHost>();
        ASSERT_TRUE(Host->load(drivers[0], &error)) << error;
    }

    void TearDown() override
    {
        if (Host != nullptr) {
            EXPECT_EQ(Host->unload(), S_OK) << "every object is gone";
            // The module's detach ended its pipe server with it.
            EXPECT_TRUE(Win32HostThreads().empty());
        }
        Host.reset();
        M.reset();
        for (const std::string &report : AsioMachine::TakeReports())
            ADD_FAILURE() << report;
    }

    IASIO *Driver() { return Host->driver(); }

    void ExpectExactRoundTrip(double rate, LONG frames);

    void Open()
    {
        ASSERT_EQ(Driver()->init(nullptr), ASIOTrue);
    }

    void Stream(LONG frames, LONG inputs = 2, LONG outputs = 2, bool timeInfo = true)
    {
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(Host->createBuffers(inputs, outputs, frames, timeInfo), ASE_OK);
        ASSERT_EQ(M->devicePeriodFrames(), ULONG(frames));
        M->expectCounterOut();
        ASSERT_EQ(Driver()->start(), ASE_OK);
        // The streaming thread starts the channels itself.
        ASSERT_TRUE(M->waitForAsioChannels());
    }

    // Pumps this thread's window messages (the listener window's) until the
    // host's record satisfies done.
    bool PumpUntil(const std::function<bool(const HostRecord &)> &done, std::chrono::milliseconds limit = 5s)
    {
        return Host->pumpUntil(done, limit);
    }

    // One PanelCommand as the panel writes it. The server may be between
    // instances, so the pipe is tried for a while; unlike the panel, the
    // test then waits until the server has closed the connection, which it
    // does once it has acted on the message.
    bool SendPanelCommand(const std::string &text, DWORD bytes = PANEL_COMMAND_BYTES, bool waitForServer = true)
    {
        char message[64] = {};
        memcpy(message, text.data(), text.size());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            HANDLE pipe = CreateFileA(PANEL_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                const BOOL sent = WriteFile(pipe, message, bytes, &written, nullptr);
                if (!waitForServer) {
                    CloseHandle(pipe);
                    return sent && written == bytes;
                }
                char reply;
                DWORD read = 0;
                const BOOL answered = ReadFile(pipe, &reply, 1, &read, nullptr);
                CloseHandle(pipe);
                return sent && written == bytes && !answered && GetLastError() == ERROR_BROKEN_PIPE;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::unique_ptr<AsioMachine> M;
    std::unique_ptr<AsioHost> Host;
};

TEST_F(AsioSessionTest, TheDriverReportsTheDevicesChannelsBufferSizesAndClock)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(Driver()->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 2);

    struct Channel {
        ASIOBool isInput;
        LONG channel;
        ASIOError result;
        const char *name;
    };
    for (const Channel c : {Channel{ASIOTrue, 0, ASE_OK, "In Tavik 1/2:L"}, Channel{ASIOTrue, 1, ASE_OK, "In Tavik 1/2:R"},
                            Channel{ASIOFalse, 0, ASE_OK, "Out Tavik 1/2:L"}, Channel{ASIOFalse, 1, ASE_OK, "Out Tavik 1/2:R"},
                            Channel{ASIOTrue, 2, ASE_InvalidParameter, ""}, Channel{ASIOFalse, -1, ASE_InvalidParameter, ""}}) {
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.isInput;
        EXPECT_EQ(Driver()->getChannelInfo(&info), c.result) << c.channel;
        if (c.result == ASE_OK) {
            EXPECT_STREQ(info.name, c.name);
            EXPECT_EQ(info.type, ASIOSTInt32LSB);
            EXPECT_EQ(info.isActive, ASIOTrue);
            EXPECT_EQ(info.channelGroup, 0);
        }
    }

    // The preferred size is the device's period when it is one of the
    // driver's sizes.
    struct Period {
        uint32_t deviceFrames;
        LONG preferred;
    };
    for (const Period p : {Period{256, 256}, Period{128, 128}, Period{48, 256}, Period{1024, 1024}}) {
        M->setDevicePeriodFrames(p.deviceFrames);
        LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(preferred, p.preferred) << p.deviceFrames;
        EXPECT_EQ(minSize, 32);
        EXPECT_EQ(maxSize, 1024);
        EXPECT_EQ(granularity, -1);
        // What they add up to is measured below (the round-trip table).
        LONG inputLatency = 0, outputLatency = 0;
        ASSERT_EQ(Driver()->getLatencies(&inputLatency, &outputLatency), ASE_OK);
        EXPECT_GT(inputLatency, LONG(p.deviceFrames)) << "a period of capture and its URB";
        EXPECT_GT(outputLatency, LONG(2 * p.deviceFrames)) << "the host's two halves and the USB path";
    }
}

TEST_F(AsioSessionTest, ARateChangeReachesTheDeviceBetweenTavikWdmsTwoNotices)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
        EXPECT_EQ(Driver()->canSampleRate(rate), ASE_OK) << rate;
    for (double rate : {0.0, 32000.0, 48000.5})
        EXPECT_EQ(Driver()->canSampleRate(rate), ASE_NoClock) << rate;
    ASIOSampleRate rate = 0;
    ASSERT_EQ(Driver()->getSampleRate(&rate), ASE_OK);
    ASSERT_EQ(rate, 48000.0);
    ASSERT_EQ(M->deviceRate(), 48000u);

    ASSERT_EQ(Host->createBuffers(2, 2, 256), ASE_OK);
    EXPECT_EQ(Driver()->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(M->deviceRate(), 96000u);
    const std::vector<WaveRtNotice> notices = M->waveRtNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].category, WAVERT_CONTROL_CATEGORY);
    EXPECT_EQ(notices[0].command, WAVERT_CONTROL_RATE_CHANGING);
    EXPECT_EQ(notices[0].newRate, 96000u);
    EXPECT_EQ(notices[0].oldRate, 48000u);
    EXPECT_EQ(notices[0].deviceRate, 48000u) << "told before the change";
    EXPECT_EQ(notices[1].command, WAVERT_CONTROL_RATE_CHANGED);
    EXPECT_EQ(notices[1].newRate, 96000u);
    EXPECT_EQ(notices[1].oldRate, 0u);
    EXPECT_EQ(notices[1].deviceRate, 96000u) << "told after it";
    HostRecord record = Host->record();
    EXPECT_EQ(record.sampleRateChanges, (std::vector<double>{96000}));
    EXPECT_EQ(record.resetRequests, 1u);
    ASSERT_EQ(Driver()->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 96000.0);

    M->clearWaveRtNotices();
    EXPECT_EQ(Driver()->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(Driver()->setSampleRate(32000), ASE_NoClock);
    EXPECT_TRUE(M->waveRtNotices().empty());
    EXPECT_EQ(Host->record().resetRequests, 1u);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

TEST_F(AsioSessionTest, CounterAudioLoopsBackIntactAtEveryBufferSize)
{
    struct Case {
        double rate;
        LONG frames;
        LONG inputs, outputs;
        bool timeInfo;
    };
    // Every rate. At 44100, 88200 and 176400 Hz the packet sizes vary, so
    // now and then an input block completes in the frame whose render
    // completion takes the output block that input pays for; these sizes
    // meet such a frame within the run.
    const Case cases[] = {
        {48000, 256, 2, 2, true},
        {48000, 32, 2, 2, true},
        {96000, 128, 2, 2, false},
        {192000, 1024, 2, 2, true},
        {44100, 512, 2, 2, true},
        {44100, 64, 2, 2, true},
        {88200, 1024, 2, 2, false},
        {88200, 128, 2, 2, true},
        {176400, 256, 2, 2, true},
        {176400, 1024, 2, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.rate)) + " Hz, " + std::to_string(c.frames) + " frames");
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(Driver()->setSampleRate(c.rate), ASE_OK);
        Host->clearRecord();
        ASSERT_NO_FATAL_FAILURE(Stream(c.frames, c.inputs, c.outputs, c.timeInfo));

        EXPECT_EQ(M->asioRingsRegistered(), 4u);

        // The first frames (the thread's start and pre-roll) are left out of
        // the switch count. The audio needs no settling time: the silence
        // ahead of the first counter frame is not a gap, so a block lost
        // early in the stream counts too.
        M->run(10);
        Host->clearRecord();
        M->expectCounterOut();
        const uint32_t ms = 1500;
        M->run(ms);
        // The streaming thread started the channels and runs time-critical
        // in the "Pro Audio" class.
        EXPECT_EQ(M->asioRenderMask(), 3u);
        EXPECT_EQ(M->asioCaptureMask(), 3u);
        bool proAudio = false;
        for (const Win32HostThread &t : Win32HostThreads())
            proAudio |= t.mmTask == "Pro Audio" && t.mmPriority == 1 && t.priority == THREAD_PRIORITY_TIME_CRITICAL;
        EXPECT_TRUE(proAudio);
        const HostRecord record = Host->record();
        ExpectSwitchesOver(record, ms, c.rate, c.frames);
        ASSERT_GE(record.switchIndices.size(), 4u);
        for (size_t i = 1; i < record.switchIndices.size(); ++i)
            EXPECT_EQ(record.switchIndices[i], 1 - record.switchIndices[i - 1]) << "switch " << i << " alternates";
        if (c.timeInfo) {
            EXPECT_EQ(record.timeInfoSwitches, record.bufferSwitches);
            EXPECT_EQ(record.lastSamplePosition - record.firstSamplePosition,
                      (record.bufferSwitches - 1) * uint64_t(c.frames));
            EXPECT_EQ(record.lastTimeInfoFlags, ULONG(kSystemTimeValid | kSamplePositionValid | kSampleRateValid));
        } else {
            EXPECT_EQ(record.timeInfoSwitches, 0u);
        }
        for (size_t i = 0; i < record.inputs.size(); ++i) {
            EXPECT_TRUE(record.inputs[i].locked) << "input " << i;
            EXPECT_EQ(record.inputs[i].discontinuities, 0u) << "input " << i;
            EXPECT_GT(record.inputs[i].lockedFrames, uint64_t(c.rate)) << "input " << i;
        }
        const OutStreamCheck out = M->outStream();
        EXPECT_TRUE(out.locked);
        EXPECT_EQ(out.discontinuities, 0u);

        EXPECT_EQ(Driver()->stop(), ASE_OK);
        EXPECT_EQ(M->asioRenderMask() | M->asioCaptureMask(), 0u);
        EXPECT_FALSE(M->asioEventRegistered());
        const uint64_t switches = Host->record().bufferSwitches;
        M->run(50);
        EXPECT_EQ(Host->record().bufferSwitches, switches) << "no switch after stop";
        EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
        EXPECT_EQ(M->asioRingsRegistered(), 0u);
        EXPECT_FALSE(M->asioSharedBufferHeld());
        EXPECT_EQ(M->mappings(), 0u) << "the MeterBlock view went with the connection";
        EXPECT_EQ(Driver()->disposeBuffers(), ASE_NotPresent);
    }
}

// The round trip a host measures with a counter through the instrument's
// loop (64 frames) is the reported input + output latency plus that loop, to
// the frame: one session at this rate and size, with the loop drained after.
void AsioSessionTest::ExpectExactRoundTrip(double rate, LONG frames)
{
    constexpr int64_t kLoopFrames = 64;
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Driver()->setSampleRate(rate), ASE_OK);
    Host->clearRecord();
    ASSERT_NO_FATAL_FAILURE(Stream(frames));
    LONG inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(Driver()->getLatencies(&inputLatency, &outputLatency), ASE_OK);
    // Two round trips and a little: the counter is back and steady.
    M->run(uint32_t(2 * (inputLatency + outputLatency + kLoopFrames) * 1000 / int64_t(rate)) + 20);
    const HostRecord record = Host->record();
    for (size_t i = 0; i < record.inputs.size(); ++i) {
        const tavik::asio::InputAnalysis &input = record.inputs[i];
        ASSERT_TRUE(input.roundTripKnown) << "input " << i;
        EXPECT_EQ(input.discontinuities, 0u) << "input " << i;
        EXPECT_EQ(input.roundTripMin, input.roundTripMax) << "input " << i;
        EXPECT_EQ(input.roundTripMin - kLoopFrames, int64_t(inputLatency + outputLatency)) << "input " << i;
    }
    EXPECT_EQ(M->outStream().discontinuities, 0u);
    EXPECT_EQ(Driver()->stop(), ASE_OK);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
    // The loop drains before the next counter starts.
    M->run(uint32_t((inputLatency + outputLatency) * 1000 / int64_t(rate)) + 20);
}

// The exact round trip at every rate and every size getBufferSize offers,
// and the same at a second start on the streams that already run (the first
// start at each size restarts them). It does not depend on the bus frame
// each stream started on: in real time the frame may move on between
// TavikDRV's start of the capture stream and its start of the render
// stream. The render stream starts 0, 1 or 2 frames after the capture
// stream, so that every rate and every size meets each.
TEST_F(AsioSessionTest, TheMeasuredRoundTripIsTheReportedLatencyAtEveryRateAndSize)
{
    const double rates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
    for (size_t rateIndex = 0; rateIndex < std::size(rates); ++rateIndex) {
        const double rate = rates[rateIndex];
        for (LONG frames = 32, sizeIndex = 0; frames <= 1024; frames *= 2, ++sizeIndex) {
            const uint32_t renderDelay = uint32_t(rateIndex + size_t(sizeIndex)) % 3;
            M->delayRenderStart(renderDelay);
            for (int start = 0; start < 2; ++start) {
                SCOPED_TRACE(std::to_string(int(rate)) + " Hz, " + std::to_string(frames) + " frames, start " +
                             std::to_string(start) + ", render started " + std::to_string(renderDelay) +
                             " frames after capture");
                ASSERT_NO_FATAL_FAILURE(ExpectExactRoundTrip(rate, frames));
            }
        }
    }
}

// The exact round trip after the rate moves, up or down, at the same size or
// another: whatever the instrument held of the stream at the old rate is not
// carried into the new one.
TEST_F(AsioSessionTest, TheMeasuredRoundTripStaysTheReportedLatencyOverRateChanges)
{
    struct Transition {
        double fromRate;
        LONG fromFrames;
        double toRate;
        LONG toFrames;
    };
    const Transition transitions[] = {
        {48000, 128, 96000, 128},  // up, same size
        {96000, 128, 48000, 128},  // down, same size
        {192000, 256, 48000, 256}, // down
        {88200, 64, 44100, 64},    // down
        {176400, 512, 44100, 512}, // down
        {192000, 128, 96000, 128}, // down
        {44100, 256, 176400, 256}, // up
        {96000, 128, 48000, 256},  // down, another size
        {48000, 512, 192000, 64},  // up, another size
    };
    for (const Transition &t : transitions) {
        for (const auto &[rate, frames] : {std::pair{t.fromRate, t.fromFrames}, std::pair{t.toRate, t.toFrames}}) {
            SCOPED_TRACE(std::to_string(int(t.fromRate)) + " Hz, " + std::to_string(t.fromFrames) + " frames to " +
                         std::to_string(int(t.toRate)) + " Hz, " + std::to_string(t.toFrames) + " frames: at " +
                         std::to_string(int(rate)) + " Hz, " + std::to_string(frames) + " frames");
            ASSERT_NO_FATAL_FAILURE(ExpectExactRoundTrip(rate, frames));
        }
    }
}

// A start on streams that already run (the same rate and size as the last
// session): at 44100, 88200 and 176400 Hz with 32 frames a URB is longer
// than a block, so the last render completion has always just asked for
// the next mix when the first channel starts; that request must survive
// the start, or the next URB runs out of blocks and the counter breaks.
TEST_F(AsioSessionTest, AStartOnRunningStreamsKeepsTheCounterWhole)
{
    for (double rate : {44100.0, 88200.0, 176400.0}) {
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(Driver()->setSampleRate(rate), ASE_OK);
        for (int session = 0; session < 3; ++session) {
            SCOPED_TRACE(std::to_string(int(rate)) + " Hz, session " + std::to_string(session));
            Host->clearRecord();
            ASSERT_NO_FATAL_FAILURE(Stream(32));
            M->run(400);
            ExpectCounterWholeBothWays(Host->record(), M->outStream());
            EXPECT_EQ(Driver()->stop(), ASE_OK);
            EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
            // The loop drains before the next session's counter.
            M->run(100);
        }
    }
}

// The instrument's clock off the host's by +/-500 ppm at every rate: the
// driver's periods are the device's, so the host follows it and the counter
// comes back whole both ways. CI runs a little of each; TAVIK_DRIFT_SECONDS
// runs longer (3600: the hour).
TEST_F(AsioSessionTest, CounterLoopsBackIntactWithTheInstrumentsClockOff)
{
    const char *seconds = getenv("TAVIK_DRIFT_SECONDS");
    const uint32_t ms = seconds != nullptr ? uint32_t(atof(seconds) * 1000) : 1500;
    for (double ppm : {500.0, -500.0}) {
        for (double rate : {48000.0, 44100.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
            SCOPED_TRACE(std::to_string(int(rate)) + " Hz, clock " + std::to_string(int(ppm)) + " ppm");
            M->setClockPpm(ppm);
            ASSERT_NO_FATAL_FAILURE(Open());
            ASSERT_EQ(Driver()->setSampleRate(rate), ASE_OK);
            Host->clearRecord();
            ASSERT_NO_FATAL_FAILURE(Stream(128, 2, 2, true));
            M->run(10);
            Host->clearRecord();
            M->expectCounterOut();
            M->run(ms);
            ExpectCounterWholeBothWays(Host->record(), M->outStream());
            EXPECT_EQ(Driver()->stop(), ASE_OK);
            EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
            M->run(20);
        }
    }
}

// Without inputs TavikDRV's count of elapsed frames paces the stream. A
// thread woken late (here 2 ms, less than the output the pre-roll holds)
// gets several periods' signals as one wake; the periods it cannot switch
// at that wake are switched at the next ones.
TEST_F(AsioSessionTest, AnOutputOnlyStreamSwitchesOncePerDevicePeriodThroughLateWakes)
{
    struct Case {
        double rate;
        LONG frames;
    };
    for (const Case c : {Case{48000, 128}, Case{192000, 512}, Case{44100, 64}}) {
        SCOPED_TRACE(std::to_string(int(c.rate)) + " Hz, " + std::to_string(c.frames) + " frames");
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(Driver()->setSampleRate(c.rate), ASE_OK);
        ASSERT_NO_FATAL_FAILURE(Stream(c.frames, 0, 2));
        M->run(10);
        Host->clearRecord();
        uint32_t ms = 0;
        for (int i = 0; i < 20; ++i, ms += 22) {
            M->run(20);
            M->runWithLateWake(2);
        }
        M->run(10);
        ms += 10;
        ExpectSwitchesOver(Host->record(), ms, c.rate, c.frames);
        EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
    }
}

// The streaming thread woken 2 ms late, again and again: within what the
// output's placement keeps to spare, so the counter comes back whole.
TEST_F(AsioSessionTest, AStreamingThreadWokenTwoMillisecondsLateKeepsTheCounterWhole)
{
    struct Case {
        double rate;
        LONG frames;
    };
    for (const Case c : {Case{48000, 32}, Case{48000, 128}, Case{44100, 128}, Case{96000, 256}}) {
        SCOPED_TRACE(std::to_string(int(c.rate)) + " Hz, " + std::to_string(c.frames) + " frames");
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(Driver()->setSampleRate(c.rate), ASE_OK);
        ASSERT_NO_FATAL_FAILURE(Stream(c.frames, 2, 2));
        M->run(50);
        Host->clearRecord();
        M->run(200);
        for (uint32_t i = 0; i < 8; ++i) {
            M->run(7 + i);
            M->runWithLateWake(2);
        }
        M->run(100);
        const HostRecord record = Host->record();
        for (const tavik::asio::InputAnalysis &in : record.inputs)
            EXPECT_EQ(in.discontinuities, 0u);
        EXPECT_EQ(record.resyncRequests, 0u);
        EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
    }
}

// The streaming thread kept from running for 100 ms: TavikDRV's output
// rings run dry while the inputs pile up. The stream drops what it missed
// on both sides, tells the host, and comes back with the round trip it had.
TEST_F(AsioSessionTest, AfterAStallTheStreamRecoversItsRoundTripAndAsksTheHostToResync)
{
    struct Case {
        double rate;
        LONG frames;
        LONG inputs;
    };
    for (const Case c : {Case{48000, 256, 2}, Case{48000, 32, 2}, Case{96000, 128, 2}, Case{44100, 128, 2},
                         Case{44100, 32, 2}, Case{176400, 64, 2}, Case{192000, 1024, 2}, Case{48000, 128, 0}}) {
        SCOPED_TRACE(std::to_string(int(c.rate)) + " Hz, " + std::to_string(c.frames) + " frames, " +
                     std::to_string(c.inputs) + " inputs");
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(Driver()->setSampleRate(c.rate), ASE_OK);
        ASSERT_NO_FATAL_FAILURE(Stream(c.frames, c.inputs, 2));
        M->run(10);
        Host->clearRecord();
        M->run(300);
        const HostRecord before = Host->record();
        ASSERT_EQ(before.resyncRequests, 0u);
        if (c.inputs > 0) {
            ASSERT_TRUE(before.inputs[0].roundTripKnown);
            EXPECT_EQ(before.inputs[0].discontinuities, 0u);
        }
        M->runWithLateWake(100);
        M->run(300);
        const HostRecord after = Host->record();
        EXPECT_GE(after.resyncRequests, 1u);
        // The host sees the drop in the sample position, and puts every
        // break the stall left down to it.
        EXPECT_GE(after.drops, 1u);
        EXPECT_GT(after.droppedFrames, 0u);
        EXPECT_EQ(after.breakCauses.empty(), c.inputs == 0);
        for (const tavik::asio::BreakCause &cause : after.breakCauses)
            EXPECT_GT(cause.droppedFrames, 0u) << cause.text;
        // A steady stream again: as many switches as periods.
        Host->clearRecord();
        M->run(500);
        ExpectSwitchesOver(Host->record(), 500, c.rate, c.frames);
        // The round trip comes back to what it was, not 100 ms later: the
        // output is placed by the input, whatever the stall did to either.
        if (c.inputs > 0) {
            EXPECT_EQ(after.inputs[0].roundTripLast, before.inputs[0].roundTripLast);
        }
        EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
    }
}

TEST_F(AsioSessionTest, BufferRequestsTheDriverCannotServeAreRefusedAndLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASIOCallbacks callbacks{};
    struct Case {
        const char *what;
        LONG size;
        std::vector<std::pair<ASIOBool, LONG>> buffers;
        ASIOError result;
    };
    const Case cases[] = {
        {"size 0", 0, {{ASIOTrue, 0}}, ASE_InvalidMode},
        {"size 96", 96, {{ASIOTrue, 0}}, ASE_InvalidMode},
        {"a negative size", -256, {{ASIOTrue, 0}}, ASE_InvalidMode},
        {"size 16", 16, {{ASIOTrue, 0}}, ASE_InvalidMode},
        {"size 2048", 2048, {{ASIOTrue, 0}}, ASE_InvalidMode},
        {"size 65536", 65536, {{ASIOTrue, 0}}, ASE_InvalidMode},
        {"size 2^30", LONG(1) << 30, {{ASIOTrue, 0}}, ASE_InvalidMode},
        {"input channel 2", 256, {{ASIOTrue, 0}, {ASIOTrue, 2}}, ASE_InvalidParameter},
        {"output channel -1", 256, {{ASIOFalse, -1}}, ASE_InvalidParameter},
        {"input 0 twice", 256, {{ASIOTrue, 0}, {ASIOTrue, 1}, {ASIOTrue, 0}}, ASE_InvalidMode},
        {"output 1 twice", 256, {{ASIOTrue, 0}, {ASIOFalse, 1}, {ASIOFalse, 1}}, ASE_InvalidMode},
        {"more buffers than channels", 256, std::vector<std::pair<ASIOBool, LONG>>(5, {ASIOFalse, 0}), ASE_InvalidParameter},
        {"no buffers", 256, {}, ASE_InvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ASIOBufferInfo> infos;
        for (auto [input, channel] : c.buffers)
            infos.push_back(ASIOBufferInfo{input, channel, {nullptr, nullptr}});
        ASIOBufferInfo *first = infos.empty() ? nullptr : infos.data();
        const uint32_t devicePeriod = M->devicePeriodFrames();
        EXPECT_EQ(Driver()->createBuffers(first, LONG(infos.size()), c.size, &callbacks), c.result);
        EXPECT_EQ(M->asioRingsRegistered(), 0u);
        EXPECT_FALSE(M->asioSharedBufferHeld());
        EXPECT_EQ(M->devicePeriodFrames(), devicePeriod) << "refused before anything was asked of the device";
    }
    char text[124];
    Driver()->getErrorMessage(text);
    EXPECT_EQ(std::string(text), std::string("Tavik ASIO DRIVER: ") +
                                     "ASIO Open Fails: createBuffers fail... bufferSize not allowed; " +
                                     std::string("ASIO Open Fails: createBuffers fail... bufferSize not allowed")
                                         .substr(0, 123 - 19 - 63));
    // The refusals leave the driver usable, and an input and an output of
    // the same channel number are two channels.
    ASSERT_NO_FATAL_FAILURE(Stream(256, 1, 1));
    M->run(100);
    EXPECT_GT(Host->record().bufferSwitches, 10u);
}

// A createBuffers the driver refuses while a set streams changes nothing:
// the running set keeps its buffers, rings, period and stream.
TEST_F(AsioSessionTest, ARefusedCreateBuffersLeavesTheRunningSetStreaming)
{
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    M->run(50);
    static ASIOCallbacks quiet = {[](LONG, ASIOBool) {}, [](ASIOSampleRate) {},
                                  [](LONG, LONG, void *, double *) -> LONG { return 0; },
                                  [](ASIOTime *, LONG, ASIOBool) -> ASIOTime * { return nullptr; }};
    struct Case {
        const char *what;
        LONG size;
        std::vector<ASIOBufferInfo> infos;
        ASIOError result;
    };
    const Case cases[] = {
        {"input channel 2", 128, {{ASIOTrue, 0, {}}, {ASIOTrue, 2, {}}}, ASE_InvalidParameter},
        {"output channel -1", 128, {{ASIOFalse, 0, {}}, {ASIOFalse, -1, {}}}, ASE_InvalidParameter},
        {"output 0 twice", 128, {{ASIOFalse, 0, {}}, {ASIOFalse, 0, {}}}, ASE_InvalidMode},
        {"size 96", 96, {{ASIOTrue, 0, {}}}, ASE_InvalidMode},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ASIOBufferInfo> infos = c.infos;
        EXPECT_EQ(Driver()->createBuffers(infos.data(), LONG(infos.size()), c.size, &quiet), c.result);
        EXPECT_EQ(M->asioRingsRegistered(), 4u);
        EXPECT_EQ(M->devicePeriodFrames(), 256u);
        Host->clearRecord();
        M->expectCounterOut();
        M->run(300);
        const HostRecord record = Host->record();
        ExpectSwitchesOver(record, 300, 48000, 256);
        for (const tavik::asio::InputAnalysis &input : record.inputs)
            EXPECT_EQ(input.discontinuities, 0u);
    }
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

// A MeterBlock view TavikDRV cannot make fails the map request: the driver
// opens without a view, which it asked for with none, and keeps answering
// the host through the readers' fallbacks; nothing is written through an
// address that is not mapped.
TEST_F(AsioSessionTest, ADriverThatGetsNoMeterBlockViewOpensWithoutOne)
{
    M->failMeterViews(true);
    ASSERT_NO_FATAL_FAILURE(Open());
    M->failMeterViews(false);
    EXPECT_EQ(M->mappings(), 0u);
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(Driver()->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_GT(preferred, 0);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(Driver()->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
}

TEST_F(AsioSessionTest, ASecondCreateBuffersOrStartReplacesTheFirstWithoutASecondStream)
{
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    M->run(200);
    ASSERT_EQ(Driver()->start(), ASE_OK);
    ASSERT_EQ(Host->createBuffers(2, 2, 128), ASE_OK);
    EXPECT_EQ(M->asioRingsRegistered(), 4u);
    EXPECT_EQ(M->devicePeriodFrames(), 128u);
    ASSERT_EQ(Driver()->start(), ASE_OK);
    ASSERT_EQ(Driver()->start(), ASE_OK);
    ASSERT_TRUE(M->waitForAsioChannels());
    M->run(100);
    Host->clearRecord();
    M->expectCounterOut();
    M->run(1000);
    unsigned streamingThreads = 0;
    for (const Win32HostThread &t : Win32HostThreads())
        streamingThreads += t.mmTask == "Pro Audio";
    EXPECT_EQ(streamingThreads, 1u);
    const HostRecord record = Host->record();
    ExpectSwitchesOver(record, 1000, 48000, 128);
    for (size_t i = 0; i < record.inputs.size(); ++i)
        EXPECT_EQ(record.inputs[i].discontinuities, 0u) << "input " << i;
    EXPECT_EQ(M->outStream().discontinuities, 0u);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

TEST_F(AsioSessionTest, AStartWhoseDeviceDoesNotStreamFailsAndSaysWhy)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Host->createBuffers(2, 2, 256), ASE_OK);
    M->failStreamStarts(true);
    EXPECT_EQ(Driver()->start(), ASE_HWMalfunction);
    M->failStreamStarts(false);
    EXPECT_EQ(M->asioRenderMask() | M->asioCaptureMask(), 0u);
    EXPECT_FALSE(M->asioEventRegistered());
    char text[124];
    Driver()->getErrorMessage(text);
    EXPECT_EQ(std::string(text), "Tavik ASIO DRIVER: ASIO start fails: the device did not start streaming");

    // The next start, with the device able to stream, streams.
    M->expectCounterOut();
    ASSERT_EQ(Driver()->start(), ASE_OK);
    ASSERT_TRUE(M->waitForAsioChannels());
    M->run(50);
    Host->clearRecord();
    M->run(300);
    EXPECT_GT(Host->record().bufferSwitches, 50u);
    for (const tavik::asio::InputAnalysis &input : Host->record().inputs)
        EXPECT_EQ(input.discontinuities, 0u);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

TEST_F(AsioSessionTest, ADevicePeriodChangedElsewhereStopsTheStream)
{
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    M->run(200);
    M->setDevicePeriodFrames(128);
    M->run(20);
    EXPECT_EQ(M->asioRenderMask() | M->asioCaptureMask(), 0u);
    const uint64_t switches = Host->record().bufferSwitches;
    M->run(100);
    EXPECT_EQ(Host->record().bufferSwitches, switches);
    EXPECT_EQ(Driver()->stop(), ASE_OK);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

TEST_F(AsioSessionTest, ThePanelsCommandsThroughThePipeReachTheHost)
{
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    M->run(50);
    struct Case {
        const char *text;
        DWORD bytes;
        std::vector<double> rateChanges;
        std::vector<LONG> bufferSizeChanges;
        uint64_t resetRequests;
    };
    // Each case is followed by "sr192000", whose effect shows that the case
    // was read and what it did is complete.
    const Case cases[] = {
        {"sr44100", 20, {44100}, {}, 1},
        {"sr44000", 20, {}, {}, 0},
        {"sr-48000", 20, {}, {}, 0},
        {"sr48000", 19, {}, {}, 0},
        {"lc96", 20, {}, {}, 0},
        {"lc2048", 20, {}, {}, 0},
        {"xx48000", 20, {}, {}, 0},
        {"lc512", 20, {}, {512}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Host->clearRecord();
        ASSERT_TRUE(SendPanelCommand(c.text, c.bytes));
        ASSERT_TRUE(SendPanelCommand("sr192000"));
        ASSERT_TRUE(Host->waitFor([](const HostRecord &r) { return !r.sampleRateChanges.empty() && r.sampleRateChanges.back() == 192000; }, 5s));
        const HostRecord record = Host->record();
        std::vector<double> expectedRates = c.rateChanges;
        expectedRates.push_back(192000);
        EXPECT_EQ(record.sampleRateChanges, expectedRates);
        EXPECT_EQ(record.bufferSizeChanges, c.bufferSizeChanges);
        EXPECT_EQ(record.resetRequests, c.resetRequests + 1);
    }
    // lc512 stopped the stream and set the device's period.
    EXPECT_EQ(M->devicePeriodFrames(), 512u);
    EXPECT_EQ(M->asioRenderMask() | M->asioCaptureMask(), 0u);
    // The rate commands do not change the rate the driver reports.
    ASIOSampleRate rate = 0;
    Driver()->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000.0);

    // Only the first 3 bytes count: the server ends and the pipe is gone.
    ASSERT_TRUE(SendPanelCommand("ENDX"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    do {
        std::this_thread::sleep_for(5ms);
        pipe = CreateFileA(PANEL_COMMAND_PIPE_NAME, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
    } while (pipe != INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

// The panel tries the pipe once per command. While the server handles one
// command (here the host takes its time over the reset it is asked for), an
// instance listens for the next, so that one is not turned away as busy.
TEST_F(AsioSessionTest, APanelCommandSentWhileAnotherIsHandledIsServed)
{
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    M->run(50);
    std::mutex lock;
    std::condition_variable changed;
    bool inReset = false;
    bool letGo = false;
    Host->onMessage([&](LONG selector, LONG) {
        std::unique_lock<std::mutex> guard(lock);
        if (selector != kAsioResetRequest || letGo)
            return;
        inReset = true;
        changed.notify_all();
        changed.wait(guard, [&] { return letGo; });
    });
    // As the panel sends: one try, no wait for the server.
    const auto sendOnce = [](const char *text) {
        HANDLE pipe =
            CreateFileA(PANEL_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            return GetLastError();
        char message[PANEL_COMMAND_BYTES] = {};
        memcpy(message, text, strlen(text));
        DWORD written = 0;
        WriteFile(pipe, message, sizeof(message), &written, nullptr);
        CloseHandle(pipe);
        return DWORD(ERROR_SUCCESS);
    };
    ASSERT_TRUE(SendPanelCommand("sr44100", PANEL_COMMAND_BYTES, /*waitForServer*/ false));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return inReset; }));
    }
    EXPECT_EQ(sendOnce("sr88200"), DWORD(ERROR_SUCCESS)) << "the second command found an instance listening";
    {
        std::lock_guard<std::mutex> guard(lock);
        letGo = true;
        changed.notify_all();
    }
    EXPECT_TRUE(Host->waitFor([](const HostRecord &r) { return r.resetRequests == 2; }, 5s));
    EXPECT_EQ(Host->record().sampleRateChanges, (std::vector<double>{44100, 88200}));
    Host->onMessage(nullptr);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

// When what getLatencies would report changes - the host's or the panel's
// rate, the panel's period - the host hears kAsioLatenciesChanged (it said it
// knows the selector); a change that moves nothing says nothing.
TEST_F(AsioSessionTest, AChangeOfTheLatenciesIsAnnouncedToTheHost)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Host->createBuffers(2, 2, 256), ASE_OK);
    LONG input = 0, output = 0;
    ASSERT_EQ(Driver()->getLatencies(&input, &output), ASE_OK);

    EXPECT_EQ(Driver()->setSampleRate(48000), ASE_OK);
    EXPECT_EQ(Host->record().latencyChanges, 0u);

    Host->clearRecord();
    ASSERT_TRUE(SendPanelCommand("lc512"));
    ASSERT_TRUE(Host->waitFor([](const HostRecord &r) { return r.resetRequests == 1; }, 5s));
    EXPECT_EQ(Host->record().bufferSizeChanges, std::vector<LONG>{512});
    EXPECT_EQ(Host->record().latencyChanges, 1u);
    LONG input512 = 0, output512 = 0;
    ASSERT_EQ(Driver()->getLatencies(&input512, &output512), ASE_OK);
    EXPECT_GT(input512 + output512, input + output);

    Host->clearRecord();
    EXPECT_EQ(Driver()->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(Host->record().latencyChanges, 1u);
    ASSERT_EQ(Driver()->getLatencies(&input, &output), ASE_OK);
    EXPECT_NE(input + output, input512 + output512);

    // The panel's rate notice after the host's own change: nothing moved.
    Host->clearRecord();
    ASSERT_TRUE(SendPanelCommand("sr96000"));
    ASSERT_TRUE(Host->waitFor([](const HostRecord &r) { return r.resetRequests == 1; }, 5s));
    EXPECT_EQ(Host->record().latencyChanges, 0u);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

TEST_F(AsioSessionTest, TheDevicesRemovalReachesTheListenerAndTheHostIsAskedToReset)
{
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    M->run(100);
    M->unplug();
    EXPECT_TRUE(PumpUntil([](const HostRecord &r) { return r.resetRequests >= 1; }));
    // The host resets: the buffers of the device that went are released,
    // which ends the connection to it.
    EXPECT_EQ(Driver()->stop(), ASE_OK);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);

    M->plugIn();
    ASSERT_TRUE(M->started());
    PumpUntil([](const HostRecord &) { return false; }, 200ms);
    EXPECT_EQ(Host->record().resetRequests, 1u) << "an arrival asks nothing";
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    // What the instrument still held of the stream before the removal comes
    // back first; the record starts after it.
    M->run(100);
    Host->clearRecord();
    M->run(300);
    const HostRecord record = Host->record();
    EXPECT_GT(record.bufferSwitches, 50u);
    for (const tavik::asio::InputAnalysis &input : record.inputs) {
        EXPECT_TRUE(input.locked);
        EXPECT_EQ(input.discontinuities, 0u);
    }
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
}

// Two driver objects in one process share its listener window: releasing
// the one that made it leaves the other listening, and the window goes with
// the last one.
TEST_F(AsioSessionTest, ReleasingOneOfTwoDriversLeavesTheOtherListeningForRemoval)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<InstalledDriver> drivers = tavik::asio::InstalledDrivers(TAVIK_MODULE_DIR);
    auto second = std::make_unique<AsioHost>();
    std::string error;
    ASSERT_TRUE(second->load(drivers[0], &error)) << error;
    ASSERT_EQ(second->driver()->init(nullptr), ASIOTrue);
    auto listener = [] { return FindWindowExA(nullptr, nullptr, "ZELASIODeviceListener", nullptr); };
    EXPECT_NE(listener(), nullptr);
    // The first object goes; the module stays for the second.
    EXPECT_EQ(Host->unload(), S_FALSE);
    EXPECT_NE(listener(), nullptr);

    // The connection to the device is the process's too and stays open for
    // the second object; a second init of it keeps its one share.
    ASSERT_EQ(second->driver()->init(nullptr), ASIOTrue);
    ASSERT_EQ(second->createBuffers(2, 2, 256), ASE_OK);
    M->unplug();
    second->pumpUntil([](const HostRecord &r) { return r.resetRequests != 0; }, 5s);
    EXPECT_EQ(second->record().resetRequests, 1u) << "the removal reached the remaining driver";
    EXPECT_EQ(second->disposeBuffers(), ASE_OK);
    EXPECT_EQ(second->unload(), S_OK);
    EXPECT_EQ(listener(), nullptr) << "the last driver took the window with it";
}

// Two driver objects of one process share its connection to the device and
// its one AsioSharedBuffer. Whichever of them goes first, the one that
// streams keeps streaming the counter whole and keeps answering; the other
// may look at the device but not take the buffers from under the stream.
TEST_F(AsioSessionTest, ReleasingOneOfTwoDriversLeavesTheOtherStreaming)
{
    const std::vector<InstalledDriver> drivers = tavik::asio::InstalledDrivers(TAVIK_MODULE_DIR);
    for (bool streamerFirst : {true, false}) {
        SCOPED_TRACE(streamerFirst ? "the older object streams" : "the newer object streams");
        std::string error;
        // The fixture's host is the older object, one made for the case.
        Host->unload();
        Host = std::make_unique<AsioHost>();
        ASSERT_TRUE(Host->load(drivers[0], &error)) << error;
        std::unique_ptr<AsioHost> &older = Host;
        auto newer = std::make_unique<AsioHost>();
        ASSERT_EQ(older->driver()->init(nullptr), ASIOTrue);
        ASSERT_TRUE(newer->load(drivers[0], &error)) << error;
        ASSERT_EQ(newer->driver()->init(nullptr), ASIOTrue);
        AsioHost &streamer = streamerFirst ? *older : *newer;
        std::unique_ptr<AsioHost> &other = streamerFirst ? newer : older;

        ASSERT_EQ(streamer.createBuffers(2, 2, 128), ASE_OK);
        M->expectCounterOut();
        ASSERT_EQ(streamer.driver()->start(), ASE_OK);
        ASSERT_TRUE(M->waitForAsioChannels());
        M->run(50);

        // The other object answers, but the stream's buffers are not its to
        // replace.
        LONG inputs = 0, outputs = 0, inputLatency = 0, outputLatency = 0;
        EXPECT_EQ(other->driver()->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 2);
        EXPECT_EQ(other->driver()->getLatencies(&inputLatency, &outputLatency), ASE_OK);
        static ASIOCallbacks quiet = {[](LONG, ASIOBool) {}, [](ASIOSampleRate) {},
                                      [](LONG, LONG, void *, double *) -> LONG { return 0; },
                                      [](ASIOTime *, LONG, ASIOBool) -> ASIOTime * { return nullptr; }};
        ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
        EXPECT_EQ(other->driver()->createBuffers(infos, 2, 128, &quiet), ASE_NotPresent);
        EXPECT_EQ(other->driver()->start(), ASE_NotPresent);
        EXPECT_EQ(other->driver()->stop(), ASE_OK);
        EXPECT_EQ(other->driver()->disposeBuffers(), ASE_InvalidMode);
        // Nor is the stream's rate: its host would not hear of the change.
        EXPECT_EQ(other->driver()->setSampleRate(96000), ASE_NotPresent);
        EXPECT_EQ(M->deviceRate(), 48000u);
        EXPECT_TRUE(streamer.record().sampleRateChanges.empty());
        EXPECT_EQ(other->unload(), S_FALSE) << "the streaming object keeps the module";
        if (!streamerFirst)
            other.reset();

        streamer.clearRecord();
        M->expectCounterOut();
        M->run(400);
        const HostRecord record = streamer.record();
        ExpectSwitchesOver(record, 400, M->deviceRate(), 128);
        ExpectCounterWholeBothWays(record, M->outStream());
        LONG afterInput = 0, afterOutput = 0;
        EXPECT_EQ(streamer.driver()->getLatencies(&afterInput, &afterOutput), ASE_OK);
        EXPECT_EQ(afterInput + afterOutput, inputLatency + outputLatency);
        EXPECT_EQ(streamer.driver()->stop(), ASE_OK);
        EXPECT_EQ(streamer.disposeBuffers(), ASE_OK);
        EXPECT_FALSE(M->asioSharedBufferHeld());
        EXPECT_EQ(streamer.unload(), S_OK);
        EXPECT_EQ(M->mappings(), 0u);
        EXPECT_EQ(M->kernelHandles(), 0u);
        newer.reset();
        M->run(50);
    }
}

// A host whose buffer-switch callback hangs: stop gives up on the
// streaming thread after its 5 s, the host disposes and releases the driver,
// and the module must stay loaded until the thread has come back out of the
// host and left; then its handles are closed once and the module unloads.
TEST_F(AsioSessionTest, AModuleWhoseStreamingThreadHangsInTheHostStaysLoadedUntilItHasLeft)
{
    ASSERT_NO_FATAL_FAILURE(Stream(256));
    M->run(20);
    const size_t handlesWhileStreaming = M->kernelHandles();
    std::mutex lock;
    std::condition_variable changed;
    bool hanging = false;
    bool released = false;
    Host->onBufferSwitch([&] {
        std::unique_lock<std::mutex> guard(lock);
        hanging = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!hanging) {
            guard.unlock();
            M->run(1);
            guard.lock();
        }
    }
    EXPECT_EQ(Driver()->stop(), ASE_OK);
    EXPECT_EQ(Host->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Host->unload(), S_FALSE) << "the streaming thread is still in the host";
    ASSERT_NE(Host->module(), nullptr);
    auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(Host->module(), "DllCanUnloadNow"));
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (canUnloadNow() != S_OK && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(canUnloadNow(), S_OK) << "the thread has left";
    // Its event went with it, as did every handle of the connection.
    EXPECT_LT(M->kernelHandles(), handlesWhileStreaming);
    EXPECT_EQ(M->kernelHandles(), 0u);
    EXPECT_EQ(M->mappings(), 0u);
    EXPECT_FALSE(M->asioEventRegistered());
    EXPECT_EQ(Host->unload(), S_OK);
    EXPECT_EQ(Host->module(), nullptr);
}

TEST_F(AsioSessionTest, TheControlPanelRequestStartsThePanelOrFailsQuietly)
{
    const std::string folder = M->runtimeFolder() + "/programs";
    std::filesystem::create_directories(folder);
    setenv("TAVIK_PROGRAM_FOLDER", folder.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Driver()->controlPanel(), ASE_OK) << "no panel program on this machine";

    const std::string record = folder + "/started.txt";
    {
        std::ofstream script(folder + "/TavikPan");
        script << "#!/bin/sh\necho \"$@\" >> " << record << "\n";
    }
    chmod((folder + "/TavikPan").c_str(), 0755);
    EXPECT_EQ(Driver()->controlPanel(), ASE_OK);
    // No window of the panel's class answers here, so the panel is started
    // twice: the second start reaches the running panel through its relay.
    std::string lines;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::count(lines.begin(), lines.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        std::ifstream file(record);
        lines.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(lines, "/TOFRONT\n/TOFRONT\n");
    unsetenv("TAVIK_PROGRAM_FOLDER");
}

}  // namespace


