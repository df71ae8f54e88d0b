/*
 * IoManagerTests.cpp - the stand-in I/O manager driven by two small test
 * drivers stacked on each other: completion routines and
 * STATUS_MORE_PROCESSING_REQUIRED, pending requests completed from another
 * thread, cancellation, the synchronous request builders and the
 * verifier's IRP checks.
 */
#include <KernelTestFixture.h>

#include <atomic>
#include <thread>

namespace {

// METHOD_BUFFERED means input and output share one system buffer in AssociatedIrp.SystemBuffer.
// LowerCompletes writes into that buffer, and the copy-back tests read what reaches the caller's
// output.
constexpr ULONG IOCTL_TEST_BUFFERED = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

/* Per-device test state, kept in the device extension. */
struct TEST_EXTENSION {
    // Only the upper device's copy is set, to what IoAttachDeviceToDeviceStack returned;
    // UpperSkips and UpperForwardsAndWaits send the IRP on to it.
    PDEVICE_OBJECT LowerDevice;
    // Status that LowerCompletes puts in the IRP and returns. Each test sets it on the lower
    // device before sending.
    NTSTATUS CompleteStatus;
    // Byte count LowerCompletes reports, and also how many bytes of the system buffer it fills
    // with 0x5A.
    ULONG_PTR CompleteInformation;
    // Atomic because a second thread polls it while the dispatch routine on the sending thread
    // stores the IRP into it.
    std::atomic<PIRP> PendingIrp;
    // Written by ReclaimCompletion into the upper device's extension, so the test can compare it
    // with Upper.
    PDEVICE_OBJECT CompletionDevice; /* device object a completion routine saw */
    int CompletionCalls;
    // IRQL that CancelPending records before it releases the cancel spin lock; after the release
    // the IRQL has dropped back.
    KIRQL CancelIrql;
};

// Valid only for devices created with a TEST_EXTENSION-sized extension, as BuildStack creates
// them.
TEST_EXTENSION *Ext(PDEVICE_OBJECT Device)
{
    return (TEST_EXTENSION *)Device->DeviceExtension;
}

/* Lower driver variants. */
NTSTATUS LowerCompletes(PDEVICE_OBJECT Device, PIRP Irp)
{
    // Completes at once with the configured status and information. Returning the same status lets
    // the caller see it without waiting.
    Irp->IoStatus.Status = Ext(Device)->CompleteStatus;
    Irp->IoStatus.Information = Ext(Device)->CompleteInformation;
    if (Irp->AssociatedIrp.SystemBuffer != nullptr && Irp->IoStatus.Information != 0)
        memset(Irp->AssociatedIrp.SystemBuffer, 0x5A, Irp->IoStatus.Information);
    // Read before IoCompleteRequest, since completion may free an IRP that the I/O manager built.
    NTSTATUS Status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS LowerPends(PDEVICE_OBJECT Device, PIRP Irp)
{
    // Marked before STATUS_PENDING is returned; ReturnsPendingUnmarked omits this mark and the
    // verifier reports it. The stored IRP is completed later by the test or by another thread.
    IoMarkIrpPending(Irp);
    Ext(Device)->PendingIrp = Irp;
    return STATUS_PENDING;
}

VOID CancelPending(PDEVICE_OBJECT Device, PIRP Irp)
{
    // Runs with the cancel spin lock held. Clearing PendingIrp stops anything else from completing
    // the IRP, and the lock is released before completion.
    Ext(Device)->CancelIrql = KeGetCurrentIrql();
    Ext(Device)->PendingIrp = nullptr;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS LowerPendsCancelable(PDEVICE_OBJECT Device, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    // The cancel routine is set before the IRP is published, so an IoCancelIrp made from
    // WhilePending already finds it.
    IoSetCancelRoutine(Irp, CancelPending);
    Ext(Device)->PendingIrp = Irp;
    return STATUS_PENDING;
}

/* Upper driver variants. */
NTSTATUS UpperSkips(PDEVICE_OBJECT Device, PIRP Irp)
{
    // Skipping hands the current stack location to the lower driver, so the upper gets no
    // completion call. The lower's status, STATUS_PENDING included, comes straight back.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Ext(Device)->LowerDevice, Irp);
}

NTSTATUS ReclaimCompletion(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    // The routine gets the device object of the driver that set it. Returning
    // STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP belongs to the upper driver
    // again.
    TEST_EXTENSION *E = Ext(Device);
    E->CompletionDevice = Device;
    ++E->CompletionCalls;
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The forward-and-wait pattern: pass down, take the IRP back in the
   completion routine, finish it here and complete it again. */
NTSTATUS UpperForwardsAndWaits(PDEVICE_OBJECT Device, PIRP Irp)
{
    // The event lives on this stack. It is only waited for when the lower driver returned
    // STATUS_PENDING; otherwise ReclaimCompletion has already run before IoCallDriver returns.
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // The routine is set for success, error and cancel, so the IRP always comes back here.
    IoSetCompletionRoutine(Irp, ReclaimCompletion, &Done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Ext(Device)->LowerDevice, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    // Adds 100 to what the lower reported: 7 becomes 107, and 3 becomes 103. The second
    // IoCompleteRequest resumes completion above this driver.
    Irp->IoStatus.Information += 100;
    NTSTATUS Status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

class IoManagerTest : public KernelTest {
protected:
    PDRIVER_OBJECT LowerDriver = nullptr, UpperDriver = nullptr;
    PDEVICE_OBJECT Lower = nullptr, Upper = nullptr;

    // Only these three major functions get a dispatch routine; any other, such as IRP_MJ_READ, has
    // no routine set.
    void BuildStack(PDRIVER_DISPATCH LowerDispatch, PDRIVER_DISPATCH UpperDispatch)
    {
        LowerDriver = KhCreateDriverObject(u"\\Driver\\TestLower");
        UpperDriver = KhCreateDriverObject(u"\\Driver\\TestUpper");
        for (UCHAR Major : {IRP_MJ_PNP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
            LowerDriver->MajorFunction[Major] = LowerDispatch;
            UpperDriver->MajorFunction[Major] = UpperDispatch;
        }
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(LowerDriver, sizeof(TEST_EXTENSION), nullptr,
                                                 FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &Lower));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(UpperDriver, sizeof(TEST_EXTENSION), nullptr,
                                                 FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &Upper));
        // Attaching makes Upper's StackSize one more than Lower's, which gives 2.
        Ext(Upper)->LowerDevice = IoAttachDeviceToDeviceStack(Upper, Lower);
        // IoCreateDevice leaves DO_DEVICE_INITIALIZING set; the flag is cleared once the stack is
        // built.
        Lower->Flags &= ~DO_DEVICE_INITIALIZING;
        Upper->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    void TearDown() override
    {
        // Tests that never call BuildStack leave Upper null and skip this. Detaching comes before
        // the deletes, and the drivers are unloaded after their devices.
        if (Upper != nullptr) {
            IoDetachDevice(Lower);
            IoDeleteDevice(Upper);
            IoDeleteDevice(Lower);
            KhUnloadDriver(UpperDriver);
            KhUnloadDriver(LowerDriver);
        }
        KernelTest::TearDown();
    }

    /* Device-control round trip built the way a driver builds one. */
    NTSTATUS SendIoctl(PDEVICE_OBJECT Target, const void *In, ULONG InBytes, void *Out, ULONG OutBytes,
                       IO_STATUS_BLOCK *Iosb, const std::function<void()> &WhilePending = nullptr)
    {
        // The IRP carries Done and Iosb, which are signalled and filled when the IRP completes.
        // When it pends, WhilePending runs on this thread first, so a test can complete or cancel
        // it before the wait.
        KEVENT Done;
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        PIRP Irp = IoBuildDeviceIoControlRequest(IOCTL_TEST_BUFFERED, Target, (PVOID)In, InBytes, Out, OutBytes,
                                                 FALSE, &Done, Iosb);
        // IoBuildDeviceIoControlRequest returns null when it cannot allocate the IRP.
        if (Irp == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS Status = IoCallDriver(Target, Irp);
        if (Status == STATUS_PENDING) {
            if (WhilePending)
                WhilePending();
            KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
            Status = Iosb->Status;
        }
        return Status;
    }
};

TEST_F(IoManagerTest, DevicesStartInitialisingAndAttachingSizesTheStack)
{
    BuildStack(LowerCompletes, UpperSkips);
    PDEVICE_OBJECT Fresh = nullptr;
    // FILE_AUTOGENERATED_DEVICE_NAME makes the device named even though no name is passed.
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(LowerDriver, 64, nullptr, FILE_DEVICE_UNKNOWN,
                                             FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &Fresh));
    EXPECT_TRUE(Fresh->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(Fresh->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_EQ(1, Fresh->StackSize);
    // RtlCompareMemory returns the number of matching bytes, so 64 means the whole extension is
    // zero.
    EXPECT_EQ(64u, RtlCompareMemory(Fresh->DeviceExtension, std::vector<UCHAR>(64, 0).data(), 64));

    EXPECT_EQ(2, Upper->StackSize);
    EXPECT_EQ(Lower, Ext(Upper)->LowerDevice);
    EXPECT_EQ(Upper, IoGetAttachedDevice(Lower));

    /* A reference keeps a deleted device object valid until it goes. */
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Fresh);
    // Nothing is attached to Fresh, so the top of its stack is Fresh itself, now with an extra
    // reference.
    ASSERT_EQ(Fresh, Top);
    IoDeleteDevice(Fresh);
    EXPECT_EQ(1, KhObjectReferenceCount(Fresh));
    EXPECT_EQ(IO_TYPE_DEVICE, Fresh->Type);
    ObDereferenceObject(Fresh);
    // The test expects -1 once the last reference is gone.
    EXPECT_EQ(-1, KhObjectReferenceCount(Fresh));
}

TEST_F(IoManagerTest, UnsetMajorFunctionsAreInvalidDeviceRequests)
{
    BuildStack(LowerCompletes, UpperSkips);
    // IRP_MJ_READ has no dispatch routine in either driver.
    IO_STATUS_BLOCK Result = KhSendIrpSynchronous(Upper, [](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_READ;
    });
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Result.Status);
}

TEST_F(IoManagerTest, CompletionRoutineReclaimsTheIrpAndTheUpperDriverCompletesItAgain)
{
    BuildStack(LowerCompletes, UpperForwardsAndWaits);
    Ext(Lower)->CompleteStatus = STATUS_SUCCESS;
    Ext(Lower)->CompleteInformation = 7;
    // The path is: UpperForwardsAndWaits passes the IRP down, LowerCompletes reports 7,
    // ReclaimCompletion takes the IRP back, and the upper adds 100.
    IO_STATUS_BLOCK Result = KhSendIrpSynchronous(Upper, [](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_PNP;
        Stack->MinorFunction = IRP_MN_START_DEVICE;
    });
    EXPECT_EQ(STATUS_SUCCESS, Result.Status);
    EXPECT_EQ(107u, Result.Information); /* lower's 7 plus what the upper added after reclaiming */
    EXPECT_EQ(1, Ext(Upper)->CompletionCalls);
    EXPECT_EQ(Upper, Ext(Upper)->CompletionDevice); /* the routine gets its own device object */
}

TEST_F(IoManagerTest, PendingRequestCompletedAtDispatchLevelFromAnotherThread)
{
    BuildStack(LowerPends, UpperForwardsAndWaits);
    // Spins until LowerPends has stored the IRP, then completes it at DISPATCH_LEVEL.
    // ReclaimCompletion then signals the upper's wait from this thread.
    std::thread Completer([&] {
        PIRP Irp;
        while ((Irp = Ext(Lower)->PendingIrp.load()) == nullptr)
            std::this_thread::yield();
        KhRunAtIrql(DISPATCH_LEVEL, [&] {
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Irp->IoStatus.Information = 3;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
        });
    });
    IO_STATUS_BLOCK Result = KhSendIrpSynchronous(Upper, [](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_PNP;
        Stack->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    });
    Completer.join();
    EXPECT_EQ(STATUS_SUCCESS, Result.Status);
    EXPECT_EQ(103u, Result.Information);
    EXPECT_EQ(1, Ext(Upper)->CompletionCalls);
}

TEST_F(IoManagerTest, PendingStatusPropagatesThroughASkippingDriver)
{
    BuildStack(LowerPends, UpperSkips);
    const char In[4] = {1, 2, 3, 4};
    char Out[8] = {};
    IO_STATUS_BLOCK Iosb{};
    // The lower pends, so SendIoctl runs this before waiting. The input is already in the system
    // buffer, and the inner thread completes with 4 bytes, which are copied into Out.
    NTSTATUS Status = SendIoctl(Upper, In, sizeof(In), Out, sizeof(Out), &Iosb, [&] {
        PIRP Irp = Ext(Lower)->PendingIrp;
        ASSERT_NE(nullptr, Irp);
        EXPECT_EQ(0, memcmp(Irp->AssociatedIrp.SystemBuffer, In, sizeof(In)));
        std::thread([Irp] {
            KhRunAtIrql(DISPATCH_LEVEL, [Irp] {
                memcpy(Irp->AssociatedIrp.SystemBuffer, "pend", 4);
                Irp->IoStatus.Status = STATUS_SUCCESS;
                Irp->IoStatus.Information = 4;
                IoCompleteRequest(Irp, IO_NO_INCREMENT);
            });
        }).join();
    });
    EXPECT_EQ(STATUS_SUCCESS, Status);
    EXPECT_EQ(4u, Iosb.Information);
    // Only Information bytes are copied back, so the last four bytes of the zeroed Out stay zero.
    EXPECT_EQ(0, memcmp(Out, "pend\0\0\0\0", 8));
}

TEST_F(IoManagerTest, BufferedOutputIsCopiedBackOnlyWhenTheStatusIsNoError)
{
    // CopiedBytes is what should reach Out. It is the full Information for success and warning
    // statuses, and 0 for error statuses.
    struct Case {
        NTSTATUS Status;
        ULONG_PTR Information;
        int CopiedBytes;
    } const Cases[] = {
        {STATUS_SUCCESS, 6, 6},
        {STATUS_SUCCESS, 0, 0},
        {STATUS_BUFFER_OVERFLOW, 8, 8}, /* a warning still returns data, as on Windows */
        {STATUS_UNSUCCESSFUL, 6, 0},
        {STATUS_INVALID_PARAMETER, 8, 0},
    };
    BuildStack(LowerCompletes, UpperSkips);
    for (const Case &C : Cases) {
        Ext(Lower)->CompleteStatus = C.Status;
        Ext(Lower)->CompleteInformation = C.Information;
        UCHAR Out[8];
        // Out is pre-filled with 0x11, so each byte shows whether the 0x5A fill was copied back.
        memset(Out, 0x11, sizeof(Out));
        IO_STATUS_BLOCK Iosb{};
        EXPECT_EQ(C.Status, SendIoctl(Upper, "in", 2, Out, sizeof(Out), &Iosb));
        EXPECT_EQ(C.Status, Iosb.Status);
        EXPECT_EQ(C.Information, Iosb.Information);
        for (int I = 0; I < 8; ++I)
            EXPECT_EQ(I < C.CopiedBytes ? 0x5A : 0x11, Out[I]) << "status " << std::hex << C.Status << " byte " << I;
    }
    // The pool tag's block count after the loop shows that no IRP is left allocated.
    EXPECT_EQ(0u, KhPoolTagStats(' prI').Blocks); /* the I/O manager freed every IRP */
}

TEST_F(IoManagerTest, CancelRunsTheCancelRoutineAtDispatchLevelWithTheLockHeld)
{
    BuildStack(LowerPendsCancelable, UpperSkips);
    IO_STATUS_BLOCK Iosb{};
    NTSTATUS Status = SendIoctl(Upper, nullptr, 0, nullptr, 0, &Iosb, [&] {
        PIRP Irp = Ext(Lower)->PendingIrp;
        ASSERT_NE(nullptr, Irp);
        // TRUE means a cancel routine was found and called. CancelPending then completes the IRP
        // with STATUS_CANCELLED, which SendIoctl returns.
        EXPECT_TRUE(IoCancelIrp(Irp));
    });
    EXPECT_EQ(STATUS_CANCELLED, Status);
    EXPECT_EQ(DISPATCH_LEVEL, Ext(Lower)->CancelIrql);
    // Releasing the lock with Irp->CancelIrql brought this thread back to PASSIVE_LEVEL.
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());

    /* Without a cancel routine only the flag is set. */
    PIRP Idle = IoAllocateIrp(1, FALSE);
    EXPECT_FALSE(IoCancelIrp(Idle));
    EXPECT_TRUE(Idle->Cancel);
    IoFreeIrp(Idle);
}

// Context for OwnerCompletion, shared by every round. Calls adds up over all rounds.
struct OWNER_TRIP {
    KEVENT Done;
    PDEVICE_OBJECT SeenDevice;
    int Calls;
};

NTSTATUS OwnerCompletion(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    auto Trip = (OWNER_TRIP *)Context;
    Trip->SeenDevice = Device;
    ++Trip->Calls;
    KeSetEvent(&Trip->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The IRP has Upper's two locations and is sent straight to Upper. The routine is set above the
// top location, so the device it reports is null.
TEST_F(IoManagerTest, ReusedIrpCirculatesWithItsCompletionRoutine)
{
    /* The pattern of a driver that owns its IRPs: allocate once, send,
       take back with STATUS_MORE_PROCESSING_REQUIRED, reuse, send again. */
    BuildStack(LowerCompletes, UpperSkips);
    Ext(Lower)->CompleteStatus = STATUS_SUCCESS;
    PIRP Irp = IoAllocateIrp(Upper->StackSize, FALSE);
    ASSERT_NE(nullptr, Irp);
    OWNER_TRIP Trip{};
    Trip.SeenDevice = Upper;
    for (int Round = 0; Round < 3; ++Round) {
        // A notification event stays signalled, so it is reset before each round.
        KeInitializeEvent(&Trip.Done, NotificationEvent, FALSE);
        IoReuseIrp(Irp, STATUS_NOT_SUPPORTED);
        PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
        Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        Next->Parameters.Others.Argument1 = (PVOID)(ULONG_PTR)Round;
        ASSERT_EQ(STATUS_SUCCESS, IoSetCompletionRoutineEx(Upper, Irp, OwnerCompletion, &Trip, TRUE, TRUE, TRUE));
        IoCallDriver(Upper, Irp);
        ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&Trip.Done, Executive, KernelMode, FALSE, nullptr));
        EXPECT_EQ(nullptr, Trip.SeenDevice); /* above the top location there is no device */
    }
    EXPECT_EQ(3, Trip.Calls);

    KH_FAULT_PLAN Fail;
    // The armed plan makes the first counted call after arming fail, and the test expects
    // IoSetCompletionRoutineEx to return STATUS_INSUFFICIENT_RESOURCES then.
    Fail.FailCallNumber = 1;
    KhFaultArm(Fail);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              IoSetCompletionRoutineEx(Upper, Irp, OwnerCompletion, &Trip, TRUE, TRUE, TRUE));
    KhFaultDisarm();
    IoFreeIrp(Irp);
}

/* Dispatch routines that break the pending rules. */
NTSTATUS ReturnsPendingUnmarked(PDEVICE_OBJECT Device, PIRP Irp)
{
    // Returns STATUS_PENDING without IoMarkIrpPending. The IRP is stored so the test completes it
    // afterwards.
    Ext(Device)->PendingIrp = Irp;
    return STATUS_PENDING;
}

// Marks the IRP pending but completes it and returns STATUS_SUCCESS.
NTSTATUS MarksButCompletes(PDEVICE_OBJECT Device, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CompletesTwice(PDEVICE_OBJECT Device, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(IoManagerTest, VerifierCatchesIrpMisuse)
{
    struct Case {
        PDRIVER_DISPATCH Dispatch;
        KH_VIOLATION Expected;
    } const Cases[] = {
        {ReturnsPendingUnmarked, KH_VIOLATION::IrpPendingNotMarked},
        {MarksButCompletes, KH_VIOLATION::IrpMarkedNotPending},
        {CompletesTwice, KH_VIOLATION::IrpDoubleCompletion},
    };
    BuildStack(LowerCompletes, UpperSkips);
    RecordViolations();
    for (const Case &C : Cases) {
        // Only the lower's device-control entry changes; the upper still skips to it.
        LowerDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = C.Dispatch;
        // Cleared each round, so the completion below only happens for a case whose dispatch
        // stored the IRP.
        Ext(Lower)->PendingIrp = nullptr;
        /* A driver-owned IRP survives its completion, so a second
           completion is seen as such rather than as a use after free. */
        PIRP Irp = IoAllocateIrp(Upper->StackSize, FALSE);
        OWNER_TRIP Trip{};
        KeInitializeEvent(&Trip.Done, NotificationEvent, FALSE);
        IoGetNextIrpStackLocation(Irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(Irp, OwnerCompletion, &Trip, TRUE, TRUE, TRUE);
        IoCallDriver(Upper, Irp);
        // Completes the IRP that ReturnsPendingUnmarked left, so OwnerCompletion runs and the wait
        // below returns.
        if (PIRP Held = Ext(Lower)->PendingIrp) {
            Held->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(Held, IO_NO_INCREMENT);
        }
        EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&Trip.Done, Executive, KernelMode, FALSE, nullptr));
        // OwnerCompletion kept the IRP, so the test frees it itself.
        IoFreeIrp(Irp);
        std::vector<KH_VIOLATION_RECORD> Records = TakeViolations();
        ASSERT_FALSE(Records.empty()) << KhViolationName(C.Expected);
        EXPECT_EQ(C.Expected, Records.front().Kind);
        // For the first two cases, the title of the first record names the dispatch routine's
        // site.
        if (C.Expected != KH_VIOLATION::IrpDoubleCompletion) { /* the report names the faulty routine */
            EXPECT_NE(std::string::npos, Records.front().Title.find(KhSiteText((const void *)C.Dispatch)));
        }
    }
}

TEST_F(IoManagerTest, VerifierCatchesFreedAndForeignIrps)
{
    BuildStack(LowerCompletes, UpperSkips);
    RecordViolations();
    PIRP Irp = IoAllocateIrp(2, FALSE);
    IoFreeIrp(Irp);
    // The freed IRP is refused with STATUS_INVALID_PARAMETER and recorded as IrpFreed.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, IoCallDriver(Upper, Irp));
    alignas(IRP) UCHAR NotAnIrp[sizeof(IRP) + sizeof(IO_STACK_LOCATION)] = {};
    // A zeroed buffer the size of an IRP plus one stack location, never allocated as an IRP, is
    // recorded as IrpBad.
    IoCompleteRequest((PIRP)NotAnIrp, IO_NO_INCREMENT);
    /* A driver-allocated IRP that nobody takes back at completion. */
    PIRP Orphan = IoAllocateIrp(Upper->StackSize, FALSE);
    IoGetNextIrpStackLocation(Orphan)->MajorFunction = IRP_MJ_PNP;
    // No completion routine takes this driver-allocated IRP back, so completion records
    // IrpOrphaned and the test frees it.
    IoCallDriver(Upper, Orphan);
    std::vector<KH_VIOLATION> Kinds = TakeViolationKinds();
    ASSERT_EQ(3u, Kinds.size());
    EXPECT_EQ(KH_VIOLATION::IrpFreed, Kinds[0]);
    EXPECT_EQ(KH_VIOLATION::IrpBad, Kinds[1]);
    EXPECT_EQ(KH_VIOLATION::IrpOrphaned, Kinds[2]);
    IoFreeIrp(Orphan);
}

// The counter is global because the routine is registered with a null context; the test resets it
// before use.
ULONG ReinitCalls;

VOID CountReinit(PDRIVER_OBJECT Driver, PVOID Context, ULONG Count)
{
    ++ReinitCalls;
}

NTSTATUS EntryRegisteringReinit(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    IoRegisterDriverReinitialization(Driver, CountReinit, nullptr);
    // The test passes a non-empty path, so DriverEntry succeeds after registering the routine.
    return RegistryPath->Length != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

TEST_F(IoManagerTest, ReinitialisationRoutinesRunOnceAfterASuccessfulDriverEntry)
{
    ReinitCalls = 0;
    PDRIVER_OBJECT Driver = KhCreateDriverObject(u"\\Driver\\Reinit");
    EXPECT_EQ(STATUS_SUCCESS, KhCallDriverEntry(Driver, EntryRegisteringReinit, u"\\Registry\\Machine\\X"));
    EXPECT_EQ(1u, ReinitCalls);
    // Count is the number of reinitialisation runs the driver has had.
    EXPECT_EQ(1u, Driver->DriverExtension->Count);
    // CountReinit does not register itself again, so this second run calls nothing.
    KhRunDriverReinitialization(Driver); /* nothing new registered: nothing runs */
    EXPECT_EQ(1u, ReinitCalls);
    KhUnloadDriver(Driver);
}

} // namespace
