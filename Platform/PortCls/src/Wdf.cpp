/*
 * Wdf.cpp - the kernel-mode driver framework in miniport mode: a framework
 * driver object per driver module that never touches the dispatch table,
 * framework devices on device objects the port driver owns, their deletion
 * and the unload of the framework driver.
 *
 * Kernel mode, PASSIVE_LEVEL. Framework objects are pool blocks with the
 * driver's pool tag, so a device the driver forgets to delete shows up in
 * the leak check; a handle that is no live framework object is reported
 * by the verifier instead of being followed.
 */
#include "PcPrivate.h"

#include <wdf.h>

#include <mutex>
#include <set>

namespace {

constexpr ULONG DefaultFrameworkTag = 'rDxF'; /* FxDr */

// Per-module framework driver state. The pool block itself is the WDFDRIVER handle, and Devices
// heads the list of FX_DEVICE blocks still alive for it.
struct FX_DRIVER {
    PWDF_DRIVER_GLOBALS Globals;
    PDRIVER_OBJECT DriverObject;
    ULONG Tag;
    LIST_ENTRY Devices;
};

// The pool block itself is the WDFDEVICE handle. Link threads it into its driver's Devices list,
// and the three device objects are kept as the caller passed them.
struct FX_DEVICE {
    LIST_ENTRY Link;
    FX_DRIVER *Driver;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedDeviceObject;
    PDEVICE_OBJECT Pdo;
};

/* Live framework handles, so that a stale or foreign handle is caught. */
std::mutex ObjectsLock;
// Allocated on the heap and never freed, so the set stays usable from code that runs while static
// objects are being destroyed; both sets share ObjectsLock.
std::set<const void *> &Drivers()
{
    static auto *Set = new std::set<const void *>;
    return *Set;
}
std::set<const void *> &Devices()
{
    static auto *Set = new std::set<const void *>;
    return *Set;
}

// Only the address is compared and nothing is read through Handle, so a freed or foreign pointer
// can be tested without being dereferenced.
bool IsLive(std::set<const void *> &Set, const void *Handle)
{
    std::lock_guard<std::mutex> Guard(ObjectsLock);
    return Set.count(Handle) != 0;
}

// Live true inserts and false erases. Inserting twice, or erasing an absent handle, leaves the set
// as it was, as std::set does.
void Track(std::set<const void *> &Set, const void *Handle, bool Live)
{
    std::lock_guard<std::mutex> Guard(ObjectsLock);
    if (Live)
        Set.insert(Handle);
    else
        Set.erase(Handle);
}

// Returns nullptr, after the verifier report, for a handle that is not live or that belongs to
// other globals.
FX_DRIVER *DriverOf(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Handle)
{
    auto Driver = (FX_DRIVER *)Handle;
    // The liveness test comes first and && short-circuits, so Driver->Globals is read only from a
    // block that is still tracked.
    if (!PC_VERIFY(IsLive(Drivers(), Driver) && Driver->Globals == Globals,
                   "framework call with a WDFDRIVER that is not this driver's"))
        return nullptr;
    return Driver;
}

// Untracks the device before freeing it, so no later lookup finds the address. The block must be
// linked in its driver's list, and the tag is read from the driver before the block is released.
void DeleteDevice(FX_DEVICE *Device)
{
    Track(Devices(), Device, false);
    RemoveEntryList(&Device->Link);
    ExFreePoolWithTag(Device, Device->Driver->Tag);
}

} // namespace

