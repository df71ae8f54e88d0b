// StallProbe.cpp - the computer's own wake-up latency (StallProbe.h).
#include "StallProbe.h"

#include <HostScheduling.h>

#include <pthread.h>
#include <sched.h>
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

// The processors this process may run on.
std::vector<int> Processors()
{
    std::vector<int> processors;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                processors.push_back(cpu);
    }
    if (processors.empty())
        processors.push_back(-1); // one probe wherever the scheduler puts it
    return processors;
}

}  // namespace

StallProbe::StallProbe(std::function<void(double, int)> onStall) : onStall_(std::move(onStall))
{
    for (int processor : Processors())
        threads_.emplace_back([this, processor] { run(processor); });
}

StallProbe::~StallProbe()
{
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread &thread : threads_)
        thread.join();
}

void StallProbe::run(int processor)
{
    if (processor >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(processor, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
            processor = -1;
    }
    // Above the bus and every audio thread, so that what it sees late is
    // the computer's and never one of ours keeping it from a processor.
    if (host::ScheduleCurrentThread(host::ThreadClass::StallProbe))
        realTime_.fetch_add(1, std::memory_order_relaxed);
    long long deadline = NowNs();
    while (!stop_.load(std::memory_order_relaxed)) {
        deadline += kPeriodNs;
        const timespec until{time_t(deadline / 1000000000LL), long(deadline % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
        }
        const long long now = NowNs();
        const double lateMs = double(now - deadline) / 1e6;
        wakes_.fetch_add(1, std::memory_order_relaxed);
        double max = maxLateMs_.load(std::memory_order_relaxed);
        while (lateMs > max && !maxLateMs_.compare_exchange_weak(max, lateMs, std::memory_order_relaxed)) {
        }
        if (lateMs < kStallMs)
            continue;
        over2_.fetch_add(1, std::memory_order_relaxed);
        if (lateMs >= 5.0)
            over5_.fetch_add(1, std::memory_order_relaxed);
        if (lateMs >= 10.0)
            over10_.fetch_add(1, std::memory_order_relaxed);
        if (onStall_)
            onStall_(lateMs, processor);
        // A stall is counted once: the next deadline is a period from now.
        deadline = now;
    }
}

ProbeStatus StallProbe::status() const
{
    ProbeStatus s;
    s.running = true;
    s.processors = unsigned(threads_.size());
    s.realTime = realTime_.load(std::memory_order_relaxed) == int(threads_.size());
    s.wakes = wakes_.load(std::memory_order_relaxed);
    s.maxLateMs = maxLateMs_.load(std::memory_order_relaxed);
    s.over2Ms = over2_.load(std::memory_order_relaxed);
    s.over5Ms = over5_.load(std::memory_order_relaxed);
    s.over10Ms = over10_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace tavik::daemon
