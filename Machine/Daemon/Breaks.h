// Breaks.h - why the audio broke: tavik-machine's journal of the moments
// that can break a stream (a paced bus frame run late, the audio engine
// woken late, a client ring of TavikDRV found empty or full) and of the
// breaks themselves (the counter or tone broken where it arrives at the
// instrument or where the engine records it, a client ring of TavikDRV
// running dry or over). Each break gets the cause seen just before it, or
// the instrument's clock offset when nothing else explains it; a break
// without a cause is reported as such, since that is a defect of its own.
// Breaks are counted at every end that saw them: one late wake may show as
// a ring running dry in TavikDRV and as a gap at the instrument and in the
// recording.
//
// Host code in the daemon; any thread. Causes reach it from the kernel's
// log (TavikDRV's ring traces, the bus's late frames) and from the engine.
#pragma once

#include "Status.h"

#include <KernelHost.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

namespace tavik::daemon {

class BreakJournal {
public:
    explicit BreakJournal(double clockPpm) : clockPpm_(clockPpm) {}

    // The kernel's log lines, for the causes traced there.
    void observeLogLine(const KH_LOG_LINE &line);
    void engineLate(bool capture, double lateMs);
    // The pattern broke at one end ("instrument": what the engine played,
    // where it arrives; "recording": what the engine recorded).
    void patternBreak(const char *end);

    BreakStatus status() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Cause {
        Clock::time_point at;
        enum class Kind { BusLate, EngineLate, RingEmpty, RingFull } kind;
        double lateMs = 0;
        std::string text; // rings: "client 1 render ring channel 0 empty"
        unsigned client = 0;
    };

    void noteCause(Cause cause);
    void noteBreak(const std::string &end, const std::string &cause, const std::string &kind);
    // The cause of a break at 'at': the latest late wake in the window before
    // it, with the ring that ran dry or over if one did; else the ring; else
    // the clock; else none.
    void explain(Clock::time_point at, std::string *cause, std::string *kind) const;

    const double clockPpm_;
    const Clock::time_point started_ = Clock::now();
    mutable std::mutex lock_;
    std::deque<Cause> causes_; // the last few seconds
    BreakStatus status_;
};

}  // namespace tavik::daemon
