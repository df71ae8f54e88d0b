/*
 * FdoPnp.cpp - plug and play of TavikDRV's FDO: start (the control core,
 * the device interface and the child device), stop, removal and surprise
 * removal with their queries, the capabilities and the bus relations that
 * report the child.
 *
 * Kernel mode, PASSIVE_LEVEL: the PnP manager sends one request at a time.
 * Every request holds the REMOVE_GUARD while it runs, together with the
 * device-control and power requests that may run meanwhile; REMOVE waits
 * for all of them before anything is freed. The PnP state is a plain store
 * that the device-control gate reads.
 */
#include "Driver.h"

#include "PoolTags.h"
#include "Trace.h"

namespace {

NTSTATUS ForwardAndWaitCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    /* The waiting handler owns the request again and completes it. */
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Passes the request to the FDO's lower device and waits until it comes
 * back; the request is the caller's again to complete. */
NTSTATUS ForwardAndWait(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp)
{
    PAGED_CODE();

    PCONTROL_DEVICE_EXTENSION Extension =
        static_cast<PCONTROL_DEVICE_EXTENSION>(FunctionalDeviceObject->DeviceExtension);
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, ForwardAndWaitCompletion, &Done, TRUE, TRUE, TRUE);
    IoCallDriver(Extension->LowerDeviceObject, Irp);
    /* Waited for whatever the call returned: the completion routine runs
     * in every case and is the one that hands the request back. */
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

typedef NTSTATUS FDO_PNP_HANDLER(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp);

inline VOID SetPnpState(PCONTROL_DEVICE_EXTENSION Extension, ULONG State)
{
    WriteULongRelease(&Extension->PnpState, State);
}

NTSTATUS PassDown(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    return ControlDispatchPassDown(Extension->FunctionalDeviceObject, Irp);
}

/* The interface goes at surprise removal and at removal, whichever comes
 * first; a stop only disables it, for the next start. */
VOID ReleaseInterfaceLink(PCONTROL_DEVICE_EXTENSION Extension)
{
    if (Extension->InterfaceLink.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&Extension->InterfaceLink, FALSE);
        RtlFreeUnicodeString(&Extension->InterfaceLink);
        RtlZeroMemory(&Extension->InterfaceLink, sizeof(Extension->InterfaceLink));
    }
}

/*
 * A START after a STOP finds the core and the child of the first START: the
 * core is brought up again in place (the panel's and the ASIO client's
 * views of its MeterBlock stay valid), and the child PDO, which the PnP
 * manager still knows, is kept.
 */
NTSTATUS FdoStartDevice(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    NTSTATUS Status = ForwardAndWait(Extension->FunctionalDeviceObject, Irp);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "FdoStartDevice: the lower drivers failed the start %X\n", Status);
        return CompleteRequestWithInformation(Irp, Status, Irp->IoStatus.Information);
    }

    if (Extension->Core == nullptr) {
        Extension->Core = CoreCreate(Extension->FunctionalDeviceObject, Extension->LowerDeviceObject);
        if (Extension->Core == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            goto Complete;
        }
        Extension->StartRateHz = CoreQuerySampleRate(Extension->Core);
    } else {
        Status = CoreReinitialize(Extension->Core);
        if (!NT_SUCCESS(Status)) {
            DRV_TRACE(DRV_TRACE_ERROR, "FdoStartDevice: the core did not come up again %X\n", Status);
            goto Complete;
        }
    }

    Status = IoSetDeviceInterfaceState(&Extension->InterfaceLink, TRUE);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "FdoStartDevice: IoSetDeviceInterfaceState failed %X\n", Status);
        goto Complete;
    }

    if (Extension->ChildDevices[0] == nullptr) {
        Extension->ChildCount = 0;
        Status = ChildCreateDevice(Extension);
        if (!NT_SUCCESS(Status)) {
            goto Complete;
        }
    }
    SetPnpState(Extension, FDO_STATE_STARTED);

Complete:
    /* A core made before a later failure stays; REMOVE destroys it. */
    return CompleteRequest(Irp, Status);
}

/* A cancel in the pending state goes to the lower drivers first; once they
 * have taken it back, so does the FDO. In any other state it only passes. */
NTSTATUS CancelPendingState(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp, ULONG PendingState, ULONG RestoredState)
{
    if (Extension->PnpState != PendingState) {
        return PassDown(Extension, Irp);
    }
    NTSTATUS Status = ForwardAndWait(Extension->FunctionalDeviceObject, Irp);
    if (NT_SUCCESS(Status)) {
        SetPnpState(Extension, RestoredState);
    }
    return CompleteRequestWithInformation(Irp, Status, Irp->IoStatus.Information);
}

