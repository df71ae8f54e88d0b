/*
 * IoDevice.cpp - driver and device objects of the stand-in I/O manager:
 * creation for the loader, device stacks (attach, detach, queries), object
 * lifetime, reinitialisation routines and driver object extensions. Host
 * code; the exported routines run in the driver's calling thread.
 *
 * A device object is one nonpaged block (tag Devi) holding the object, its
 * zeroed extension and its DEVOBJ_EXTENSION. IoDeleteDevice only unlinks it
 * and drops the creation reference; the block is freed with the last
 * reference, so a PDO that a bus-relations list still references stays
 * valid, as on Windows.
 */
#include "KernelPrivate.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Tracks driver objects, device objects and the stacks devices form, all under one lock-guarded
// singleton that maps each driver object to its queued reinitialisation routines and its client
// extension blocks. Devices are linked into their driver's DeviceObject list and stacked both
// ways: AttachedDevice points up, the DEVOBJ_EXTENSION's AttachedTo points down.
// KhCreateDriverObject gives a driver its entry first. KhCallDriverEntry and KhCallAddDevice drain
// queued reinitialisation routines after the driver's own code returns. KhUnloadDriver frees the
// client extensions and drops the creation reference. Every walk or change of a stack runs under
// the same recursive lock.
constexpr ULONG DeletePendingFlag = 0x2; /* DOE_DELETE_PENDING */

// One queued IoRegisterDriverReinitialization call: the routine and the context it is handed back
// when it runs.
struct ReinitEntry {
    PDRIVER_REINITIALIZE Routine;
    PVOID Context;
};

// Per-driver data kept outside the DRIVER_OBJECT. Several routines create entries on demand
// through operator[]; only KhUnloadDriver and IopDriverReset remove them.
struct DriverInfo {
    std::vector<ReinitEntry> PendingReinit;
    // Each client address holds at most one block, and KhUnloadDriver frees every block still
    // recorded here.
    std::unordered_map<PVOID, PVOID> ClientExtensions; /* client id -> pool block */
};

// Process-wide I/O bookkeeping. WdmMajor and WdmMinor are the pair that IoIsWdmVersionAvailable
// compares against and KhSetWdmVersion replaces.
struct IoState {
    // Recursive: a thread that already holds it can lock it again without deadlocking.
    std::recursive_mutex Lock; /* device stacks and driver bookkeeping */
    std::unordered_map<PDRIVER_OBJECT, DriverInfo> Drivers;
    ULONG NextAutoName = 1;
    UCHAR WdmMajor = 6;
    UCHAR WdmMinor = 0x30;
};

// Allocated on the first call and never deleted, so no destructor runs for it at process exit.
IoState &Io()
{
    static IoState *State = new IoState;
    return *State;
}

// Run by the object layer when the last reference to a device goes. The object, the driver's
// extension and the DEVOBJ_EXTENSION share one allocation, so one free releases all three.
void DeleteDeviceObject(PVOID Body)
{
    PoolFree(Body, KH_TAG_DEVICE, TRUE, nullptr);
}

// The DRIVER_EXTENSION and the name buffer live in the same block as the object, so this one free
// releases them too.
void DeleteDriverObject(PVOID Body)
{
    PoolFree(Body, KH_TAG_DRIVER, TRUE, nullptr);
}

const KH_OBJECT_TYPE DeviceObjectType = {"Device", DeleteDeviceObject};
const KH_OBJECT_TYPE DriverObjectType = {"Driver", DeleteDriverObject};

// Rounds up to a multiple of Alignment. For example, 40 with 16 gives (40+15)/16*16 = 48, and a
// value that is already aligned comes back unchanged.
size_t AlignUp(size_t Value, size_t Alignment)
{
    return (Value + Alignment - 1) / Alignment * Alignment;
}

// Follows AttachedDevice links upward, and a device with nothing attached is its own top. Every
// caller holds the I/O lock while it walks.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT Device)
{
    while (Device->AttachedDevice != nullptr)
        Device = Device->AttachedDevice;
    return Device;
}