extern "C" NTSTATUS NTAPI WdfImpDriverCreate(PWDF_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject,
                                             PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                             PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER *Driver)
{
    PAGED_CODE();
    // Cleared first, so every failing return leaves the caller's handle null.
    if (Driver != nullptr)
        *Driver = nullptr;
    if (DriverObject == nullptr || DriverConfig == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
        return STATUS_INFO_LENGTH_MISMATCH;
    // Globals->Driver is set below and cleared only by WdfImpDriverMiniportUnload, so a second
    // create fails until that unload.
    if (Globals->Driver != nullptr)
        return STATUS_INVALID_DEVICE_STATE; /* one framework driver per driver */
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride)) {
        PC_TRACE(DPFLTR_ERROR_LEVEL, "WdfDriverCreate: only miniport mode (WdfDriverInitNoDispatchOverride) is offered\n");
        return STATUS_NOT_SUPPORTED;
    }
    // A zero DriverPoolTag falls back to the default. The driver and all its devices use this tag,
    // so every free passes it back.
    ULONG Tag = DriverConfig->DriverPoolTag != 0 ? DriverConfig->DriverPoolTag : DefaultFrameworkTag;
    auto FxDriver = (FX_DRIVER *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FX_DRIVER), Tag);
    if (FxDriver == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    FxDriver->Globals = Globals;
    FxDriver->DriverObject = DriverObject;
    FxDriver->Tag = Tag;
    InitializeListHead(&FxDriver->Devices);
    Track(Drivers(), FxDriver, true);

    Globals->Driver = (WDFDRIVER)FxDriver;
    Globals->DriverFlags = DriverConfig->DriverInitFlags;
    Globals->DriverTag = Tag;
    /* The service name: the driver object's name after "\Driver\". */
    PCUNICODE_STRING Name = &DriverObject->DriverName;
    // Start ends one past the last backslash. For "\Driver\foo", Chars is 11 and Start is 8, so
    // Service spans 3 characters (6 bytes). A name with no backslash is used whole, and an empty
    // name gives an empty service name.
    USHORT Start = 0, Chars = Name->Length / sizeof(WCHAR);
    for (USHORT I = 0; I < Chars; ++I)
        if (Name->Buffer[I] == u'\\')
            Start = I + 1;
    UNICODE_STRING Service = {(USHORT)((Chars - Start) * sizeof(WCHAR)), (USHORT)((Chars - Start) * sizeof(WCHAR)),
                              Name->Buffer + Start};
    PcNarrow(&Service, Globals->DriverName, sizeof(Globals->DriverName));
    if (Driver != nullptr)
        *Driver = (WDFDRIVER)FxDriver;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI WdfImpDeviceMiniportCreate(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver,
                                                     PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                                     PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo,
                                                     WDFDEVICE *Device)
{
    PAGED_CODE();
    if (Device == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Device = nullptr;
    FX_DRIVER *FxDriver = DriverOf(Globals, Driver);
    if (FxDriver == nullptr || DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto FxDevice = (FX_DEVICE *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FX_DEVICE), FxDriver->Tag);
    if (FxDevice == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    *FxDevice = FX_DEVICE{{}, FxDriver, DeviceObject, AttachedDeviceObject, Pdo};
    // Linked into the driver's list so that unload can find and free a device left undeleted.
    InsertTailList(&FxDriver->Devices, &FxDevice->Link);
    Track(Devices(), FxDevice, true);
    *Device = (WDFDEVICE)FxDevice;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI WdfImpObjectDelete(PWDF_DRIVER_GLOBALS Globals, WDFOBJECT Object)
{
    PAGED_CODE();
    // Device handles are tested first. A live driver handle or an unknown handle is only reported,
    // never freed or followed.
    if (IsLive(Devices(), Object)) {
        auto FxDevice = (FX_DEVICE *)Object;
        // A device created through other globals is reported and kept.
        if (PC_VERIFY(FxDevice->Driver->Globals == Globals, "WdfObjectDelete of another driver's framework device"))
            DeleteDevice(FxDevice);
        return;
    }
    if (IsLive(Drivers(), Object))
        PC_VERIFY(FALSE, "WdfObjectDelete of a framework driver object (unload it instead)");
    else
        PC_VERIFY(FALSE, "WdfObjectDelete of a handle that is no live framework object");
}

extern "C" VOID NTAPI WdfImpDriverMiniportUnload(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver)
{
    PAGED_CODE();
    FX_DRIVER *FxDriver = DriverOf(Globals, Driver);
    if (FxDriver == nullptr)
        return;
    // Leftover devices are reported once, then freed. Each DeleteDevice unlinks the head, so the
    // loop ends when the list is empty.
    if (!IsListEmpty(&FxDriver->Devices)) {
        PC_VERIFY(FALSE, "framework devices not deleted before WdfDriverMiniportUnload");
        while (!IsListEmpty(&FxDriver->Devices))
            DeleteDevice(CONTAINING_RECORD(FxDriver->Devices.Flink, FX_DEVICE, Link));
    }
    Track(Drivers(), FxDriver, false);
    // Cleared so that WdfImpDriverCreate can accept a new driver for these globals.
    Globals->Driver = nullptr;
    ExFreePoolWithTag(FxDriver, FxDriver->Tag);
}
