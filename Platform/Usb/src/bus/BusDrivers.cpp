/*
 * BusDrivers.cpp - the controller and hub drivers of the stand-in USB bus:
 * driver entry, AddDevice, and the plug-and-play and power handling of their
 * FDOs and of the PDOs they report (the root hub; the device on port 1).
 * Host code on the stand-in kernel, written as a Windows bus driver is:
 * PnP requests arrive at PASSIVE_LEVEL, one at a time per device node; a PDO
 * completes them itself, an FDO passes them down.
 */
#include "BusPrivate.h"

#include <stdio.h>

#include <algorithm>

namespace tavik::usb {

namespace {

/* Client id of the driver-object extension: which bus, which driver. */
const int kBusClientId = 0;

// Per-driver-object extension filled in by AttachDriver: the bus the driver was loaded for and
// whether it is the controller driver or the hub driver. BusAddDevice reads Controller to pick the
// FDO kind and device type, and uses Bus as the fallback owner of a new FDO.
struct BUS_DRIVER_CONTEXT {
    USB_BUS *Bus;
    BOOLEAN Controller;
};

// The extension is keyed by the address of kBusClientId, not by its value, so AttachDriver must
// allocate it with that same address. IoGetDriverObjectExtension yields null when no extension was
// allocated, which BusDriverUnload checks for.
BUS_DRIVER_CONTEXT *ContextOf(PDRIVER_OBJECT Driver)
{
    return (BUS_DRIVER_CONTEXT *)IoGetDriverObjectExtension(Driver, (PVOID)&kBusClientId);
}

/* The bus whose own loader is running DriverEntry on this thread. */
thread_local USB_BUS *LoadingBus = nullptr;

// Every dispatch routine splits on this test. FDOs pass requests down to the stack below, while
// PDOs complete them themselves.
BOOLEAN IsFdo(const NODE_EXTENSION *Node)
{
    return Node->Kind == NODE_KIND::ControllerFdo || Node->Kind == NODE_KIND::HubFdo;
}

// Stores the status, completes the IRP and returns the same status so a dispatch routine can
// return it directly. The IRP must not be touched after this call.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Skipping the stack location hands the lower driver the current parameters unchanged and sets no
// completion routine. The caller loses the IRP once IoCallDriver returns.
NTSTATUS PassDown(NODE_EXTENSION *Node, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Node->Lower, Irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP comes back to
// ForwardAndWait, which must then complete it again.
NTSTATUS SignalForwarded(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and blocks until the lower stack has finished with it. The event lives on
// this stack frame, so the wait on STATUS_PENDING is required before returning. The IRP is still
// owned by the caller afterwards and must be completed by it, as FdoPnp does for START.
NTSTATUS ForwardAndWait(NODE_EXTENSION *Node, PIRP Irp)
{
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwarded, &Done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Node->Lower, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

/* ---- identities --------------------------------------------------------- */

std::u16string Text(const char *Ascii)
{
    // Each byte is widened to one UTF-16 unit, which is correct for ASCII input. The cast through
    // unsigned char keeps bytes of 0x80 and above from being sign-extended.
    std::u16string Result;
    while (*Ascii != '\0')
        Result.push_back((char16_t)(unsigned char)*Ascii++);
    return Result;
}

template <typename... Args> std::u16string Format(const char *Pattern, Args... Values)
{
    // Output longer than 127 characters is truncated by snprintf; every pattern in this file is
    // far shorter.
    char Buffer[128];
    snprintf(Buffer, sizeof(Buffer), Pattern, Values...);
    return Text(Buffer);
}

/* The text of a string descriptor, or empty. */
std::u16string StringOf(USB_BUS *Bus, UCHAR Index)
{
    // In USB, string index 0 means the device supplies no string.
    if (Index == 0)
        return {};
    const auto Bytes = Bus->Device.descriptor(USB_STRING_DESCRIPTOR_TYPE, Index);
    std::u16string Result;
    // A missing descriptor, one shorter than its two-byte header, or one of the wrong type yields
    // an empty string.
    if (!Bytes || Bytes->size() < 2 || (*Bytes)[1] != USB_STRING_DESCRIPTOR_TYPE)
        return Result;
    // bLength is clipped to the bytes actually returned, and the loop reads little-endian UTF-16
    // pairs after the header. For example, bytes 08 03 41 00 42 00 43 00 give I = 2, 4, 6 and the
    // text "ABC". A trailing odd byte is dropped.
    const size_t Length = std::min<size_t>((*Bytes)[0], Bytes->size());
    for (size_t I = 2; I + 1 < Length; I += 2)
        Result.push_back((char16_t)((*Bytes)[I] | (*Bytes)[I + 1] << 8));
    return Result;
}

// Heap-allocated and owned by the PDO it is given to; DeletePdo frees it, and CreatePdo frees it
// if device creation fails.
DEVICE_IDENTITY *RootHubIdentity()
{
    auto Identity = new DEVICE_IDENTITY;
    Identity->DeviceId = UsbBus::kRootHubHardwareId;
    Identity->HardwareIds = {UsbBus::kRootHubHardwareId};
    Identity->InstanceId = u"0";
    Identity->Description = u"USB Root Hub";
    return Identity;
}

/* What the hub reads of a newly connected device, as Windows forms its IDs. */
DEVICE_IDENTITY *DeviceIdentity(USB_BUS *Bus)
{
    auto Identity = new DEVICE_IDENTITY;
    const auto Bytes = Bus->Device.descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0);
    // The descriptor must be exactly sizeof(USB_DEVICE_DESCRIPTOR) with the right type byte.
    // Otherwise the PDO gets the fixed failure identity, with the port number as its instance ID.
    if (!Bytes || Bytes->size() != sizeof(USB_DEVICE_DESCRIPTOR) ||
        (*Bytes)[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        Identity->DeviceId = u"USB\\DEVICE_DESCRIPTOR_FAILURE";
        Identity->HardwareIds = {Identity->DeviceId};
        Identity->InstanceId = Format("%u", kDevicePort);
        Identity->Description = u"Unknown USB Device (Device Descriptor Request Failed)";
        return Identity;
    }
    USB_DEVICE_DESCRIPTOR Device;
    // Copied out of the byte vector rather than cast, so the struct read does not depend on the
    // vector's alignment.
    memcpy(&Device, Bytes->data(), sizeof(Device));
    // For example, idVendor 0x1234, idProduct 0x5678 and bcdDevice 0x0100 give the hardware IDs
    // "USB\VID_1234&PID_5678&REV_0100" and then "USB\VID_1234&PID_5678". The more specific ID
    // comes first.
    Identity->DeviceId = Format("USB\\VID_%04X&PID_%04X", Device.idVendor, Device.idProduct);
    Identity->HardwareIds = {Format("USB\\VID_%04X&PID_%04X&REV_%04X", Device.idVendor, Device.idProduct,
                                    Device.bcdDevice),
                             Identity->DeviceId};
    const UCHAR Class = Device.bDeviceClass, SubClass = Device.bDeviceSubClass, Protocol = Device.bDeviceProtocol;
    // Compatible IDs run from most to least specific: class with subclass and protocol, then class
    // with subclass, then class alone.
    Identity->CompatibleIds = {Format("USB\\DevClass_%02X&SubClass_%02X&Prot_%02X", Class, SubClass, Protocol),
                               Format("USB\\DevClass_%02X&SubClass_%02X", Class, SubClass),
                               Format("USB\\DevClass_%02X", Class)};
    const auto Config = Bus->Device.descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
    // Class 0 leaves the class to the interfaces. With more than one interface, the device is also
    // offered as composite; bNumInterfaces is read straight from the raw configuration bytes by
    // its offset.
    if (Class == 0 && Config && Config->size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
        (*Config)[offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces)] > 1)
        Identity->CompatibleIds.push_back(u"USB\\COMPOSITE");
    /* A serial number makes the instance ID unique; without one the PnP
       manager qualifies the port number with the parent's. */
    const std::u16string Serial = StringOf(Bus, Device.iSerialNumber);
    // This flag becomes the UniqueID capability in PdoQueryCapabilities.
    Identity->UniqueId = !Serial.empty();
    Identity->InstanceId = Serial.empty() ? Format("%u", kDevicePort) : Serial;
    // Falls back to a fixed description when the device has no product string or it reads as
    // empty.
    Identity->Description = StringOf(Bus, Device.iProduct);
    if (Identity->Description.empty())
        Identity->Description = u"USB Composite Device";
    return Identity;
}

/* An ID string (or a REG_MULTI_SZ list) from paged pool, as the PnP
   manager expects to free it. */
PWCHAR PoolString(const std::vector<std::u16string> &Strings, bool MultiString)
{
    // Each string takes its length plus a terminator, and a multi-string adds one final
    // terminator. For example, {"AB","C"} as a multi-string needs 1 + 3 + 2 = 6 units: A B 0 C 0
    // 0.
    size_t Units = MultiString ? 1 : 0;
    for (const std::u16string &String : Strings)
        Units += String.size() + 1;
    // The buffer passes to the PnP manager, which frees it. The memcpy below relies on char16_t
    // and WCHAR both being two bytes wide.
    auto Buffer = (PWCHAR)ExAllocatePoolWithTag(PagedPool, Units * sizeof(WCHAR), USB_BUS_TAG);
    if (Buffer == nullptr)
        return nullptr;
    PWCHAR At = Buffer;
    for (const std::u16string &String : Strings) {
        memcpy(At, String.data(), String.size() * sizeof(WCHAR));
        At += String.size();
        *At++ = 0;
    }
    if (MultiString)
        *At = 0;
    return Buffer;
}

NTSTATUS AnswerStrings(PIRP Irp, const std::vector<std::u16string> &Strings, bool MultiString)
{
    // An empty list, such as the root hub's compatible IDs, leaves the IRP's existing status
    // untouched, so the request is answered as if it had not been handled.
    if (Strings.empty())
        return Irp->IoStatus.Status;
    PWCHAR Buffer = PoolString(Strings, MultiString);
    if (Buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // On success the pool buffer pointer travels back in Information, and ownership goes with it.
    Irp->IoStatus.Information = (ULONG_PTR)Buffer;
    return STATUS_SUCCESS;
}

NTSTATUS PdoQueryId(NODE_EXTENSION *Node, PIRP Irp)
{
    const DEVICE_IDENTITY &Identity = *Node->Identity;
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID: return AnswerStrings(Irp, {Identity.DeviceId}, false);
    case BusQueryHardwareIDs: return AnswerStrings(Irp, Identity.HardwareIds, true);
    case BusQueryCompatibleIDs: return AnswerStrings(Irp, Identity.CompatibleIds, true);
    case BusQueryInstanceID: return AnswerStrings(Irp, {Identity.InstanceId}, false);
    // ID types not handled here keep the status already in the IRP.
    default: return Irp->IoStatus.Status;
    }
}

NTSTATUS PdoQueryText(NODE_EXTENSION *Node, PIRP Irp)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceText.DeviceTextType) {
    case DeviceTextDescription: return AnswerStrings(Irp, {Node->Identity->Description}, false);
    case DeviceTextLocationInformation:
        // Only the device PDO reports a location, given as its port number in four digits; the
        // root hub keeps the existing status.
        if (Node->Kind == NODE_KIND::DevicePdo)
            return AnswerStrings(Irp, {Format("Port_#%04u.Hub_#0001", kDevicePort)}, false);
        return Irp->IoStatus.Status;
    default: return Irp->IoStatus.Status;
    }
}

NTSTATUS PdoQueryCapabilities(NODE_EXTENSION *Node, PIRP Irp)
{
    PDEVICE_CAPABILITIES Caps = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    // Rejects a capabilities structure whose version or size is older or smaller than the one this
    // code fills in.
    if (Caps->Version < 1 || Caps->Size < sizeof(DEVICE_CAPABILITIES))
        return STATUS_UNSUCCESSFUL;
    const bool Device = Node->Kind == NODE_KIND::DevicePdo;
    Caps->DeviceD1 = FALSE;
    // D2 is offered for the device PDO alone, as its suspend state; the root hub reports neither
    // D1 nor D2.
    Caps->DeviceD2 = Device; /* USB suspend */
    Caps->LockSupported = FALSE;
    Caps->EjectSupported = FALSE;
    Caps->Removable = Device;
    Caps->UniqueID = Node->Identity->UniqueId;
    Caps->SurpriseRemovalOK = FALSE;
    Caps->Address = Device ? kDevicePort : 0;
    // 0xFFFFFFFF is the conventional UINumber meaning "no UI number", used for the root hub.
    Caps->UINumber = Device ? kDevicePort : 0xFFFFFFFF;
    Caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    Caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // S1 through S3 map to D2 for the device, so it is suspended while the system sleeps, and to
    // D3 for the root hub.
    for (int State = PowerSystemSleeping1; State <= PowerSystemSleeping3; ++State)
        Caps->DeviceState[State] = Device ? PowerDeviceD2 : PowerDeviceD3;
    Caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    Caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    /* The device has no remote wake-up. */
    Caps->SystemWake = PowerSystemUnspecified;
    Caps->DeviceWake = PowerDeviceUnspecified;
    return STATUS_SUCCESS;
}

/* ---- children ------------------------------------------------------------ */

PDEVICE_OBJECT CreatePdo(NODE_EXTENSION *Parent, NODE_KIND Kind, DEVICE_IDENTITY *Identity)
{
    // Takes ownership of Identity: it is deleted here on failure and otherwise stored in the new
    // node. The PDO is created on the parent's driver object, so the bus dispatch routines serve
    // it. Callers set Reported themselves.
    PDEVICE_OBJECT Pdo = nullptr;
    const NTSTATUS Status =
        IoCreateDevice(Parent->Self->DriverObject, sizeof(NODE_EXTENSION), nullptr, FILE_DEVICE_USB,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &Pdo);
    if (!NT_SUCCESS(Status)) {
        KH_TRACE(DPFLTR_ERROR_LEVEL, "usb", "IoCreateDevice for a child PDO failed: 0x%08x\n", (unsigned)Status);
        delete Identity;
        return nullptr;
    }
    NODE_EXTENSION *Node = NodeOf(Pdo);
    Node->Kind = Kind;
    Node->Bus = Parent->Bus;
    Node->Self = Pdo;
    Node->PnpState = NODE_PNP_STATE::NotStarted;
    Node->PowerState = PowerDeviceD0;
    Node->Identity = Identity;
    // DO_POWER_PAGABLE asks for power IRPs at PASSIVE_LEVEL. Clearing DO_DEVICE_INITIALIZING makes
    // the object usable once it is reported.
    Pdo->Flags |= DO_POWER_PAGABLE;
    Pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return Pdo;
}

void DeletePdo(PDEVICE_OBJECT Pdo)
{
    // The identity is freed before IoDeleteDevice because the node lives in the device extension,
    // which goes with the device.
    NODE_EXTENSION *Node = NodeOf(Pdo);
    delete Node->Identity;
    Node->Identity = nullptr;
    IoDeleteDevice(Pdo);
}

/* The hub's look at its port: the device it reports, made when a device
   arrived; one that left is kept (unreported) until its REMOVE. */
std::vector<PDEVICE_OBJECT> HubChildren(NODE_EXTENSION *Hub)
{
    // Under the lock, a disconnected port moves its PDO to LeftPdos with Reported cleared. It then
    // drops out of bus relations, so the PnP manager removes it. A connected port without a PDO is
    // marked fresh.
    USB_BUS *Bus = Hub->Bus;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    const bool Connected = Bus->Connected;
    const bool Fresh = Connected && Bus->DevicePdo == nullptr;
    if (!Connected && Bus->DevicePdo != nullptr) {
        NodeOf(Bus->DevicePdo)->Reported = FALSE;
        Bus->LeftPdos.push_back(Bus->DevicePdo);
        Bus->DevicePdo = nullptr;
    }
    PDEVICE_OBJECT Current = Bus->DevicePdo;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    // The new PDO is created and its descriptors are read outside the spinlock. Only the pointer
    // is published under it, and power is reset to D0 for the new device.
    if (Fresh) {
        Current = CreatePdo(Hub, NODE_KIND::DevicePdo, DeviceIdentity(Bus));
        if (Current != nullptr) {
            NodeOf(Current)->Reported = TRUE;
            KeAcquireSpinLock(&Bus->Lock, &Irql);
            Bus->DevicePdo = Current;
            Bus->DevicePower = PowerDeviceD0;
            KeReleaseSpinLock(&Bus->Lock, Irql);
        }
    }
    // No child is returned when the port is empty or when creating the PDO failed; a later
    // relations query retries the creation.
    if (Current == nullptr)
        return {};
    return {Current};
}

std::vector<PDEVICE_OBJECT> ControllerChildren(NODE_EXTENSION *Controller)
{
    USB_BUS *Bus = Controller->Bus;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    PDEVICE_OBJECT RootHub = Bus->RootHubPdo;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    // The root hub PDO is made on the first bus-relations query and reported unchanged on every
    // later one.
    if (RootHub == nullptr) {
        RootHub = CreatePdo(Controller, NODE_KIND::RootHubPdo, RootHubIdentity());
        if (RootHub == nullptr)
            return {};
        NodeOf(RootHub)->Reported = TRUE;
        KeAcquireSpinLock(&Bus->Lock, &Irql);
        Bus->RootHubPdo = RootHub;
        KeReleaseSpinLock(&Bus->Lock, Irql);
    }
    return {RootHub};
}

/* Adds the FDO's children to the bus-relations list coming up the stack. */
NTSTATUS ReportChildren(NODE_EXTENSION *Node, PIRP Irp)
{
    const std::vector<PDEVICE_OBJECT> Children =
        Node->Kind == NODE_KIND::ControllerFdo ? ControllerChildren(Node) : HubChildren(Node);
    // A driver above may already have put a relations list in Information. Its entries are merged
    // in front of this FDO's children.
    auto Old = (PDEVICE_RELATIONS)Irp->IoStatus.Information;
    const ULONG OldCount = Old != nullptr ? Old->Count : 0;
    const ULONG Count = OldCount + (ULONG)Children.size();
    // Room for at least one entry is kept even when the count is 0. For example, 2 old entries and
    // 1 child give Count 3.
    const SIZE_T Bytes = offsetof(DEVICE_RELATIONS, Objects) + (Count ? Count : 1) * sizeof(PDEVICE_OBJECT);
    auto Relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, Bytes, USB_BUS_TAG);
    if (Relations == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    Relations->Count = 0;
    for (ULONG I = 0; I < OldCount; ++I)
        Relations->Objects[Relations->Count++] = Old->Objects[I];
    if (Old != nullptr)
        ExFreePool(Old);
    for (PDEVICE_OBJECT Child : Children) {
        // Each reported child carries a reference, which the PnP manager releases.
        ObReferenceObject(Child);
        Relations->Objects[Relations->Count++] = Child;
    }
    Irp->IoStatus.Information = (ULONG_PTR)Relations;
    return STATUS_SUCCESS;
}

void DeleteChildren(NODE_EXTENSION *Node)
{
    USB_BUS *Bus = Node->Bus;
    std::vector<PDEVICE_OBJECT> Children;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    if (Node->Kind == NODE_KIND::ControllerFdo) {
        if (Bus->RootHubPdo != nullptr)
            Children.push_back(Bus->RootHubPdo);
        Bus->RootHubPdo = nullptr;
    } else {
        Children = Bus->LeftPdos;
        if (Bus->DevicePdo != nullptr)
            Children.push_back(Bus->DevicePdo);
        Bus->LeftPdos.clear();
        Bus->DevicePdo = nullptr;
    }
    KeReleaseSpinLock(&Bus->Lock, Irql);
    for (PDEVICE_OBJECT Child : Children)
        DeletePdo(Child);
}

/* ---- FDOs ------------------------------------------------------------------ */

NTSTATUS FdoPnp(NODE_EXTENSION *Node, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack must start first; the FDO is marked Started only if the forwarded START
        // succeeded.
        const NTSTATUS Status = ForwardAndWait(Node, Irp);
        if (NT_SUCCESS(Status))
            Node->PnpState = NODE_PNP_STATE::Started;
        return CompleteIrp(Irp, Status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (Stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            const NTSTATUS Status = ReportChildren(Node, Irp);
            // On allocation failure the IRP is completed here with the error instead of being
            // passed down.
            if (!NT_SUCCESS(Status))
                return CompleteIrp(Irp, Status);
            // Marks the request as handled for the drivers below before passing it down.
            Irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return PassDown(Node, Irp);
    case IRP_MN_STOP_DEVICE:
        Node->PnpState = NODE_PNP_STATE::Stopped;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Node, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        Node->PnpState = NODE_PNP_STATE::Started;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Node, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Node, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        Node->PnpState = NODE_PNP_STATE::SurpriseRemoved;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Node, Irp);
    case IRP_MN_REMOVE_DEVICE: {
        /* The PnP manager removed the children first; what is left of
           them (still present, or gone but never removed) goes with us. */
        Node->PnpState = NODE_PNP_STATE::Removed;
        DeleteChildren(Node);
        USB_BUS *Bus = Node->Bus;
        KIRQL Irql;
        KeAcquireSpinLock(&Bus->Lock, &Irql);
        (Node->Kind == NODE_KIND::ControllerFdo ? Bus->ControllerFdo : Bus->HubFdo) = nullptr;
        KeReleaseSpinLock(&Bus->Lock, Irql);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        // Lower and Self are copied because Node lives in the FDO's extension, and that memory is
        // gone once IoDeleteDevice(Self) runs. The FDO is detached and deleted only after the IRP
        // has gone down.
        PDEVICE_OBJECT Lower = Node->Lower, Self = Node->Self;
        const NTSTATUS Status = PassDown(Node, Irp);
        IoDetachDevice(Lower);
        IoDeleteDevice(Self);
        return Status;
    }
    default:
        return PassDown(Node, Irp);
    }
}

// Keeps no power state of its own: it lets the next power IRP start and forwards this one
// unchanged.
NTSTATUS FdoPower(NODE_EXTENSION *Node, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(Node->Lower, Irp);
}

/* ---- PDOs -------------------------------------------------------------------- */

/* The URB gate reads a PDO's state under the bus lock. */
void SetPnpState(NODE_EXTENSION *Node, NODE_PNP_STATE State)
{
    // Takes the bus lock because the URB gate reads a PDO's state under that lock.
    KIRQL Irql;
    KeAcquireSpinLock(&Node->Bus->Lock, &Irql);
    Node->PnpState = State;
    KeReleaseSpinLock(&Node->Bus->Lock, Irql);
}

/* Whether the URBs queued on the bus are this PDO's: they belong to the
   port's latest device, the current one or, until a new device arrives (and
   fails what the old one left), the one that left last. */
bool OwnsQueuedUrbs(NODE_EXTENSION *Node)
{
    // The root hub never owns URBs. For example, device A left and the port is empty, so A's
    // REMOVE fails the queue. If device B had already arrived, DevicePdo would be B, and A's
    // removal leaves B's URBs alone.
    if (Node->Kind != NODE_KIND::DevicePdo)
        return false;
    KIRQL Irql;
    KeAcquireSpinLock(&Node->Bus->Lock, &Irql);
    const bool Owns = Node->Bus->DevicePdo == Node->Self || Node->Bus->DevicePdo == nullptr;
    KeReleaseSpinLock(&Node->Bus->Lock, Irql);
    return Owns;
}

/* REMOVE of a PDO its parent no longer reports: the bus forgets and deletes it. */
bool ForgetIfGone(NODE_EXTENSION *Node)
{
    // Erasing the PDO from LeftPdos under the lock keeps DeleteChildren from deleting it a second
    // time when the hub FDO goes.
    USB_BUS *Bus = Node->Bus;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    const bool Gone = !Node->Reported;
    if (Gone) {
        auto &Left = Bus->LeftPdos;
        Left.erase(std::remove(Left.begin(), Left.end(), Node->Self), Left.end());
    }
    KeReleaseSpinLock(&Bus->Lock, Irql);
    return Gone;
}

NTSTATUS PdoTargetRelation(NODE_EXTENSION *Node, PIRP Irp)
{
    auto Relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), USB_BUS_TAG);
    if (Relations == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ObReferenceObject(Node->Self);
    Relations->Count = 1;
    Relations->Objects[0] = Node->Self;
    Irp->IoStatus.Information = (ULONG_PTR)Relations;
    return STATUS_SUCCESS;
}

NTSTATUS PdoPnp(NODE_EXTENSION *Node, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Minor codes not handled below keep the status already in the IRP.
    NTSTATUS Status = Irp->IoStatus.Status;
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        SetPnpState(Node, NODE_PNP_STATE::Started);
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
        SetPnpState(Node, NODE_PNP_STATE::Stopped);
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        SetPnpState(Node, NODE_PNP_STATE::SurpriseRemoved);
        if (OwnsQueuedUrbs(Node))
            FailAllQueued(Node->Bus, USBD_STATUS_DEVICE_GONE);
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // Queued URBs are failed before the state turns Removed, so none of them outlive the PDO.
        if (OwnsQueuedUrbs(Node))
            FailAllQueued(Node->Bus, USBD_STATUS_DEVICE_GONE);
        SetPnpState(Node, NODE_PNP_STATE::Removed);
        if (ForgetIfGone(Node)) {
            // The IRP is completed before the PDO is deleted, and nothing reads Node afterwards
            // since it lives in the deleted device's extension.
            CompleteIrp(Irp, STATUS_SUCCESS);
            DeletePdo(Node->Self);
            return STATUS_SUCCESS;
        }
        /* Still present (disabled): the PDO stays until the parent goes. */
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Other relation types keep the existing status and list.
        if (Stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
            Status = PdoTargetRelation(Node, Irp);
        break;
    case IRP_MN_QUERY_ID:
        Status = PdoQueryId(Node, Irp);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        Status = PdoQueryText(Node, Irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        Status = PdoQueryCapabilities(Node, Irp);
        break;
    default:
        break;
    }
    return CompleteIrp(Irp, Status);
}

NTSTATUS PdoPower(NODE_EXTENSION *Node, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS Status = Irp->IoStatus.Status;
    // The next power IRP may start before this one is completed, as PDO power handling requires.
    PoStartNextPowerIrp(Irp);
    switch (Stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (Stack->Parameters.Power.Type == DevicePowerState) {
            const DEVICE_POWER_STATE State = Stack->Parameters.Power.State.DeviceState;
            Node->PowerState = State;
            if (Node->Kind == NODE_KIND::DevicePdo) {
                /* D1..D3 suspend the port; D0 resumes it with the device's
                   configuration intact, as USB suspend keeps it. */
                KIRQL Irql;
                KeAcquireSpinLock(&Node->Bus->Lock, &Irql);
                // Only the port's current device changes the bus power state; a PDO that already
                // left cannot suspend a newer device.
                if (Node->Bus->DevicePdo == Node->Self)
                    Node->Bus->DevicePower = State;
                KeReleaseSpinLock(&Node->Bus->Lock, Irql);
            }
            // Tells the power manager the device's new power state.
            PoSetPowerState(Node->Self, DevicePowerState, Stack->Parameters.Power.State);
        }
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE:
        Status = STATUS_NOT_SUPPORTED; /* no remote wake-up */
        break;
    default:
        break;
    }
    // With the devicePowerUpAtDispatch option, a D0 set-power on the device PDO is completed at
    // DISPATCH_LEVEL. The IRQL is raised around the completion and lowered again after.
    if (Node->Kind == NODE_KIND::DevicePdo && Node->Bus->Options.devicePowerUpAtDispatch &&
        Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == DevicePowerState &&
        Stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
        KIRQL Irql;
        KeRaiseIrql(DISPATCH_LEVEL, &Irql);
        Status = CompleteIrp(Irp, Status);
        KeLowerIrql(Irql);
        return Status;
    }
    return CompleteIrp(Irp, Status);
}

/* ---- dispatch ------------------------------------------------------------------ */

NTSTATUS BusDispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    NODE_EXTENSION *Node = NodeOf(Device);
    return IsFdo(Node) ? FdoPnp(Node, Irp) : PdoPnp(Node, Irp);
}

NTSTATUS BusDispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    NODE_EXTENSION *Node = NodeOf(Device);
    return IsFdo(Node) ? FdoPower(Node, Irp) : PdoPower(Node, Irp);
}

