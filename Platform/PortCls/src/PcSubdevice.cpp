/*
 * PcSubdevice.cpp - subdevices and physical connections of an adapter
 * device: registration (one device interface per filter category, the
 * subdevice name as reference string, enabled at once), unregistration one
 * by one or all at stop and removal, and the lookups the kernel-streaming
 * side makes (a filter by name, the far end of a physical connection).
 *
 * Kernel mode, PASSIVE_LEVEL. The device mutex guards the lists; interface
 * state changes are made outside it.
 */
#include "PcPrivate.h"

namespace {

/* Subdevice names are interface reference strings and KS object names. */
constexpr USHORT MaxNameChars = 128;

// Disables and frees each symbolic link that EnableInterfaces recorded, then resets the count, so
// a second call on the same subdevice does nothing. The interface state changes are made here
// without the device mutex, which is why every caller removes the subdevice from the list first.
void DisableInterfaces(PC_SUBDEVICE *Subdevice)
{
    for (ULONG I = 0; I < Subdevice->InterfaceCount; ++I) {
        IoSetDeviceInterfaceState(&Subdevice->Interfaces[I], FALSE);
        RtlFreeUnicodeString(&Subdevice->Interfaces[I]);
    }
    Subdevice->InterfaceCount = 0;
}

/* Registered: the port was registered, and its children go with it. */
void FreeSubdevice(PC_SUBDEVICE *Subdevice, BOOLEAN Registered)
{
    // Interfaces go first, so no new client can find the filter by its links while the port is
    // being unregistered and released.
    DisableInterfaces(Subdevice);
    if (Registered)
        Subdevice->Port->SetRegistered(FALSE);
    // Drops the reference PcPortFromUnknown took in PcRegisterSubdevice. The name buffer sits in
    // the same pool block as the subdevice, so it is freed here as well.
    Subdevice->Port->ReleasePort();
    ExFreePoolWithTag(Subdevice, PcTagSubdevice);
}

/* Registers and enables the subdevice's interfaces on the device's PDO. */
NTSTATUS EnableInterfaces(PC_DEVICE *Device, PC_SUBDEVICE *Subdevice)
{
    // The categories come from the filter descriptor when it names any, otherwise from the port's
    // defaults. They are copied into a local array bounded by PcMaxCategories.
    const PCFILTER_DESCRIPTOR *Descriptor = Subdevice->Port->Descriptor();
    GUID Categories[PcMaxCategories];
    ULONG CategoryCount = 0;
    if (Descriptor->CategoryCount != 0) {
        // A nonzero count must fit the local array and must come with a category array. Otherwise
        // nothing is registered and the caller gets STATUS_INVALID_PARAMETER.
        if (Descriptor->CategoryCount > PcMaxCategories || Descriptor->Categories == nullptr)
            return STATUS_INVALID_PARAMETER;
        CategoryCount = Descriptor->CategoryCount;
        memcpy(Categories, Descriptor->Categories, CategoryCount * sizeof(GUID));
    } else {
        Subdevice->Port->DefaultCategories(Categories, &CategoryCount);
    }
    for (ULONG I = 0; I < CategoryCount; ++I) {
        UNICODE_STRING Link{};
        // The subdevice name is the reference string, so every link of this subdevice ends in the
        // same name, one link per category.
        NTSTATUS Status = IoRegisterDeviceInterface(Device->Pdo, &Categories[I], &Subdevice->Name, &Link);
        if (NT_SUCCESS(Status)) {
            Status = IoSetDeviceInterfaceState(&Link, TRUE);
            /* Already enabled (a driver registered it too) is fine. */
            if (Status == STATUS_OBJECT_NAME_EXISTS)
                Status = STATUS_SUCCESS;
            // A link that fails to enable is freed here, because it is never stored in the
            // subdevice and DisableInterfaces would not see it.
            if (!NT_SUCCESS(Status))
                RtlFreeUnicodeString(&Link);
        }
        // Interfaces already enabled stay recorded in the subdevice. The caller's FreeSubdevice
        // disables and frees them, so a failure on category 3 of 4 still undoes the first two.
        if (!NT_SUCCESS(Status)) {
            char Name[MaxNameChars + 1];
            PC_TRACE(DPFLTR_WARNING_LEVEL, "interface %u of subdevice %s: 0x%08X\n", I,
                     PcNarrow(&Subdevice->Name, Name, sizeof(Name)), (unsigned)Status);
            return Status;
        }
        // Categories and Interfaces are parallel arrays indexed by InterfaceCount.
        // PcFindPhysicalConnection relies on this to pick a link by its category.
        Subdevice->Categories[Subdevice->InterfaceCount] = Categories[I];
        Subdevice->Interfaces[Subdevice->InterfaceCount++] = Link;
    }
    return STATUS_SUCCESS;
}

// The comparison ignores case, so "Wave" and "WAVE" count as the same subdevice name, both at
// registration and at lookup.
BOOLEAN SameName(PCUNICODE_STRING A, PCUNICODE_STRING B)
{
    return RtlEqualUnicodeString(A, B, TRUE);
}

// Frees every connection that has Port at either end. The caller must hold the device mutex. Entry
// moves on before the record is freed, so the walk never reads freed memory.
void RemoveConnectionsOfLocked(PC_DEVICE *Device, CPcPort *Port)
{
    for (PLIST_ENTRY Entry = Device->Connections.Flink; Entry != &Device->Connections;) {
        auto Connection = CONTAINING_RECORD(Entry, PC_CONNECTION, Link);
        Entry = Entry->Flink;
        if (Connection->From == Port || Connection->To == Port) {
            RemoveEntryList(&Connection->Link);
            ExFreePoolWithTag(Connection, PcTagSubdevice);
        }
    }
}

} // namespace

