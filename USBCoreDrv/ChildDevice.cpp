/*
 * ChildDevice.cpp - the child PDO on which TavikWDM loads: its creation at
 * the FDO's start, its identifiers, its plug-and-play answers, the
 * interfaces it hands out (the ControlDirectInterface and the bus interface
 * with the child DMA adapter) and the queries it forwards to the USB
 * device's own stack.
 *
 * Kernel mode. The child's PnP requests arrive at PASSIVE_LEVEL from the PnP
 * manager; forwarded requests complete in whatever context the parent's
 * stack completes them. The child keeps no state: its parent's extension
 * holds the interface reference count, changed only with interlocked
 * operations.
 */
#include "Driver.h"

#include <ntstrsafe.h>
#include <wdmguid.h>

#include "PoolTags.h"
#include "Trace.h"

namespace {

typedef NTSTATUS PDO_PNP_HANDLER(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* The brand and model words of the child's identifiers. */
constexpr PCWSTR ChildBrand = L"CORVANEL";
constexpr PCWSTR ChildModel = L"Tavik";
constexpr PCWSTR ChildHardwarePrefix = L"CORVANEL\\Tavik_";
constexpr SIZE_T ChildIdChars = 64;

PCHILD_DEVICE_EXTENSION ChildExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PCHILD_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
}

PCONTROL_DEVICE_EXTENSION ParentExtension(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT Parent = ChildExtension(DeviceObject)->Parent;
    return Parent != nullptr ? static_cast<PCONTROL_DEVICE_EXTENSION>(Parent->DeviceExtension) : nullptr;
}

NTSTATUS CompleteWithCarriedStatus(PIRP Irp)
{
    NTSTATUS Status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* The bus interface's routines the child has nothing behind: a caller that
 * tries them is refused instead of jumping through an unset pointer. */
BOOLEAN ChildTranslateBusAddress(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length, PULONG AddressSpace,
                                 PPHYSICAL_ADDRESS TranslatedAddress)
{
    return FALSE;
}

ULONG ChildGetSetBusData(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length)
{
    return 0;
}

NTSTATUS PdoSucceed(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS PdoQueryDeviceText(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteWithCarriedStatus(Irp);
}

NTSTATUS PdoQueryId(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    ULONG Index = ChildExtension(DeviceObject)->ChildIndex;
    WCHAR Text[ChildIdChars];
    NTSTATUS Status;

    RtlZeroMemory(Text, sizeof(Text));
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        Status = RtlStringCchPrintfW(Text, ChildIdChars, L"%ws\\%ws_%02d", ChildBrand, ChildModel, Index);
        break;
    case BusQueryHardwareIDs:
        /* One entry; the zeroed tail makes it a multi-string. */
        Status = RtlStringCchPrintfW(Text, ChildIdChars, L"%ws%02d", ChildHardwarePrefix, Index);
        break;
    case BusQueryInstanceID:
        Status = RtlStringCchPrintfW(Text, ChildIdChars, L"%04d", Index);
        break;
    default:
        return CompleteRequest(Irp, STATUS_NOT_SUPPORTED);
    }
    size_t Chars = 0;
    if (NT_SUCCESS(Status)) {
        Status = RtlStringCchLengthW(Text, ChildIdChars, &Chars);
    }
    if (!NT_SUCCESS(Status)) {
        return CompleteRequest(Irp, Status);
    }

    /* Two null characters after the text: a string and a multi-string alike. */
    SIZE_T Bytes = Chars * sizeof(WCHAR) + 2 * sizeof(WCHAR);
    PWCHAR Answer = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, Bytes, POOL_TAG_CHILD_ID));
    if (Answer == nullptr) {
        return CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(Answer, Bytes);
    RtlCopyMemory(Answer, Text, Chars * sizeof(WCHAR));
    /* The requester frees the block. */
    return CompleteRequestWithInformation(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(Answer));
}

NTSTATUS PdoQueryTargetRelation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
        return CompleteWithCarriedStatus(Irp);
    }
    PDEVICE_RELATIONS Relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePool2(POOL_FLAG_PAGED, sizeof(DEVICE_RELATIONS), POOL_TAG_RELATIONS));
    if (Relations == nullptr) {
        return CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    ObfReferenceObject(DeviceObject);
    Relations->Count = 1;
    Relations->Objects[0] = DeviceObject;
    if (Irp->IoStatus.Information != 0) {
        ExFreePool(reinterpret_cast<PVOID>(Irp->IoStatus.Information));
    }
    return CompleteRequestWithInformation(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(Relations));
}

