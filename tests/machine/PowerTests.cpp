/*
 * PowerTests.cpp - system sleep and wake through the fixture stacks: the
 * order of the system power requests, the device power requests a function
 * driver asks for with PoRequestPowerIrp, the power state the bus driver's
 * PDO reports, and a sleep that a device refuses.
 */
#include "MachineTestFixture.h"

namespace {

// Sleep queries and sets S3 on the children first and then on the bus. Wake sets S0 on the bus
// first, then on each child, and the function driver brings its device back to D0.
TEST_F(MachineTest, SleepGoesChildrenFirstAndWakeParentsFirst)
{
    Boot();
    AddBus();
    // The PDOs are taken before sleep, so their device power states can be checked after each
    // transition.
    PDEVICE_OBJECT Pdo1 = Child(1).Pdo;
    PDEVICE_OBJECT Pdo2 = Child(2).Pdo;

    size_t Mark = LogMark();
    EXPECT_EQ(Machine->sleep(), STATUS_SUCCESS);
    EXPECT_EQ(KhPoSystemPowerState(), PowerSystemSleeping3);
    // Each child's query runs down its stack, function driver then PDO, before the next child's
    // query and, last, the bus's.
    ExpectInOrder(LogSince(Mark),
                  {"func1 QUERY_POWER S3", "pdo1 QUERY_POWER S3", "func2 QUERY_POWER S3", "bus QUERY_POWER S3",
                   /* the function driver takes its device to D3 before the system request goes on down */
                   "func1 SET_POWER S3", "func1 SET_POWER D3", "pdo1 SET_POWER D3", "pdo1 SET_POWER S3",
                   "func2 SET_POWER S3", "pdo2 SET_POWER S3", "bus SET_POWER S3"});
    EXPECT_EQ(KhPoDevicePowerState(Pdo1), PowerDeviceD3);
    EXPECT_EQ(KhPoDevicePowerState(Pdo2), PowerDeviceD3);

    Mark = LogMark();
    EXPECT_EQ(Machine->wake(), STATUS_SUCCESS);
    EXPECT_EQ(KhPoSystemPowerState(), PowerSystemWorking);
    ExpectInOrder(LogSince(Mark), {"bus SET_POWER S0", "func1 SET_POWER S0", "pdo1 SET_POWER S0", "func1 SET_POWER D0",
                                   "pdo1 SET_POWER D0", "func2 SET_POWER S0", "pdo2 SET_POWER D0"});
    EXPECT_EQ(KhPoDevicePowerState(Pdo1), PowerDeviceD0);
    EXPECT_EQ(KhPoDevicePowerState(Pdo2), PowerDeviceD0);
}

TEST_F(MachineTest, RefusedSleepQueryReturnsTheQueriedDevicesToWorking)
{
    // Child 2 refuses the S3 query; the setting is made before Boot, so it is in place before any
    // child exists.
    FixtureConfig.VetoQueryPowerChild = 2;
    Boot();
    AddBus();
    size_t Mark = LogMark();
    EXPECT_EQ(Machine->sleep(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KhPoSystemPowerState(), PowerSystemWorking);
    std::vector<std::string> Lines = LogSince(Mark);
    // Child 1 had agreed, so it is sent S0 to return it to working after child 2 refused.
    ExpectInOrder(Lines, {"pdo1 QUERY_POWER S3", "pdo2 QUERY_POWER S3", "func1 SET_POWER S0"});
    EXPECT_FALSE(Contains(Lines, "bus QUERY_POWER S3")) << "the transition ends at the refusal";
    EXPECT_FALSE(Contains(Lines, "func1 SET_POWER S3"));
    EXPECT_FALSE(Contains(Lines, "func2 SET_POWER S0")) << "only the devices that agreed are told";
    EXPECT_EQ(KhPoDevicePowerState(Child(1).Pdo), PowerDeviceD0);
}

// RecordPowerResult fills this in and the test reads it after Done is signalled; the status and
// IRQL are stored before the event is set.
struct POWER_RESULT {
    KEVENT Done;
    NTSTATUS Status;
    KIRQL Irql;
};

// This is the completion callback for PoRequestPowerIrp, and Context must point to a POWER_RESULT.
VOID RecordPowerResult(PDEVICE_OBJECT Device, UCHAR Minor, POWER_STATE State, PVOID Context, PIO_STATUS_BLOCK Io)
{
    auto Result = (POWER_RESULT *)Context;
    Result->Status = Io->Status;
    Result->Irql = KeGetCurrentIrql();
    KeSetEvent(&Result->Done, IO_NO_INCREMENT, FALSE);
}

TEST_F(MachineTest, DevicePowerRequestReachesTheStackAtPassiveLevel)
{
    Boot();
    AddBus();
    PDEVICE_OBJECT Pdo = Child(1).Pdo;
    POWER_STATE State;
    struct CASE {
        KIRQL Irql;
        DEVICE_POWER_STATE Target;
        bool DoneOnReturn; /* asked at PASSIVE_LEVEL, the request is sent at once */
    } Cases[] = {{DISPATCH_LEVEL, PowerDeviceD3, false}, {PASSIVE_LEVEL, PowerDeviceD0, true}};
    for (const CASE &C : Cases) {
        SCOPED_TRACE(C.Irql);
        POWER_RESULT Result{};
        KeInitializeEvent(&Result.Done, NotificationEvent, FALSE);
        State.DeviceState = C.Target;
        NTSTATUS Status = STATUS_UNSUCCESSFUL;
        bool DoneOnReturn = false;
        // KhRunAtIrql runs only the request at the case's IRQL; the wait below happens outside it,
        // at the test's own level.
        KhRunAtIrql(C.Irql, [&] {
            Status = PoRequestPowerIrp(Pdo, IRP_MN_SET_POWER, State, RecordPowerResult, &Result, nullptr);
            DoneOnReturn = KeReadStateEvent(&Result.Done) != 0;
        });
        // The call returns STATUS_PENDING in both cases, even when the callback has already run.
        EXPECT_EQ(Status, STATUS_PENDING);
        if (C.DoneOnReturn) {
            EXPECT_TRUE(DoneOnReturn) << "the callback may run before PoRequestPowerIrp returns";
        }
        KeWaitForSingleObject(&Result.Done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Result.Status, STATUS_SUCCESS);
        EXPECT_EQ(Result.Irql, PASSIVE_LEVEL) << "a power-pageable stack completes at PASSIVE_LEVEL";
        EXPECT_EQ(KhPoDevicePowerState(Pdo), C.Target);
    }
    ExpectInOrder(FixtureLogLines(), {"func1 SET_POWER D3", "pdo1 SET_POWER D3", "func1 SET_POWER D0", "pdo1 SET_POWER D0"});
    POWER_STATE Sequence;
    Sequence.DeviceState = PowerDeviceD0;
    // IRP_MN_POWER_SEQUENCE is refused as the second parameter. The context is null, so this
    // relies on no callback being made.
    EXPECT_EQ(PoRequestPowerIrp(Pdo, IRP_MN_POWER_SEQUENCE, Sequence, RecordPowerResult, nullptr, nullptr),
              STATUS_INVALID_PARAMETER_2);
}

} // namespace
