/*
 * DeviceInterface.cpp - device interfaces of the stand-in kernel:
 * registration on a PDO, enabling and disabling, arrival and removal
 * notifications to drivers (IoRegisterPlugPlayNotification) and to host
 * subscribers (the user-mode layer's device-change messages), enumeration
 * for the host, and the resolution of an interface path for an open. Host
 * code; the exported routines run in the driver's calling thread.
 *
 * A symbolic link is "\??\" followed by the device's instance path with '#'
 * for '\', '#', the class GUID in lower case and, with a reference string,
 * '\' and that string. Registrations live as long as the device node;
 * notifications are queued to the PnP worker and delivered there at
 * PASSIVE_LEVEL after the change, as Windows delivers them asynchronously.
 */
#include "SystemPrivate.h"

#include <wdmguid.h>

#include <algorithm>
#include <vector>

namespace {

// One registered interface. Records are found by Link without regard to case, and Enabled starts
// false until IoSetDeviceInterfaceState turns it on.
struct INTERFACE_RECORD {
    std::u16string Link; /* "\??\..." */
    GUID ClassGuid;
    std::u16string Reference;
    std::u16string InstancePath;
    // The PDO passed to IoRegisterDeviceInterface. IopResolveInterfacePath hands it out with a new
    // reference, and IopDisableDeviceInterfaces matches on it.
    PDEVICE_OBJECT Pdo;
    bool Enabled;
};

/* The pool entry a driver gets back from IoRegisterPlugPlayNotification. */
struct NOTIFY_ENTRY {
    // Copied from EventCategoryData at registration. Deliver only calls entries whose GUID equals
    // the changed interface's class.
    GUID ClassGuid;
    PDRIVER_OBJECT Driver;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback;
    PVOID Context;
};

struct HOST_SUBSCRIPTION {
    // Taken from NextSubscription, so ids start at 1 and 0 is never issued.
    ULONG64 Id;
    GUID ClassGuid;
    KH_INTERFACE_CALLBACK Callback;
};

// All the unit's state. Lock guards the three vectors and the counter and is never held while a
// callback runs, so callbacks may register or unregister again without deadlock.
struct IF_STATE {
    std::mutex Lock;
    std::vector<INTERFACE_RECORD> Interfaces;
    std::vector<NOTIFY_ENTRY *> Entries;
    std::vector<HOST_SUBSCRIPTION> Subscriptions;
    ULONG64 NextSubscription = 1;
    /* Held while callbacks run, so that an unregistration returns only when
       none of its callbacks runs any more (re-entrant for the callbacks). */
    std::recursive_mutex Delivery;
};

IF_STATE &If()
{
    // Allocated once and never destroyed, so the state stays usable from code that runs during
    // static destruction.
    static IF_STATE *State = new IF_STATE;
    return *State;
}

// Caller must hold S.Lock. Both sides are upcased, so a link given in any case finds its record.
INTERFACE_RECORD *FindLink(IF_STATE &S, const std::u16string &Link)
{
    std::u16string Wanted = UpcaseWide(Link);
    for (INTERFACE_RECORD &R : S.Interfaces)
        if (UpcaseWide(R.Link) == Wanted)
            return &R;
    return nullptr;
}

// Runs on the PnP worker. The matching drivers and host callbacks are copied under Lock, and Lock
// is then released before any callback runs. Delivery stays held throughout, so an unregistration
// on another thread waits until this delivery is over.
void Deliver(bool Arrival, const GUID &ClassGuid, const std::u16string &Link)
{
    IF_STATE &S = If();
    std::lock_guard<std::recursive_mutex> Delivering(S.Delivery);
    std::vector<NOTIFY_ENTRY> Drivers;
    std::vector<KH_INTERFACE_CALLBACK> Hosts;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (NOTIFY_ENTRY *E : S.Entries)
            if (E->ClassGuid == ClassGuid)
                Drivers.push_back(*E);
        for (const HOST_SUBSCRIPTION &Sub : S.Subscriptions)
            if (Sub.ClassGuid == ClassGuid)
                Hosts.push_back(Sub.Callback);
    }
    // UNICODE_STRING needs a writable buffer, so the const link is copied. Text outlives both
    // loops, so Name stays valid for every callback.
    std::u16string Text = Link;
    UNICODE_STRING Name;
    Name.Buffer = Text.data();
    Name.Length = (USHORT)(Text.size() * sizeof(WCHAR));
    Name.MaximumLength = Name.Length;
    for (const NOTIFY_ENTRY &E : Drivers) {
        DEVICE_INTERFACE_CHANGE_NOTIFICATION Notification{};
        Notification.Version = 1;
        Notification.Size = sizeof(Notification);
        Notification.Event = Arrival ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
        Notification.InterfaceClassGuid = ClassGuid;
        Notification.SymbolicLinkName = &Name;
        // Each driver callback runs at PASSIVE_LEVEL and receives the same Name; the callback does
        // not own that buffer.
        KhRunAtIrql(PASSIVE_LEVEL, [&] { E.Callback(&Notification, E.Context); });
    }
    for (const KH_INTERFACE_CALLBACK &Callback : Hosts)
        Callback(Arrival ? TRUE : FALSE, ClassGuid, Link);
}

