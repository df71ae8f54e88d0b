// AsioStreamTests.cpp - the streaming thread's work on a driver object with
// hand-made rings and MeterBlock: how many buffer switches a wake makes,
// which half each switch hands over, the pre-roll, and the stop on a
// changed device period.
#include "AsioTestSupport.h"

#include "AsioHardware.h"
#include "AsioRing.h"
#include "AsioStream.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

class StreamTest : public DriverObjectTest {
protected:
    void TearDown() override
    {
        // The buffers and rings are the test's, not the object's.
        Driver->started = FALSE;
        Driver->buffersCreated = FALSE;
        Driver->activeInputs = Driver->activeOutputs = 0;
        Driver->callbacks = nullptr;
        meterBlockView = nullptr;
        currentBufferSize = 0;
        streamDriver = nullptr;
        DriverObjectTest::TearDown();
    }

    // Buffers and rings of inputs and outputs, the device at this period
    // and rate, and the object started (no link: no thread is made).
    void Configure(LONG inputs, LONG outputs, LONG frames, double rate, LONG timeInfo = 0)
    {
        Meter.BufferSize = ULONG(frames);
        Meter.SampleRate = ULONG(rate);
        meterBlockView = &Meter;
        currentBufferSize = frames;
        Driver->blockFrames = frames;
        Driver->sampleRate = rate;
        Driver->timeInfoMode = timeInfo != 0;
        Driver->asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        for (LONG i = 0; i < inputs + outputs; ++i) {
            Rings.push_back(std::make_unique<ASIO_CHANNEL_RING>());
            ASSERT_EQ(sharedRingInit(ASIO_RING_DATA_OFFSET, Rings.back().get(), 4, ASIO_RING_CAPACITY), 0);
            Buffers.emplace_back(2 * size_t(frames), 0);
            const bool input = i < inputs;
            const LONG entry = input ? i : i - inputs;
            (input ? Driver->inRing : Driver->outRing)[entry] = Rings.back().get();
            (input ? Driver->inBuf : Driver->outBuf)[entry] = Buffers.back().data();
            (input ? Driver->inMap : Driver->outMap)[entry] = entry;
        }
        Driver->activeInputs = inputs;
        Driver->activeOutputs = outputs;
        Callbacks = CountingCallbacks();
        Driver->callbacks = &Callbacks;
        Driver->buffersCreated = TRUE;
        streamDriver = Driver;
        ASSERT_EQ(Driver->start(), ASE_OK);
    }

    PASIO_CHANNEL_RING InRing(LONG i) { return Driver->inRing[i]; }
    PASIO_CHANNEL_RING OutRing(LONG i) { return Driver->outRing[i]; }

    METER_BLOCK Meter{};
    ASIOCallbacks Callbacks{};
    std::vector<std::unique_ptr<ASIO_CHANNEL_RING>> Rings;
    std::vector<std::vector<LONG>> Buffers;
};

TEST_F(StreamTest, AWakeSwitchesTheBuffersThatCoverOneMillisecond)
{
    struct Case {
        double rate;
        LONG frames;
        LONG periodsPerWake;
    };
    for (const Case c : {Case{48000, 32, 2}, Case{48000, 64, 1}, Case{192000, 32, 6}, Case{44100, 32, 2},
                         Case{192000, 1024, 1}}) {
        Driver->sampleRate = c.rate;
        currentBufferSize = c.frames;
        Callbacks = CountingCallbacks();
        Driver->callbacks = &Callbacks;
        ASSERT_EQ(Driver->start(), ASE_OK);
        EXPECT_EQ(Driver->periodsPerWake, c.periodsPerWake) << c.rate << " Hz, " << c.frames << " frames";
        EXPECT_EQ(Driver->bytesPerHalf, Driver->blockFrames * 4);
    }
}

