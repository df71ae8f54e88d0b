// ChurnMain.cpp - tavik-churn: a day of programs coming and going, in
// minutes, against a tavik-machine of its own (TavikDRV on the instrument).
// Raw programs on the machine's wire (a process channel, a thread
// connection, events made and closed), real client programs (sessions, and
// holders of TavikDRV's views killed while they hold them), connections that
// never say Hello, and unplug/plug, in phases; after each phase it prints
// the machine's resident memory, threads and descriptors. The first phase
// is the warm-up: what grows after it grows without bound.
//
//   tavik-churn [--connections N] [--programs N] [--phases N] [--plugs N] [--silent N]
//
// Host test code: the machine and system_client are separate programs.
#include "Churn.h"

#include <MachineWire.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Options {
    unsigned connections = 20000; // on the raw wire, two per raw program
    unsigned programs = 5000;     // client programs
    unsigned phases = 5;
    unsigned plugs = 0;           // unplug/plug cycles per phase
    unsigned silent = 200;        // connections that never say Hello, held at the start
    unsigned jobs = 4;            // client programs at once
};

double Megabytes(uint64_t bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

void Print(const char *what, const Footprint &f)
{
    printf("%-34s RSS %7.2f MB  %4zu threads  %4zu descriptors\n", what, Megabytes(f.residentBytes), f.threads,
           f.descriptors);
    fflush(stdout);
}

// Connections that say nothing: how many threads the machine gives them,
// and how soon it lets them go.
bool SilentPhase(const MachineProcess &machine, const std::filesystem::path &socketPath, unsigned count)
{
    std::vector<int> held;
    for (unsigned i = 0; i < count; ++i) {
        const int fd = Connect(socketPath);
        if (fd >= 0)
            held.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    char what[80];
    snprintf(what, sizeof(what), "%zu silent connections held", held.size());
    Print(what, FootprintOf(machine.pid()));
    // The machine ends them, within 30 s for all.
    const auto start = std::chrono::steady_clock::now();
    const size_t ended = AwaitEnds(held, 30s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%zu of %zu silent connections ended by the machine within %.1f s\n", ended, held.size(), seconds);
    return ended == held.size();
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const unsigned value = unsigned(strtoul(argv[i + 1], nullptr, 10));
        if (strcmp(argv[i], "--connections") == 0)
            options.connections = value;
        else if (strcmp(argv[i], "--programs") == 0)
            options.programs = value;
        else if (strcmp(argv[i], "--phases") == 0)
            options.phases = value < 2 ? 2 : value;
        else if (strcmp(argv[i], "--plugs") == 0)
            options.plugs = value;
        else if (strcmp(argv[i], "--silent") == 0)
            options.silent = value;
        else if (strcmp(argv[i], "--jobs") == 0)
            options.jobs = value < 1 ? 1 : value;
        else {
            fprintf(stderr, "usage: tavik-churn [--connections N] [--programs N] [--phases N] [--plugs N] "
                            "[--silent N] [--jobs N]\n");
            return 2;
        }
    }
    MachineProcess machine("churn");
    if (!machine.start({}))
        return 1;
    const std::filesystem::path socketPath = tavik::wire::SocketPath(machine.runtime().string());
    std::this_thread::sleep_for(1s);
    Print("booted", FootprintOf(machine.pid()));
    bool ok = options.silent == 0 || SilentPhase(machine, socketPath, options.silent);

    std::atomic<unsigned> failedPrograms{0}, failedRaw{0}, failedPlugs{0};
    unsigned connections = 0, programs = 0;
    Footprint warm{};
    unsigned warmConnections = 0, warmPrograms = 0;
    for (unsigned phase = 1; phase <= options.phases; ++phase) {
        const unsigned rawPrograms = options.connections / options.phases / 2;
        const unsigned clientPrograms = options.programs / options.phases;
        std::atomic<unsigned> nextClient{0};
        std::vector<std::thread> workers;
        for (unsigned j = 0; j < options.jobs; ++j)
            workers.emplace_back([&] {
                for (unsigned n; (n = nextClient++) < clientPrograms;) {
                    std::string transcript;
                    if (!RunClientProgram(machine, ChurnClient(programs + n), &transcript)) {
                        if (failedPrograms++ < 5)
                            fprintf(stderr, "client program failed:\n%s\n", transcript.c_str());
                    }
                }
            });
        workers.emplace_back([&] {
            for (unsigned n = 0; n < rawPrograms; ++n) {
                std::string error;
                if (!RawProgram(socketPath, "churn", 4, &error) && failedRaw++ < 5)
                    fprintf(stderr, "raw program failed: %s\n", error.c_str());
            }
        });
        for (unsigned n = 0; n < options.plugs; ++n)
            if (machine.command({"unplug"}) != 0 || machine.command({"plug"}) != 0)
                ++failedPlugs;
        for (std::thread &worker : workers)
            worker.join();
        connections += 2 * rawPrograms;
        programs += clientPrograms;
        // Let the last programs' ends finish.
        std::this_thread::sleep_for(1s);
        const Footprint now = FootprintOf(machine.pid());
        char what[96];
        snprintf(what, sizeof(what), "phase %u: %u connections, %u programs", phase, connections, programs);
        Print(what, now);
        const nlohmann::json status = machine.status();
        uint64_t poolBlocks = 0, poolBytes = 0;
        for (const nlohmann::json &entry : status["pool"]) {
            poolBlocks += entry["allocations"].get<uint64_t>();
            poolBytes += entry["bytes"].get<uint64_t>();
        }
        printf("%-34s pool %llu blocks, %llu bytes; %zu programs attached\n", "", (unsigned long long)poolBlocks,
               (unsigned long long)poolBytes, status["programs"].size());
        if (phase == 1) {
            warm = now;
            warmConnections = connections;
            warmPrograms = programs;
        }
        if (phase == options.phases) {
            const double grown = Megabytes(now.residentBytes) - Megabytes(warm.residentBytes);
            const unsigned after = connections - warmConnections;
            printf("after the warm-up: %+.2f MB over %u connections and %u programs: %+.1f kB per 1,000 "
                   "connections\n",
                   grown, after, programs - warmPrograms, after > 0 ? grown * 1024.0 * 1000.0 / after : 0.0);
        }
    }
    printf("failed: %u client programs, %u raw programs, %u unplug/plug\n", failedPrograms.load(), failedRaw.load(),
           failedPlugs.load());
    const nlohmann::json last = machine.status();
    const bool clean = last.is_object() && last["verifier"]["violations"] == 0;
    if (!clean)
        printf("verifier: %s\n", last.is_object() ? last["verifier"].dump().c_str() : "no status");
    ok = ok && clean && failedPrograms == 0 && failedRaw == 0 && failedPlugs == 0 && machine.stop() == 0;
    return ok ? 0 : 1;
}
