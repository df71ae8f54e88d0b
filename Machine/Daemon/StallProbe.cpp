// StallProbe.cpp - the computer's own wake-up latency (StallProbe.h).
#include "StallProbe.h"

#include <HostScheduling.h>

#include <time.h>

namespace tavik::daemon {

namespace {

constexpr long kPeriodNs = 1000 * 1000;

long long NowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

}  // namespace

StallProbe::StallProbe(std::function<void(double)> onStall) : onStall_(std::move(onStall))
{
    thread_ = std::thread([this] { run(); });
}

StallProbe::~StallProbe()
{
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
}

void StallProbe::run()
{
    // Above the bus and every audio thread, so that what it sees late is
    // the computer's and never one of ours keeping it from a processor.
    realTime_.store(host::ScheduleCurrentThread(host::ThreadClass::StallProbe), std::memory_order_relaxed);
    long long deadline = NowNs();
    while (!stop_.load(std::memory_order_relaxed)) {
        deadline += kPeriodNs;
        const timespec until{time_t(deadline / 1000000000LL), long(deadline % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
        }
        const long long now = NowNs();
        const double lateMs = double(now - deadline) / 1e6;
        wakes_.fetch_add(1, std::memory_order_relaxed);
        if (lateMs > maxLateMs_.load(std::memory_order_relaxed))
            maxLateMs_.store(lateMs, std::memory_order_relaxed);
        if (lateMs < kStallMs)
            continue;
        over2_.fetch_add(1, std::memory_order_relaxed);
        if (lateMs >= 5.0)
            over5_.fetch_add(1, std::memory_order_relaxed);
        if (lateMs >= 10.0)
            over10_.fetch_add(1, std::memory_order_relaxed);
        if (onStall_)
            onStall_(lateMs);
        // A stall is counted once: the next deadline is a period from now.
        deadline = now;
    }
}

ProbeStatus StallProbe::status() const
{
    ProbeStatus s;
    s.running = true;
    s.realTime = realTime_.load(std::memory_order_relaxed);
    s.wakes = wakes_.load(std::memory_order_relaxed);
    s.maxLateMs = maxLateMs_.load(std::memory_order_relaxed);
    s.over2Ms = over2_.load(std::memory_order_relaxed);
    s.over5Ms = over5_.load(std::memory_order_relaxed);
    s.over10Ms = over10_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace tavik::daemon
