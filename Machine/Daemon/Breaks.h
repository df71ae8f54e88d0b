// Breaks.h - why the audio broke: tavik-machine's journal of the moments
// that can break a stream (a paced bus frame run late, the audio engine
// woken late, a client ring of TavikDRV found empty or full, the computer
// itself stalling the machine's threads) and of the breaks themselves (the
// counter or tone broken where it arrives at the instrument or where the
// engine records it, a client ring of TavikDRV running dry or over). Each
// break gets the cause seen just before it, or the instrument's clock offset
// when nothing else explains it; a break without a cause is reported as
// such, since that is a defect of its own. Breaks are counted at every end
// that saw them: one late wake may show as a ring running dry in TavikDRV
// and as a gap at the instrument and in the recording.
//
// A late wake of ours that a stall of the computer explains (the stall probe
// of the processor the late thread woke on was held up about as long) is the
// computer's; one much later than the stall, or with no stall on its
// processor, is ours. An engine late because TavikDRV restarted its streams
// meanwhile (a new buffer size from an ASIO host, a new rate or URB count:
// the streams stop, wait out their URBs and start anew) is the restart's, and
// so are the breaks just after a restart. A client ring that ran dry just before its client stopped
// its channels is the end of that client's run, not a break.
//
// Host code in the daemon; any thread. Causes reach it as TavikDRV's
// structured events (never from its debug text, whose wording may change),
// from the bus's late wakes, from the engine and from the stall probe.
#pragma once

#include "StallProbe.h"
#include "Status.h"

#include <KernelHost.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tavik::daemon {

class BreakJournal {
public:
    using Clock = std::chrono::steady_clock;

    explicit BreakJournal(double clockPpm) : clockPpm_(clockPpm) {}
    ~BreakJournal();

    // Runs the stall probe beside the machine's threads (real-time runs).
    void startStallProbe();

    // TavikDRV's events (TavikEvents.h), at the moment they were written:
    // its client rings' breaks, its clients' stops, its streams' starts.
    // Other events are ignored.
    void observeEvent(const KH_ETW_EVENT &event, Clock::time_point at = Clock::now());
    // What those events tell, one by one.
    void ringBreak(unsigned client, bool capture, unsigned channel, Clock::time_point at = Clock::now());
    void clientStopped(unsigned client, Clock::time_point at = Clock::now());
    void streamStarted(bool capture, Clock::time_point at = Clock::now());
    // A paced bus frame ran late (the bus's late wakes).
    void busLate(double lateMs, int processor = -1, int sleptOn = -1, Clock::time_point at = Clock::now());
    // processor: where the late thread woke; sleptOn: where it went to sleep
    // (-1 unknown).
    void engineLate(bool capture, double lateMs, int processor = -1, int sleptOn = -1,
                    Clock::time_point at = Clock::now());
    // The computer kept a thread that does nothing from running this long
    // on that processor (-1 unknown).
    void machineStall(double lateMs, int processor, Clock::time_point at = Clock::now());
    // The pattern broke at one end ("instrument": what the engine played,
    // where it arrives; "recording": what the engine recorded).
    void patternBreak(const char *end, Clock::time_point at = Clock::now());

    // Breaks held back to see whether their client stopped are settled up
    // to 'now' first.
    BreakStatus status(Clock::time_point now = Clock::now());

private:
    struct Cause {
        Clock::time_point at;
        enum class Kind { BusLate, EngineLate, MachineStall, RingEmpty, RingFull, StreamsStarted } kind;
        double lateMs = 0;
        std::string text; // rings: "client 1 render ring channel 0 empty"
        unsigned client = 0;
        int processor = -1; // late wakes and stalls: where, -1 unknown
        int sleptOn = -1;   // late wakes: the processor the thread slept on (the bus's timer's)
        bool weighed = false; // late wakes: counted as the computer's or ours
    };
    // A client ring break waits this long for its client's stop.
    struct PendingBreak {
        Clock::time_point at;
        unsigned client = 0;
        std::string end;
    };

    void noteCause(Cause cause);
    void noteBreak(Clock::time_point at, const std::string &end, const std::string &cause, const std::string &kind);
    // The cause of a break at 'at': a restart of the streams just before it
    // or under the late wake; else the latest late wake in the window before
    // it (the computer's when a stall of about its length came with it),
    // with the ring that ran dry or over if one did; else a stall of the
    // computer; else the ring; else the clock; else none.
    void explain(Clock::time_point at, std::string *cause, std::string *kind) const;
    // How long the computer stalled the processors of our late threads
    // while 'late' waited.
    double stalledDuring(const Cause &late, Clock::time_point breakAt) const;
    // A start of TavikDRV's streams while the engine's late wake waited:
    // the streams were restarted under it, and no completion set its event
    // until they ran again. Null when none.
    const Cause *restartDuring(const Cause &late) const;
    static bool lateThrough(const Cause &c, Clock::time_point at);
    static bool isLateWake(const Cause &c)
    {
        return c.kind == Cause::Kind::BusLate || c.kind == Cause::Kind::EngineLate;
    }
    static bool lateWakeAt(const Cause &c, Clock::time_point at);
    // Counts the late wakes the computer's stalls do not explain, once the
    // probes have had time to tell of the stalls that came with them.
    void weighLateWakes(Clock::time_point now);
    void settlePending(Clock::time_point now);

    const double clockPpm_;
    const Clock::time_point started_ = Clock::now();
    mutable std::mutex lock_;
    std::deque<Cause> causes_; // the last few seconds
    std::deque<PendingBreak> pending_;
    BreakStatus status_;
    std::unique_ptr<StallProbe> probe_;
};

}  // namespace tavik::daemon