// The default handler in every major-function slot of a new driver object. It fails and completes
// the IRP, so a request the driver does not handle still finishes.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Pops and runs queued routines one at a time until the queue is empty. The lock is released
// before each call, so a routine that registers itself again is picked up by this same loop.
void RunReinitialization(PDRIVER_OBJECT Driver)
{
    for (;;) {
        ReinitEntry Entry;
        {
            IoState &S = Io();
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            auto It = S.Drivers.find(Driver);
            // Stops when the driver has no entry (never created or already unloaded) or when
            // nothing is queued.
            if (It == S.Drivers.end() || It->second.PendingReinit.empty())
                return;
            // Taken from the front, so routines run in the order they were registered.
            Entry = It->second.PendingReinit.front();
            It->second.PendingReinit.erase(It->second.PendingReinit.begin());
        }
        // A running total kept in the driver extension across all drains. The first routine ever
        // run gets 1, the next gets 2, and so on.
        ULONG Count = ++Driver->DriverExtension->Count;
        Entry.Routine(Driver, Entry.Context, Count);
    }
}

} // namespace

// Drops every driver entry, with its queued routines and extension records, and puts the WDM
// version back to its starting pair.
void IopDriverReset()
{
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.Drivers.clear();
    S.NextAutoName = 1;
    S.WdmMajor = 6;
    S.WdmMinor = 0x30;
}

/* ---- host API --------------------------------------------------------- */

PDRIVER_OBJECT KhCreateDriverObject(PCWSTR Name)
{
    // A null Name gives an empty, NUL-terminated name.
    size_t NameUnits = Name ? WideLength(Name) : 0;
    // Two 16-byte-aligned parts followed by the name and its terminator. A 5-character name adds
    // (5+1)*2 = 12 bytes after them.
    size_t Bytes = AlignUp(sizeof(DRIVER_OBJECT), 16) + AlignUp(sizeof(DRIVER_EXTENSION), 16) +
                   (NameUnits + 1) * sizeof(WCHAR);
    auto Block = (PUCHAR)PoolAllocate(KH_POOL::NonPaged, Bytes, KH_TAG_DRIVER, KH_CALLER(), TRUE, FALSE);
    if (Block == nullptr)
        return nullptr;
    auto Driver = (PDRIVER_OBJECT)Block;
    auto Extension = (PDRIVER_EXTENSION)(Block + AlignUp(sizeof(DRIVER_OBJECT), 16));
    auto NameBuffer = (PWCHAR)((PUCHAR)Extension + AlignUp(sizeof(DRIVER_EXTENSION), 16));
    Driver->Type = IO_TYPE_DRIVER;
    Driver->Size = (CSHORT)sizeof(DRIVER_OBJECT);
    Driver->DriverExtension = Extension;
    Extension->DriverObject = Driver;
    if (NameUnits != 0)
        memcpy(NameBuffer, Name, NameUnits * sizeof(WCHAR));
    NameBuffer[NameUnits] = 0;
    Driver->DriverName.Buffer = NameBuffer;
    // Both counts are in bytes: Length leaves out the NUL and MaximumLength includes it.
    Driver->DriverName.Length = (USHORT)(NameUnits * sizeof(WCHAR));
    Driver->DriverName.MaximumLength = (USHORT)((NameUnits + 1) * sizeof(WCHAR));
    // Each slot fails with STATUS_INVALID_DEVICE_REQUEST until DriverEntry replaces it.
    for (PDRIVER_DISPATCH &Dispatch : Driver->MajorFunction)
        Dispatch = InvalidDeviceRequest;
    // With this type registered, the final dereference frees the block through DeleteDriverObject.
    KhObjectRegister(Driver, &DriverObjectType);
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // operator[] creates the empty entry that RunReinitialization and IoGetDriverObjectExtension
    // look up.
    S.Drivers[Driver];
    return Driver;
}

