/*
 * PassDriver.cpp - the tests' pass-through function driver (see
 * PassDriver.h).
 *
 * Kernel-mode test code on the stand-in kernel.
 */
#include "PassDriver.h"

namespace {

/* What the driver keeps of each FDO, after the test's extension. */
struct PASS_DEVICE {
    // The device returned by IoAttachDeviceToDeviceStack. PassDown, power requests and the START
    // forward all send requests here.
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    // IoRegisterDeviceInterface fills this link. PassSetInterfaceState reads a null Buffer as "no
    // interface", which relies on IoCreateDevice zeroing the extension.
    UNICODE_STRING InterfaceLink;
    // Records the last state IoSetDeviceInterfaceState accepted. Because of this, the disable at
    // STOP or SURPRISE_REMOVAL and the disable again at REMOVE make only one call.
    BOOLEAN InterfaceEnabled;
};

/* The client address under which a driver object keeps its options. */
const char PassClientId = 0;

// Reads the options pointer that PassDriverInitialize stored in the driver object extension under
// PassClientId's address. It returns null when no such extension was allocated.
const PASS_DRIVER_OPTIONS *Options(PDRIVER_OBJECT Driver)
{
    PVOID Extension = IoGetDriverObjectExtension(Driver, (PVOID)&PassClientId);
    return Extension != nullptr ? *(const PASS_DRIVER_OPTIONS **)Extension : nullptr;
}

// Rounds the test's extension up to a multiple of 16, so PASS_DEVICE starts aligned: 0 stays 0, 16
// stays 16, and 20 becomes 32.
ULONG PassOffset(const PASS_DRIVER_OPTIONS *O)
{
    return (O->ExtensionBytes + 15) & ~15u;
}

// The driver's own state sits behind the test's rounded extension, inside the same
// DeviceExtension.
PASS_DEVICE *Pass(PDEVICE_OBJECT Fdo)
{
    return (PASS_DEVICE *)((PUCHAR)Fdo->DeviceExtension + PassOffset(Options(Fdo->DriverObject)));
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this level. The IRP then returns
// to the waiter in PassForwardAndWait, which must complete it itself.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DispatchSucceed(PDEVICE_OBJECT, PIRP Irp)
{
    return PassComplete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchUnsupported(PDEVICE_OBJECT, PIRP Irp)
{
    return PassComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Lets the next power IRP start before this one is passed down unchanged to the lower device.
NTSTATUS DispatchPower(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(Pass(Fdo)->Lower, Irp);
}

// The lower devices start first, then the Started hook runs, then the interface is enabled. The
// first failing status becomes the START request's completion status.
NTSTATUS StartDevice(PDEVICE_OBJECT Fdo, PIRP Irp, const PASS_DRIVER_OPTIONS *O)
{
    NTSTATUS Status = PassForwardAndWait(Pass(Fdo)->Lower, Irp);
    if (NT_SUCCESS(Status) && O->Started != nullptr) {
        Status = O->Started(Fdo);
    }
    if (NT_SUCCESS(Status)) {
        Status = PassSetInterfaceState(Fdo, TRUE);
    }
    return PassComplete(Irp, Status, 0);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    const PASS_DRIVER_OPTIONS *O = Options(Fdo->DriverObject);
    PASS_DEVICE *P = Pass(Fdo);
    const UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    // A veto completes the request here with the hook's status, so the devices below never see it.
    if (O->Arrived != nullptr) {
        NTSTATUS Veto = O->Arrived(Fdo, Minor);
        if (Veto != STATUS_SUCCESS) {
            return PassComplete(Irp, Veto, 0);
        }
    }
    switch (Minor) {
    case IRP_MN_START_DEVICE:
        return StartDevice(Fdo, Irp, O);
    // The interface is disabled and its link freed before the request goes down. Detach and delete
    // come last because P lives in the FDO's extension.
    case IRP_MN_REMOVE_DEVICE: {
        PassSetInterfaceState(Fdo, FALSE);
        if (O->Stopping != nullptr) {
            O->Stopping(Fdo, Minor);
        }
        RtlFreeUnicodeString(&P->InterfaceLink);
        // The handled request is marked successful before it is passed down.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT Lower = P->Lower;
        NTSTATUS Status = PassDown(Fdo, Irp);
        if (O->Removed != nullptr) {
            O->Removed(Fdo);
        }
        IoDetachDevice(Lower);
        IoDeleteDevice(Fdo);
        return Status;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        PassSetInterfaceState(Fdo, FALSE);
        if (O->Stopping != nullptr) {
            O->Stopping(Fdo, Minor);
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // Any other minor function goes down with its status left as it arrived.
    default:
        break;
    }
    return PassDown(Fdo, Irp);
}

// Sizes the extension as the rounded test part plus PASS_DEVICE, for example 32 +
// sizeof(PASS_DEVICE) when ExtensionBytes is 20.
NTSTATUS AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    const PASS_DRIVER_OPTIONS *O = Options(Driver);
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, PassOffset(O) + sizeof(PASS_DEVICE), nullptr,
                                     O->DeviceType != 0 ? O->DeviceType : FILE_DEVICE_UNKNOWN, O->Characteristics,
                                     FALSE, &Fdo);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PASS_DEVICE *P = Pass(Fdo);
    P->Pdo = Pdo;
    // The interface is registered on the PDO before attaching. On a later failure, Exit frees the
    // link, which is still zeroed if registration never ran.
    if (O->InterfaceClass != nullptr) {
        UNICODE_STRING Reference;
        if (O->ReferenceString != nullptr) {
            RtlInitUnicodeString(&Reference, O->ReferenceString);
        }
        Status = IoRegisterDeviceInterface(Pdo, O->InterfaceClass, O->ReferenceString != nullptr ? &Reference : nullptr,
                                           &P->InterfaceLink);
        if (!NT_SUCCESS(Status)) {
            goto Exit;
        }
    }
    P->Lower = IoAttachDeviceToDeviceStack(Fdo, Pdo);
    if (P->Lower == nullptr) {
        Status = STATUS_NO_SUCH_DEVICE;
        goto Exit;
    }
    // DO_DEVICE_INITIALIZING is cleared only after the Added hook succeeds. A failing hook
    // detaches and deletes the FDO.
    Fdo->Flags |= O->Flags;
    if (O->Added != nullptr) {
        Status = O->Added(Fdo, Pdo);
        if (!NT_SUCCESS(Status)) {
            IoDetachDevice(P->Lower);
            goto Exit;
        }
    }
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
Exit:
    RtlFreeUnicodeString(&P->InterfaceLink);
    IoDeleteDevice(Fdo);
    return Status;
}

VOID Unload(PDRIVER_OBJECT Driver)
{
    const PASS_DRIVER_OPTIONS *O = Options(Driver);
    if (O != nullptr && O->Unload != nullptr) {
        O->Unload(Driver);
    }
}

} // namespace

// Stores the caller's pointer rather than a copy, so the options must outlive the loaded driver.
// Internal device control is always passed down, and PnP is never left to the test.
NTSTATUS PassDriverInitialize(PDRIVER_OBJECT Driver, const PASS_DRIVER_OPTIONS *O)
{
    PVOID Extension = nullptr;
    NTSTATUS Status =
        IoAllocateDriverObjectExtension(Driver, (PVOID)&PassClientId, sizeof(const PASS_DRIVER_OPTIONS *), &Extension);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    *(const PASS_DRIVER_OPTIONS **)Extension = O;
    Driver->DriverExtension->AddDevice = AddDevice;
    Driver->DriverUnload = Unload;
    Driver->MajorFunction[IRP_MJ_CREATE] = O->Create != nullptr ? O->Create : DispatchSucceed;
    Driver->MajorFunction[IRP_MJ_CLOSE] = O->Close != nullptr ? O->Close : DispatchSucceed;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = O->Cleanup != nullptr ? O->Cleanup : DispatchSucceed;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = O->DeviceControl != nullptr ? O->DeviceControl : DispatchUnsupported;
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = PassDown;
    Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    Driver->MajorFunction[IRP_MJ_POWER] = O->Power != nullptr ? O->Power : DispatchPower;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT PassLowerDevice(PDEVICE_OBJECT Fdo)
{
    return Pass(Fdo)->Lower;
}

PDEVICE_OBJECT PassPdo(PDEVICE_OBJECT Fdo)
{
    return Pass(Fdo)->Pdo;
}

NTSTATUS PassSetInterfaceState(PDEVICE_OBJECT Fdo, BOOLEAN Enable)
{
    PASS_DEVICE *P = Pass(Fdo);
    // The state is recorded only on success, so a failed enable is attempted again on the next
    // call.
    if (P->InterfaceLink.Buffer == nullptr || P->InterfaceEnabled == Enable) {
        return STATUS_SUCCESS;
    }
    NTSTATUS Status = IoSetDeviceInterfaceState(&P->InterfaceLink, Enable);
    if (NT_SUCCESS(Status)) {
        P->InterfaceEnabled = Enable;
    }
    return Status;
}

NTSTATUS PassComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Pass(Fdo)->Lower, Irp);
}

NTSTATUS PassForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp)
{
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    // The next stack location is a copy of the current one, so the lower device sees the same
    // request. The completion routine runs on success, error and cancel alike, and the wait
    // happens only when the call returns STATUS_PENDING.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalDone, &Done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Lower, Irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    }
    return Irp->IoStatus.Status;
}
