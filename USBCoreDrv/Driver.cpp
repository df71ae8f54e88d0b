/*
 * Driver.cpp - TavikDRV's entry routine, AddDevice, the small dispatch
 * routines shared by the FDO and its child PDO, and the completion helpers
 * the plug-and-play and power code builds on.
 *
 * Kernel mode. DriverEntry, AddDevice and unload run at PASSIVE_LEVEL in the
 * system's thread; create, close, cleanup and system-control requests in the
 * caller's thread (a cleanup in the process that closed the handle). Plug-and-play and power requests are routed here to the
 * FDO's or the child's routines by the child flag of the extension.
 */
#include "Driver.h"

#include "Trace.h"

REGHANDLE DrvEventHandle = 0;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    /* The load banner: news, not an error. */
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL,
               "[CNTRL Built version - %s %s CORVANEL Tavik ]----------------------------------\n", __DATE__,
               __TIME__);
    if (!IoIsWdmVersionAvailable(6, 0)) {
        return STATUS_UNSUCCESSFUL;
    }
    CoreDriverInitialize();
    /* The events are for tools watching the driver; it runs without them. */
    if (!NT_SUCCESS(EtwRegister(&TAVIK_DRV_EVENT_PROVIDER, nullptr, nullptr, &DrvEventHandle))) {
        DrvEventHandle = 0;
    }

    DriverObject->DriverUnload = ControlUnload;
    DriverObject->DriverExtension->AddDevice = ControlAddDevice;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = ControlDispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = ControlDispatchClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ControlDispatchInternalDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_POWER] = ControlDispatchPower;
    DriverObject->MajorFunction[IRP_MJ_PNP] = ControlDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = ControlDispatchPassDown;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = ControlDispatchCleanup;

    IoRegisterDriverReinitialization(DriverObject, ControlReinitialize, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS ControlAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();

    PDEVICE_OBJECT Fdo = nullptr;
    PCONTROL_DEVICE_EXTENSION Extension = nullptr;
    POWER_STATE PowerState;
    NTSTATUS Status = IoCreateDevice(DriverObject, sizeof(CONTROL_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &Fdo);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "ControlAddDevice: IoCreateDevice failed %X\n", Status);
        goto Exit;
    }
    Extension = static_cast<PCONTROL_DEVICE_EXTENSION>(Fdo->DeviceExtension);
    Extension->FunctionalDeviceObject = Fdo;
    Extension->PhysicalDeviceObject = PhysicalDeviceObject;
    Extension->DriverObject = DriverObject;
    RemoveGuardInitialize(&Extension->RemoveGuard);
    Extension->PnpState = FDO_STATE_STOPPED;

    Status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_USB_CONTROL, nullptr,
                                       &Extension->InterfaceLink);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "ControlAddDevice: IoRegisterDeviceInterface failed %X\n", Status);
        goto Exit;
    }
    Extension->LowerDeviceObject = IoAttachDeviceToDeviceStack(Fdo, PhysicalDeviceObject);
    if (Extension->LowerDeviceObject == nullptr) {
        Status = STATUS_DEVICE_REMOVED;
        DRV_TRACE(DRV_TRACE_ERROR, "ControlAddDevice: IoAttachDeviceToDeviceStack failed\n");
        goto Exit;
    }

    Fdo->Flags |= DO_POWER_PAGABLE;
    Extension->SystemPowerState = PowerSystemWorking;
    Extension->DevicePowerState = PowerDeviceD0;
    PowerState.DeviceState = PowerDeviceD0;
    PoSetPowerState(Fdo, DevicePowerState, PowerState);
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;

Exit:
    if (!NT_SUCCESS(Status) && Fdo != nullptr) {
        if (Extension->LowerDeviceObject != nullptr) {
            IoDetachDevice(Extension->LowerDeviceObject);
        }
        RtlFreeUnicodeString(&Extension->InterfaceLink);
        IoDeleteDevice(Fdo);
    }
    IoRegisterDriverReinitialization(DriverObject, ControlReinitialize, nullptr);
    return Status;
}

VOID ControlReinitialize(PDRIVER_OBJECT DriverObject, PVOID Context, ULONG Count)
{
}

VOID ControlUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();

    DbgPrint("DRV DriverUnload >>>>>>\n");
    /* The AsioSharedBuffer outlives the cores: it goes with the driver. */
    CoreDriverUnload();
    if (DrvEventHandle != 0) {
        EtwUnregister(DrvEventHandle);
        DrvEventHandle = 0;
    }
}

VOID DrvWriteEvent(USHORT EventId, UCHAR Level, const ULONG *Fields, ULONG FieldCount)
{
    EVENT_DESCRIPTOR Descriptor;
    EVENT_DATA_DESCRIPTOR Data[TAVIK_EVENT_RING_BREAK_FIELDS];
    if (DrvEventHandle == 0 || FieldCount > ARRAYSIZE(Data)) {
        return;
    }
    RtlZeroMemory(&Descriptor, sizeof(Descriptor));
    Descriptor.Id = EventId;
    Descriptor.Level = Level;
    for (ULONG Field = 0; Field < FieldCount; ++Field) {
        EventDataDescCreate(&Data[Field], &Fields[Field], sizeof(ULONG));
    }
    EtwWrite(DrvEventHandle, &Descriptor, nullptr, FieldCount, Data);
}

/* ---- request helpers ---------------------------------------------------- */

NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status)
{
    return CompleteRequestWithInformation(Irp, Status, 0);
}

NTSTATUS CompleteRequestWithInformation(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* ---- the small dispatch routines ---------------------------------------- */

NTSTATUS ControlDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS ControlDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    CoreCloseFile(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

/*
 * The last handle of a file object was closed, in the process that closed
 * it (a process that exits or is killed closes each of its handles so).
 * The views and the buffer mapped through it are released there; without
 * the guard (the device is being removed) the core is left to its
 * teardown, and only what the driver keeps for itself is released.
 */
NTSTATUS ControlDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    if (!IsChildDevice(DeviceObject)) {
        PCONTROL_DEVICE_EXTENSION Extension = static_cast<PCONTROL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
        PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
        if (FileObject != nullptr) {
            if (NT_SUCCESS(RemoveGuardAcquire(&Extension->RemoveGuard))) {
                CoreCleanupFile(Extension->Core, FileObject);
                RemoveGuardRelease(&Extension->RemoveGuard);
            } else {
                CoreCleanupFile(nullptr, FileObject);
            }
        }
    }
    return ControlDispatchPassDown(DeviceObject, Irp);
}

NTSTATUS ControlDispatchPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    /* The child PDO is the bottom of its stack, with nothing below it: a
     * cleanup succeeds, and a WMI request it has not registered for keeps
     * the status it carries. */
    if (IsChildDevice(DeviceObject)) {
        NTSTATUS Status = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CLEANUP ? STATUS_SUCCESS
                                                                                             : Irp->IoStatus.Status;
        return CompleteRequestWithInformation(Irp, Status, Irp->IoStatus.Information);
    }
    PCONTROL_DEVICE_EXTENSION Extension = static_cast<PCONTROL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

NTSTATUS ControlDispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS ControlDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    return IsChildDevice(DeviceObject) ? PdoDispatchPnp(DeviceObject, Irp) : FdoDispatchPnp(DeviceObject, Irp);
}

NTSTATUS ControlDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IsChildDevice(DeviceObject) ? PdoDispatchPower(DeviceObject, Irp) : FdoDispatchPower(DeviceObject, Irp);
}
