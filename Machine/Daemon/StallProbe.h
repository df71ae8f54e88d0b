// StallProbe.h - how late this computer itself wakes a thread that does
// nothing, on each of its processors. On every processor the process may use
// a real-time thread above every thread of the machine, held to that
// processor, sleeps 1 ms at a time on an absolute deadline and measures how
// late each wake comes; a wake late by a few milliseconds or more is a stall
// of the computer (its scheduler, or a virtual machine's host that did not
// run that virtual processor), which the bus and the audio threads on that
// processor suffer alike. Beside their own lateness it tells what is the
// computer's and what is ours.
//
// One probe per processor, because on a virtual machine the stalls are
// mostly a single processor's: a virtual processor left halted or taken away
// by the host stops what runs or waits to run on it, while the others go on.
// A single probe sees only its own processor's.
//
// Host code in the daemon. Runs only where the process asked for real-time
// scheduling (the bus and audio threads run real-time then too).
#pragma once

#include "Status.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tavik::daemon {


class StallProbe {
public:
    // Stalls of at least kStallMs are handed to onStall, on the probing
    // thread, with how late the wake came and on which processor.
    static constexpr double kStallMs = 2.0;

    explicit StallProbe(std::function<void(double lateMs, int processor)> onStall);
    ~StallProbe();

    ProbeStatus status() const;

private:
    void run(int processor);

    std::function<void(double, int)> onStall_;
    std::atomic<bool> stop_{false};
    std::atomic<int> realTime_{0};
    std::atomic<uint64_t> wakes_{0};
    std::atomic<uint64_t> over2_{0}, over5_{0}, over10_{0};
    std::atomic<double> maxLateMs_{0};
    std::vector<std::thread> threads_;
};

}  // namespace tavik::daemon