/* While TavikWDM holds the ControlDirectInterface, the FDO is stopped or
 * removed only through surprise removal or after the child's removal. */
BOOLEAN InterfaceHeld(PCONTROL_DEVICE_EXTENSION Extension)
{
    return InterlockedCompareExchange(&Extension->InterfaceReferenceCount, 0, 0) != 0;
}

NTSTATUS FdoQueryStop(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    if (InterfaceHeld(Extension)) {
        return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
    }
    if (Extension->PnpState == FDO_STATE_STARTED) {
        SetPnpState(Extension, FDO_STATE_STOP_PENDING);
    }
    return PassDown(Extension, Irp);
}

NTSTATUS FdoCancelStop(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    return CancelPendingState(Extension, Irp, FDO_STATE_STOP_PENDING, FDO_STATE_STARTED);
}

NTSTATUS FdoStopDevice(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    if (Extension->PnpState == FDO_STATE_STOP_PENDING) {
        CoreStop(Extension->Core);
        IoSetDeviceInterfaceState(&Extension->InterfaceLink, FALSE);
        SetPnpState(Extension, FDO_STATE_STOPPED);
    }
    return PassDown(Extension, Irp);
}

NTSTATUS FdoQueryRemove(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    if (InterfaceHeld(Extension)) {
        return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
    }
    Extension->PreviousPnpState = Extension->PnpState;
    SetPnpState(Extension, FDO_STATE_REMOVE_PENDING);
    return PassDown(Extension, Irp);
}

NTSTATUS FdoCancelRemove(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    return CancelPendingState(Extension, Irp, FDO_STATE_REMOVE_PENDING, Extension->PreviousPnpState);
}

/* The core and the child stay until REMOVE: the child's stack may still
 * send requests, and TavikWDM still calls the core, until its own REMOVE. */
NTSTATUS FdoSurpriseRemoval(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    SetPnpState(Extension, FDO_STATE_SURPRISE_REMOVED);
    CoreStop(Extension->Core);
    ReleaseInterfaceLink(Extension);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Extension, Irp);
}

/* Everything the FDO owns, once no request holds the guard any more. The
 * child PDOs' own REMOVE has come before (the PnP manager removes children
 * first), so nothing uses them now. */
VOID FdoRemoveCleanup(PCONTROL_DEVICE_EXTENSION Extension)
{
    CoreDestroy(Extension->Core);
    Extension->Core = nullptr;
    for (PDEVICE_OBJECT &Child : Extension->ChildDevices) {
        if (Child != nullptr) {
            IoDeleteDevice(Child);
            Child = nullptr;
        }
    }
    Extension->ChildCount = 0;
    IoDetachDevice(Extension->LowerDeviceObject);
    IoDeleteDevice(Extension->FunctionalDeviceObject);
}

/* Releases the guard for good; the extension is gone on return. */
NTSTATUS FdoRemoveDevice(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    CoreStop(Extension->Core);
    ReleaseInterfaceLink(Extension);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS Status = PassDown(Extension, Irp);

    SetPnpState(Extension, FDO_STATE_REMOVED);
    RemoveGuardReleaseAndWait(&Extension->RemoveGuard);
    FdoRemoveCleanup(Extension);
    return Status;
}

NTSTATUS FdoQueryCapabilities(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    PDEVICE_CAPABILITIES Capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (Capabilities == nullptr || Capabilities->Version < 1 || Capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
        return CompleteRequest(Irp, STATUS_UNSUCCESSFUL);
    }
    Capabilities->SurpriseRemovalOK = TRUE;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS Status = ForwardAndWait(Extension->FunctionalDeviceObject, Irp);
    if (NT_SUCCESS(Status)) {
        RtlCopyMemory(&Extension->Capabilities, Capabilities, sizeof(Extension->Capabilities));
    }
    /* The bus driver answers for the device; the unplug is ours to allow. */
    Capabilities->SurpriseRemovalOK = TRUE;
    return CompleteRequest(Irp, Status);
}

/*
 * Bus relations: the child PDO, referenced once per list, appended to what
 * drivers above may have reported. A list is sized for the entries it
 * already holds, the children and one spare slot.
 */
