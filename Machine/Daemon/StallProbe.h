// StallProbe.h - how late this computer itself wakes a thread that does
// nothing. A real-time thread above every thread of the machine sleeps 1 ms
// at a time on an absolute deadline and measures how late each wake comes;
// a wake late by a few milliseconds or more is a stall of the computer (its
// scheduler, or a virtual machine's host taking the processor away), which
// the bus and the audio threads suffer alike. Beside their own lateness it
// tells what is the computer's and what is ours.
//
// Host code in the daemon. Runs only where the process asked for real-time
// scheduling (the bus and audio threads run real-time then too).
#pragma once

#include "Status.h"

#include <atomic>
#include <functional>
#include <thread>

namespace tavik::daemon {


class StallProbe {
public:
    // Stalls of at least kStallMs are handed to onStall, on the probe's
    // thread, with how late the wake came.
    static constexpr double kStallMs = 2.0;

    explicit StallProbe(std::function<void(double lateMs)> onStall);
    ~StallProbe();

    ProbeStatus status() const;

private:
    void run();

    std::function<void(double)> onStall_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> realTime_{false};
    std::atomic<uint64_t> wakes_{0};
    std::atomic<uint64_t> over2_{0}, over5_{0}, over10_{0};
    std::atomic<double> maxLateMs_{0};
    std::thread thread_;
};

}  // namespace tavik::daemon