void PostChange(bool Arrival, const GUID &ClassGuid, const std::u16string &Link)
{
    // Captures by value, because the record may be erased or changed before the worker runs the
    // delivery.
    PnpWorker().Post([Arrival, ClassGuid, Link] { Deliver(Arrival, ClassGuid, Link); });
}

// Snapshot of the enabled links of one class, taken under Lock. The callers then replay them after
// Lock is released.
std::vector<std::u16string> EnabledLinks(IF_STATE &S, const GUID &ClassGuid)
{
    std::vector<std::u16string> Links;
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (const INTERFACE_RECORD &R : S.Interfaces)
        if (R.Enabled && R.ClassGuid == ClassGuid)
            Links.push_back(R.Link);
    return Links;
}

} // namespace

/* ---- services for the other units ----------------------------------------- */

NTSTATUS IopResolveInterfacePath(const std::u16string &Path, PDEVICE_OBJECT *Pdo, std::u16string *FileName)
{
    *Pdo = nullptr;
    // Rest stays empty when no four-character prefix matches, or when the path is only a prefix;
    // both cases give STATUS_OBJECT_PATH_INVALID.
    std::u16string Rest;
    for (const char16_t *Prefix : {u"\\??\\", u"\\\\?\\", u"\\\\.\\"})
        if (Path.compare(0, 4, Prefix) == 0)
            Rest = Path.substr(4);
    if (Rest.empty())
        return STATUS_OBJECT_PATH_INVALID;
    std::u16string Upcased = UpcaseWide(Rest);
    IF_STATE &S = If();
    std::lock_guard<std::mutex> Guard(S.Lock);
    const INTERFACE_RECORD *Best = nullptr;
    size_t BestLength = 0;
    for (const INTERFACE_RECORD &R : S.Interfaces) {
        std::u16string Link = UpcaseWide(R.Link.substr(4));
        // A link matches as a whole path component. For example, a body "ROOT#SAMPLE#0000#{g}"
        // matches "ROOT#SAMPLE#0000#{g}\ref\x" but not "ROOT#SAMPLE#0000#{g}x".
        bool Matches = Upcased.compare(0, Link.size(), Link) == 0 &&
                       (Upcased.size() == Link.size() || Upcased[Link.size()] == u'\\');
        // The longest match wins, so a record with reference "ref" is chosen over the same
        // device's record without one. If that winner is disabled, the open fails even when a
        // shorter link also matches.
        if (Matches && Link.size() > BestLength) {
            Best = &R;
            BestLength = Link.size();
        }
    }
    if (Best == nullptr || !Best->Enabled)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    /* The link names the PDO with "\<reference>"; what follows the link in
       the path is appended, as the object manager reparses it. */
    *FileName = (Best->Reference.empty() ? std::u16string() : u"\\" + Best->Reference) + Rest.substr(BestLength);
    *Pdo = Best->Pdo;
    // The caller receives a referenced PDO and must dereference it.
    ObfReferenceObject(*Pdo);
    return STATUS_SUCCESS;
}

