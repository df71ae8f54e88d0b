/*
 * FdoPowerTests.cpp - TavikDRV's FDO on a scripted lower driver, with the
 * driver's sources linked in: the power state machine's sequences and
 * recorded states when the lower driver succeeds or fails, requests that
 * only pass through, the REMOVE_GUARD under removal, and the entry routine
 * and AddDevice failures.
 *
 * Host test code on the stand-in kernel (no machine: the FDO is attached
 * by hand to a PDO of a small fake bus driver).
 */
#include <KernelPnp.h>
#include <KernelTestFixture.h>

#include <chrono>
#include <future>
#include <vector>

#include "Driver.h"
#include "PoolTags.h"

namespace {

// The service key path handed to DriverEntry as its registry path.
constexpr PCWSTR kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TavikDRV";

// One power request as the fake bus received it; the defaulted == compares minor, type and state,
// and the same type both records arrivals and picks which request to fail.
struct POWER_SEEN {
    UCHAR Minor;
    POWER_STATE_TYPE Type;
    ULONG State;
    bool operator==(const POWER_SEEN &Other) const = default;
};

std::ostream &operator<<(std::ostream &Out, const POWER_SEEN &Seen)
{
    // Prints S or D followed by the state's number, so a failed comparison shows, e.g., {minor 2
    // S4}.
    return Out << "{minor " << int(Seen.Minor) << (Seen.Type == SystemPowerState ? " S" : " D") << Seen.State << "}";
}

/* The fake bus's PDO: records what reaches it and fails what it is told to. */
struct FAKE_BUS {
    // Requests in arrival order; each table step clears it before sending.
    std::vector<POWER_SEEN> Seen;
    // Minor 0xFF matches no request the tests send, so by default nothing fails.
    POWER_SEEN FailWhat{0xFF, SystemPowerState, 0};
    NTSTATUS FailWith = STATUS_SUCCESS;
} Bus;

NTSTATUS FakeBusPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // The state is read through the SystemState member of the Power.State union for device
    // requests too, so a device D3 shows as 4 just like S3.
    POWER_SEEN Seen = {Stack->MinorFunction, Stack->Parameters.Power.Type,
                       static_cast<ULONG>(Stack->Parameters.Power.State.SystemState)};
    // WAIT_WAKE keeps its state in its own parameter field, so it is recorded as a system state.
    if (Stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        Seen = {Stack->MinorFunction, SystemPowerState, static_cast<ULONG>(Stack->Parameters.WaitWake.PowerState)};
    }
    Bus.Seen.push_back(Seen);
    NTSTATUS Status = Irp->IoStatus.Status;
    // Only set and query requests can be failed, and only on an exact match; other minors keep the
    // status the IRP arrived with, which is what the pass-through test checks.
    if (Stack->MinorFunction == IRP_MN_SET_POWER || Stack->MinorFunction == IRP_MN_QUERY_POWER) {
        Status = Seen == Bus.FailWhat ? Bus.FailWith : STATUS_SUCCESS;
    }
    // A successful device set is recorded with the power manager for the bus's device, as a bus
    // driver does.
    if (NT_SUCCESS(Status) && Stack->MinorFunction == IRP_MN_SET_POWER && Seen.Type == DevicePowerState) {
        PoSetPowerState(Device, DevicePowerState, Stack->Parameters.Power.State);
    }
    // The next power IRP is allowed to start before this one completes.
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS FakeBusPnp(PDEVICE_OBJECT, PIRP Irp)
{
    NTSTATUS Status = Irp->IoStatus.Status;
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    // State-change minors succeed; any other request completes with the status it came down with.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

class FdoHarnessTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Bus is a global, so each test starts from an empty record with no failure set.
        Bus = FAKE_BUS{};
        Driver = KhCreateDriverObject(u"\\Driver\\TavikDRV");
        ASSERT_EQ(KhCallDriverEntry(Driver, DriverEntry, kServiceKey), STATUS_SUCCESS);
        BusDriver = KhCreateDriverObject(u"\\Driver\\FakeBus");
        BusDriver->MajorFunction[IRP_MJ_POWER] = FakeBusPower;
        BusDriver->MajorFunction[IRP_MJ_PNP] = FakeBusPnp;
        ASSERT_EQ(IoCreateDevice(BusDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Pdo), STATUS_SUCCESS);
        Pdo->Flags |= DO_POWER_PAGABLE;
        // Clearing DO_DEVICE_INITIALIZING lets the FDO attach on top of this device.
        Pdo->Flags &= ~DO_DEVICE_INITIALIZING;

        /* The FDO as AddDevice leaves it, with capabilities that allow D2
         * in the sleeping states. */
        ASSERT_EQ(IoCreateDevice(Driver, sizeof(CONTROL_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &Fdo),
                  STATUS_SUCCESS);
        // The extension is filled by hand in place of AddDevice; nothing here starts the device,
        // so Core stays nullptr until a START succeeds.
        E = static_cast<PCONTROL_DEVICE_EXTENSION>(Fdo->DeviceExtension);
        E->FunctionalDeviceObject = Fdo;
        E->PhysicalDeviceObject = Pdo;
        E->DriverObject = Driver;
        // The power table expects RemoveGuard.Count to be 1 between requests, so this initial
        // value is the idle count.
        RemoveGuardInitialize(&E->RemoveGuard);
        E->SystemPowerState = PowerSystemWorking;
        E->DevicePowerState = PowerDeviceD0;
        E->Capabilities.Size = sizeof(DEVICE_CAPABILITIES);
        E->Capabilities.Version = 1;
        E->Capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // The sleeping states S1 to S3 map to D2, and hibernate and shutdown map to D3; the first
        // step checks that the FDO asks D3 even where D2 is allowed.
        for (int S = PowerSystemSleeping1; S <= PowerSystemSleeping3; S++) {
            E->Capabilities.DeviceState[S] = PowerDeviceD2;
        }
        E->Capabilities.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        E->Capabilities.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
        E->LowerDeviceObject = IoAttachDeviceToDeviceStack(Fdo, Pdo);
        Fdo->Flags |= DO_POWER_PAGABLE;
        Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    void TearDown() override
    {
        // Fdo is nullptr once a test sent REMOVE itself, so the FDO is removed exactly once; the
        // PDO goes only after the FDO has detached from it.
        if (Fdo != nullptr) {
            EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE).Status, STATUS_SUCCESS);
        }
        if (Pdo != nullptr) {
            IoDeleteDevice(Pdo);
        }
        if (BusDriver != nullptr) {
            KhUnloadDriver(BusDriver);
        }
        if (Driver != nullptr) {
            KhUnloadDriver(Driver);
        }
        KernelTest::TearDown();
    }

