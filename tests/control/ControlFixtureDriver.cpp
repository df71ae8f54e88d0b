/*
 * ControlFixtureDriver.cpp - a small function driver for the instrument that
 * plays TavikDRV's FDO for the control tests: the FDO's extension with its
 * REMOVE_GUARD and PnP state, the device interface, the core created at
 * START and stopped and destroyed at removal, and ControlDispatchDeviceControl
 * as its device-control routine. Only what the gate and the core need is
 * here; the driver's own entry, plug and play and power come with it.
 *
 * Test code on the stand-in kernel.
 */
#include "ControlFixture.h"

#include "Driver.h"

namespace {

PCONTROL_DEVICE_EXTENSION Extension(PDEVICE_OBJECT Device)
{
    return static_cast<PCONTROL_DEVICE_EXTENSION>(Device->DeviceExtension);
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT Device, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension(Device)->LowerDeviceObject, Irp);
}

NTSTATUS SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT Device, PIRP Irp)
{
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwarded, &Done, TRUE, TRUE, TRUE);
    IoCallDriver(Extension(Device)->LowerDeviceObject, Irp);
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT Device, PIRP Irp)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Device);
    NTSTATUS Status = ForwardAndWait(Device, Irp);
    if (NT_SUCCESS(Status) && E->Core == nullptr) {
        E->Core = CoreCreate(Device, E->LowerDeviceObject);
        Status = E->Core != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(Status)) {
        E->StartRateHz = CoreQuerySampleRate(E->Core);
        Status = IoSetDeviceInterfaceState(&E->InterfaceLink, TRUE);
    }
    if (NT_SUCCESS(Status)) {
        E->PnpState = FDO_STATE_STARTED;
    }
    return Complete(Irp, Status);
}

VOID DisableInterface(PCONTROL_DEVICE_EXTENSION E)
{
    if (E->InterfaceLink.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&E->InterfaceLink, FALSE);
        RtlFreeUnicodeString(&E->InterfaceLink);
        RtlZeroMemory(&E->InterfaceLink, sizeof(E->InterfaceLink));
    }
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT Device, PIRP Irp)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Device);
    CoreStop(E->Core);
    DisableInterface(E);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS Status = PassDown(Device, Irp);
    E->PnpState = FDO_STATE_REMOVED;
    RemoveGuardReleaseAndWait(&E->RemoveGuard);
    CoreDestroy(E->Core);
    E->Core = nullptr;
    IoDetachDevice(E->LowerDeviceObject);
    IoDeleteDevice(Device);
    return Status;
}

NTSTATUS FixturePnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Device);
    NTSTATUS Status = RemoveGuardAcquire(&E->RemoveGuard);
    if (!NT_SUCCESS(Status)) {
        return Complete(Irp, Status);
    }
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        Status = StartDevice(Device, Irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        /* Releases the guard for good. */
        return RemoveDevice(Device, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        E->PreviousPnpState = E->PnpState;
        E->PnpState = FDO_STATE_REMOVE_PENDING;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        Status = PassDown(Device, Irp);
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        E->PnpState = E->PreviousPnpState;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        Status = PassDown(Device, Irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        E->PnpState = FDO_STATE_SURPRISE_REMOVED;
        CoreStop(E->Core);
        DisableInterface(E);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        Status = PassDown(Device, Irp);
        break;
    default:
        Status = PassDown(Device, Irp);
        break;
    }
    RemoveGuardRelease(&E->RemoveGuard);
    return Status;
}

NTSTATUS FixturePower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(Extension(Device)->LowerDeviceObject, Irp);
}

NTSTATUS FixtureCreateClose(PDEVICE_OBJECT, PIRP Irp)
{
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS FixtureAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, sizeof(CONTROL_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &Fdo);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    PCONTROL_DEVICE_EXTENSION E = Extension(Fdo);
    ControlFixtureInitializeExtension(Fdo, Pdo);
    Status = IoRegisterDeviceInterface(Pdo, &GUID_DEVINTERFACE_USB_CONTROL, nullptr, &E->InterfaceLink);
    if (NT_SUCCESS(Status)) {
        E->LowerDeviceObject = IoAttachDeviceToDeviceStack(Fdo, Pdo);
        Status = E->LowerDeviceObject != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_REMOVED;
    }
    if (!NT_SUCCESS(Status)) {
        RtlFreeUnicodeString(&E->InterfaceLink);
        IoDeleteDevice(Fdo);
        return Status;
    }
    Fdo->Flags |= DO_POWER_PAGABLE;
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID FixtureUnload(PDRIVER_OBJECT)
{
    CoreDriverUnload();
}

} // namespace

VOID ControlFixtureInitializeExtension(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo)
{
    PCONTROL_DEVICE_EXTENSION E = Extension(Fdo);
    E->FunctionalDeviceObject = Fdo;
    E->PhysicalDeviceObject = Pdo;
    E->DriverObject = Fdo->DriverObject;
    RemoveGuardInitialize(&E->RemoveGuard);
    E->PnpState = FDO_STATE_STOPPED;
    E->DevicePowerState = E->SystemPowerState = 1;
}

NTSTATUS ControlFixtureDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    CoreDriverInitialize();
    Driver->DriverUnload = FixtureUnload;
    Driver->DriverExtension->AddDevice = FixtureAddDevice;
    Driver->MajorFunction[IRP_MJ_CREATE] = FixtureCreateClose;
    Driver->MajorFunction[IRP_MJ_CLOSE] = ControlDispatchClose;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = ControlDispatchCleanup;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlDispatchDeviceControl;
    Driver->MajorFunction[IRP_MJ_PNP] = FixturePnp;
    Driver->MajorFunction[IRP_MJ_POWER] = FixturePower;
    return STATUS_SUCCESS;
}