// Runs DriverEntry at PASSIVE_LEVEL, with an empty registry path when none is given. Routines it
// queued are drained only on success; a failed DriverEntry leaves its queue in place.
NTSTATUS KhCallDriverEntry(PDRIVER_OBJECT Driver, PDRIVER_INITIALIZE Entry, PCWSTR RegistryPath)
{
    UNICODE_STRING Path;
    RtlInitUnicodeString(&Path, RegistryPath ? RegistryPath : u"");
    Driver->DriverInit = Entry;
    NTSTATUS Status = STATUS_SUCCESS;
    KhRunAtIrql(PASSIVE_LEVEL, [&] { Status = Entry(Driver, &Path); });
    if (NT_SUCCESS(Status))
        KhRunAtIrql(PASSIVE_LEVEL, [&] { RunReinitialization(Driver); });
    return Status;
}

// Drains whatever has been queued since the last drain, and does nothing when the queue is empty.
void KhRunDriverReinitialization(PDRIVER_OBJECT Driver)
{
    KhRunAtIrql(PASSIVE_LEVEL, [&] { RunReinitialization(Driver); });
}

// Without an AddDevice routine it fails at once. Queued routines are drained even when AddDevice
// itself fails.
NTSTATUS KhCallAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    if (Driver->DriverExtension->AddDevice == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS Status = STATUS_SUCCESS;
    KhRunAtIrql(PASSIVE_LEVEL, [&] {
        Status = Driver->DriverExtension->AddDevice(Driver, Pdo);
        /* Routines registered from AddDevice run once it has returned. */
        RunReinitialization(Driver);
    });
    return Status;
}

// Calls DriverUnload if set, then reports any device object still on the driver's list. It
// collects the client extension blocks and erases the entry under the lock, but frees the blocks
// after the lock is released.
void KhUnloadDriver(PDRIVER_OBJECT Driver)
{
    if (Driver->DriverUnload != nullptr)
        KhRunAtIrql(PASSIVE_LEVEL, [&] { Driver->DriverUnload(Driver); });
    if (Driver->DeviceObject != nullptr)
        VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_DRIVER_UNLOADED_WITHOUT_CANCELLING, nullptr, 0,
                 "driver unloaded while its device object %p still exists", (void *)Driver->DeviceObject);
    std::vector<PVOID> Extensions;
    {
        IoState &S = Io();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        auto It = S.Drivers.find(Driver);
        if (It != S.Drivers.end()) {
            for (auto &Entry : It->second.ClientExtensions)
                Extensions.push_back(Entry.second);
            S.Drivers.erase(It);
        }
    }
    for (PVOID Block : Extensions)
        PoolFree(Block, KH_TAG_DRIVER, TRUE, nullptr);
    // Drops the creation reference taken by KhObjectRegister; the block goes once no other
    // reference remains.
    ObfDereferenceObject(Driver);
}

// Later IoIsWdmVersionAvailable calls answer against this pair until IopDriverReset restores the
// default.
void KhSetWdmVersion(UCHAR Major, UCHAR Minor)
{
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.WdmMajor = Major;
    S.WdmMinor = Minor;
}

