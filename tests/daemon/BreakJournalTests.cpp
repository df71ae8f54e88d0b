// The journal of breaks: a client that ends its run is not a break, and a
// late wake is the computer's only when the computer stalled about as long.
#include <Breaks.h>

#include <TavikAudio.h>
#include <TavikEvents.h>

#include <gtest/gtest.h>

namespace {

using tavik::daemon::BreakJournal;
using tavik::daemon::BreakStatus;
using Clock = BreakJournal::Clock;
using std::chrono::milliseconds;

KH_ETW_EVENT Event(const GUID &provider, USHORT id, std::vector<ULONG> fields, size_t fieldBytes = sizeof(ULONG))
{
    KH_ETW_EVENT event{};
    event.Provider = provider;
    event.Descriptor.Id = id;
    for (ULONG field : fields) {
        const UCHAR *bytes = reinterpret_cast<const UCHAR *>(&field);
        event.Fields.emplace_back(bytes, bytes + fieldBytes);
    }
    return event;
}

// TavikDRV's events are read by their fields: a break, the client's stop
// that makes it the end of a run, and a start that makes it the restart's.
// Another provider's events, or one with fields missing, count nothing.
TEST(BreakJournal, TavikDrvsEventsAreReadByTheirFields)
{
    const GUID &drv = TAVIK_DRV_EVENT_PROVIDER;
    const GUID other = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct Case {
        const char *name;
        std::vector<KH_ETW_EVENT> before; // 1 ms before the break
        KH_ETW_EVENT ringBreak;
        uint64_t breaks, restarted;
        const char *end;
    } cases[] = {
        {"a break", {}, Event(drv, TAVIK_EVENT_RING_BREAK, {CLIENT_ASIO, ENGINE_DIRECTION_CAPTURE, 1, 0, 128}), 1, 0,
         "client 2 capture channel 1"},
        {"a restart", {Event(drv, TAVIK_EVENT_STREAM_STARTED, {ENGINE_DIRECTION_RENDER, 3241})},
         Event(drv, TAVIK_EVENT_RING_BREAK, {CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, 96, 480}), 1, 1,
         "client 1 render channel 0"},
        {"another provider's", {}, Event(other, TAVIK_EVENT_RING_BREAK, {CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, 0, 480}),
         0, 0, nullptr},
        {"fields missing", {}, Event(drv, TAVIK_EVENT_RING_BREAK, {CLIENT_WAVERT, ENGINE_DIRECTION_RENDER}), 0, 0, nullptr},
        {"fields of another size", {}, Event(drv, TAVIK_EVENT_RING_BREAK, {1, 0, 0, 0, 480}, 2), 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BreakJournal journal(0);
        const Clock::time_point t = Clock::now();
        for (const KH_ETW_EVENT &event : c.before)
            journal.observeEvent(event, t - milliseconds(1));
        journal.observeEvent(c.ringBreak, t);
        const BreakStatus status = journal.status(t + milliseconds(2000));
        EXPECT_EQ(status.total, c.breaks);
        EXPECT_EQ(status.streamsRestarted, c.restarted);
        if (c.end != nullptr) {
            EXPECT_EQ(status.byEnd.count(c.end), 1u);
        }
    }
    // The ASIO client's stop right after its rings ran dry ends its run.
    BreakJournal stopped(0);
    const Clock::time_point t = Clock::now();
    stopped.observeEvent(Event(drv, TAVIK_EVENT_RING_BREAK, {CLIENT_ASIO, ENGINE_DIRECTION_RENDER, 0, 0, 128}), t);
    stopped.observeEvent(Event(drv, TAVIK_EVENT_CHANNELS_STOPPED, {CLIENT_ASIO}), t + milliseconds(20));
    const BreakStatus status = stopped.status(t + milliseconds(2000));
    EXPECT_EQ(status.total, 0u);
    EXPECT_EQ(status.endsOfRun, 1u);
}

TEST(BreakJournal, ARingThatRunsDryAsItsClientStopsIsNotABreak)
{
    struct Case {
        const char *name;
        int stopAfterMs; // -1: the client keeps running
        uint64_t breaks, endsOfRun;
    } cases[] = {
        {"stopped at once", 30, 0, 2},
        {"still running", -1, 2, 0},
        {"stopped long after", 900, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BreakJournal journal(0);
        const Clock::time_point t = Clock::now();
        journal.ringBreak(2, false, 0, t);
        journal.ringBreak(2, false, 1, t);
        if (c.stopAfterMs >= 0)
            journal.clientStopped(2, t + milliseconds(c.stopAfterMs));
        const BreakStatus status = journal.status(t + milliseconds(2000));
        EXPECT_EQ(status.total, c.breaks);
        EXPECT_EQ(status.endsOfRun, c.endsOfRun);
        if (c.breaks != 0) {
            EXPECT_EQ(status.clientRing, c.breaks);
            EXPECT_EQ(status.byEnd.at("client 2 render channel 0"), 1u);
            EXPECT_NE(status.recent.back().cause.find("the ASIO thread was late"), std::string::npos);
        }
        // Another client's stop does not take a break away.
        BreakJournal other(0);
        other.ringBreak(1, false, 0, t);
        other.clientStopped(2, t + milliseconds(10));
        EXPECT_EQ(other.status(t + milliseconds(2000)).total, 1u);
    }
}

TEST(BreakJournal, ALateWakeIsTheComputersWhenItsProcessorStalledAboutAsLong)
{
    struct Case {
        const char *name;
        double busLateMs;   // 0: none
        double stallMs;     // 0: none
        int stallAfterMs;   // the probe may tell just after the thread that broke
        int stallProcessor; // the bus sleeps on processor 4 and wakes on 3
        const char *kind;   // the count that goes up
        const char *cause;  // in the cause's text
    } cases[] = {
        {"a stall as long", 12.5, 12.0, 1, 3, "machine", "the computer stalled 12.0 ms, bus frame late 12.5 ms"},
        {"much later than the stall", 40.0, 12.0, -5, 3, "bus", "bus frame late 40.0 ms (the computer stalled 12.0 ms)"},
        {"no stall", 9.0, 0, 0, 3, "bus", "bus frame late 9.0 ms"},
        {"a stall of another processor", 9.0, 9.0, 0, 5, "bus", "bus frame late 9.0 ms"},
        {"a stall of the processor it slept on", 9.0, 9.0, 0, 4, "machine", "the computer stalled 9.0 ms, bus frame late"},
        {"a stall of an unknown processor", 9.0, 9.0, 0, -1, "machine", "the computer stalled 9.0 ms, bus frame late"},
        {"a stall alone", 0, 8.0, -3, 5, "machine", "the computer stalled 8.0 ms"},
        {"a stall long before", 9.0, 9.0, -600, 3, "bus", "bus frame late 9.0 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BreakJournal journal(0);
        const Clock::time_point t = Clock::now();
        if (c.busLateMs > 0)
            journal.busLate(c.busLateMs, 3, 4, t);
        if (c.stallMs > 0)
            journal.machineStall(c.stallMs, c.stallProcessor, t + milliseconds(c.stallAfterMs));
        journal.ringBreak(1, false, 0, t);
        const BreakStatus status = journal.status(t + milliseconds(1000));
        ASSERT_EQ(status.total, 1u);
        EXPECT_EQ(std::string(c.kind) == "machine" ? status.machineStall : status.busFrameLate, 1u);
        EXPECT_EQ(status.unexplained, 0u);
        EXPECT_NE(status.recent.back().cause.find(c.cause), std::string::npos) << status.recent.back().cause;
        // Late wakes are weighed whether or not a break follows them.
        EXPECT_EQ(status.lateBeyondComputer, std::string(c.kind) == "bus" ? 1u : 0u);
        for (const auto &stall : status.stalls) {
            if (stall.what == "computer") {
                EXPECT_EQ(stall.processor, c.stallProcessor);
            }
        }
    }
}

// A thread's lateness is known when it wakes at last, after the ring it was
// to fill ran dry: a wake still late when the ring broke is its cause, one
// that began to wait after it is not.
TEST(BreakJournal, AThreadStillLateWhenTheRingBrokeIsItsCause)
{
    struct Case {
        const char *name;
        int wokeAfterMs;
        double lateMs;
        uint64_t engineWakeLate;
    } cases[] = {
        {"late through the break", 30, 40.0, 1},
        {"late only after it", 30, 20.0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BreakJournal journal(0);
        const Clock::time_point t = Clock::now();
        journal.ringBreak(1, false, 0, t);
        journal.engineLate(false, c.lateMs, 2, 2, t + milliseconds(c.wokeAfterMs));
        const BreakStatus status = journal.status(t + milliseconds(1000));
        ASSERT_EQ(status.total, 1u);
        EXPECT_EQ(status.engineWakeLate, c.engineWakeLate) << status.recent.back().cause;
    }
}

// A late thread waits out every stall of its processor in a row (the probe
// counts each of its wakes anew), and the engine wakes when the bus's frame
// sets its event: two stalls of the late bus's processor explain the
// engine's late wake on another processor.
TEST(BreakJournal, StallsInARowOfTheLateBusProcessorExplainTheEngineBehindIt)
{
    BreakJournal journal(0);
    const Clock::time_point t = Clock::now();
    journal.machineStall(6.0, 3, t - milliseconds(5));
    journal.machineStall(5.5, 3, t);
    journal.machineStall(30.0, 5, t);
    journal.busLate(11.5, 3, -1, t + milliseconds(1));
    journal.engineLate(false, 12.0, 6, 6, t + milliseconds(2));
    journal.ringBreak(1, false, 0, t + milliseconds(3));
    BreakStatus status = journal.status(t + milliseconds(1000));
    ASSERT_EQ(status.total, 1u);
    EXPECT_EQ(status.machineStall, 1u) << status.recent.back().cause;
    EXPECT_NE(status.recent.back().cause.find("the computer stalled 10.5 ms, engine wake late 12.0 ms"),
              std::string::npos)
        << status.recent.back().cause;

    // The same wake with only the first of the two stalls is ours.
    BreakJournal one(0);
    one.machineStall(6.0, 3, t - milliseconds(5));
    one.busLate(11.5, 3, -1, t + milliseconds(1));
    one.engineLate(false, 12.0, 6, 6, t + milliseconds(2));
    one.ringBreak(1, false, 0, t + milliseconds(3));
    status = one.status(t + milliseconds(1000));
    ASSERT_EQ(status.total, 1u);
    EXPECT_EQ(status.engineWakeLate, 1u) << status.recent.back().cause;
}

// TavikDRV restarts its streams for an ASIO host's buffer size: they stop,
// wait out their URBs and start anew, and no completion sets the engine's
// event meanwhile. The engine's wake late over a restart, and the rings that
// start empty with it, are the restart's, not ours beyond the computer.
TEST(BreakJournal, AnEngineLateOverARestartOfTheStreamsIsTheRestarts)
{
    struct Case {
        const char *name;
        int startedAfterMs; // the start line against the engine's late wake; INT32_MIN: no restart
        int ringAfterMs;    // the ring break against the wake
        uint64_t streamsRestarted, overRestart, beyondComputer;
    } cases[] = {
        {"started under the wait", -2, 1, 1, 1, 0},
        {"told just after the wake", 5, 1, 1, 1, 0},
        {"no restart", INT32_MIN, 1, 0, 0, 1},
        {"started long before", -900, 1, 0, 0, 1},
        {"a ring that starts empty after a restart", -2, -1, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BreakJournal journal(0);
        const Clock::time_point t = Clock::now();
        if (c.startedAfterMs != INT32_MIN) {
            journal.streamStarted(true, t + milliseconds(c.startedAfterMs));
            journal.streamStarted(false, t + milliseconds(c.startedAfterMs));
        }
        journal.engineLate(false, 30.0, 2, 3, t);
        journal.ringBreak(1, false, 0, t + milliseconds(c.ringAfterMs));
        const BreakStatus status = journal.status(t + milliseconds(1000));
        ASSERT_EQ(status.total, 1u);
        EXPECT_EQ(status.streamsRestarted, c.streamsRestarted) << status.recent.back().cause;
        EXPECT_EQ(status.engineWakeLate, 1u - c.streamsRestarted) << status.recent.back().cause;
        EXPECT_EQ(status.lateOverRestart, c.overRestart);
        EXPECT_EQ(status.lateBeyondComputer, c.beyondComputer);
        if (c.streamsRestarted != 0) {
            EXPECT_EQ(status.recent.back().cause.rfind("streams restarted", 0), 0u) << status.recent.back().cause;
        }
    }
    // A ring that runs dry well after a restart with nothing late is the
    // ring's, as before.
    BreakJournal later(0);
    const Clock::time_point t = Clock::now();
    later.streamStarted(false, t);
    later.ringBreak(1, false, 0, t + milliseconds(300));
    EXPECT_EQ(later.status(t + milliseconds(1000)).clientRing, 1u);
}

}  // namespace