    IO_STATUS_BLOCK Power(UCHAR Minor, POWER_STATE_TYPE Type, ULONG State)
    {
        return KhSendIrpSynchronous(Fdo, [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_POWER;
            Stack->MinorFunction = Minor;
            Stack->Parameters.Power.Type = Type;
            // Device states are written through the SystemState union member as well; the fake bus
            // reads them back the same way.
            Stack->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(State);
            if (Minor == IRP_MN_WAIT_WAKE) {
                Stack->Parameters.WaitWake.PowerState = static_cast<SYSTEM_POWER_STATE>(State);
            }
        });
    }

    IO_STATUS_BLOCK Pnp(UCHAR Minor, const std::function<void(PIO_STACK_LOCATION)> &Setup = nullptr)
    {
        IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Fdo, [&](PIO_STACK_LOCATION Stack) {
            Stack->MajorFunction = IRP_MJ_PNP;
            Stack->MinorFunction = Minor;
            if (Setup) {
                Setup(Stack);
            }
        });
        // Fdo is cleared whatever status the REMOVE returned, so TearDown never sends a second
        // one.
        if (Minor == IRP_MN_REMOVE_DEVICE) {
            Fdo = nullptr;
        }
        return Io;
    }

    PDRIVER_OBJECT Driver = nullptr;
    PDRIVER_OBJECT BusDriver = nullptr;
    PDEVICE_OBJECT Pdo = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;
    PCONTROL_DEVICE_EXTENSION E = nullptr;
};

// Short names that keep the step table readable.
constexpr UCHAR Q = IRP_MN_QUERY_POWER;
constexpr UCHAR SET = IRP_MN_SET_POWER;
constexpr POWER_STATE_TYPE Sys = SystemPowerState;
constexpr POWER_STATE_TYPE Dev = DevicePowerState;

/* One request to the FDO, what the fake bus fails, and what follows. */
struct POWER_STEP {
    const char *What;
    POWER_SEEN Request;
    POWER_SEEN Fail;
    NTSTATUS Expected;
    // The system and device states the extension must hold after the step, as numbers.
    ULONG System; /* recorded afterwards */
    ULONG DeviceState;
    std::vector<POWER_SEEN> BusSaw;
};

