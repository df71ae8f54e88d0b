/*
 * MachineStalls.h - what the machine saw of this computer's stalls while a
 * host streamed, and whether a break the host heard came just after one.
 *
 * tavik-machine's stall probes (a real-time thread that does nothing else,
 * one on each processor) and its late-wake counts list every stall of 2 ms
 * or more with its moment; the host's breaks carry their moment on the same
 * clock (CLOCK_MONOTONIC). A break just after a stall of the computer is the
 * computer's (a virtual machine halts its processors now and then); one
 * without is a fault to look into. The window is the one scripts/soak uses.
 *
 * Host code of tavik-asio-host; asks the machine over its control socket.
 */
#pragma once

#include <string>
#include <vector>

namespace tavik::tools {

struct MachineStall {
    double atSeconds = 0; // CLOCK_MONOTONIC, when it ended
    double lateMs = 0;
    std::string what;     // "computer" (a probe), "bus", "engine render", ...
    int processor = -1;
};

struct MachineStalls {
    bool known = false;  // the machine answered and its probes ran
    std::string unknown; // otherwise why not
    std::vector<MachineStall> stalls;
};

// From the machine's status (`tavik-machine status --json`).
MachineStalls StallsFromStatus(const std::string &statusJson);
// Asks the machine at this control socket.
MachineStalls AskMachineForStalls(const std::string &socketPath);

struct BreakJudgement {
    bool computer = false; // the computer stalled just before
    std::string text;      // "the computer stalled 6.2 ms on processor 3", "no stall of the computer", ...
};

// A break the host heard at this moment (CLOCK_MONOTONIC seconds).
BreakJudgement JudgeBreak(const MachineStalls &stalls, double atSeconds);

} // namespace tavik::tools