// The caller must hold the device mutex. Returns the first subdevice bound to Port, or nullptr.
// Registration keeps at most one subdevice per port.
PC_SUBDEVICE *PcFindSubdeviceByPortLocked(PC_DEVICE *Device, CPcPort *Port)
{
    for (PLIST_ENTRY Entry = Device->Subdevices.Flink; Entry != &Device->Subdevices; Entry = Entry->Flink) {
        auto Subdevice = CONTAINING_RECORD(Entry, PC_SUBDEVICE, Link);
        if (Subdevice->Port == Port)
            return Subdevice;
    }
    return nullptr;
}

// The caller must hold the device mutex. The match ignores case, via SameName.
PC_SUBDEVICE *PcFindSubdeviceByNameLocked(PC_DEVICE *Device, PCUNICODE_STRING Name)
{
    for (PLIST_ENTRY Entry = Device->Subdevices.Flink; Entry != &Device->Subdevices; Entry = Entry->Flink) {
        auto Subdevice = CONTAINING_RECORD(Entry, PC_SUBDEVICE, Link);
        if (SameName(&Subdevice->Name, Name))
            return Subdevice;
    }
    return nullptr;
}

// Registers Unknown's port as the subdevice called Name. The entry is reserved in the device's
// list under the mutex; the device interfaces are then registered and enabled outside it. Only
// after that does the port count as registered.
extern "C" NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    PAGED_CODE();
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    if (Device == nullptr || Name == nullptr || Unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    UNICODE_STRING NameString;
    RtlInitUnicodeString(&NameString, Name);
    // Length is in bytes. For example, "Wave" has a Length of 8, which gives 4 characters. An
    // empty name or one longer than MaxNameChars is refused.
    USHORT Chars = NameString.Length / sizeof(WCHAR);
    if (Chars == 0 || Chars > MaxNameChars)
        return STATUS_INVALID_PARAMETER;
    // A backslash is refused because the name is used as a reference string and a KS object name.
    for (USHORT I = 0; I < Chars; ++I)
        if (Name[I] == u'\\')
            return STATUS_INVALID_PARAMETER;

    // The returned port carries a reference. Every early return below gives it back, and a
    // successful registration hands it to the subdevice.
    CPcPort *Port = PcPortFromUnknown(Unknown);
    if (Port == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The port must have been initialised for this same device. A port of another adapter device
    // is refused.
    if (!Port->Initialized() || Port->Device() != Device) {
        Port->ReleasePort();
        return STATUS_INVALID_DEVICE_STATE;
    }

    // One allocation holds the subdevice, the name and a terminating NUL. Zeroing it supplies the
    // NUL and leaves InterfaceCount at zero.
    auto Subdevice = (PC_SUBDEVICE *)ExAllocatePoolWithTag(NonPagedPoolNx,
                                                           sizeof(PC_SUBDEVICE) + NameString.Length + sizeof(WCHAR),
                                                           PcTagSubdevice);
    if (Subdevice == nullptr) {
        Port->ReleasePort();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Subdevice, sizeof(PC_SUBDEVICE) + NameString.Length + sizeof(WCHAR));
    Subdevice->Port = Port; /* the reference of PcPortFromUnknown */
    Subdevice->Name.Buffer = (PWSTR)(Subdevice + 1);
    Subdevice->Name.Length = NameString.Length;
    Subdevice->Name.MaximumLength = (USHORT)(NameString.Length + sizeof(WCHAR));
    memcpy(Subdevice->Name.Buffer, Name, NameString.Length);

    NTSTATUS Status = STATUS_SUCCESS;
    PcMutexAcquire(&Device->Lock);
    // The checks run in a fixed order: removal, the object limit, a duplicate name, then the same
    // port registered twice. Only the first one that fails sets the status.
    if (Device->PnpState == PC_PNP_STATE::Removed || Device->PnpState == PC_PNP_STATE::SurpriseRemoved)
        Status = STATUS_DEVICE_REMOVED;
    else if (Device->SubdeviceCount >= Device->MaxObjects)
        Status = STATUS_INSUFFICIENT_RESOURCES;
    else if (PcFindSubdeviceByNameLocked(Device, &Subdevice->Name) != nullptr)
        Status = STATUS_OBJECT_NAME_COLLISION;
    else if (PcFindSubdeviceByPortLocked(Device, Port) != nullptr)
        Status = STATUS_INVALID_DEVICE_REQUEST;
    else {
        /* Reserve the slot and the name before the interfaces appear. */
        InsertTailList(&Device->Subdevices, &Subdevice->Link);
        // Counted against MaxObjects before the interfaces exist, so concurrent registrations
        // cannot pass the limit together.
        Device->SubdeviceCount++;
        Port->SetName(&Subdevice->Name);
    }
    PcMutexRelease(&Device->Lock);
    // Registered is FALSE because SetRegistered(TRUE) has not been called yet.
    if (!NT_SUCCESS(Status)) {
        FreeSubdevice(Subdevice, FALSE);
        return Status;
    }

    // Runs outside the mutex. The name stays reserved meanwhile, so lookups by name can already
    // find this subdevice while it has no interfaces.
    Status = EnableInterfaces(Device, Subdevice);
    // The entry is unlinked under the mutex. FreeSubdevice then disables whatever interfaces
    // EnableInterfaces managed to enable before it failed.
    if (!NT_SUCCESS(Status)) {
        PcMutexAcquire(&Device->Lock);
        RemoveEntryList(&Subdevice->Link);
        Device->SubdeviceCount--;
        PcMutexRelease(&Device->Lock);
        FreeSubdevice(Subdevice, FALSE);
        return Status;
    }
    // Set only when every category's interface is enabled.
    Port->SetRegistered(TRUE);
    return STATUS_SUCCESS;
}

// Unlinks the port's subdevice and every connection naming the port in one hold of the mutex. The
// interfaces are disabled and the port released after the mutex is dropped. Returns
// STATUS_NOT_FOUND if the port has no subdevice.
NTSTATUS PcUnregisterSubdevicePort(PC_DEVICE *Device, CPcPort *Port)
{
    PcMutexAcquire(&Device->Lock);
    PC_SUBDEVICE *Subdevice = PcFindSubdeviceByPortLocked(Device, Port);
    if (Subdevice != nullptr) {
        RemoveEntryList(&Subdevice->Link);
        Device->SubdeviceCount--;
        RemoveConnectionsOfLocked(Device, Port);
    }
    PcMutexRelease(&Device->Lock);
    if (Subdevice == nullptr)
        return STATUS_NOT_FOUND;
    FreeSubdevice(Subdevice, TRUE);
    return STATUS_SUCCESS;
}

// Takes one subdevice at a time, dropping the mutex before each FreeSubdevice, so interface state
// changes never happen under it. The loop ends when the list is empty.
void PcUnregisterAllSubdevices(PC_DEVICE *Device)
{
    for (;;) {
        PC_SUBDEVICE *Subdevice = nullptr;
        PcMutexAcquire(&Device->Lock);
        if (!IsListEmpty(&Device->Subdevices)) {
            Subdevice = CONTAINING_RECORD(RemoveHeadList(&Device->Subdevices), PC_SUBDEVICE, Link);
            Device->SubdeviceCount--;
            RemoveConnectionsOfLocked(Device, Subdevice->Port);
        }
        PcMutexRelease(&Device->Lock);
        if (Subdevice == nullptr)
            break;
        FreeSubdevice(Subdevice, TRUE);
    }
}

// Records a link from pin FromPin of one filter to pin ToPin of another. The references on both
// ports are held only for this call and are released at Exit on every path. The stored pointers
// stay valid for as long as both subdevices are registered, because unregistering either one
// removes the connection.
extern "C" NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                       ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    PC_DEVICE *Device = PcDeviceFromObject(DeviceObject);
    CPcPort *From = PcPortFromUnknown(FromUnknown);
    CPcPort *To = PcPortFromUnknown(ToUnknown);
    NTSTATUS Status = STATUS_SUCCESS;
    PC_CONNECTION *Connection = nullptr;
    if (Device == nullptr || From == nullptr || To == nullptr) {
        Status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    // Each pin id is checked against its own filter's descriptor. For example, a filter with 4
    // pins accepts pins 0 to 3.
    if (FromPin >= From->Descriptor()->PinCount || ToPin >= To->Descriptor()->PinCount) {
        Status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    Connection = (PC_CONNECTION *)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PC_CONNECTION), PcTagSubdevice);
    if (Connection == nullptr) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    *Connection = PC_CONNECTION{{}, From, FromPin, To, ToPin};
    // Nothing here checks for duplicates, so an identical connection registered twice is listed
    // twice.
    PcMutexAcquire(&Device->Lock);
    /* Both ends must be registered subdevices of this device: the
       connection names their filters. */
    if (PcFindSubdeviceByPortLocked(Device, From) == nullptr || PcFindSubdeviceByPortLocked(Device, To) == nullptr)
        Status = STATUS_INVALID_PARAMETER;
    else
        InsertTailList(&Device->Connections, &Connection->Link);
    PcMutexRelease(&Device->Lock);
    // Connection is freed only on failure; on success the list owns it.
    if (!NT_SUCCESS(Status))
        ExFreePoolWithTag(Connection, PcTagSubdevice);

Exit:
    if (From != nullptr)
        From->ReleasePort();
    if (To != nullptr)
        To->ReleasePort();
    return Status;
}