NTSTATUS FdoQueryBusRelations(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceRelations.Type != BusRelations) {
        Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return PassDown(Extension, Irp);
    }

    PDEVICE_RELATIONS Previous = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
    ULONG PreviousCount = Previous != nullptr ? Previous->Count : 0;
    ULONG Capacity = PreviousCount + Extension->ChildCount + 1;
    SIZE_T Bytes = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + static_cast<SIZE_T>(Capacity) * sizeof(PDEVICE_OBJECT);
    PDEVICE_RELATIONS Relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePool2(POOL_FLAG_PAGED, Bytes, POOL_TAG_RELATIONS));
    if (Relations == nullptr) {
        DRV_TRACE(DRV_TRACE_ERROR, "FdoQueryBusRelations: no memory for the list\n");
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        return PassDown(Extension, Irp);
    }
    if (Previous != nullptr) {
        Relations->Count = PreviousCount;
        RtlCopyMemory(Relations->Objects, Previous->Objects, PreviousCount * sizeof(PDEVICE_OBJECT));
        ExFreePool(Previous);
    }
    for (ULONG Slot = 0; Slot < Extension->ChildCount && Slot < CONTROL_MAX_CHILDREN; Slot++) {
        PDEVICE_OBJECT Child = Extension->ChildDevices[Slot];
        if (Child != nullptr) {
            ObfReferenceObject(Child);
            Relations->Objects[Relations->Count++] = Child;
        }
    }
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(Relations);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Extension, Irp);
}

NTSTATUS FdoPassDownHandler(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp)
{
    return PassDown(Extension, Irp);
}

/* Minor functions 0x00-0x17; the order is the minor function codes'. */
FDO_PNP_HANDLER *const FdoPnpTable[] = {
    FdoStartDevice,        /* 0x00 IRP_MN_START_DEVICE */
    FdoQueryRemove,        /* 0x01 IRP_MN_QUERY_REMOVE_DEVICE */
    FdoRemoveDevice,       /* 0x02 IRP_MN_REMOVE_DEVICE */
    FdoCancelRemove,       /* 0x03 IRP_MN_CANCEL_REMOVE_DEVICE */
    FdoStopDevice,         /* 0x04 IRP_MN_STOP_DEVICE */
    FdoQueryStop,          /* 0x05 IRP_MN_QUERY_STOP_DEVICE */
    FdoCancelStop,         /* 0x06 IRP_MN_CANCEL_STOP_DEVICE */
    FdoQueryBusRelations,  /* 0x07 IRP_MN_QUERY_DEVICE_RELATIONS */
    FdoPassDownHandler,    /* 0x08 IRP_MN_QUERY_INTERFACE */
    FdoQueryCapabilities,  /* 0x09 IRP_MN_QUERY_CAPABILITIES */
    FdoPassDownHandler,    /* 0x0A IRP_MN_QUERY_RESOURCES */
    FdoPassDownHandler,    /* 0x0B IRP_MN_QUERY_RESOURCE_REQUIREMENTS */
    FdoPassDownHandler,    /* 0x0C IRP_MN_QUERY_DEVICE_TEXT */
    FdoPassDownHandler,    /* 0x0D IRP_MN_FILTER_RESOURCE_REQUIREMENTS */
    FdoPassDownHandler,    /* 0x0E */
    FdoPassDownHandler,    /* 0x0F IRP_MN_READ_CONFIG */
    FdoPassDownHandler,    /* 0x10 IRP_MN_WRITE_CONFIG */
    FdoPassDownHandler,    /* 0x11 IRP_MN_EJECT */
    FdoPassDownHandler,    /* 0x12 IRP_MN_SET_LOCK */
    FdoPassDownHandler,    /* 0x13 IRP_MN_QUERY_ID */
    FdoPassDownHandler,    /* 0x14 IRP_MN_QUERY_PNP_DEVICE_STATE */
    FdoPassDownHandler,    /* 0x15 IRP_MN_QUERY_BUS_INFORMATION */
    FdoPassDownHandler,    /* 0x16 IRP_MN_DEVICE_USAGE_NOTIFICATION */
    FdoSurpriseRemoval,    /* 0x17 IRP_MN_SURPRISE_REMOVAL */
};
static_assert(RTL_NUMBER_OF(FdoPnpTable) == IRP_MN_SURPRISE_REMOVAL + 1, "one handler per minor up to 0x17");

} // namespace

NTSTATUS FdoDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    PCONTROL_DEVICE_EXTENSION Extension = static_cast<PCONTROL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;

    NTSTATUS Status = RemoveGuardAcquire(&Extension->RemoveGuard);
    if (!NT_SUCCESS(Status)) {
        return CompleteRequest(Irp, Status);
    }
    if (Minor >= RTL_NUMBER_OF(FdoPnpTable)) {
        Status = PassDown(Extension, Irp);
    } else {
        Status = FdoPnpTable[Minor](Extension, Irp);
        if (Minor == IRP_MN_REMOVE_DEVICE) {
            return Status;
        }
    }
    RemoveGuardRelease(&Extension->RemoveGuard);
    return Status;
}
