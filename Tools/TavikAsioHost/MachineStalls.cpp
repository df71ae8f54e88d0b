// MachineStalls.cpp - the machine's stalls and the host's breaks lined up
// (MachineStalls.h).
#include "MachineStalls.h"

#include <MachineCommand.h>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tavik::tools {

namespace {

// A stall explains a break that follows it within this time (the block in
// flight, the URBs and the loopback lie between), or one it ends just
// after: the probe, woken at the same moment, may tell of it later.
constexpr double kBeforeSeconds = 0.25;
constexpr double kAfterSeconds = 0.02;
// The control socket must answer within ten seconds of the call; the deadline is fixed when the
// command is sent.
constexpr auto kAnswerWithin = std::chrono::seconds(10);

// Formats one double into a 96-character buffer; snprintf cuts off any longer text.
std::string Format(const char *format, double value)
{
    char text[96];
    snprintf(text, sizeof(text), format, value);
    return text;
}

} // namespace

MachineStalls StallsFromStatus(const std::string &statusJson)
{
    MachineStalls result;
    // Parsing with exceptions off gives a discarded value for text that is not JSON, so bad input
    // is reported through unknown and nothing is thrown.
    const nlohmann::json status = nlohmann::json::parse(statusJson, nullptr, false);
    if (status.is_discarded() || !status.is_object() || !status.contains("breaks")) {
        result.unknown = "the machine's status has no breaks";
        return result;
    }
    const nlohmann::json &breaks = status["breaks"];
    // A missing or null probe makes the stalls unknown, even if a stall list is present.
    if (!breaks.contains("probe") || breaks["probe"].is_null()) {
        result.unknown = "the machine runs no stall probe (it runs without real-time scheduling)";
        return result;
    }
    // Each stall's atSeconds is shifted by bootMonotonicSeconds (0 when absent): boot 100.0 and
    // atSeconds 2.5 give 102.5. A missing stalls array leaves the list empty but still known.
    const double boot = breaks.value("bootMonotonicSeconds", 0.0);
    for (const nlohmann::json &stall : breaks.value("stalls", nlohmann::json::array())) {
        MachineStall s;
        s.atSeconds = boot + stall.value("atSeconds", 0.0);
        s.lateMs = stall.value("lateMs", 0.0);
        s.what = stall.value("what", std::string());
        s.processor = stall.value("processor", -1);
        result.stalls.push_back(std::move(s));
    }
    result.known = true;
    return result;
}

MachineStalls AskMachineForStalls(const std::string &socketPath)
{
    std::string answer;
    const int code = wire::SendCommand(socketPath, {"status", "--json"}, std::chrono::steady_clock::now() + kAnswerWithin,
                                       &answer, "tavik-asio-host");
    if (code != 0) {
        MachineStalls result;
        // kNoAnswer is told apart from any other nonzero code, which is taken to mean nothing
        // listened at the socket.
        result.unknown = code == wire::kNoAnswer ? "the machine did not answer" : "no machine answered at " + socketPath;
        return result;
    }
    return StallsFromStatus(answer);
}

BreakJudgement JudgeBreak(const MachineStalls &stalls, double atSeconds)
{
    BreakJudgement judgement;
    if (!stalls.known) {
        judgement.text = "the computer's stalls are unknown";
        return judgement;
    }
    const MachineStall *computer = nullptr;
    const MachineStall *late = nullptr;
    for (const MachineStall &s : stalls.stalls) {
        // Keeps stalls that end from 0.25 s before the break to 0.02 s after it: a break at 50.0
        // takes stalls ending between 49.75 and 50.02.
        if (s.atSeconds < atSeconds - kBeforeSeconds || s.atSeconds > atSeconds + kAfterSeconds)
            continue;
        // The pointer reference picks which slot to update; on equal lateMs the first stall found
        // stays.
        const MachineStall *&longest = s.what == "computer" ? computer : late;
        if (longest == nullptr || s.lateMs > longest->lateMs)
            longest = &s;
    }
    // A computer stall decides the judgement even when a longer stall of another kind lies in the
    // window.
    if (computer != nullptr) {
        judgement.computer = true;
        judgement.text = Format("the computer stalled %.1f ms", computer->lateMs);
        if (computer->processor >= 0)
            judgement.text += " on processor " + std::to_string(computer->processor);
        return judgement;
    }
    judgement.text = "no stall of the computer";
    // Only the longest non-computer stall is named.
    if (late != nullptr)
        judgement.text += "; the machine's " + late->what + Format(" woke %.1f ms late", late->lateMs);
    return judgement;
}

} // namespace tavik::tools