// Removes only the first connection matching all four values. The record is freed after the mutex
// is dropped.
NTSTATUS PcUnregisterConnection(PC_DEVICE *Device, CPcPort *From, ULONG FromPin, CPcPort *To, ULONG ToPin)
{
    PC_CONNECTION *Found = nullptr;
    PcMutexAcquire(&Device->Lock);
    for (PLIST_ENTRY Entry = Device->Connections.Flink; Entry != &Device->Connections; Entry = Entry->Flink) {
        auto Connection = CONTAINING_RECORD(Entry, PC_CONNECTION, Link);
        if (Connection->From == From && Connection->FromPin == FromPin && Connection->To == To &&
            Connection->ToPin == ToPin) {
            Found = Connection;
            RemoveEntryList(&Connection->Link);
            break;
        }
    }
    PcMutexRelease(&Device->Lock);
    if (Found == nullptr)
        return STATUS_NOT_FOUND;
    ExFreePoolWithTag(Found, PcTagSubdevice);
    return STATUS_SUCCESS;
}

// Finds the far end of Port's pin Pin in either direction and copies one of that filter's links
// into OtherLink. The buffer comes from PagedPool with PcTagRequest, and the caller must free it.
// OtherPin is written for every match, including one skipped later, so it means something only
// when the status is success.
NTSTATUS PcFindPhysicalConnection(PC_DEVICE *Device, CPcPort *Port, ULONG Pin, ULONG *OtherPin,
                                  UNICODE_STRING *OtherLink)
{
    NTSTATUS Status = STATUS_NOT_FOUND;
    PcMutexAcquire(&Device->Lock);
    for (PLIST_ENTRY Entry = Device->Connections.Flink; Entry != &Device->Connections; Entry = Entry->Flink) {
        auto Connection = CONTAINING_RECORD(Entry, PC_CONNECTION, Link);
        CPcPort *Other = nullptr;
        if (Connection->From == Port && Connection->FromPin == Pin) {
            Other = Connection->To;
            *OtherPin = Connection->ToPin;
        } else if (Connection->To == Port && Connection->ToPin == Pin) {
            Other = Connection->From;
            *OtherPin = Connection->FromPin;
        }
        if (Other == nullptr)
            continue;
        // A connection whose far end has no subdevice or no interfaces is skipped, and the search
        // goes on to later connections.
        PC_SUBDEVICE *Subdevice = PcFindSubdeviceByPortLocked(Device, Other);
        const UNICODE_STRING *Link = nullptr;
        // Takes the first link, then lets any KSCATEGORY_AUDIO link replace it. For example,
        // categories {render, audio, realtime} give the audio link; with no audio category, the
        // first link is used.
        for (ULONG I = 0; Subdevice != nullptr && I < Subdevice->InterfaceCount; ++I)
            if (Subdevice->Categories[I] == KSCATEGORY_AUDIO || Link == nullptr)
                Link = &Subdevice->Interfaces[I];
        if (Link == nullptr)
            continue;
        // One extra WCHAR for a terminating NUL, written below after the copy. Running out of
        // memory stops the search with STATUS_INSUFFICIENT_RESOURCES.
        OtherLink->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, Link->Length + sizeof(WCHAR), PcTagRequest);
        if (OtherLink->Buffer == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        memcpy(OtherLink->Buffer, Link->Buffer, Link->Length);
        OtherLink->Buffer[Link->Length / sizeof(WCHAR)] = 0;
        OtherLink->Length = Link->Length;
        OtherLink->MaximumLength = (USHORT)(Link->Length + sizeof(WCHAR));
        Status = STATUS_SUCCESS;
        break;
    }
    PcMutexRelease(&Device->Lock);
    return Status;
}