/* ---- devices ---------------------------------------------------------- */

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PDEVICE_OBJECT *DeviceObject)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoCreateDevice", Site);
    *DeviceObject = nullptr;
    // Block layout is object, then the driver's extension at a 16-byte boundary, then the
    // DEVOBJ_EXTENSION. A 20-byte extension takes 32 bytes, so the DEVOBJ_EXTENSION starts 32
    // bytes after the aligned object.
    size_t ExtensionOffset = AlignUp(sizeof(DEVICE_OBJECT), 16);
    size_t ObjectExtensionOffset = ExtensionOffset + AlignUp(DeviceExtensionSize, 16);
    size_t Bytes = ObjectExtensionOffset + sizeof(DEVOBJ_EXTENSION);
    auto Block = (PUCHAR)PoolAllocate(KH_POOL::NonPaged, Bytes, KH_TAG_DEVICE, Site, TRUE);
    if (Block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;

    auto Device = (PDEVICE_OBJECT)Block;
    auto ObjectExtension = (PDEVOBJ_EXTENSION)(Block + ObjectExtensionOffset);
    Device->Type = IO_TYPE_DEVICE;
    // Covers the object and the driver's extension, but not the trailing DEVOBJ_EXTENSION.
    Device->Size = (USHORT)(ObjectExtensionOffset);
    Device->DriverObject = DriverObject;
    // A zero size gives a null DeviceExtension rather than a pointer into the block.
    Device->DeviceExtension = DeviceExtensionSize ? Block + ExtensionOffset : nullptr;
    Device->DeviceType = DeviceType;
    Device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    // Nothing here clears DO_DEVICE_INITIALIZING; that is left to the driver.
    Device->Flags = DO_DEVICE_INITIALIZING;
    if (Exclusive)
        Device->Flags |= DO_EXCLUSIVE;
    if ((DeviceName != nullptr && DeviceName->Length != 0) ||
        (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME))
        Device->Flags |= DO_DEVICE_HAS_NAME;
    // A lone device needs one location, and IoAttachDeviceToDeviceStack raises this when the
    // device is attached.
    Device->StackSize = 1;
    // A synchronization event that starts signalled.
    KeInitializeEvent(&Device->DeviceLock, SynchronizationEvent, TRUE);
    Device->DeviceObjectExtension = ObjectExtension;
    ObjectExtension->Type = IO_TYPE_DEVICE_OBJECT_EXTENSION;
    ObjectExtension->Size = (USHORT)sizeof(DEVOBJ_EXTENSION);
    ObjectExtension->DeviceObject = Device;

    KhObjectRegister(Device, &DeviceObjectType);
    IoState &S = Io();
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        // Pushed at the head, so the driver's list runs newest device first.
        Device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = Device;
    }
    *DeviceObject = Device;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoDeleteDevice", Site);
    IoState &S = Io();
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        PDEVOBJ_EXTENSION Extension = DeviceObject->DeviceObjectExtension;
        // Rejects an object not registered as a device, and one already marked delete-pending.
        // Because of the flag, a second IoDeleteDevice on the same device is reported instead of
        // unlinking it twice.
        if (KhObjectType(DeviceObject) != &DeviceObjectType || (Extension->ExtensionFlags & DeletePendingFlag)) {
            VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                     "IoDeleteDevice(%p): not a live device object (deleted twice?)", (void *)DeviceObject);
            return;
        }
        /* A device may go while another is still attached above it: a bus
           driver deletes a PDO in its IRP_MN_REMOVE_DEVICE, and the function
           driver above detaches only after passing that request down. The
           upper device's IoDetachDevice still finds this one. */
        if (Extension->AttachedTo != nullptr) {
            VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                     "IoDeleteDevice(%p) while it is still attached to %p (IoDetachDevice missing)",
                     (void *)DeviceObject, (void *)Extension->AttachedTo);
            // Clears the lower device's upward link as well, so nothing above that device points
            // here any more.
            Extension->AttachedTo->AttachedDevice = nullptr;
            Extension->AttachedTo = nullptr;
        }
        // Once marked, IoAttachDeviceToDeviceStack refuses to attach on top of this device.
        Extension->ExtensionFlags |= DeletePendingFlag;
        // Walks through link pointers, so removing the head and removing an inner entry work the
        // same way. A device that is not found leaves the list untouched.
        PDEVICE_OBJECT *Link = &DeviceObject->DriverObject->DeviceObject;
        while (*Link != nullptr && *Link != DeviceObject)
            Link = &(*Link)->NextDevice;
        if (*Link == DeviceObject)
            *Link = DeviceObject->NextDevice;
        DeviceObject->NextDevice = nullptr;
    }
    // The block is freed here only if nobody else still holds a reference.
    ObfDereferenceObject(DeviceObject);
}