// The numbers are the enums' values: system 1 is working, 4 is S3 and 5 is hibernate; device 1 is
// D0 and 4 is D3.
TEST_F(FdoHarnessTest, PowerSequencesAndRecordedStates)
{
    // Fails nothing, because minor 0xFF never arrives.
    const POWER_SEEN None = {0xFF, Sys, 0};
    const NTSTATUS Error = STATUS_IO_DEVICE_ERROR;
    const std::vector<POWER_STEP> Steps = {
        {"system query S3 asks D3 first (the bus would allow D2)", {Q, Sys, 4}, None, STATUS_SUCCESS, 1, 1,
         {{Q, Dev, 4}, {Q, Sys, 4}}},
        {"device query changes nothing", {Q, Dev, 4}, None, STATUS_SUCCESS, 1, 1, {{Q, Dev, 4}}},
        {"device D3 is recorded before it goes down, even when it fails", {SET, Dev, 4}, {SET, Dev, 4}, Error, 1, 4,
         {{SET, Dev, 4}}},
        {"device D0 is recorded once it came back", {SET, Dev, 1}, None, STATUS_SUCCESS, 1, 1, {{SET, Dev, 1}}},
        {"system S3: D3 first, then S3 goes down", {SET, Sys, 4}, None, STATUS_SUCCESS, 4, 4,
         {{SET, Dev, 4}, {SET, Sys, 4}}},
        {"device query upwards changes nothing", {Q, Dev, 1}, None, STATUS_SUCCESS, 4, 4, {{Q, Dev, 1}}},
        {"system S0 goes down first; a failed D0 is its status", {SET, Sys, 1}, {SET, Dev, 1}, Error, 1, 4,
         {{SET, Sys, 1}, {SET, Dev, 1}}},
        {"S0 again, from S0: D0 first", {SET, Sys, 1}, None, STATUS_SUCCESS, 1, 1, {{SET, Dev, 1}, {SET, Sys, 1}}},
        {"a failed D3 keeps the system request from going down", {SET, Sys, 5}, {SET, Dev, 4}, Error, 1, 4,
         {{SET, Dev, 4}}},
        {"a failed system request below records no system state", {SET, Sys, 4}, {SET, Sys, 4}, Error, 1, 4,
         {{SET, Dev, 4}, {SET, Sys, 4}}},
    };
    // Steps run in order on the same FDO, so each starts from the states the previous step
    // recorded.
    for (const POWER_STEP &Step : Steps) {
        Bus.Seen.clear();
        Bus.FailWhat = Step.Fail;
        // Whatever is failed always fails with the same error, which is what each step's Expected
        // names.
        Bus.FailWith = Error;
        IO_STATUS_BLOCK Io = Power(Step.Request.Minor, Step.Request.Type, Step.Request.State);
        EXPECT_EQ(Io.Status, Step.Expected) << Step.What;
        EXPECT_EQ(E->SystemPowerState, Step.System) << Step.What;
        EXPECT_EQ(E->DevicePowerState, Step.DeviceState) << Step.What;
        EXPECT_EQ(Bus.Seen, Step.BusSaw) << Step.What;
        // The state the FDO reported to the power manager must match its recorded device state.
        EXPECT_EQ(KhPoDevicePowerState(Fdo), static_cast<DEVICE_POWER_STATE>(Step.DeviceState)) << Step.What;
        // Each power request allocates a context under the RELATIONS tag, and none may remain once
        // the request completes.
        EXPECT_EQ(KhPoolTagStats(POOL_TAG_RELATIONS).Blocks, 0u) << "the context is freed: " << Step.What;
        EXPECT_EQ(E->RemoveGuard.Count, 1) << "the request's acquisition is given back: " << Step.What;
    }
}