NTSTATUS BusDispatchInternalControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    NODE_EXTENSION *Node = NodeOf(Device);
    if (Node->Kind == NODE_KIND::DevicePdo)
        return DevicePdoInternalControl(Node, Irp);
    if (IsFdo(Node))
        return PassDown(Node, Irp);
    return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS BusDispatchSystemControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    NODE_EXTENSION *Node = NodeOf(Device);
    if (IsFdo(Node))
        return PassDown(Node, Irp);
    // PDOs take no WMI requests and complete them with the status they came with.
    return CompleteIrp(Irp, Irp->IoStatus.Status);
}

USB_BUS *HubBusOf(PDEVICE_OBJECT Pdo, USB_BUS *Default)
{
    // Comparing the PnP dispatch pointer confirms the PDO is one of this driver's before its
    // extension is read as a NODE_EXTENSION. Only a root hub PDO on a live bus decides the hub's
    // bus; any other case uses Default.
    if (Pdo->DriverObject != nullptr && Pdo->DriverObject->MajorFunction[IRP_MJ_PNP] == BusDispatchPnp) {
        NODE_EXTENSION *Node = NodeOf(Pdo);
        if (Node->Kind == NODE_KIND::RootHubPdo && IsLiveBus(Node->Bus))
            return Node->Bus;
    }
    return Default;
}

