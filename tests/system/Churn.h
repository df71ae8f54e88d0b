// Churn.h - programs coming and going against a running tavik-machine, and
// what the machine holds meanwhile: raw programs on the machine's wire
// (a process channel, a thread connection, events made and closed),
// connections that never say Hello, and real client programs. Used by the
// lifetime system tests and by tavik-churn, the long run.
//
// Host test code (no Windows or kernel headers).
#pragma once

#include "ProcessHarness.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What a process holds, from /proc.
struct Footprint {
    uint64_t residentBytes = 0;
    size_t threads = 0;
    size_t descriptors = 0;
};
Footprint FootprintOf(pid_t pid);

// One program on the raw wire: its process channel, one thread connection,
// events created (each second one closed, the rest left to the process's
// end), then both connections closed. False (and why) when the machine
// refused any of it.
bool RawProgram(const std::filesystem::path &socketPath, const std::string &name, int events, std::string *error);

// A connection to the machine's socket that says nothing (flags as
// socket() takes them, e.g. SOCK_NONBLOCK); -1 when none could be made.
int Connect(const std::filesystem::path &socketPath, int flags = 0);
// Waits up to the limit for the machine to end these connections and
// closes them all; how many it ended.
size_t AwaitEnds(const std::vector<int> &connections, std::chrono::milliseconds limit);

// A client program (system_client with these arguments) run to its end,
// or killed once it printed the line it was waiting for; true when it did
// what it should.
struct ClientRun {
    std::vector<std::string> arguments;
    std::string killAfter; // a line prefix; "" runs it to its end
};
bool RunClientProgram(const MachineProcess &machine, const ClientRun &run, std::string *transcript);

// The client programs of a churn, in turn: sessions with TavikDRV and
// holders of its views killed while they hold them.
ClientRun ChurnClient(unsigned index);
