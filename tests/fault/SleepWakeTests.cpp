/*
 * SleepWakeTests.cpp - the system sleeping and waking while every client
 * streams: the streams come back in full at the rate and block size of
 * before, and a device that leaves while the system sleeps is removed
 * without a leak at the wake.
 */
#include "FaultFixture.h"

namespace {

class SleepWakeTest : public FaultTest {};

TEST_F(SleepWakeTest, StreamsComeBackInFullAfterEverySleep)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
    Rate.SampleRate = 88200;
    ASSERT_EQ(Asio->Send(Rate), STATUS_SUCCESS);
    Run(20);

    for (int Cycle = 0; Cycle < 3; Cycle++) {
        SCOPED_TRACE(Cycle);
        ASSERT_EQ(M->Machine().sleep(), STATUS_SUCCESS);
        M->Bus().step(10); /* the port is suspended: nothing reaches the device */
        ASSERT_EQ(M->Machine().wake(), STATUS_SUCCESS);
        M->Machine().waitIdle();
        Run(10);
        ExpectStreaming("after the wake");
        EXPECT_EQ(PanelView->SampleRate, 88200u);
        EXPECT_EQ(Device().sampleRate(tavik::instrument::kInEndpoint), 88200u);
    }
    EXPECT_EQ(TakeViolationText(), "");
}

/* Hubs often complete the device's D0 request from their DPC: the engine
 * comes back all the same, at PASSIVE_LEVEL, right after the wake. */
TEST_F(SleepWakeTest, TheStreamsComeBackWhenTheBusCompletesD0AtDispatchLevel)
{
    tavik::usb::UsbBusOptions Options;
    Options.devicePowerUpAtDispatch = true;
    M->SetBusOptions(Options);
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(20);

    ASSERT_EQ(M->Machine().sleep(), STATUS_SUCCESS);
    M->Bus().step(10);
    ASSERT_EQ(M->Machine().wake(), STATUS_SUCCESS);
    M->Machine().waitIdle();
    ExpectStreaming("after the wake");
    EXPECT_EQ(TakeViolationText(), "");
}

TEST_F(SleepWakeTest, ADeviceGoneWhileAsleepIsRemovedAtTheWake)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(20);
    ASSERT_EQ(M->Machine().sleep(), STATUS_SUCCESS);
    DetachWaveRings();
    M->Unplug();
    ASSERT_EQ(M->Machine().wake(), STATUS_SUCCESS);
    EndClients();
    M->Machine().waitIdle();
    ExpectUnloadedAndBackInFull();
}

} // namespace
