// The ASIO host's breaks lined up with the stalls the machine saw: a break
// just after a stall of the computer is the computer's; one after a late
// wake of the machine alone, or after nothing, is not; without the
// machine's probes nothing is known.
#include <MachineStalls.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using tavik::tools::BreakJudgement;
using tavik::tools::JudgeBreak;
using tavik::tools::MachineStalls;
using tavik::tools::StallsFromStatus;

// A status as `tavik-machine status --json` gives it: the machine booted at
// 1000 s on CLOCK_MONOTONIC; its stalls' moments are since then.
std::string Status(const nlohmann::json &stalls, bool probed = true)
{
    nlohmann::json status = {{"breaks",
                              {{"bootMonotonicSeconds", 1000.0},
                               {"stalls", stalls},
                               {"probe", probed ? nlohmann::json{{"processors", 8}} : nlohmann::json(nullptr)}}}};
    return status.dump();
}

nlohmann::json Stall(double atSeconds, double lateMs, const char *what, int processor)
{
    return {{"atSeconds", atSeconds}, {"lateMs", lateMs}, {"what", what}, {"processor", processor}};
}

TEST(MachineStalls, ABreakJustAfterAStallOfTheComputerIsTheComputers)
{
    struct Case {
        const char *name;
        nlohmann::json stalls;
        double breakAt; // CLOCK_MONOTONIC
        bool computer;
        const char *text;
    } cases[] = {
        {"a stall just before", {Stall(10.0, 24.1, "computer", 3)}, 1010.1, true,
         "the computer stalled 24.1 ms on processor 3"},
        {"the probe tells just after", {Stall(10.015, 6.0, "computer", 2)}, 1010.0, true, "the computer stalled 6.0 ms"},
        {"the longest of two", {Stall(9.9, 3.0, "computer", 1), Stall(10.0, 8.5, "computer", 5)}, 1010.05, true,
         "stalled 8.5 ms on processor 5"},
        {"a stall long before", {Stall(9.0, 30.0, "computer", 3)}, 1010.0, false, "no stall of the computer"},
        {"a stall after", {Stall(10.5, 30.0, "computer", 3)}, 1010.0, false, "no stall of the computer"},
        {"the machine's late wake alone", {Stall(10.0, 7.0, "bus", 3)}, 1010.01, false,
         "no stall of the computer; the machine's bus woke 7.0 ms late"},
        {"nothing", nlohmann::json::array(), 1010.0, false, "no stall of the computer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MachineStalls stalls = StallsFromStatus(Status(c.stalls));
        ASSERT_TRUE(stalls.known) << stalls.unknown;
        const BreakJudgement judgement = JudgeBreak(stalls, c.breakAt);
        EXPECT_EQ(judgement.computer, c.computer);
        EXPECT_NE(judgement.text.find(c.text), std::string::npos) << judgement.text;
    }
}

TEST(MachineStalls, WithoutTheMachinesProbesNothingIsTheComputers)
{
    for (const std::string &status :
         {Status({Stall(10.0, 24.1, "computer", 3)}, false), std::string("{}"), std::string("not json")}) {
        SCOPED_TRACE(status);
        const MachineStalls stalls = StallsFromStatus(status);
        EXPECT_FALSE(stalls.known);
        EXPECT_FALSE(stalls.unknown.empty());
        EXPECT_FALSE(JudgeBreak(stalls, 1010.1).computer);
    }
}

} // namespace
