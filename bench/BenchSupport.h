/*
 * BenchSupport.h - what the benchmark programs share: pinning threads to
 * processors and the main program's run of the registered benchmarks.
 *
 * Host-side benchmark support (Linux). The two-thread ring benchmarks put the
 * producer and the consumer on two fixed processors, the way the engine's
 * completions and a client's thread meet on two cores. TAVIK_BENCH_CPUS="a,b"
 * chooses them; by default they are the last two processors this process may
 * run on, which the build tends to leave alone.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

inline std::vector<int> AllowedCpus()
{
    cpu_set_t Set;
    std::vector<int> Cpus;
    CPU_ZERO(&Set);
    if (sched_getaffinity(0, sizeof(Set), &Set) == 0) {
        for (int Cpu = 0; Cpu < CPU_SETSIZE; Cpu++) {
            if (CPU_ISSET(Cpu, &Set)) {
                Cpus.push_back(Cpu);
            }
        }
    }
    return Cpus;
}

/* Processor for thread 0 (producer) or 1 (consumer); -1 when the machine has
 * only one. */
inline int PinnedCpu(int ThreadIndex)
{
    static const std::vector<int> Chosen = [] {
        std::vector<int> Cpus;
        if (const char *Env = std::getenv("TAVIK_BENCH_CPUS")) {
            int A, B;
            if (std::sscanf(Env, "%d,%d", &A, &B) == 2) {
                return std::vector<int>{A, B};
            }
        }
        std::vector<int> Allowed = AllowedCpus();
        if (Allowed.size() >= 2) {
            Cpus = {Allowed[Allowed.size() - 2], Allowed[Allowed.size() - 1]};
        }
        return Cpus;
    }();
    return Chosen.empty() ? -1 : Chosen[ThreadIndex & 1];
}

/* Pins the calling thread for one benchmark run and puts its old affinity
 * back afterwards (thread 0 is the benchmark's own main thread). */
class ScopedPin {
public:
    explicit ScopedPin(int ThreadIndex)
    {
        Saved = pthread_getaffinity_np(pthread_self(), sizeof(Old), &Old) == 0;
        int Cpu = PinnedCpu(ThreadIndex);
        if (Cpu >= 0) {
            cpu_set_t One;
            CPU_ZERO(&One);
            CPU_SET(Cpu, &One);
            pthread_setaffinity_np(pthread_self(), sizeof(One), &One);
        }
    }
    ~ScopedPin()
    {
        if (Saved) {
            pthread_setaffinity_np(pthread_self(), sizeof(Old), &Old);
        }
    }
    ScopedPin(const ScopedPin &) = delete;
    ScopedPin &operator=(const ScopedPin &) = delete;

private:
    cpu_set_t Old;
    bool Saved;
};

/* Runs the benchmarks the program registered, with Google Benchmark's own
 * command line (filters, repetitions, JSON output). */
inline int RunRegisteredBenchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