TEST_F(StreamTest, TheInputRingsOrTheElapsedFramesDecideHowManySwitchesAWakeMakes)
{
    struct Case {
        const char *what;
        std::vector<ULONG> inputFills;
        ULONG asioFrames;
        size_t switches;
        std::vector<ULONG> fillsAfter;
        ULONG asioFramesAfter;
        ULONG outputAfter;
        LONG behindFrames; // beyond the two periods an on-time wake finds
        LONG droppedPeriods;
    };
    // 48000 Hz, 32 frames: a wake covers two periods. Each switch sends a
    // half to the (here empty) output ring; a stall of a stream that records
    // drops all but two periods of its inputs and sends as much silence. An
    // output-only stream's pre-roll left a spare block and two periods.
    const Case cases[] = {
        {"80 frames in both inputs", {80, 80}, 0, 2, {16, 16}, 0, 64, 0, 0},
        {"the smaller of the first and last input", {100, 40}, 0, 1, {68, 8}, 0, 32, 0, 0},
        {"the inputs between are not consulted", {80, 0, 80}, 0, 2, {16, 0, 16}, 0, 64, 0, 0},
        {"three periods: behind, nothing dropped", {100, 100}, 0, 3, {4, 4}, 0, 96, 36, 0},
        {"a stall: both sides drop the same", {300, 300}, 0, 2, {12, 12}, 0, 7 * 32 + 64, 236, 7},
        {"no inputs: 80 counted frames, the rest kept", {}, 80, 2, {}, 16, 64, 0, 0},
        {"no inputs: 20 counted frames, kept", {}, 20, 0, {}, 20, 0, 0, 0},
        {"no inputs, a stall: what refills the output beyond the pre-roll is dropped", {}, 300, 3, {}, 12, 96, 236,
         6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rings.clear();
        Buffers.clear();
        Log().clear();
        ASSERT_NO_FATAL_FAILURE(Configure(LONG(c.inputFills.size()), 1, 32, 48000));
        ASSERT_EQ(Driver->periodsPerWake, 2);
        for (size_t i = 0; i < c.inputFills.size(); ++i)
            InRing(LONG(i))->WriteIndex = c.inputFills[i];
        Meter.AsioFrames = c.asioFrames;
        streamTiming = STREAM_TIMING{};

        serviceStreamEvent(Driver);
        EXPECT_EQ(Log().switchIndices.size(), c.switches);
        for (size_t i = 0; i < c.fillsAfter.size(); ++i)
            EXPECT_EQ(ULONG(sharedRingFill(InRing(LONG(i)))), c.fillsAfter[i]) << "input " << i;
        EXPECT_EQ(ULONG(sharedRingFill(OutRing(0))), c.outputAfter);
        EXPECT_EQ(Meter.AsioFrames, c.asioFramesAfter);
        EXPECT_EQ(Meter.AsioWatchdog, 20);
        // The thread's own account of the wake.
        EXPECT_EQ(streamTiming.wakes, 1);
        EXPECT_EQ(streamTiming.behindWakes, c.behindFrames > 0 ? 1 : 0);
        EXPECT_EQ(streamTiming.maxBehindFrames, c.behindFrames);
        EXPECT_EQ(streamTiming.droppedPeriods, c.droppedPeriods);
        EXPECT_EQ(streamTiming.drops, c.droppedPeriods > 0 ? 1 : 0);
    }
}

TEST_F(StreamTest, EachSwitchHandsOverTheOtherHalfWithItsInputsAndTakesItsOutputsNextTime)
{
    ASSERT_NO_FATAL_FAILURE(Configure(1, 1, 4, 48000, /*timeInfo*/ 1));
    Driver->periodsPerWake = 2;
    const LONG input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(sharedRingWrite(InRing(0), input, 8), 8);
    // What the host writes into a half goes out when that half comes round.
    LONG *out = Driver->outBuf[0];
    Log().onSwitch = [out](LONG index) {
        for (int n = 0; n < 4; ++n)
            out[4 * index + n] = 100 * (index + 1) + n;
    };
    Driver->asioTime.timeInfo.flags |= kSampleRateChanged | kClockSourceChanged;

    processAvailablePeriods(Driver, ASIOTrue);
    ASSERT_EQ(Log().switchIndices, (std::vector<LONG>{0, 1}));
    EXPECT_EQ(std::vector<LONG>(Driver->inBuf[0], Driver->inBuf[0] + 8), std::vector<LONG>(input, input + 8));
    // The changed flags reach the host once.
    EXPECT_EQ(Log().timeInfoFlags[0] & (kSampleRateChanged | kClockSourceChanged),
              ULONG(kSampleRateChanged | kClockSourceChanged));
    EXPECT_EQ(Log().timeInfoFlags[1] & (kSampleRateChanged | kClockSourceChanged), 0u);
    EXPECT_EQ(Driver->samplePosition, 8.0);
    EXPECT_EQ(Driver->asioTime.timeInfo.samplePosition.lo, 8u);
    // The first two halves went out as they were before the host wrote them.
    LONG sent[8];
    ASSERT_EQ(sharedRingRead(OutRing(0), sent, 8), 8);
    EXPECT_EQ(std::vector<LONG>(sent, sent + 8), std::vector<LONG>(8, 0));

    ASSERT_EQ(sharedRingWrite(InRing(0), input, 8), 8);
    processAvailablePeriods(Driver, ASIOTrue);
    ASSERT_EQ(sharedRingRead(OutRing(0), sent, 8), 8);
    EXPECT_EQ(std::vector<LONG>(sent, sent + 8), (std::vector<LONG>{100, 101, 102, 103, 200, 201, 202, 203}));
}

TEST_F(StreamTest, AChangedDevicePeriodStopsTheStreamWithoutACallback)
{
    ASSERT_NO_FATAL_FAILURE(Configure(1, 1, 32, 48000));
    InRing(0)->WriteIndex = 64;
    Meter.BufferSize = 64;
    serviceStreamEvent(Driver);
    EXPECT_FALSE(Driver->started);
    EXPECT_TRUE(Log().switchIndices.empty());

    // Without a MeterBlock view the period reads as unknown: the same.
    ASSERT_EQ(Driver->start(), ASE_OK);
    meterBlockView = nullptr;
    serviceStreamEvent(Driver);
    EXPECT_FALSE(Driver->started);
    EXPECT_TRUE(Log().switchIndices.empty());
}

// The first signalled wake runs periodsPerWake switches and empties the
// inputs after each; a stream without inputs, whose output TavikDRV plays
// as it comes, gets a spare block of silence ahead of the host's buffers.
TEST_F(StreamTest, ThePreRollSendsTheHostsFirstBuffersAndEmptiesTheInputsAfterEachSwitch)
{
    for (LONG inputs : {2, 0}) {
        SCOPED_TRACE(std::to_string(inputs) + " inputs");
        Rings.clear();
        Buffers.clear();
        Log().clear();
        ASSERT_NO_FATAL_FAILURE(Configure(inputs, 2, 32, 44100));
        Driver->periodsPerWake = 3;
        for (LONG i = 0; i < 2; ++i)
            std::fill_n(Driver->outBuf[i], 2 * 32, 7);
        // Not started: only the first signalled wake's pre-roll makes switches.
        Driver->started = FALSE;
        for (LONG i = 0; i < 2; ++i) {
            if (i < inputs)
                InRing(i)->WriteIndex = 500;
            OutRing(i)->WriteIndex = 200;
        }
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        InterlockedExchangePointer(const_cast<PVOID volatile *>(&streamEvent), event);
        std::thread thread([event] { streamThreadProc(event); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Log().switches < 3 && std::chrono::steady_clock::now() < deadline) {
            SetEvent(event);
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(50ms);
        // The thread ends once its event is withdrawn.
        InterlockedExchangePointer(const_cast<PVOID volatile *>(&streamEvent), nullptr);
        SetEvent(event);
        thread.join();
        CloseHandle(event);

        EXPECT_EQ(Log().switchIndices, (std::vector<LONG>{0, 1, 0}));
        const LONG spare = inputs == 0 ? 32 : 0;
        for (LONG i = 0; i < 2; ++i) {
            std::vector<LONG> out(spare + 3 * 32, -1);
            EXPECT_EQ(sharedRingRead(OutRing(i), out.data(), ULONG(out.size())), LONG(out.size())) << "output " << i;
            EXPECT_EQ(std::count(out.begin(), out.begin() + spare, 0), spare) << "output " << i;
            EXPECT_EQ(std::count(out.begin() + spare, out.end(), 7), 3 * 32) << "output " << i;
            EXPECT_EQ(sharedRingFill(OutRing(i)), 0) << "output " << i;
            if (i < inputs) {
                EXPECT_EQ(sharedRingFill(InRing(i)), 0) << "input " << i;
            }
        }
        EXPECT_EQ(Meter.AsioWatchdog, 20);
        EXPECT_EQ(mmcssHandle, nullptr);
    }
}

}  // namespace

// Each streaming thread holds its own "Pro Audio" registration: a thread
// that leaves after the next one joined (one a stop gave up on, coming back
// from the host late) reverts its own, not the newer thread's.
TEST(ProAudioClassTest, AThreadLeavingTheClassLeavesAnotherThreadsRegistrationAlone)
{
    Win32HostUseRuntimeFolder(IsolatedRuntimeFolder());
    struct Side {
        HANDLE joined = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    };
    Side older, newer;
    const auto member = [](LPVOID parameter) -> DWORD {
        auto *side = static_cast<Side *>(parameter);
        enterProAudioClass();
        SetEvent(side->joined);
        WaitForSingleObject(side->leave, INFINITE);
        leaveProAudioClass();
        return mmcssHandle == nullptr ? 0 : 1;
    };
    HANDLE olderThread = CreateThread(nullptr, 0, member, &older, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(older.joined, 5000), WAIT_OBJECT_0);
    HANDLE newerThread = CreateThread(nullptr, 0, member, &newer, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(newer.joined, 5000), WAIT_OBJECT_0);
    SetEvent(older.leave);
    ASSERT_EQ(WaitForSingleObject(olderThread, 5000), WAIT_OBJECT_0);

    const auto task = [](HANDLE thread) {
        for (const Win32HostThread &t : Win32HostThreads())
            if (t.id == GetThreadId(thread))
                return t.mmTask;
        return std::string("(ended)");
    };
    EXPECT_EQ(task(newerThread), "Pro Audio");
    SetEvent(newer.leave);
    ASSERT_EQ(WaitForSingleObject(newerThread, 5000), WAIT_OBJECT_0);
    for (HANDLE handle : {olderThread, newerThread, older.joined, older.leave, newer.joined, newer.leave})
        CloseHandle(handle);
}
