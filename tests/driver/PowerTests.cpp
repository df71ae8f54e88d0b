/*
 * PowerTests.cpp - TavikDRV through a system sleep and wake on the machine
 * while TavikWDM's stand-in streams, and the child device's power answers.
 */
#include "DriverFixture.h"

namespace {

// Adds nothing to DriverTest; it only groups the power cases under that fixture's setup.
class DriverPowerTest : public DriverTest {};

TEST_F(DriverPowerTest, SleepAndWakeInMidStreamRunTheStreamsAgainAtTheSameRate)
{
    /* A rate other than the default, so that "the same" means something. */
    CTLMSG_VALUE_PAIR Rate = {44100, 0};
    // Forced before the streams start, so the rate checks after the wake test a non-default value.
    MiniportMessage(CTLMSG_FORCE_SAMPLE_RATE, &Rate);
    StreamRing Render, Capture;
    StartStreams(Render, Capture, 441);
    Bus->step(50);
    // Capture must already be delivering before the sleep; otherwise the fill check after the wake
    // would prove nothing.
    ASSERT_GT(RingFill(&Capture.Header), 0u);
    // Saved to confirm that the wake restores the same render channels.
    const ULONG RenderMask = Engine()->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER];

    // The node's capability allows D2 in S3, yet the extension, the FDO and the PDO are all
    // expected at D3.
    ASSERT_EQ(Machine->sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    /* The bus allows D2 in S3; the FDO asks for D3 all the same. */
    EXPECT_EQ(InstrumentNode()->Capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(Extension()->SystemPowerState, static_cast<ULONG>(PowerSystemSleeping3));
    EXPECT_EQ(Extension()->DevicePowerState, static_cast<ULONG>(PowerDeviceD3));
    EXPECT_EQ(KhPoDevicePowerState(Fdo()), PowerDeviceD3);
    EXPECT_EQ(KhPoDevicePowerState(InstrumentNode()->Pdo), PowerDeviceD3);

    /* Asleep, nothing reaches the device; the streams end on their own. */
    Bus->step(20);
    const uint64_t OutAsleep = DeviceFrames(kOutEndpoint);
    const uint64_t InAsleep = DeviceFrames(kInEndpoint);
    // A second interval asleep must add no frames to either endpoint; a stream still running would
    // move the counts.
    Bus->step(20);
    EXPECT_EQ(DeviceFrames(kOutEndpoint), OutAsleep);
    EXPECT_EQ(DeviceFrames(kInEndpoint), InAsleep);

    ASSERT_EQ(Machine->wake(), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->SystemPowerState, static_cast<ULONG>(PowerSystemWorking));
    EXPECT_EQ(Extension()->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(KhPoDevicePowerState(Fdo()), PowerDeviceD0);
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER], RenderMask);

    /* A second of audio at 44.1 kHz both ways, and the period events. */
    KeClearEvent(&Capture.Period);
    KeClearEvent(&Render.Period);
    RingAdvanceRead(&Capture.Header, RingFill(&Capture.Header));
    // Five steps let the restarted streams settle before the baseline counts are taken.
    Bus->step(5);
    const uint64_t OutAwake = DeviceFrames(kOutEndpoint);
    const uint64_t InAwake = DeviceFrames(kInEndpoint);
    Bus->step(1000);
    // 1000 steps produce about 44100 frames at 44.1 kHz, which makes each step about a millisecond
    // of device time; 50 frames of tolerance allow for start and end edges.
    EXPECT_NEAR(static_cast<double>(DeviceFrames(kOutEndpoint) - OutAwake), 44100.0, 50.0);
    EXPECT_NEAR(static_cast<double>(DeviceFrames(kInEndpoint) - InAwake), 44100.0, 50.0);
    EXPECT_EQ(Device->sampleRate(kOutEndpoint), 44100u);
    EXPECT_EQ(Device->sampleRate(kInEndpoint), 44100u);
    EXPECT_EQ(Core()->MeterBlock->SampleRate, 44100u);
    EXPECT_GT(RingFill(&Capture.Header), 0u);
    EXPECT_EQ(KeReadStateEvent(&Capture.Period), 1);
    EXPECT_EQ(KeReadStateEvent(&Render.Period), 1);
}

TEST_F(DriverPowerTest, TheChildAnswersPowerRequestsItself)
{
    // Builds a synchronous power IRP for the child PDO. Every state is written through the
    // SystemState member of the union, so device states pass through the same field as raw
    // numbers.
    auto SendPower = [&](UCHAR Minor, POWER_STATE_TYPE Type, ULONG State) {
        return KhSendIrpSynchronous(ChildPdo(), [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_POWER;
            Stack->MinorFunction = Minor;
            Stack->Parameters.Power.Type = Type;
            Stack->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(State);
        });
    };
    EXPECT_EQ(SendPower(IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemWorking).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(SendPower(IRP_MN_POWER_SEQUENCE, DevicePowerState, 0).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(SendPower(IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3).Status, STATUS_SUCCESS);
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD2).Status, STATUS_SUCCESS);
    EXPECT_EQ(KhPoDevicePowerState(ChildPdo()), PowerDeviceD2) << "the power manager learns the child's state";
    // A system set-power must leave the child's recorded device state at D2.
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3).Status, STATUS_SUCCESS);
    EXPECT_EQ(KhPoDevicePowerState(ChildPdo()), PowerDeviceD2);
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0).Status, STATUS_SUCCESS);
    EXPECT_EQ(SendPower(0x04, DevicePowerState, 0).Status, STATUS_NOT_SUPPORTED);
}

} // namespace