NTSTATUS BusAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    BUS_DRIVER_CONTEXT *Context = ContextOf(Driver);
    const bool Controller = Context->Controller;
    /* One driver object serves every bus of its kind: a hub belongs to the
       bus of the root hub it sits on, a controller to the bus that claimed
       the next one (UsbBus::claimNextController), else to the driver's own. */
    USB_BUS *Bus = Controller ? TakeControllerClaim(Context->Bus) : HubBusOf(Pdo, Context->Bus);
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, sizeof(NODE_EXTENSION), nullptr,
                                     Controller ? FILE_DEVICE_CONTROLLER : FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &Fdo);
    if (!NT_SUCCESS(Status)) {
        KH_TRACE(DPFLTR_ERROR_LEVEL, "usb", "IoCreateDevice for the %s FDO failed: 0x%08x\n",
                 Controller ? "controller" : "hub", (unsigned)Status);
        return Status;
    }
    NODE_EXTENSION *Node = NodeOf(Fdo);
    Node->Kind = Controller ? NODE_KIND::ControllerFdo : NODE_KIND::HubFdo;
    Node->Bus = Bus;
    Node->Self = Fdo;
    Node->PnpState = NODE_PNP_STATE::NotStarted;
    Node->PowerState = PowerDeviceD0;
    Node->Lower = IoAttachDeviceToDeviceStack(Fdo, Pdo);
    // A failed attach leaves an unattached FDO, which is deleted before returning.
    if (Node->Lower == nullptr) {
        IoDeleteDevice(Fdo);
        return STATUS_DEVICE_REMOVED;
    }
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    (Controller ? Bus->ControllerFdo : Bus->HubFdo) = Fdo;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    Fdo->Flags |= DO_POWER_PAGABLE;
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID BusDriverUnload(PDRIVER_OBJECT Driver)
{
    /* The bus loads its own driver again when it is next asked for it. */
    BUS_DRIVER_CONTEXT *Context = ContextOf(Driver);
    // A driver without an extension, or whose bus is no longer live, has no bus slot to clear.
    if (Context == nullptr || !IsLiveBus(Context->Bus))
        return;
    USB_BUS *Bus = Context->Bus;
    // Clearing the slot makes LoadControllerDriver or LoadHubDriver create and load a fresh driver
    // object on the next request.
    if (Bus->ControllerDriver == Driver)
        Bus->ControllerDriver = nullptr;
    if (Bus->HubDriver == Driver)
        Bus->HubDriver = nullptr;
}

