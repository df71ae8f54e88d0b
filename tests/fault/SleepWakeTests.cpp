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

/* The panel writes a new rate while the device sleeps: the state keeps
 * it, the device and the MeterBlock keep the rate they run, and the wake
 * brings the device to the state's rate (and so does the next boot). */
TEST_F(SleepWakeTest, ARateWrittenWhileAsleepIsPlayedAfterTheWake)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(20);

    ASSERT_EQ(M->Machine().sleep(), STATUS_SUCCESS);
    MIXER_STATE State = Panel->GetMixerState();
    State.SampleRate = 96000;
    ASSERT_EQ(Panel->SetMixerState(State), STATUS_SUCCESS);
    EXPECT_EQ(Panel->GetMixerState().SampleRate, 96000u);
    EXPECT_EQ(PanelView->SampleRate, 48000u);

    ASSERT_EQ(M->Machine().wake(), STATUS_SUCCESS);
    M->Machine().waitIdle();
    ExpectStreaming("after the wake");
    EXPECT_EQ(Device().sampleRate(tavik::instrument::kInEndpoint), 96000u);
    EXPECT_EQ(Device().sampleRate(tavik::instrument::kOutEndpoint), 96000u);
    EXPECT_EQ(PanelView->SampleRate, 96000u);
    EXPECT_EQ(Panel->GetMixerState().SampleRate, 96000u);
    EXPECT_EQ(TakeViolationText(), "");

    Shutdown();
    M->Boot();
    ASSERT_NE(Meter(), nullptr);
    EXPECT_EQ(Meter()->SampleRate, 96000u);
}

/* A rate the awake device refuses is neither run nor saved: the MeterBlock,
 * the MixerState and the registry keep the rate the device runs, whether
 * the panel's apply or the ASIO client's forced change asked for it. */
TEST_F(SleepWakeTest, ARateTheDeviceRefusesIsNotSaved)
{
    using tavik::instrument::ControlFault;
    using tavik::instrument::ControlMatch;
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(20);
    Device().addControlFault({ControlMatch::setCur(0x22, 0x0100, 0x0003), ControlFault::Kind::Stall});
    Device().addControlFault({ControlMatch::setCur(0x22, 0x0100, 0x0082), ControlFault::Kind::Stall});

    MIXER_STATE State = Panel->GetMixerState();
    State.SampleRate = 96000;
    ASSERT_EQ(Panel->SetMixerState(State), STATUS_SUCCESS);
    CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
    Rate.SampleRate = 44100;
    ASSERT_EQ(Asio->Send(Rate), STATUS_SUCCESS);

    EXPECT_EQ(PanelView->SampleRate, 48000u);
    EXPECT_EQ(Panel->GetMixerState().SampleRate, 48000u);
    ExpectStreaming("after the refusals");
    EXPECT_EQ(Device().sampleRate(tavik::instrument::kInEndpoint), 48000u);
    EXPECT_EQ(TakeViolationText(), "");

    Device().clearFaults();
    Shutdown();
    M->Boot();
    ASSERT_NE(Meter(), nullptr);
    EXPECT_EQ(Meter()->SampleRate, 48000u);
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
