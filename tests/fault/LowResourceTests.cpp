/*
 * LowResourceTests.cpp - systematic low resources: every allocation the
 * arrival of the instrument makes (the hub's new device, TavikDRV's
 * AddDevice and START, the engine's bring-up and the stream start) fails
 * once, in turn. The start then fails cleanly or streaming degrades, the
 * verifier sees no violation, the removal leaves no block behind, and the
 * next arrival starts and streams in full.
 */
#include "FaultFixture.h"

#include <map>

namespace {

/* The calls are dealt out to a few shards so that CTest runs them side by
 * side; each shard makes its own unfaulted arrival to count them. */
constexpr ULONG kShards = 4;

class LowResourceTest : public FaultTest, public testing::WithParamInterface<ULONG> {
protected:
    /* Outcome of one faulted arrival, for the summary. */
    static std::string Outcome(const tavik::fault::FaultMachine &Machine)
    {
        std::optional<KH_DEVNODE_INFO> Node = Machine.InstrumentNode();
        if (!Node.has_value()) {
            return "no device node";
        }
        if (Node->State != KH_DEVNODE_STATE::Started) {
            return std::string("not started (") + KhDevnodeStateName(Node->State) + ")";
        }
        PUSB_AUDIO_ENGINE Engine = Machine.Engine();
        if (tavik::fault::CaptureUrbsInFlight(Engine) == static_cast<LONG>(ENGINE_URBS_PER_DIRECTION) &&
            tavik::fault::RenderUrbsInFlight(Engine) == static_cast<LONG>(Engine->MeterBlock->UsbBufferCount)) {
            return "started, streaming in full";
        }
        return "started, streaming degraded (capture " + std::to_string(tavik::fault::CaptureUrbsInFlight(Engine)) +
               ", render " + std::to_string(tavik::fault::RenderUrbsInFlight(Engine)) + " URBs)";
    }
};

TEST_P(LowResourceTest, EveryAllocationOfTheArrivalFailsOnceInTurn)
{
    M->Boot(false);
    KhFaultArm({});
    M->PlugIn();
    ULONG Calls = KhFaultCallCount();
    KhFaultDisarm();
    ASSERT_TRUE(M->Started());
    ASSERT_NO_FATAL_FAILURE(ExpectStreaming("unfaulted arrival"));
    ASSERT_GT(Calls, 10u) << "the arrival allocates";
    M->Unplug();
    ASSERT_EQ(TakeViolationText(), "");

    std::map<std::string, unsigned> Outcomes;
    for (ULONG Call = 1 + GetParam(); Call <= Calls; Call += kShards) {
        SCOPED_TRACE("failing allocation " + std::to_string(Call) + " of " + std::to_string(Calls));
        KH_FAULT_PLAN Plan;
        Plan.FailCallNumber = Call;
        KhFaultArm(Plan);
        M->PlugIn();
        KhFaultDisarm();
        Outcomes[Outcome(*M)]++;
        if (M->Started()) {
            ASSERT_NO_FATAL_FAILURE(StartClients());
            Run(10);
        }

        /* The removal unloads TavikDRV (its tags are checked for leaks);
         * the next arrival streams in full. */
        UnplugWithClients();
        ASSERT_NO_FATAL_FAILURE(ExpectUnloadedAndBackInFull());
        UnplugWithClients();
        ASSERT_EQ(TakeViolationText(), "");
    }
    for (const auto &[What, Count] : Outcomes) {
        printf("  %3u arrivals: %s\n", Count, What.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Shard, LowResourceTest, testing::Range<ULONG>(0, kShards));

} // namespace