NTSTATUS AttachDriver(PDRIVER_OBJECT Driver, BOOLEAN Controller)
{
    // LoadingBus is set only for the thread inside LoadDriver. A DriverEntry started another way
    // attaches to the newest live bus, or fails if there is none.
    USB_BUS *Bus = LoadingBus != nullptr ? LoadingBus : NewestLiveBus();
    if (Bus == nullptr) {
        KH_TRACE(DPFLTR_ERROR_LEVEL, "usb", "%s DriverEntry without a bus\n", Controller ? "usbhc" : "usbhub");
        return STATUS_NO_SUCH_DEVICE;
    }
    BUS_DRIVER_CONTEXT *Context = nullptr;
    const NTSTATUS Status =
        IoAllocateDriverObjectExtension(Driver, (PVOID)&kBusClientId, sizeof(*Context), (PVOID *)&Context);
    if (!NT_SUCCESS(Status))
        return Status;
    Context->Bus = Bus;
    Context->Controller = Controller;
    Driver->DriverUnload = BusDriverUnload;
    // Both drivers share one set of dispatch routines; each routine splits its work by the node
    // kind in the device extension.
    Driver->DriverExtension->AddDevice = BusAddDevice;
    Driver->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
    Driver->MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusDispatchInternalControl;
    Driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BusDispatchSystemControl;
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT LoadDriver(USB_BUS *Bus, const char16_t *Service, PDRIVER_INITIALIZE Entry, PDRIVER_OBJECT *Slot)
{
    // Forms the driver object name and the service registry key from the service name.
    const std::u16string Name = std::u16string(u"\\Driver\\") + Service;
    const std::u16string Key = std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + Service;
    PDRIVER_OBJECT Driver = KhCreateDriverObject(Name.c_str());
    if (Driver == nullptr)
        return nullptr;
    // LoadingBus is set only around DriverEntry, so AttachDriver attaches the driver to this bus.
    LoadingBus = Bus;
    const NTSTATUS Status = KhCallDriverEntry(Driver, Entry, Key.c_str());
    LoadingBus = nullptr;
    // A failed DriverEntry unloads the driver object and leaves the bus's slot untouched.
    if (!NT_SUCCESS(Status)) {
        KhUnloadDriver(Driver);
        return nullptr;
    }
    *Slot = Driver;
    return Driver;
}

} // namespace

NTSTATUS UsbBus::controllerDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    // Controller entry point: attaches the driver as the controller driver of the loading bus.
    return AttachDriver(Driver, TRUE);
}

NTSTATUS UsbBus::hubDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    // Hub entry point: attaches the driver as the hub driver of the loading bus.
    return AttachDriver(Driver, FALSE);
}

PDRIVER_OBJECT LoadControllerDriver(USB_BUS *Bus)
{
    // Stores the new driver object in Bus->ControllerDriver on success; BusDriverUnload clears the
    // slot again.
    return LoadDriver(Bus, UsbBus::kControllerService, UsbBus::controllerDriverEntry, &Bus->ControllerDriver);
}

PDRIVER_OBJECT LoadHubDriver(USB_BUS *Bus)
{
    // Stores the new driver object in Bus->HubDriver on success, on the same terms as the
    // controller driver.
    return LoadDriver(Bus, UsbBus::kHubService, UsbBus::hubDriverEntry, &Bus->HubDriver);
}

} // namespace tavik::usb