/* The PDO stays: its parent deletes it at its own removal. */
NTSTATUS PdoRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCONTROL_DEVICE_EXTENSION Parent = ParentExtension(DeviceObject);
    if (Parent != nullptr) {
        ControlInterfaceRelease(Parent);
    }
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS PdoForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    /* DeviceObject is the target recorded in the bookkeeping location. */
    PIRP Incoming = static_cast<PIRP>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1);
    BOOLEAN RefuseUnsupported = Context != nullptr;

    ObDereferenceObject(DeviceObject);
    if (Irp->IoStatus.Status == STATUS_NOT_SUPPORTED) {
        if (RefuseUnsupported) {
            Incoming->IoStatus.Status = STATUS_UNSUCCESSFUL;
        }
    } else {
        Incoming->IoStatus.Status = Irp->IoStatus.Status;
    }
    Incoming->IoStatus.Information = Irp->IoStatus.Information;
    /* The child's instance ID is unique below its parent only: the
     * capabilities of an instrument with a serial number say "unique", and
     * two instruments' children would then claim one instance path. */
    PIO_STACK_LOCATION IncomingStack = IoGetCurrentIrpStackLocation(Incoming);
    if (IncomingStack->MinorFunction == IRP_MN_QUERY_CAPABILITIES && NT_SUCCESS(Incoming->IoStatus.Status) &&
        IncomingStack->Parameters.DeviceCapabilities.Capabilities != nullptr) {
        IncomingStack->Parameters.DeviceCapabilities.Capabilities->UniqueID = FALSE;
    }
    IoFreeIrp(Irp);
    IoCompleteRequest(Incoming, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/*
 * The request goes, in a new IRP, to the top of the parent's stack, so the
 * child answers with whatever the USB device's stack answers. Requests that
 * nobody there supports fail for the minors a bus must answer itself.
 */
NTSTATUS PdoForwardToParent(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR Minor = Stack->MinorFunction;
    BOOLEAN RefuseUnsupported = Minor == IRP_MN_READ_CONFIG || Minor == IRP_MN_WRITE_CONFIG ||
                                Minor == IRP_MN_EJECT || Minor == IRP_MN_SET_LOCK ||
                                Minor == IRP_MN_QUERY_BUS_INFORMATION || Minor >= IRP_MN_QUERY_LEGACY_BUS_INFORMATION;

    PDEVICE_OBJECT Target = IoGetAttachedDeviceReference(ChildExtension(DeviceObject)->Parent);
    PIRP Forward = IoAllocateIrp(static_cast<CCHAR>(Target->StackSize + 1), FALSE);
    if (Forward == nullptr) {
        ObDereferenceObject(Target);
        DRV_TRACE(DRV_TRACE_ERROR, "PdoForwardToParent: no IRP for minor %X\n", Minor);
        return CompleteWithCarriedStatus(Irp);
    }

    /* The first location keeps the target and the incoming request for the
     * completion routine. */
    IoSetNextIrpStackLocation(Forward);
    PIO_STACK_LOCATION Bookkeeping = IoGetCurrentIrpStackLocation(Forward);
    Bookkeeping->DeviceObject = Target;
    Bookkeeping->Parameters.Others.Argument1 = Irp;

    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Forward);
    RtlCopyMemory(Next, Stack, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    Next->Control = 0;
    PVOID Flag = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(RefuseUnsupported));
    IoSetCompletionRoutine(Forward, PdoForwardCompletion, Flag, TRUE, TRUE, TRUE);

    Forward->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoMarkIrpPending(Irp);
    IoCallDriver(Target, Forward);
    return STATUS_PENDING;
}

NTSTATUS PdoQueryBusInterface(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PBUS_INTERFACE_STANDARD Bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(Stack->Parameters.QueryInterface.Interface);
    if (Bus != nullptr) {
        /* The record is written whole: a smaller buffer would overflow. */
        if (Stack->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD)) {
            return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
        }
        Bus->Size = sizeof(BUS_INTERFACE_STANDARD);
        Bus->Version = 1;
        Bus->Context = DeviceObject;
        Bus->InterfaceReference = NoOperation<PVOID>;
        Bus->InterfaceDereference = NoOperation<PVOID>;
        Bus->TranslateBusAddress = ChildTranslateBusAddress;
        Bus->GetDmaAdapter = ChildGetDmaAdapter;
        Bus->SetBusData = ChildGetSetBusData;
        Bus->GetBusData = ChildGetSetBusData;
    }
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS PdoQueryInterface(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    const GUID *Type = Stack->Parameters.QueryInterface.InterfaceType;

    if (Type != nullptr && *Type == GUID_DEVINTERFACE_USB_CONTROL) {
        PCONTROL_DEVICE_EXTENSION Parent = ParentExtension(DeviceObject);
        if (Stack->Parameters.QueryInterface.Version == 0) {
            return CompleteWithCarriedStatus(Irp);
        }
        if (Stack->Parameters.QueryInterface.Size < sizeof(CONTROL_DIRECT_INTERFACE) ||
            Stack->Parameters.QueryInterface.Interface == nullptr || Parent == nullptr) {
            return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
        }
        PCONTROL_DIRECT_INTERFACE Record =
            reinterpret_cast<PCONTROL_DIRECT_INTERFACE>(Stack->Parameters.QueryInterface.Interface);
        ControlFillDirectInterface(Parent, ChildExtension(DeviceObject)->ChildIndex, Record);
        return CompleteRequest(Irp, STATUS_SUCCESS);
    }
    if (Type != nullptr && *Type == GUID_BUS_INTERFACE_STANDARD) {
        return PdoQueryBusInterface(DeviceObject, Irp);
    }
    return PdoForwardToParent(DeviceObject, Irp);
}