// Called with a device's PDO. Each enabled interface of it is marked disabled and gets a removal
// posted. With Forget, the records are also dropped, so a later registration starts disabled
// again.
void IopDisableDeviceInterfaces(PDEVICE_OBJECT Pdo, BOOLEAN Forget)
{
    IF_STATE &S = If();
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (auto It = S.Interfaces.begin(); It != S.Interfaces.end();) {
        if (It->Pdo != Pdo) {
            ++It;
            continue;
        }
        if (It->Enabled) {
            It->Enabled = false;
            // Posting under Lock is allowed, because delivery happens later on the worker, which
            // takes Lock itself.
            PostChange(false, It->ClassGuid, It->Link);
        }
        // erase returns the iterator to the next element, so the loop neither skips nor revisits a
        // record.
        It = Forget ? S.Interfaces.erase(It) : It + 1;
    }
}

// Returns the unit to its start state. Subscription ids begin again at 1.
void IopInterfaceReset()
{
    IF_STATE &S = If();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.Interfaces.clear();
    S.Entries.clear(); /* pool entries go with the pool */
    S.Subscriptions.clear();
    S.NextSubscription = 1;
}

/* ---- host API ------------------------------------------------------------- */

std::vector<KH_DEVICE_INTERFACE> KhDeviceInterfaces(const GUID *ClassGuid, BOOLEAN EnabledOnly)
{
    std::vector<KH_DEVICE_INTERFACE> Out;
    IF_STATE &S = If();
    std::lock_guard<std::mutex> Guard(S.Lock);
    // A null ClassGuid selects every class. With EnabledOnly false, disabled records are listed as
    // well.
    for (const INTERFACE_RECORD &R : S.Interfaces)
        if ((ClassGuid == nullptr || R.ClassGuid == *ClassGuid) && (R.Enabled || !EnabledOnly))
            Out.push_back(KH_DEVICE_INTERFACE{R.Link, R.ClassGuid, R.Reference, R.InstancePath,
                                              (BOOLEAN)(R.Enabled ? TRUE : FALSE)});
    return Out;
}

ULONG64 KhDeviceInterfaceSubscribe(const GUID &ClassGuid, KH_INTERFACE_CALLBACK Callback, BOOLEAN IncludeExisting)
{
    IF_STATE &S = If();
    // Delivery is held across the replay, so a worker delivery for this class cannot interleave
    // with the existing-interface callbacks.
    std::lock_guard<std::recursive_mutex> Delivering(S.Delivery);
    ULONG64 Id;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        Id = S.NextSubscription++;
        // The subscription is added before the replay, so changes queued from now on also reach
        // the callback.
        S.Subscriptions.push_back(HOST_SUBSCRIPTION{Id, ClassGuid, Callback});
    }
    if (IncludeExisting)
        for (const std::u16string &Link : EnabledLinks(S, ClassGuid))
            Callback(TRUE, ClassGuid, Link);
    return Id;
}

// Unknown ids are ignored. Because Delivery is held, once this returns the callback is not running
// on another thread; it may also be called from inside its own callback.
void KhDeviceInterfaceUnsubscribe(ULONG64 Subscription)
{
    IF_STATE &S = If();
    std::lock_guard<std::recursive_mutex> Delivering(S.Delivery);
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (auto It = S.Subscriptions.begin(); It != S.Subscriptions.end(); ++It)
        if (It->Id == Subscription) {
            S.Subscriptions.erase(It);
            return;
        }
}

/* ---- exported routines ----------------------------------------------------- */

