/*
 * UrbStormTests.cpp - error storms on the wire while every client streams:
 * packets and control transfers that fail for a while, then a device that
 * is gone before the hub notices. Requests made during a storm return; the
 * verifier sees nothing; once the storm is over the next stream restart
 * streams in full, and a device that left is removed without a leak.
 */
#include "FaultFixture.h"

namespace {

using tavik::instrument::PacketFault;
using tavik::instrument::UsbResult;

class UrbStormTest : public FaultTest {
protected:
    /* What clients do while the device misbehaves: a rate query through
     * the panel and a rate change through the ASIO host. Both come back. */
    void RequestsDuringTheStorm()
    {
        CONTROL_REQUEST Size = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_GET_BUFFER_SIZE);
        EXPECT_EQ(Panel->Send(Size), STATUS_SUCCESS);
        CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
        Rate.SampleRate = 96000;
        EXPECT_EQ(Asio->Send(Rate), STATUS_SUCCESS);
    }

    /* The ASIO host's reset after a failure: its rate request stops and
     * starts both streams whatever ran before (a buffer-size request only
     * restarts streams that still run, and a channel start only starts
     * streaming while no channel is active). */
    void RestartStreams()
    {
        CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
        Rate.SampleRate = 48000;
        ASSERT_EQ(Asio->Send(Rate), STATUS_SUCCESS);
    }
};

TEST_F(UrbStormTest, StormsEndWithoutHarmAndTheNextRestartStreamsInFull)
{
    struct {
        const char *What;
        std::vector<PacketFault> Packets;
        bool Silent; /* no handshake to anything, control transfers included */
    } Cases[] = {
        {"IN packets unanswered", {{tavik::instrument::kInEndpoint, UsbResult::NoResponse, 80}}, false},
        {"OUT transaction errors", {{tavik::instrument::kOutEndpoint, UsbResult::TransactionError, 80}}, false},
        {"every other packet corrupted both ways",
         {{tavik::instrument::kInEndpoint, UsbResult::TransactionError, 40, 1},
          {tavik::instrument::kOutEndpoint, UsbResult::TransactionError, 40, 1}},
         false},
        {"the device stops answering", {}, true},
    };
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.What);
        Run(10);
        for (const PacketFault &Fault : Case.Packets) {
            Device().addPacketFault(Fault);
        }
        Device().setResponding(!Case.Silent);
        Run(12);
        RequestsDuringTheStorm();
        Run(30);
        Device().setResponding(true);
        Device().clearFaults();
        Run(10);
        EXPECT_EQ(TakeViolationText(), "");

        ASSERT_NO_FATAL_FAILURE(RestartStreams());
        ExpectStreaming("restarted after the storm");
    }
}

TEST_F(UrbStormTest, ADeviceGoneBeforeTheHubNoticesIsRemovedWithoutALeak)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(10);

    /* Every transaction now ends DeviceGone, control transfers included. */
    Device().unplug();
    Run(10);
    RequestsDuringTheStorm();
    Run(10);
    EXPECT_EQ(TakeViolationText(), "");

    /* The hub's next look at the port. */
    UnplugWithClients();
    ExpectUnloadedAndBackInFull();
}

} // namespace