/* Minor functions 0x00-0x18; the order is the minor function codes'. */
PDO_PNP_HANDLER *const PdoPnpTable[] = {
    PdoSucceed,             /* 0x00 IRP_MN_START_DEVICE */
    PdoSucceed,             /* 0x01 IRP_MN_QUERY_REMOVE_DEVICE */
    PdoRemoveDevice,        /* 0x02 IRP_MN_REMOVE_DEVICE */
    PdoSucceed,             /* 0x03 IRP_MN_CANCEL_REMOVE_DEVICE */
    PdoSucceed,             /* 0x04 IRP_MN_STOP_DEVICE */
    PdoSucceed,             /* 0x05 IRP_MN_QUERY_STOP_DEVICE */
    PdoSucceed,             /* 0x06 IRP_MN_CANCEL_STOP_DEVICE */
    PdoQueryTargetRelation, /* 0x07 IRP_MN_QUERY_DEVICE_RELATIONS */
    PdoQueryInterface,      /* 0x08 IRP_MN_QUERY_INTERFACE */
    PdoForwardToParent,     /* 0x09 IRP_MN_QUERY_CAPABILITIES */
    PdoSucceed,             /* 0x0A IRP_MN_QUERY_RESOURCES */
    PdoSucceed,             /* 0x0B IRP_MN_QUERY_RESOURCE_REQUIREMENTS */
    PdoQueryDeviceText,     /* 0x0C IRP_MN_QUERY_DEVICE_TEXT */
    PdoSucceed,             /* 0x0D IRP_MN_FILTER_RESOURCE_REQUIREMENTS */
    PdoSucceed,             /* 0x0E */
    PdoForwardToParent,     /* 0x0F IRP_MN_READ_CONFIG */
    PdoForwardToParent,     /* 0x10 IRP_MN_WRITE_CONFIG */
    PdoForwardToParent,     /* 0x11 IRP_MN_EJECT */
    PdoForwardToParent,     /* 0x12 IRP_MN_SET_LOCK */
    PdoQueryId,             /* 0x13 IRP_MN_QUERY_ID */
    PdoForwardToParent,     /* 0x14 IRP_MN_QUERY_PNP_DEVICE_STATE */
    PdoForwardToParent,     /* 0x15 IRP_MN_QUERY_BUS_INFORMATION */
    PdoForwardToParent,     /* 0x16 IRP_MN_DEVICE_USAGE_NOTIFICATION */
    PdoSucceed,             /* 0x17 IRP_MN_SURPRISE_REMOVAL */
    PdoForwardToParent,     /* 0x18 IRP_MN_QUERY_LEGACY_BUS_INFORMATION */
};
static_assert(RTL_NUMBER_OF(PdoPnpTable) == IRP_MN_QUERY_LEGACY_BUS_INFORMATION + 1,
              "one handler per minor up to 0x18");

} // namespace

NTSTATUS ChildCreateDevice(PCONTROL_DEVICE_EXTENSION Extension)
{
    PAGED_CODE();

    PDEVICE_OBJECT Child = nullptr;
    NTSTATUS Status = IoCreateDevice(Extension->DriverObject, sizeof(CHILD_DEVICE_EXTENSION), nullptr,
                                     FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &Child);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_ERROR, "ChildCreateDevice: IoCreateDevice failed %X\n", Status);
        return Status;
    }
    PCHILD_DEVICE_EXTENSION ChildExt = ChildExtension(Child);
    ChildExt->Flags = DEVICE_EXTENSION_FLAG_CHILD;
    ChildExt->ChildIndex = CHILD_DEVICE_INDEX;
    ChildExt->Self = Child;
    ChildExt->Parent = Extension->FunctionalDeviceObject;
    Child->Flags &= ~DO_DEVICE_INITIALIZING;

    /* Reported by the next bus-relations query. */
    Extension->ChildDevices[0] = Child;
    Extension->ChildCount = 1;
    return STATUS_SUCCESS;
}

NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    UCHAR Minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (Minor >= RTL_NUMBER_OF(PdoPnpTable)) {
        return CompleteWithCarriedStatus(Irp);
    }
    return PdoPnpTable[Minor](DeviceObject, Irp);
}