extern "C" NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID *InterfaceClassGuid,
                                                    PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface", Site);
    std::u16string InstancePath;
    // Fails for a device object that has no PnP instance path.
    if (!PnpInstancePathOf(PhysicalDeviceObject, &InstancePath))
        return STATUS_INVALID_DEVICE_REQUEST; /* only PnP PDOs carry interfaces */
    std::u16string Reference = WideFromUnicodeString(ReferenceString);
    // A backslash in the reference would make the link's reference part ambiguous, so it is
    // rejected.
    if (Reference.find(u'\\') != std::u16string::npos)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string Link = u"\\??\\" + InstancePath + u"#" + GuidTextLower(*InterfaceClassGuid);
    for (size_t I = 4; I < Link.size(); ++I)
        if (Link[I] == u'\\')
            Link[I] = u'#';
    if (!Reference.empty())
        Link += u"\\" + Reference;
    {
        IF_STATE &S = If();
        std::lock_guard<std::mutex> Guard(S.Lock);
        // Registering the same link again (compared without regard to case) keeps the existing
        // record and its Enabled state, and still succeeds with the link returned.
        if (FindLink(S, Link) == nullptr)
            S.Interfaces.push_back(
                INTERFACE_RECORD{Link, *InterfaceClassGuid, Reference, InstancePath, PhysicalDeviceObject, false});
    }
    if (SymbolicLinkName == nullptr)
        return STATUS_SUCCESS;
    /* The caller frees the string with RtlFreeUnicodeString. */
    size_t Bytes = (Link.size() + 1) * sizeof(WCHAR);
    auto Buffer = (PWSTR)PoolAllocate(KH_POOL::Paged, Bytes, KH_TAG_STRING, Site, FALSE);
    // The record stays registered even when the string cannot be returned.
    if (Buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(Buffer, Link.c_str(), Bytes);
    SymbolicLinkName->Buffer = Buffer;
    SymbolicLinkName->Length = (USHORT)(Link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = (USHORT)Bytes;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    VfCheckIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState", KH_CALLER());
    if (SymbolicLinkName == nullptr)
        return STATUS_INVALID_PARAMETER;
    IF_STATE &S = If();
    std::lock_guard<std::mutex> Guard(S.Lock);
    INTERFACE_RECORD *Record = FindLink(S, WideFromUnicodeString(SymbolicLinkName));
    if (Record == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Enabling an enabled interface gives STATUS_OBJECT_NAME_EXISTS, and disabling a disabled one
    // gives STATUS_OBJECT_NAME_NOT_FOUND. In both cases nothing is posted.
    if ((Enable != FALSE) == Record->Enabled)
        return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    Record->Enabled = Enable != FALSE;
    // Only the queued notification is made here; drivers and hosts see the change after this
    // returns.
    PostChange(Record->Enabled, Record->ClassGuid, Record->Link);
    return STATUS_SUCCESS;
}

namespace {

/* The registry key of an interface:
   ...\DeviceClasses\{class}\##?#<link body>\#<reference>. */
NTSTATUS InterfaceKeyPath(PUNICODE_STRING SymbolicLinkName, std::u16string *Path)
{
    IF_STATE &S = If();
    std::lock_guard<std::mutex> Guard(S.Lock);
    INTERFACE_RECORD *Record = SymbolicLinkName != nullptr ? FindLink(S, WideFromUnicodeString(SymbolicLinkName))
                                                           : nullptr;
    if (Record == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    size_t Split = Record->Link.size() - (Record->Reference.empty() ? 0 : Record->Reference.size() + 1);
    std::u16string Body = Record->Link.substr(4, Split - 4);
    *Path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" +
            GuidTextLower(Record->ClassGuid) + u"\\##?#" + Body + u"\\#" + Record->Reference;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                           PHANDLE DeviceInterfaceKey)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey", Site);
    *DeviceInterfaceKey = nullptr;
    std::u16string Path;
    NTSTATUS Status = InterfaceKeyPath(SymbolicLinkName, &Path);
    if (!NT_SUCCESS(Status))
        return Status;
    // The key opened is the "Device Parameters" subkey of the interface key. The interface may be
    // enabled or disabled.
    return CmOpenKeyPath(Path + u"\\Device Parameters", TRUE, DeviceInterfaceKey, Site);
}

/* A property of an interface is kept in the registry under the interface's
   key: Properties\{fmtid}\<pid, 4 hex digits>, its unnamed value of type
   0xFFFF0000 | the property type holding the data. */
extern "C" NTSTATUS NTAPI IoSetDeviceInterfacePropertyData(PUNICODE_STRING SymbolicLinkName,
                                                           CONST DEVPROPKEY *PropertyKey, LCID Lcid, ULONG Flags,
                                                           DEVPROPTYPE Type, ULONG Size, PVOID Data)
{
    VfCheckIrql(PASSIVE_LEVEL, "IoSetDeviceInterfacePropertyData", KH_CALLER());
    // Only a zero Lcid is accepted. Size 0 with a null Data is allowed.
    if (PropertyKey == nullptr || Lcid != 0 || (Size != 0 && Data == nullptr))
        return STATUS_INVALID_PARAMETER;
    std::u16string Path;
    NTSTATUS Status = InterfaceKeyPath(SymbolicLinkName, &Path);
    if (!NT_SUCCESS(Status))
        return Status;
    char Pid[8];
    // The pid is written as at least four upper-case hex digits, so pid 2 gives "0002".
    snprintf(Pid, sizeof(Pid), "%04X", PropertyKey->pid);
    Path += u"\\Properties\\" + GuidTextLower(PropertyKey->fmtid) + u"\\" + Utf8ToUtf16(Pid);
    return KhRegistrySetValue(Path, u"", 0xFFFF0000u | Type, Data, Size);
}

extern "C" NTSTATUS NTAPI IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                                         ULONG EventCategoryFlags, PVOID EventCategoryData,
                                                         PDRIVER_OBJECT DriverObject,
                                                         PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
                                                         PVOID Context, PVOID *NotificationEntry)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoRegisterPlugPlayNotification", Site);
    *NotificationEntry = nullptr;
    if (EventCategory != EventCategoryDeviceInterfaceChange)
        return STATUS_NOT_SUPPORTED; /* only interface changes are served here */
    if (EventCategoryData == nullptr || CallbackRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The entry comes from non-paged pool and is the handle given back to the driver.
    // IoUnregisterPlugPlayNotificationEx frees it.
    auto Entry = (NOTIFY_ENTRY *)PoolAllocate(KH_POOL::NonPaged, sizeof(NOTIFY_ENTRY), KH_TAG_NOTIFY, Site, TRUE);
    if (Entry == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Entry = NOTIFY_ENTRY{*(const GUID *)EventCategoryData, DriverObject, CallbackRoutine, Context};
    IF_STATE &S = If();
    // Delivery is held while the entry is published and existing interfaces are replayed, so the
    // driver gets the replay before any worker delivery.
    std::lock_guard<std::recursive_mutex> Delivering(S.Delivery);
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        S.Entries.push_back(Entry);
    }
    *NotificationEntry = Entry;
    if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES)
        for (const std::u16string &Link : EnabledLinks(S, Entry->ClassGuid)) {
            std::u16string Text = Link;
            UNICODE_STRING Name{(USHORT)(Text.size() * sizeof(WCHAR)), (USHORT)(Text.size() * sizeof(WCHAR)),
                                Text.data()};
            DEVICE_INTERFACE_CHANGE_NOTIFICATION Notification{1, sizeof(Notification), GUID_DEVICE_INTERFACE_ARRIVAL,
                                                              Entry->ClassGuid, &Name};
            // The replay calls the driver directly on the registering thread, with a Name that
            // lives only for that one call.
            CallbackRoutine(&Notification, Context);
        }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry)
{
    VfCheckIrql(PASSIVE_LEVEL, "IoUnregisterPlugPlayNotificationEx", KH_CALLER());
    IF_STATE &S = If();
    std::lock_guard<std::recursive_mutex> Delivering(S.Delivery);
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        // A handle not in Entries, including one already unregistered, fails without freeing
        // anything.
        auto It = std::find(S.Entries.begin(), S.Entries.end(), (NOTIFY_ENTRY *)NotificationEntry);
        if (It == S.Entries.end())
            return STATUS_INVALID_PARAMETER;
        S.Entries.erase(It);
    }
    // The entry is freed only after it has left Entries and while Delivery is held, so no delivery
    // still uses it.
    PoolFree(NotificationEntry, KH_TAG_NOTIFY, TRUE, KH_CALLER());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
    // Handled the same way as the Ex form, with the same wait for running deliveries.
    return IoUnregisterPlugPlayNotificationEx(NotificationEntry);
}