TEST_F(FdoHarnessTest, OtherPowerRequestsPassThroughAndANoMemoryContextFails)
{
    Bus.Seen.clear();
    // Neither request is handled by the FDO; the fake bus keeps the incoming status, so the result
    // shows that both reached the bus unchanged.
    EXPECT_EQ(Power(IRP_MN_WAIT_WAKE, Sys, PowerSystemSleeping1).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Power(IRP_MN_POWER_SEQUENCE, Dev, 0).Status, STATUS_NOT_SUPPORTED);
    ASSERT_EQ(Bus.Seen.size(), 2u);
    EXPECT_EQ(Bus.Seen[0], (POWER_SEEN{IRP_MN_WAIT_WAKE, Sys, PowerSystemSleeping1})) << "passed down untouched";
    EXPECT_EQ(Bus.Seen[1].Minor, IRP_MN_POWER_SEQUENCE);

    Bus.Seen.clear();
    KH_FAULT_PLAN Plan;
    Plan.FailTag = POOL_TAG_RELATIONS;
    // Failing every allocation under the RELATIONS tag makes the context allocation fail, so the
    // D3 request ends before it reaches the bus and the recorded state stays D0.
    KhFaultArm(Plan);
    EXPECT_EQ(Power(SET, Dev, PowerDeviceD3).Status, STATUS_INSUFFICIENT_RESOURCES);
    KhFaultDisarm();
    EXPECT_TRUE(Bus.Seen.empty());
    EXPECT_EQ(E->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
}

TEST_F(FdoHarnessTest, BeforeStartTheFdoReportsNoChildAndFailsToStartWithoutAUsbDevice)
{
    // Before any start there is no child, and the FDO still answers with an allocated list of
    // Count 0, which the test must free.
    IO_STATUS_BLOCK Io = Pnp(IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    ASSERT_EQ(Io.Status, STATUS_SUCCESS);
    auto List = reinterpret_cast<PDEVICE_RELATIONS>(Io.Information);
    ASSERT_NE(List, nullptr);
    EXPECT_EQ(List->Count, 0u);
    ExFreePool(List);

    EXPECT_EQ(Pnp(IRP_MN_QUERY_REMOVE_DEVICE).Status, STATUS_SUCCESS);
    EXPECT_EQ(E->PnpState, FDO_STATE_REMOVE_PENDING);
    EXPECT_EQ(Pnp(IRP_MN_CANCEL_REMOVE_DEVICE).Status, STATUS_SUCCESS);
    EXPECT_EQ(E->PnpState, FDO_STATE_STOPPED);

    /* The fake bus answers no URB: no core, and the state stays. */
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE).Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(E->PnpState, FDO_STATE_STOPPED);
    EXPECT_EQ(E->Core, nullptr);
    EXPECT_EQ(E->ChildCount, 0u);
}

TEST_F(FdoHarnessTest, RemoveWaitsForTheRequestsInsideTheGuard)
{
    /* A device-control request is inside. */
    ASSERT_EQ(RemoveGuardAcquire(&E->RemoveGuard), STATUS_SUCCESS);
    // Kept aside because the removal thread clears Fdo when its REMOVE returns.
    PDEVICE_OBJECT Device = Fdo;
    std::future<NTSTATUS> Removal = std::async(std::launch::async, [this] { return Pnp(IRP_MN_REMOVE_DEVICE).Status; });
    // The state changes to REMOVED before the removal waits on the guard, so polling for it means
    // the removal is already inside its wait.
    while (E->PnpState != FDO_STATE_REMOVED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After 50 ms the removal is still blocked on the held guard.
    EXPECT_EQ(Removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    /* Requests that come now do not enter; create never fails or blocks. */
    IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Device, [](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_PNP;
        Stack->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
    });
    EXPECT_EQ(Io.Status, STATUS_DELETE_PENDING);
    Io = KhSendIrpSynchronous(Device, [](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_POWER;
        Stack->MinorFunction = IRP_MN_SET_POWER;
        Stack->Parameters.Power.Type = DevicePowerState;
        Stack->Parameters.Power.State.DeviceState = PowerDeviceD3;
    });
    EXPECT_EQ(Io.Status, STATUS_DELETE_PENDING);
    // Create is still answered with success while the removal is pending.
    Io = KhSendIrpSynchronous(Device, [](PIO_STACK_LOCATION Stack) { Stack->MajorFunction = IRP_MJ_CREATE; });
    EXPECT_EQ(Io.Status, STATUS_SUCCESS);

    /* The request inside leaves: the removal finishes and the FDO goes. */
    RemoveGuardRelease(&E->RemoveGuard);
    // Releasing the last holder lets the removal finish; the FDO is deleted, so the driver has no
    // device object left.
    EXPECT_EQ(Removal.get(), STATUS_SUCCESS);
    EXPECT_EQ(Driver->DeviceObject, nullptr);
}

TEST_F(FdoHarnessTest, EntryAndAddDeviceFailures)
{
    /* AddDevice for a PDO outside the PnP tree: no interface, no FDO. */
    EXPECT_EQ(KhCallAddDevice(Driver, Pdo), STATUS_INVALID_DEVICE_REQUEST);
    // The failed AddDevice created no second device, and nothing new was attached to the PDO.
    EXPECT_EQ(Driver->DeviceObject, Fdo) << "only the test's own FDO remains";
    EXPECT_EQ(Pdo->AttachedDevice, Fdo);

    /* A system without WDM 6.0 keeps the driver from loading; the banner
     * comes first. */
    KhLogClear();
    // A WDM version of 1 is below 6.0; DriverEntry must then fail after writing its banner and set
    // no AddDevice.
    KhSetWdmVersion(1, 0x30);
    PDRIVER_OBJECT Old = KhCreateDriverObject(u"\\Driver\\TavikDRVOld");
    EXPECT_EQ(KhCallDriverEntry(Old, DriverEntry, kServiceKey), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(KhLogContains("[CNTRL Built version - "));
    EXPECT_EQ(Old->DriverExtension->AddDevice, nullptr);
    KhUnloadDriver(Old);
    // The 6.0 version is set back even when an EXPECT above failed, because EXPECT does not end
    // the test.
    KhSetWdmVersion(6, 0x30);
}

} // namespace
