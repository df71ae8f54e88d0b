/*
 * FixtureBus.cpp - FixBus, the test bus driver: function driver of the root
 * device ROOT\FIXBUS and bus driver of the child PDOs it creates at its
 * start (FixtureConfig.Children of them). A child answers its IDs, its
 * capabilities, a direct-call interface and the standard bus interface, and
 * powers "the hardware" with PoSetPowerState. Test code on the stand-in
 * kernel; log lines "bus ..." (the FDO) and "pdoN ..." (child N).
 */
#include "FixtureDrivers.h"

#include <PassDriver.h>

#include <wdmguid.h>

#include <stdio.h>

namespace {

constexpr ULONG MaxChildren = 4;

// Shared by the bus FDO and every child PDO, since both are created by this driver with this
// extension size. IsFdo tells the dispatch routines which role a device has. IoCreateDevice zeroes
// the extension, so children start with IsFdo FALSE and no children of their own.
struct BUS_EXTENSION {
    BOOLEAN IsFdo;
    ULONG Index; /* child: 1-based */
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;  /* FDO */
    PDEVICE_OBJECT Pdo;    /* FDO: its own PDO */
    PDEVICE_OBJECT Parent; /* child: the FDO */
    PDEVICE_OBJECT Children[MaxChildren];
    // FALSE marks a child as unplugged: it is left out of the next BusRelations answer and deleted
    // on its REMOVE_DEVICE.
    BOOLEAN Present[MaxChildren];
    // Counts references held on the interfaces a child has handed out. The query itself takes one,
    // and the caller's InterfaceDereference gives it back.
    volatile LONG InterfaceReferences;
};

// The one bus FDO that FixBusUnplugChild acts on; set in AddDevice and cleared on the FDO's
// removal.
PDEVICE_OBJECT BusFdo;

BUS_EXTENSION *Ext(PDEVICE_OBJECT Device)
{
    return (BUS_EXTENSION *)Device->DeviceExtension;
}

/* A pool answer the PnP manager frees: one string, or a multi-string. */
PWSTR PoolText(const char16_t *First, const char16_t *Second)
{
    // Each present string counts its terminator. The extra slot in the allocation ends a
    // multi-string with a second zero.
    size_t A = First ? std::char_traits<char16_t>::length(First) + 1 : 0;
    size_t B = Second ? std::char_traits<char16_t>::length(Second) + 1 : 0;
    // ExAllocatePool2 zeroes the block, so every unused WCHAR is already a terminator. For
    // example, "FIXBUS\Child_01" (15 chars) with an empty second string gives A=16 and B=1, so 18
    // WCHARs are allocated.
    auto Text = (PWSTR)ExAllocatePool2(POOL_FLAG_PAGED, (A + B + 1) * sizeof(WCHAR), 'suBF');
    if (Text != nullptr) {
        memcpy(Text, First, A * sizeof(WCHAR));
        if (B != 0)
            memcpy(Text + A, Second, B * sizeof(WCHAR));
    }
    return Text;
}

/* PoolText of a formatted ASCII ID with the child index in it. */
PWSTR PoolId(const char *Format, ULONG Index, bool Multi)
{
    char Narrow[32];
    char16_t Wide[32];
    // For example, "%04u" with Index 1 gives the instance ID "0001", and "FIXBUS\\Child_%02u"
    // gives "FIXBUS\Child_01".
    snprintf(Narrow, sizeof(Narrow), Format, Index);
    // The loop copies through the terminator as well, widening each ASCII byte to one char16_t.
    for (size_t I = 0; I <= strlen(Narrow); ++I)
        Wide[I] = (char16_t)Narrow[I];
    return PoolText(Wide, Multi ? u"" : nullptr);
}

// Builds a pool DEVICE_RELATIONS that the PnP manager frees. Each listed object is referenced
// first, because the receiver drops one reference per entry.
PDEVICE_RELATIONS Relations(PDEVICE_OBJECT *Devices, ULONG Count)
{
    auto List = (PDEVICE_RELATIONS)ExAllocatePool2(POOL_FLAG_PAGED, sizeof(DEVICE_RELATIONS) + Count * sizeof(PVOID),
                                                   'suBF');
    if (List == nullptr)
        return nullptr;
    for (ULONG I = 0; I < Count; ++I) {
        ObReferenceObject(Devices[I]);
        // Count starts at zero from the zeroed pool allocation and grows as each entry is added.
        List->Objects[List->Count++] = Devices[I];
    }
    return List;
}

/* ---- the child PDOs ------------------------------------------------------ */

VOID ChildReference(PVOID Context)
{
    InterlockedIncrement(&Ext((PDEVICE_OBJECT)Context)->InterfaceReferences);
}

VOID ChildDereference(PVOID Context)
{
    InterlockedDecrement(&Ext((PDEVICE_OBJECT)Context)->InterfaceReferences);
}

ULONG ChildIndex(PVOID Context)
{
    return Ext((PDEVICE_OBJECT)Context)->Index;
}

// One static adapter is shared by every child; its operations table carries only its size.
DMA_OPERATIONS ChildDmaOperations = {sizeof(DMA_OPERATIONS)};
DMA_ADAPTER ChildDmaAdapter = {1, sizeof(DMA_ADAPTER), &ChildDmaOperations};

// Every caller gets the same adapter and one map register, whatever the device description asks
// for.
PDMA_ADAPTER ChildGetDmaAdapter(PVOID Context, PDEVICE_DESCRIPTION Description, PULONG MapRegisters)
{
    *MapRegisters = 1;
    return &ChildDmaAdapter;
}

NTSTATUS ChildPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    BUS_EXTENSION *E = Ext(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Starting from the IRP's current status and information lets unhandled requests complete
    // unchanged.
    NTSTATUS Status = Irp->IoStatus.Status;
    ULONG_PTR Information = Irp->IoStatus.Information;
    bool Delete = false;
    switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        FixtureLog("pdo%u QUERY_ID %d", E->Index, (int)Stack->Parameters.QueryId.IdType);
        switch (Stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            Information = (ULONG_PTR)PoolText(FIXTURE_CHILD_COMPATIBLE_ID, nullptr);
            break;
        case BusQueryHardwareIDs:
            Information = (ULONG_PTR)PoolId("FIXBUS\\Child_%02u", E->Index, true);
            break;
        case BusQueryCompatibleIDs:
            Information = (ULONG_PTR)PoolText(FIXTURE_CHILD_COMPATIBLE_ID, u"");
            break;
        case BusQueryInstanceID:
            Information = (ULONG_PTR)PoolId("%04u", E->Index, false);
            break;
        default:
            break;
        }
        // A changed Information means an ID type was answered. A zero there means the pool
        // allocation failed, which becomes STATUS_INSUFFICIENT_RESOURCES. Other ID types keep the
        // status they arrived with.
        if (Information != Irp->IoStatus.Information)
            Status = Information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        FixtureLog("pdo%u QUERY_CAPABILITIES", E->Index);
        PDEVICE_CAPABILITIES Caps = Stack->Parameters.DeviceCapabilities.Capabilities;
        Caps->Removable = TRUE;
        Caps->SurpriseRemovalOK = TRUE;
        Caps->UniqueID = FALSE;
        // The 1-based child index is the bus address and the UI number, so child 2 reports Address
        // 2.
        Caps->Address = E->Index;
        Caps->UINumber = E->Index;
        Caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // S1 through S3 map to D2, while hibernate and shutdown map to D3.
        for (int S = PowerSystemSleeping1; S <= PowerSystemSleeping3; ++S)
            Caps->DeviceState[S] = PowerDeviceD2;
        Caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        Caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
        Status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
        FixtureLog("pdo%u QUERY_TEXT", E->Index);
        if (Stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            Information = (ULONG_PTR)PoolText(u"Fixture child", nullptr);
            Status = Information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    case IRP_MN_QUERY_INTERFACE: {
        const GUID *Type = Stack->Parameters.QueryInterface.InterfaceType;
        // The fixture interface is filled only when the caller's buffer is large enough for it.
        // The standard bus interface is filled with no size check.
        if (*Type == GUID_FIXTURE_BUS_INTERFACE && Stack->Parameters.QueryInterface.Size >= sizeof(FIXTURE_BUS_INTERFACE)) {
            FixtureLog("pdo%u QUERY_INTERFACE fixture", E->Index);
            auto Interface = (PFIXTURE_BUS_INTERFACE)Stack->Parameters.QueryInterface.Interface;
            Interface->Header.Size = sizeof(FIXTURE_BUS_INTERFACE);
            Interface->Header.Version = 1;
            Interface->Header.Context = Device;
            Interface->Header.InterfaceReference = ChildReference;
            Interface->Header.InterfaceDereference = ChildDereference;
            Interface->ChildIndex = ChildIndex;
            // An interface is returned already referenced, as the QUERY_INTERFACE contract
            // requires.
            ChildReference(Device);
            Status = STATUS_SUCCESS;
        } else if (*Type == GUID_BUS_INTERFACE_STANDARD) {
            FixtureLog("pdo%u QUERY_INTERFACE bus", E->Index);
            auto Bus = (PBUS_INTERFACE_STANDARD)Stack->Parameters.QueryInterface.Interface;
            Bus->Size = sizeof(*Bus);
            Bus->Version = 1;
            Bus->Context = Device;
            Bus->InterfaceReference = ChildReference;
            Bus->InterfaceDereference = ChildDereference;
            Bus->GetDmaAdapter = ChildGetDmaAdapter;
            ChildReference(Device);
            Status = STATUS_SUCCESS;
        }
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        FixtureLog("pdo%u QUERY_RELATIONS %d", E->Index, (int)Stack->Parameters.QueryDeviceRelations.Type);
        // TargetDeviceRelation is answered with the child itself, referenced once by Relations.
        if (Stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            Information = (ULONG_PTR)Relations(&Device, 1);
            Status = Information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        FixtureLog("pdo%u %s", E->Index, FixtureMinorName(Stack->MinorFunction));
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        /* A child that is still reported stays; one the bus no longer has
           goes with its removal. */
        BUS_EXTENSION *Bus = Ext(E->Parent);
        // Index is 1-based, so child N reads slot N-1. A child still marked present survives
        // removal and can be started again. Clearing its slot keeps the bus from deleting it a
        // second time.
        Delete = !Bus->Present[E->Index - 1];
        FixtureLog("pdo%u REMOVE%s", E->Index, Delete ? " delete" : "");
        if (Delete)
            Bus->Children[E->Index - 1] = nullptr;
        Status = STATUS_SUCCESS;
        break;
    }
    default:
        FixtureLog("pdo%u %s", E->Index, FixtureMinorName(Stack->MinorFunction));
        break;
    }
    // The IRP is completed before the device object is deleted, so completion never touches a
    // freed object.
    PassComplete(Irp, Status, Information);
    if (Delete)
        IoDeleteDevice(Device);
    return Status;
}

NTSTATUS ChildPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    BUS_EXTENSION *E = Ext(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS Status = Irp->IoStatus.Status;
    FixtureLog("pdo%u %s", E->Index, FixturePowerText(Stack).c_str());
    // Power IRPs of this kind are started here before this driver completes them.
    PoStartNextPowerIrp(Irp);
    switch (Stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        // Only device power IRPs change the recorded power state. System power IRPs simply
        // succeed.
        if (Stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(Device, DevicePowerState, Stack->Parameters.Power.State);
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        // Child indexes start at 1, so a configured value of 0 vetoes no child. A matching child
        // fails QUERY_POWER.
        Status = FixtureConfig.VetoQueryPowerChild == E->Index ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE:
        // Wait-wake is refused, so no wake IRP stays pending on a child.
        Status = STATUS_NOT_SUPPORTED;
        break;
    default:
        break;
    }
    return PassComplete(Irp, Status, 0);
}

/* ---- the bus FDO --------------------------------------------------------- */

NTSTATUS SendDown(PDEVICE_OBJECT Device, PIRP Irp)
{
    // The FDO adds nothing to these requests. It reuses its stack location and hands the IRP to
    // the device below it.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Ext(Device)->Lower, Irp);
}

NTSTATUS CreateChildren(PDEVICE_OBJECT Fdo)
{
    BUS_EXTENSION *E = Ext(Fdo);
    // The loop creates at most MaxChildren children, even if the configuration asks for more.
    // Slots that already hold a device are skipped, so a restart after a stop creates only the
    // missing ones. If creation fails partway, the children made so far are kept.
    for (ULONG I = 0; I < FixtureConfig.Children && I < MaxChildren; ++I) {
        if (E->Children[I] != nullptr)
            continue;
        PDEVICE_OBJECT Child = nullptr;
        NTSTATUS Status = IoCreateDevice(Fdo->DriverObject, sizeof(BUS_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                                         FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &Child);
        if (!NT_SUCCESS(Status))
            return Status;
        BUS_EXTENSION *C = Ext(Child);
        C->Index = I + 1;
        C->Self = Child;
        C->Parent = Fdo;
        Child->Flags |= DO_POWER_PAGABLE;
        // Clearing DO_DEVICE_INITIALIZING lets the new PDO receive IRPs once it is reported.
        Child->Flags &= ~DO_DEVICE_INITIALIZING;
        E->Children[I] = Child;
        E->Present[I] = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BusPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    BUS_EXTENSION *E = Ext(Device);
    if (!E->IsFdo)
        return ChildPnp(Device, Irp);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    FixtureLog("bus %s", FixtureMinorName(Stack->MinorFunction));
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack must finish starting before children are created. PassForwardAndWait
        // returns the IRP here for completion.
        NTSTATUS Status = PassForwardAndWait(E->Lower, Irp);
        if (NT_SUCCESS(Status))
            Status = CreateChildren(Device);
        return PassComplete(Irp, Status, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (Stack->Parameters.QueryDeviceRelations.Type != BusRelations)
            return SendDown(Device, Irp);
        // Only children that exist and are still marked present are reported. A child missing from
        // this list is the one the PnP manager goes on to remove.
        PDEVICE_OBJECT Present[MaxChildren];
        ULONG Count = 0;
        for (ULONG I = 0; I < MaxChildren; ++I)
            if (E->Children[I] != nullptr && E->Present[I])
                Present[Count++] = E->Children[I];
        PDEVICE_RELATIONS List = Relations(Present, Count);
        if (List == nullptr)
            return PassComplete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        Irp->IoStatus.Information = (ULONG_PTR)List;
        // The success status must be set before passing down, because lower drivers pass on the
        // status they find.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return SendDown(Device, Irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        // The IRP goes down first. After that the remaining PDOs are deleted, and then the FDO
        // detaches and deletes itself.
        NTSTATUS Status = SendDown(Device, Irp);
        /* The bus deletes the PDOs it still has when it goes. */
        for (PDEVICE_OBJECT &Child : E->Children)
            if (Child != nullptr) {
                IoDeleteDevice(Child);
                Child = nullptr;
            }
        IoDetachDevice(E->Lower);
        IoDeleteDevice(Device);
        BusFdo = nullptr;
        return Status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // These requests must succeed on the way down, so the status is set before the IRP is
        // passed on.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return SendDown(Device, Irp);
    default:
        return SendDown(Device, Irp);
    }
}

NTSTATUS BusPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    BUS_EXTENSION *E = Ext(Device);
    if (!E->IsFdo)
        return ChildPower(Device, Irp);
    FixtureLog("bus %s", FixturePowerText(IoGetCurrentIrpStackLocation(Irp)).c_str());
    // The IRP stays in the driver's hands while its stack location is skipped, and PoCallDriver
    // sends it down.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(E->Lower, Irp);
}

NTSTATUS BusAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT Fdo = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, sizeof(BUS_EXTENSION), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &Fdo);
    if (!NT_SUCCESS(Status))
        return Status;
    BUS_EXTENSION *E = Ext(Fdo);
    E->IsFdo = TRUE;
    E->Self = Fdo;
    E->Pdo = Pdo;
    // Lower receives whatever device the PnP stack had on top of the PDO. All FDO traffic that is
    // passed on goes to it.
    E->Lower = IoAttachDeviceToDeviceStack(Fdo, Pdo);
    Fdo->Flags |= DO_POWER_PAGABLE;
    Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    BusFdo = Fdo;
    FixtureLog("bus AddDevice");
    return STATUS_SUCCESS;
}

VOID BusUnload(PDRIVER_OBJECT Driver)
{
    FixtureLog("bus Unload");
}

} // namespace

NTSTATUS FixBusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    FixtureLog("bus DriverEntry");
    // The same PnP and power routines serve the FDO and its children, because both kinds of device
    // belong to this driver object.
    DriverObject->DriverExtension->AddDevice = BusAddDevice;
    DriverObject->DriverUnload = BusUnload;
    DriverObject->MajorFunction[IRP_MJ_PNP] = BusPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = BusPower;
    return STATUS_SUCCESS;
}

// Index is 1-based, as in the child extensions. The child is only marked absent here; it is
// deleted after the PnP manager re-queries BusRelations and sends it REMOVE_DEVICE.
void FixBusUnplugChild(ULONG Index)
{
    BUS_EXTENSION *E = Ext(BusFdo);
    E->Present[Index - 1] = FALSE;
    IoInvalidateDeviceRelations(E->Pdo, BusRelations);
}