extern "C" PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                            PDEVICE_OBJECT TargetDevice)
{
    VfCheckIrql(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack", KH_CALLER());
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // Attaches on top of whatever is currently highest, which is not necessarily TargetDevice
    // itself. The returned device is the one to pass IRPs down to.
    PDEVICE_OBJECT Top = TopOfStack(TargetDevice);
    // Returns null and changes nothing when the current top is being deleted.
    if (Top->DeviceObjectExtension->ExtensionFlags & DeletePendingFlag)
        return nullptr;
    Top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = Top;
    // One more location than the device below. Attaching over a device with StackSize 1 gives 2,
    // so an IRP sized for the new top reaches both.
    SourceDevice->StackSize = (CCHAR)(Top->StackSize + 1);
    // Alignment only grows to match the lower device, while SectorSize is copied outright.
    if (SourceDevice->AlignmentRequirement < Top->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = Top->AlignmentRequirement;
    SourceDevice->SectorSize = Top->SectorSize;
    return Top;
}

extern "C" VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoDetachDevice", Site);
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // TargetDevice is the lower device. The device directly above it is unlinked at both ends, and
    // a call with nothing attached is reported and changes nothing.
    PDEVICE_OBJECT Upper = TargetDevice->AttachedDevice;
    if (Upper == nullptr) {
        VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "IoDetachDevice(%p): no device is attached to it", (void *)TargetDevice);
        return;
    }
    Upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // Takes no reference, unlike IoGetAttachedDeviceReference.
    return TopOfStack(DeviceObject);
}

extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    VfCheckIrql(DISPATCH_LEVEL, "IoGetAttachedDeviceReference", KH_CALLER());
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    PDEVICE_OBJECT Top = TopOfStack(DeviceObject);
    // The caller owns this reference and must drop it.
    ObfReferenceObject(Top);
    return Top;
}

extern "C" PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // AttachedTo is the device directly below. It is null at the bottom of a stack, and then no
    // reference is taken.
    PDEVICE_OBJECT Lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (Lower != nullptr)
        ObfReferenceObject(Lower);
    return Lower;
}

extern "C" BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // Any version at or below the configured pair is available. With (6, 0x30) configured, (5,
    // 0xFF) and (6, 0x30) pass, while (6, 0x31) and (7, 0) fail.
    return (MajorVersion < S.WdmMajor || (MajorVersion == S.WdmMajor && MinorVersion <= S.WdmMinor)) ? TRUE
                                                                                                     : FALSE;
}

extern "C" VOID NTAPI IoRegisterDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                                       PDRIVER_REINITIALIZE DriverReinitializationRoutine,
                                                       PVOID Context)
{
    VfCheckIrql(PASSIVE_LEVEL, "IoRegisterDriverReinitialization", KH_CALLER());
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // Creates the driver's entry if it is missing. Routines wait here until the next drain by
    // KhCallDriverEntry, KhCallAddDevice or KhRunDriverReinitialization.
    S.Drivers[DriverObject].PendingReinit.push_back(ReinitEntry{DriverReinitializationRoutine, Context});
}

extern "C" NTSTATUS NTAPI IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject,
                                                          PVOID ClientIdentificationAddress,
                                                          ULONG DriverObjectExtensionSize,
                                                          PVOID *DriverObjectExtension)
{
    *DriverObjectExtension = nullptr;
    // The output stays null on every failure path.
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    DriverInfo &Info = S.Drivers[DriverObject];
    // One block per client address: a repeat request fails without allocating and leaves the first
    // block in place.
    if (Info.ClientExtensions.count(ClientIdentificationAddress) != 0)
        return STATUS_OBJECT_NAME_COLLISION;
    PVOID Block = PoolAllocate(KH_POOL::NonPaged, DriverObjectExtensionSize, KH_TAG_DRIVER, KH_CALLER(), TRUE);
    if (Block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Recorded only after the allocation succeeds; KhUnloadDriver frees it.
    Info.ClientExtensions[ClientIdentificationAddress] = Block;
    *DriverObjectExtension = Block;
    return STATUS_SUCCESS;
}

extern "C" PVOID NTAPI IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress)
{
    IoState &S = Io();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    // Only looks: it creates no entry, and an unknown driver or address gives null.
    auto It = S.Drivers.find(DriverObject);
    if (It == S.Drivers.end())
        return nullptr;
    auto Ext = It->second.ClientExtensions.find(ClientIdentificationAddress);
    return Ext == It->second.ClientExtensions.end() ? nullptr : Ext->second;
}
