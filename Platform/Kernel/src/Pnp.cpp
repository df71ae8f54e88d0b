/*
 * Pnp.cpp - the PnP manager of the stand-in kernel: the device tree with its
 * root enumerator, enumeration (bus relations, IDs, capabilities, binding,
 * AddDevice, start), stop and removal in Windows' order, system power
 * transitions, the device registry keys and IoGetDmaAdapter. Host code.
 *
 * Every PnP request is sent from the PnP worker thread at PASSIVE_LEVEL,
 * one at a time, with IoStatus.Status STATUS_NOT_SUPPORTED, to the top of
 * the device's stack. Driver-initiated work (IoInvalidateDeviceRelations,
 * the removal that waits for the last handle, interface notifications) is
 * queued there too, so it runs after the request in progress, as on Windows.
 *
 * The PnP manager holds one reference on every PDO in the tree (the one the
 * bus driver gave it in the relations list) and drops it once the node is
 * gone; deleting a PDO is always its bus driver's business.
 */
#include "SystemPrivate.h"

#include <wdmguid.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Registry roots under which a node's instance path (Enum) and its driver key (Class) are appended
// to form full key paths.
const std::u16string EnumKeyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const std::u16string ClassKeyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
// Written into the extension of every PDO that CreateRootPdo makes, the tree's root included.
constexpr ULONG RootPdoSignature = 'tooR';

// One node of the device tree. The root owns its children through Children, so erasing a child's
// unique_ptr destroys that child and its whole subtree.
struct DEVNODE {
    PDEVICE_OBJECT Pdo = nullptr;
    DEVNODE *Parent = nullptr;
    std::vector<std::unique_ptr<DEVNODE>> Children;
    std::u16string DeviceId, InstanceId, InstancePath, Description, DriverKey;
    std::vector<std::u16string> HardwareIds, CompatibleIds;
    DEVICE_CAPABILITIES Caps{};
    KH_DEVNODE_STATE State = KH_DEVNODE_STATE::Initialized;
    // RemoveSubtree saves the state here before it sets QueryRemoved, so that
    // IRP_MN_CANCEL_REMOVE_DEVICE can put the node back exactly where it was.
    KH_DEVNODE_STATE StateBeforeQuery = KH_DEVNODE_STATE::Initialized;
    // Why the node has no running driver: the binder's failure, a failed AddDevice or start, or a
    // name collision. STATUS_SUCCESS once a driver has been bound.
    NTSTATUS Problem = STATUS_SUCCESS;
    // Set when a binding is found and cleared by SendRemove or a failed AddDevice. DriverIdleCheck
    // scans this field to decide whether a driver still serves any node.
    PDRIVER_OBJECT Driver = nullptr;
    bool Missing = false;        /* its parent no longer reports it */
    bool RemovalPending = false; /* surprise-removed; REMOVE waits for handles and children */
    bool WaitsForNamesake = false; /* its instance path is still held by a departing node */
    // Counted by PnpFileOpening and PnpFileClosed. Any nonzero value vetoes an orderly removal and
    // holds back the REMOVE after a surprise removal, unless that removal is forced.
    LONG OpenFiles = 0;
};

// A device of the root enumerator. Present false leaves it out of the tree root's bus relations;
// RootDispatchPnp erases the record at the device's REMOVE.
struct ROOT_RECORD {
    PDEVICE_OBJECT Pdo;
    KH_ROOT_DEVICE Device;
    bool Present;
};

/* Device extension of the root enumerator's PDOs. */
struct ROOT_PDO_EXTENSION {
    ULONG Signature;
    BOOLEAN IsTree; /* the tree's root rather than a root device */
};

struct PNP_STATE {
    std::recursive_mutex Lock; /* the tree; taken briefly, never across a request */
    std::unique_ptr<DEVNODE> Root;
    // Maps every PDO in the tree, the root's included, to its node. Lookups by PDO go through
    // here; lookups by path walk the tree instead.
    std::unordered_map<PDEVICE_OBJECT, DEVNODE *> Nodes;
    PDRIVER_OBJECT RootDriver = nullptr;
    // FindDriver and DriverIdle callbacks from the host. Either may be empty, and each use checks
    // for that first.
    KH_PNP_BINDER Binder;
    std::vector<ROOT_RECORD> RootDevices;
    SYSTEM_POWER_STATE SystemState = PowerSystemWorking;
};

PNP_STATE &Pnp()
{
    // Allocated once and never destroyed, so the state stays usable even while other statics are
    // being torn down.
    static PNP_STATE *State = new PNP_STATE;
    return *State;
}

// The returned pointer stays valid only while the node remains in the tree. Removal helpers
// therefore look nodes up again rather than keeping pointers.
DEVNODE *NodeOf(PDEVICE_OBJECT Pdo)
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    auto It = S.Nodes.find(Pdo);
    return It == S.Nodes.end() ? nullptr : It->second;
}

/* The first node of the tree under Node, in KhPnpDevices' order, that
   Matches; the caller holds the PnP lock. */
template <typename MATCH>
DEVNODE *FindNode(DEVNODE *Node, const MATCH &Matches)
{
    if (Node == nullptr)
        return nullptr;
    if (Matches(*Node))
        return Node;
    for (auto &Child : Node->Children)
        if (DEVNODE *Found = FindNode(Child.get(), Matches))
            return Found;
    return nullptr;
}

// Compares case-insensitively by upcasing each node's path; the caller must pass a path that is
// already upcased.
DEVNODE *FindByPath(DEVNODE *Node, const std::u16string &UpcasedPath)
{
    return FindNode(Node, [&](const DEVNODE &N) { return UpcaseWide(N.InstancePath) == UpcasedPath; });
}

DEVNODE *NodeByPath(const std::u16string &InstancePath)
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    return FindByPath(S.Root.get(), UpcaseWide(InstancePath));
}

// Children come before their parent. For example, root R with child A, which has child B, gives B,
// A, R, so removals always reach leaves first.
void PostOrder(DEVNODE *Node, std::vector<PDEVICE_OBJECT> *Out)
{
    for (auto &Child : Node->Children)
        PostOrder(Child.get(), Out);
    Out->push_back(Node->Pdo);
}

std::vector<PDEVICE_OBJECT> SubtreeLeavesFirst(DEVNODE *Node)
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    std::vector<PDEVICE_OBJECT> Out;
    PostOrder(Node, &Out);
    return Out;
}

// The states in which a function driver's stack has been started and not yet removed, so the stack
// must be told of a surprise removal.
bool StackRuns(KH_DEVNODE_STATE State)
{
    return State == KH_DEVNODE_STATE::Started || State == KH_DEVNODE_STATE::QueryStopped ||
           State == KH_DEVNODE_STATE::Stopped || State == KH_DEVNODE_STATE::QueryRemoved;
}

void SetState(DEVNODE *Node, KH_DEVNODE_STATE State)
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    Node->State = State;
}

std::string Narrow(const std::u16string &Text)
{
    return Utf16ToUtf8(Text);
}

/* Strings laid out as a string value (each one terminated) or as a
   multi-string (an empty string after the last); never empty. */
std::u16string Terminated(const std::vector<std::u16string> &Strings, bool Multi)
{
    // Each string is followed by a nul. For example {"A","B"} as a multi-string gives "A\0B\0\0"
    // and {"A"} as a string gives "A\0"; an empty list gives "\0" either way.
    std::u16string Joined;
    for (const std::u16string &S : Strings)
        Joined += S + u'\0';
    if (Multi || Joined.empty())
        Joined += u'\0';
    return Joined;
}

/* A REG_SZ (the one string of Strings) or REG_MULTI_SZ value. */
void SetRegistryStrings(const std::u16string &Key, const std::u16string &Name, ULONG Type,
                        const std::vector<std::u16string> &Strings)
{
    // The byte length passed on counts every terminator, since Text.size() includes them.
    const std::u16string Text = Terminated(Strings, Type == REG_MULTI_SZ);
    KhRegistrySetValue(Key, Name, Type, Text.data(), (ULONG)(Text.size() * sizeof(WCHAR)));
}

// A copy of the node's fields, so the binder and the host API get values instead of a DEVNODE
// pointer.
KH_DEVNODE_INFO InfoOf(const DEVNODE *Node)
{
    KH_DEVNODE_INFO Info;
    Info.Pdo = Node->Pdo;
    Info.InstancePath = Node->InstancePath;
    Info.ParentInstancePath = Node->Parent != nullptr ? Node->Parent->InstancePath : std::u16string();
    Info.DeviceId = Node->DeviceId;
    Info.InstanceId = Node->InstanceId;
    Info.HardwareIds = Node->HardwareIds;
    Info.CompatibleIds = Node->CompatibleIds;
    Info.Description = Node->Description;
    Info.Capabilities = Node->Caps;
    Info.State = Node->State;
    Info.Problem = Node->Problem;
    Info.Driver = Node->Driver;
    Info.DriverKey = Node->DriverKey;
    Info.OpenFiles = Node->OpenFiles;
    return Info;
}

/* ---- requests ------------------------------------------------------------ */

IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT Pdo, UCHAR Minor,
                        const std::function<void(PIO_STACK_LOCATION)> &Setup = nullptr)
{
    // The request goes to the top of the stack, and the reference taken here is dropped once the
    // synchronous send returns.
    PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Pdo);
    IO_STATUS_BLOCK Io = KhSendIrpSynchronous(Top, [&](PIO_STACK_LOCATION Stack) {
        Stack->MajorFunction = IRP_MJ_PNP;
        Stack->MinorFunction = Minor;
        if (Setup)
            Setup(Stack);
    });
    ObfDereferenceObject(Top);
    return Io;
}

/* IRP_MN_QUERY_ID; the answer (a string or a multi-string in pool that the
   requester frees) is parsed into Strings. */
NTSTATUS QueryId(PDEVICE_OBJECT Pdo, BUS_QUERY_ID_TYPE Type, std::vector<std::u16string> *Strings)
{
    IO_STATUS_BLOCK Io =
        SendPnp(Pdo, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION Stack) { Stack->Parameters.QueryId.IdType = Type; });
    Strings->clear();
    // For IRP_MN_QUERY_ID, Information carries a pool buffer owned by the requester; it is freed
    // below once parsed.
    auto Text = (PCWSTR)Io.Information;
    if (!NT_SUCCESS(Io.Status) || Text == nullptr)
        return NT_SUCCESS(Io.Status) ? STATUS_NOT_SUPPORTED : Io.Status;
    bool Multi = Type == BusQueryHardwareIDs || Type == BusQueryCompatibleIDs;
    // At most 64 strings are kept. An empty string ends a multi-string, and the single-string ID
    // types stop after the first one.
    for (size_t Offset = 0; Strings->size() < 64;) {
        size_t Length = WideLength(Text + Offset);
        if (Length == 0)
            break;
        Strings->push_back(std::u16string(Text + Offset, Length));
        if (!Multi)
            break;
        Offset += Length + 1;
    }
    ExFreePool((PVOID)Text);
    return STATUS_SUCCESS;
}

DEVICE_CAPABILITIES QueryCapabilities(PDEVICE_OBJECT Pdo)
{
    // Defaults in the form the request expects. Caps stays untouched, so a failed request returns
    // these values even if a driver wrote part of Answer.
    DEVICE_CAPABILITIES Caps{};
    Caps.Size = sizeof(Caps);
    Caps.Version = 1;
    Caps.Address = 0xFFFFFFFF;
    Caps.UINumber = 0xFFFFFFFF;
    DEVICE_CAPABILITIES Answer = Caps;
    IO_STATUS_BLOCK Io = SendPnp(Pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.DeviceCapabilities.Capabilities = &Answer;
    });
    return NT_SUCCESS(Io.Status) ? Answer : Caps;
}

void DriverIdleCheck(PDRIVER_OBJECT Driver)
{
    PNP_STATE &S = Pnp();
    /* The driver may be gone already (unloaded after an earlier check). */
    if (Driver == nullptr || Driver == S.RootDriver || KhObjectType(Driver) == nullptr ||
        Driver->DeviceObject != nullptr)
        return;
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        // The driver counts as idle only if no node still names it and it owns no device objects;
        // the DriverIdle callback decides what to do with it.
        for (auto &Entry : S.Nodes)
            if (Entry.second->Driver == Driver)
                return;
    }
    if (S.Binder.DriverIdle)
        S.Binder.DriverIdle(Driver);
}

/* Forgets a node without children once its REMOVE has been sent. */
void DeleteDevnode(DEVNODE *Node)
{
    PNP_STATE &S = Pnp();
    // Copied first, because erasing the node from its parent's Children below destroys the
    // DEVNODE.
    PDEVICE_OBJECT Pdo = Node->Pdo;
    PDRIVER_OBJECT Driver = Node->Driver;
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        S.Nodes.erase(Pdo);
        // Clears the PDO's back-pointer so the device object no longer names a node that is gone.
        Pdo->DeviceObjectExtension->DeviceNode = nullptr;
        if (Node->Parent != nullptr) {
            auto &Siblings = Node->Parent->Children;
            // Node is destroyed by this erase and must not be touched afterwards.
            Siblings.erase(std::find_if(Siblings.begin(), Siblings.end(),
                                        [&](const std::unique_ptr<DEVNODE> &C) { return C.get() == Node; }));
        }
    }
    IopDisableDeviceInterfaces(Pdo, TRUE);
    // Drops the reference the PnP manager has held on this PDO since it was first reported; the
    // PDO itself is left to its bus driver.
    ObfDereferenceObject(Pdo);
    DriverIdleCheck(Driver);
}

/* IRP_MN_REMOVE_DEVICE to a node's stack; the function driver's devices go,
   the PDO stays with its bus driver. */
void SendRemove(DEVNODE *Node)
{
    // The node stays in the tree in state Removed with no driver; DeleteDevnode is a separate step
    // for nodes that also leave the tree.
    SendPnp(Node->Pdo, IRP_MN_REMOVE_DEVICE);
    IopDisableDeviceInterfaces(Node->Pdo, FALSE);
    PDRIVER_OBJECT Driver = Node->Driver;
    {
        PNP_STATE &S = Pnp();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Node->Driver = nullptr;
        Node->State = KH_DEVNODE_STATE::Removed;
        Node->RemovalPending = false;
    }
    DriverIdleCheck(Driver);
}

void Enumerate(DEVNODE *Node);

/* Binds a driver, AddDevice, start and enumeration. A failed start is
   followed by IRP_MN_REMOVE_DEVICE, as on Windows. */
void StartDevnode(DEVNODE *Node)
{
    PNP_STATE &S = Pnp();
    KH_DRIVER_BINDING Binding{};
    // A binder that reports success but names no driver is treated as STATUS_NOT_FOUND, so
    // Binding.Driver is never null past this check.
    NTSTATUS Status = S.Binder.FindDriver ? S.Binder.FindDriver(InfoOf(Node), &Binding) : STATUS_NOT_FOUND;
    if (NT_SUCCESS(Status) && Binding.Driver == nullptr)
        Status = STATUS_NOT_FOUND;
    if (!NT_SUCCESS(Status)) {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Node->Problem = Status;
        KH_TRACE(DPFLTR_INFO_LEVEL, "pnp", "%s: no driver (0x%08X)\n", Narrow(Node->InstancePath).c_str(),
                 (unsigned)Status);
        return;
    }

    /* The driver key: "{class}\NNNN", kept in the node's Enum key so that the
       same device finds the same key after a restart. */
    std::u16string EnumKey = EnumKeyPath + Node->InstancePath;
    std::u16string ClassText = GuidTextLower(Binding.ClassGuid);
    ULONG Type = 0;
    std::vector<UCHAR> Data;
    std::u16string DriverKey;
    // A stored key is reused only if it is REG_SZ and starts with this class's text and a
    // backslash, compared case-insensitively. The value is cut at its first nul.
    if (KhRegistryQueryValue(EnumKey, u"Driver", &Type, &Data) && Type == REG_SZ) {
        DriverKey.assign((const char16_t *)Data.data(), Data.size() / sizeof(char16_t));
        DriverKey = DriverKey.substr(0, WideLength(DriverKey.c_str()));
        if (UpcaseWide(DriverKey.substr(0, ClassText.size() + 1)) != UpcaseWide(ClassText + u"\\"))
            DriverKey.clear();
    }
    // Takes the first index whose class key has no DeviceInstance value. For example, with 0000
    // and 0001 taken it picks "{class}\0002". DriverKey stays empty if all 10000 indexes are in
    // use.
    for (unsigned Index = 0; DriverKey.empty() && Index < 10000; ++Index) {
        char Number[8];
        snprintf(Number, sizeof(Number), "%04u", Index);
        std::u16string Candidate = ClassText + u"\\" + Utf8ToUtf16(Number);
        if (!KhRegistryQueryValue(ClassKeyPath + Candidate, u"DeviceInstance", nullptr, nullptr)) {
            DriverKey = Candidate;
            // Both directions are written: the class key names the instance, and the Enum key
            // names the driver key that the next start will reuse.
            SetRegistryStrings(ClassKeyPath + Candidate, u"DeviceInstance", REG_SZ, {Node->InstancePath});
            SetRegistryStrings(EnumKey, u"Driver", REG_SZ, {DriverKey});
        }
    }
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Node->Driver = Binding.Driver;
        Node->DriverKey = DriverKey;
        Node->Problem = STATUS_SUCCESS;
    }

    // AddDevice is expected to attach the function driver's devices above the PDO; on failure the
    // node keeps its Problem and has no driver.
    Status = KhCallAddDevice(Binding.Driver, Node->Pdo);
    if (!NT_SUCCESS(Status)) {
        KH_TRACE(DPFLTR_INFO_LEVEL, "pnp", "%s: AddDevice failed 0x%08X\n", Narrow(Node->InstancePath).c_str(),
                 (unsigned)Status);
        {
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            Node->Problem = Status;
            Node->Driver = nullptr;
        }
        DriverIdleCheck(Binding.Driver);
        return;
    }
    // Walks every device attached above the PDO. The flag is cleared after the report so the start
    // can still go ahead.
    for (PDEVICE_OBJECT Device = Node->Pdo->AttachedDevice; Device != nullptr; Device = Device->AttachedDevice)
        if (Device->Flags & DO_DEVICE_INITIALIZING) {
            VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION,
                     (PVOID)Binding.Driver->DriverExtension->AddDevice, 0,
                     "AddDevice for %s left DO_DEVICE_INITIALIZING set on device %p",
                     Narrow(Node->InstancePath).c_str(), (void *)Device);
            Device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    SetState(Node, KH_DEVNODE_STATE::DriversAdded);

    // Root-enumerated and bus devices are started with no resource lists.
    IO_STATUS_BLOCK Io = SendPnp(Node->Pdo, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.StartDevice.AllocatedResources = nullptr;
        Stack->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(Io.Status)) {
        KH_TRACE(DPFLTR_INFO_LEVEL, "pnp", "%s: start failed 0x%08X\n", Narrow(Node->InstancePath).c_str(),
                 (unsigned)Io.Status);
        // A failed start is followed by REMOVE. Problem is set only afterwards, because SendRemove
        // resets the driver and state but not the problem.
        SendRemove(Node);
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Node->Problem = Io.Status;
        return;
    }
    SetState(Node, KH_DEVNODE_STATE::Started);
    // Capabilities are asked again after the start, because the function driver can now change the
    // bus driver's answer.
    DEVICE_CAPABILITIES Caps = QueryCapabilities(Node->Pdo);
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Node->Caps = Caps;
    }
    Enumerate(Node);
}

/* Records what a new PDO answered and forms its instance path; FALSE when
   the node cannot get a driver (no device ID, a duplicate path). */
bool Identify(DEVNODE *Node, const std::u16string &DeviceId, const std::vector<std::u16string> &InstanceId,
              const std::vector<std::u16string> &HardwareIds, const std::vector<std::u16string> &CompatibleIds,
              const DEVICE_CAPABILITIES &Caps, const std::u16string &Description, NTSTATUS IdStatus)
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    Node->HardwareIds = HardwareIds;
    Node->CompatibleIds = CompatibleIds;
    Node->Caps = Caps;
    Node->Description = Description;
    // A PDO with no device ID gets a placeholder path built from its address, so the path stays
    // unique and non-empty. It gets no registry keys and no driver.
    if (DeviceId.empty()) {
        char Name[40];
        snprintf(Name, sizeof(Name), "?\\%p", (void *)Node->Pdo);
        Node->InstancePath = Utf8ToUtf16(Name);
        Node->Problem = NT_SUCCESS(IdStatus) ? STATUS_NOT_SUPPORTED : IdStatus;
        KH_TRACE(DPFLTR_WARNING_LEVEL, "pnp", "PDO %p answers no device ID (0x%08X)\n", (void *)Node->Pdo,
                 (unsigned)IdStatus);
        return false;
    }
    Node->DeviceId = DeviceId;
    // A missing instance ID defaults to "0000".
    Node->InstanceId = InstanceId.empty() ? u"0000" : InstanceId[0];
    /* An instance ID that is unique only below its parent gets the parent's
       prefix, so two such devices on two buses stay apart. */
    std::u16string Instance = Node->InstanceId;
    // The prefix is added only when the capability UniqueID is false and the parent is not the
    // tree's root, since root devices always answer UniqueID TRUE.
    if (!Caps.UniqueID && Node->Parent != nullptr && Node->Parent->Parent != nullptr) {
        // Each upcased character of the parent's path is XORed into the hash and then multiplied,
        // so the prefix depends on the whole parent path.
        ULONG Hash = 2166136261u;
        for (char16_t C : UpcaseWide(Node->Parent->InstancePath))
            Hash = (Hash ^ C) * 16777619u;
        // Counts the ancestors, the root included. A device on a bus that sits directly under the
        // root gets Depth 2.
        unsigned Depth = 0;
        for (DEVNODE *P = Node->Parent; P != nullptr; P = P->Parent)
            ++Depth;
        char Prefix[32];
        // For example, Depth 2 and hash h give "2&<h in hex>&0&", so instance "0000" becomes
        // DeviceId\2&<h>&0&0000.
        snprintf(Prefix, sizeof(Prefix), "%u&%x&0&", Depth, Hash);
        Instance = Utf8ToUtf16(Prefix) + Instance;
    }
    Node->InstancePath = Node->DeviceId + u"\\" + Instance;
    // The path is compared case-insensitively against every other node, departing ones included.
    for (auto &Entry : S.Nodes)
        if (Entry.second != Node && UpcaseWide(Entry.second->InstancePath) == UpcaseWide(Node->InstancePath)) {
            if (Entry.second->RemovalPending) {
                /* The device came back before its surprise-removed node went
                   (a handle on it is still open): the new node gets the
                   name, and its driver, once the old one is removed. */
                KH_TRACE(DPFLTR_WARNING_LEVEL, "pnp", "PDO %p waits for instance path %s, held by the departing PDO %p\n",
                         (void *)Node->Pdo, Narrow(Node->InstancePath).c_str(), (void *)Entry.first);
                Node->Problem = STATUS_OBJECT_NAME_COLLISION;
                // The suffix keeps the waiting node from being found under the shared path until
                // StartWaitingNamesakes renames it through ProcessNewDevnode.
                Node->InstancePath += u"#waiting";
                Node->WaitsForNamesake = true;
                return false;
            }
            // Any other collision is reported and leaves the new node without a driver.
            VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_PNP_DETECTED_FATAL_ERROR, nullptr, 0,
                     "PDO %p reports instance path %s, which PDO %p already has", (void *)Node->Pdo,
                     Narrow(Node->InstancePath).c_str(), (void *)Entry.first);
            Node->Problem = STATUS_OBJECT_NAME_COLLISION;
            Node->InstancePath += u"#duplicate";
            return false;
        }
    return true;
}

/* IDs, capabilities and description of a new PDO, then its driver. */
void ProcessNewDevnode(DEVNODE *Node)
{
    std::vector<std::u16string> DeviceId, InstanceId, HardwareIds, CompatibleIds;
    // Only the device ID's status is kept; the other queries that fail just leave their lists
    // empty.
    NTSTATUS Status = QueryId(Node->Pdo, BusQueryDeviceID, &DeviceId);
    QueryId(Node->Pdo, BusQueryHardwareIDs, &HardwareIds);
    QueryId(Node->Pdo, BusQueryCompatibleIDs, &CompatibleIds);
    QueryId(Node->Pdo, BusQueryInstanceID, &InstanceId);
    DEVICE_CAPABILITIES Caps = QueryCapabilities(Node->Pdo);
    IO_STATUS_BLOCK Io = SendPnp(Node->Pdo, IRP_MN_QUERY_DEVICE_TEXT, [](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
        Stack->Parameters.QueryDeviceText.LocaleId = 0x409;
    });
    std::u16string Description;
    // A description is used only if the request succeeded and returned a buffer, which is freed
    // once copied.
    if (NT_SUCCESS(Io.Status) && Io.Information != 0) {
        Description = (PCWSTR)Io.Information;
        ExFreePool((PVOID)Io.Information);
    }

    std::u16string Id = NT_SUCCESS(Status) && !DeviceId.empty() ? DeviceId[0] : std::u16string();
    if (!Identify(Node, Id, InstanceId, HardwareIds, CompatibleIds, Caps, Description, Status))
        return;
    std::u16string EnumKey = EnumKeyPath + Node->InstancePath;
    // The IDs and description go to the node's Enum key before a driver is bound.
    SetRegistryStrings(EnumKey, u"HardwareID", REG_MULTI_SZ, HardwareIds);
    SetRegistryStrings(EnumKey, u"CompatibleIDs", REG_MULTI_SZ, CompatibleIds);
    if (!Description.empty())
        SetRegistryStrings(EnumKey, u"DeviceDesc", REG_SZ, {Description});
    StartDevnode(Node);
}

/* Nodes that waited for a departing node's instance path try again. */
void StartWaitingNamesakes()
{
    // Nodes are collected and their flags cleared under the lock, then processed outside it,
    // because ProcessNewDevnode sends requests and the lock is never held across a request.
    std::vector<DEVNODE *> Waiting;
    {
        PNP_STATE &S = Pnp();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        for (auto &Entry : S.Nodes)
            if (Entry.second->WaitsForNamesake) {
                Entry.second->WaitsForNamesake = false;
                Entry.second->Problem = STATUS_SUCCESS;
                Waiting.push_back(Entry.second);
            }
    }
    for (DEVNODE *Node : Waiting)
        ProcessNewDevnode(Node);
}

/* Post-order removal helpers work on PDOs and look the node up again, since
   a removal may delete nodes under the loop. */
bool TryCompleteRemoval(DEVNODE *Node, bool Force)
{
    {
        PNP_STATE &S = Pnp();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        // REMOVE waits until the node is surprise-removed and has no children left. Open handles
        // also hold it back, unless Force is set.
        if (!Node->RemovalPending || !Node->Children.empty() || (Node->OpenFiles > 0 && !Force))
            return false;
    }
    SendRemove(Node);
    DeleteDevnode(Node);
    // The removed node may have held an instance path that a newer node waits for.
    StartWaitingNamesakes();
    return true;
}

/* After the last handle or child of a surprise-removed node went: send its
   REMOVE, then its parent's if that one waits for it. */
void CompleteRemovalChain(PDEVICE_OBJECT Pdo)
{
    // After one node goes, its parent may now have no children left and so complete too. The climb
    // stops at the first node that still waits.
    for (DEVNODE *Node = NodeOf(Pdo); Node != nullptr;) {
        DEVNODE *Parent = Node->Parent;
        if (!TryCompleteRemoval(Node, false))
            break;
        Node = Parent;
    }
}

/* Surprise removal of a subtree, children first; each REMOVE follows once
   the node's handles are closed and its children are gone. */
void SurpriseRemoveSubtree(DEVNODE *Top, bool Force)
{
    std::vector<PDEVICE_OBJECT> Order = SubtreeLeavesFirst(Top);
    for (PDEVICE_OBJECT Pdo : Order) {
        DEVNODE *Node = NodeOf(Pdo);
        // A node already pending, or deleted by an earlier step of this loop, is skipped, so a
        // repeated surprise removal sends nothing twice.
        if (Node == nullptr || Node->RemovalPending)
            continue;
        // Only stacks that run are told of the surprise. A node that never started is just marked,
        // so its REMOVE can follow.
        if (StackRuns(Node->State)) {
            SendPnp(Pdo, IRP_MN_SURPRISE_REMOVAL);
            IopDisableDeviceInterfaces(Pdo, FALSE);
            SetState(Node, KH_DEVNODE_STATE::SurpriseRemoved);
        }
        PNP_STATE &S = Pnp();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Node->RemovalPending = true;
    }
    // Leaves first, so each child is deleted before its parent is tried and finds its Children
    // empty.
    for (PDEVICE_OBJECT Pdo : Order)
        if (DEVNODE *Node = NodeOf(Pdo))
            TryCompleteRemoval(Node, Force);
}

/* Orderly removal of a subtree: query-remove children first, then remove
   children first. The nodes below Top go; Top stays (disabled) unless its
   parent no longer reports it. */
NTSTATUS RemoveSubtree(DEVNODE *Top)
{
    std::vector<PDEVICE_OBJECT> Order = SubtreeLeavesFirst(Top);
    // Busy nodes are checked before any request is sent, so a veto by a handle leaves every stack
    // untouched.
    for (PDEVICE_OBJECT Pdo : Order)
        if (DEVNODE *Node = NodeOf(Pdo); Node != nullptr && (Node->OpenFiles > 0 || Node->RemovalPending))
            return STATUS_DEVICE_BUSY; /* an open handle vetoes, as on Windows */
    std::vector<PDEVICE_OBJECT> Queried;
    for (PDEVICE_OBJECT Pdo : Order) {
        DEVNODE *Node = NodeOf(Pdo);
        IO_STATUS_BLOCK Io = SendPnp(Pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        Queried.push_back(Pdo);
        {
            PNP_STATE &S = Pnp();
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            Node->StateBeforeQuery = Node->State;
            Node->State = KH_DEVNODE_STATE::QueryRemoved;
        }
        if (!NT_SUCCESS(Io.Status)) {
            KH_TRACE(DPFLTR_INFO_LEVEL, "pnp", "%s vetoed removal with 0x%08X\n", Narrow(Node->InstancePath).c_str(),
                     (unsigned)Io.Status);
            // Every node queried so far, the one that vetoed included, gets CANCEL in reverse
            // order and is restored to the state it had before the query.
            for (auto It = Queried.rbegin(); It != Queried.rend(); ++It) {
                SendPnp(*It, IRP_MN_CANCEL_REMOVE_DEVICE);
                DEVNODE *Q = NodeOf(*It);
                SetState(Q, Q->StateBeforeQuery);
            }
            return Io.Status;
        }
    }
    // Query-remove has succeeded for every node, so REMOVE goes out leaves first.
    for (PDEVICE_OBJECT Pdo : Order) {
        DEVNODE *Node = NodeOf(Pdo);
        SendRemove(Node);
        // Top stays in the tree as a disabled node, unless its parent no longer reports it.
        if (Node != Top || Node->Missing)
            DeleteDevnode(Node);
    }
    return STATUS_SUCCESS;
}

void Enumerate(DEVNODE *Node)
{
    PNP_STATE &S = Pnp();
    // Only a started node can be asked for its bus relations.
    if (Node->State != KH_DEVNODE_STATE::Started)
        return;
    IO_STATUS_BLOCK Io = SendPnp(Node->Pdo, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    if (!NT_SUCCESS(Io.Status))
        return; /* no bus (nobody answered) or a failure: the children stay as they are */
    std::vector<PDEVICE_OBJECT> Reported;
    // A success with no list counts as an empty set, which marks every child missing.
    if (auto List = (PDEVICE_RELATIONS)Io.Information) {
        for (ULONG I = 0; I < List->Count; ++I)
            Reported.push_back(List->Objects[I]);
        ExFreePool(List);
    }

    std::vector<DEVNODE *> Missing, Added;
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        std::vector<DEVNODE *> Seen;
        for (PDEVICE_OBJECT Pdo : Reported) {
            // A PDO that is already known keeps its node, and the reference from this list is
            // dropped so the node still holds exactly one.
            auto Known = S.Nodes.find(Pdo);
            if (Known != S.Nodes.end()) {
                if (Known->second->Parent != Node)
                    VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_PNP_DETECTED_FATAL_ERROR, nullptr, 0,
                             "%s reports PDO %p, which belongs to %s", Narrow(Node->InstancePath).c_str(),
                             (void *)Pdo, Narrow(Known->second->InstancePath).c_str());
                Seen.push_back(Known->second);
                ObfDereferenceObject(Pdo); /* the node holds its reference already */
                continue;
            }
            if (Pdo->Flags & DO_DEVICE_INITIALIZING)
                VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_PNP_DETECTED_FATAL_ERROR, nullptr, 0,
                         "%s reports PDO %p with DO_DEVICE_INITIALIZING still set",
                         Narrow(Node->InstancePath).c_str(), (void *)Pdo);
            auto Child = std::make_unique<DEVNODE>();
            Child->Pdo = Pdo;
            Child->Parent = Node;
            // The reference from the relations list becomes the node's reference, which
            // DeleteDevnode drops later.
            Pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
            Pdo->DeviceObjectExtension->DeviceNode = Child.get();
            S.Nodes[Pdo] = Child.get();
            Added.push_back(Child.get());
            Seen.push_back(Child.get());
            Node->Children.push_back(std::move(Child));
        }
        // Children that were not reported and are not already missing are marked and collected;
        // their removal runs after the lock is released.
        for (auto &Child : Node->Children)
            if (!Child->Missing && std::find(Seen.begin(), Seen.end(), Child.get()) == Seen.end()) {
                Child->Missing = true;
                Missing.push_back(Child.get());
            }
    }
    for (DEVNODE *Child : Missing)
        SurpriseRemoveSubtree(Child, false);
    // New children get their IDs and drivers one by one, after the missing ones have started their
    // removal.
    for (DEVNODE *Child : Added)
        ProcessNewDevnode(Child);
}

/* ---- the root enumerator --------------------------------------------------- */

ROOT_RECORD *RootRecord(PDEVICE_OBJECT Pdo)
{
    PNP_STATE &S = Pnp();
    // Callers in this file hold the PnP lock while they use the returned pointer into RootDevices.
    for (ROOT_RECORD &R : S.RootDevices)
        if (R.Pdo == Pdo)
            return &R;
    return nullptr;
}

// Returns null when the allocation fails; on success the receiver of the request owns the buffer.
PWSTR PoolString(const std::vector<std::u16string> &Strings, bool Multi)
{
    const std::u16string Joined = Terminated(Strings, Multi);
    auto Buffer = (PWSTR)ExAllocatePool2(POOL_FLAG_PAGED, Joined.size() * sizeof(WCHAR), KH_TAG_ROOT);
    if (Buffer != nullptr)
        memcpy(Buffer, Joined.data(), Joined.size() * sizeof(WCHAR));
    return Buffer;
}

PDEVICE_RELATIONS RelationsList(const std::vector<PDEVICE_OBJECT> &Devices)
{
    // Room for the header plus one pointer more than Devices holds; for example, two devices get
    // three pointer slots.
    size_t Bytes = offsetof(DEVICE_RELATIONS, Objects) + (Devices.size() + 1) * sizeof(PDEVICE_OBJECT);
    auto List = (PDEVICE_RELATIONS)ExAllocatePool2(POOL_FLAG_PAGED, Bytes, KH_TAG_ROOT);
    if (List == nullptr)
        return nullptr;
    for (PDEVICE_OBJECT Device : Devices) {
        // Each listed device gets its own reference, which the receiver of the list takes over.
        ObfReferenceObject(Device);
        List->Objects[List->Count++] = Device;
    }
    return List;
}

NTSTATUS RootDispatchPnp(PDEVICE_OBJECT Device, PIRP Irp)
{
    PNP_STATE &S = Pnp();
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    auto Extension = (ROOT_PDO_EXTENSION *)Device->DeviceExtension;
    // The incoming status and information are kept for any request not handled here, so unhandled
    // requests complete as they arrived.
    NTSTATUS Status = Irp->IoStatus.Status;
    ULONG_PTR Information = Irp->IoStatus.Information;
    bool Delete = false;
    // The lock covers the record lookups and the reads of RootDevices, and is released before the
    // IRP is completed.
    std::unique_lock<std::recursive_mutex> Guard(S.Lock);
    // The tree's root has no record; a null Record makes it answer with HTREE\ROOT and instance 0.
    ROOT_RECORD *Record = Extension->IsTree ? nullptr : RootRecord(Device);
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        Status = STATUS_SUCCESS;
        /* A root device the machine unplugged goes with its removal. */
        if (Record != nullptr && !Record->Present) {
            // Erases by index, which is computed from the record's position in the vector.
            S.RootDevices.erase(S.RootDevices.begin() + (Record - S.RootDevices.data()));
            Delete = true;
        }
        break;
    case IRP_MN_QUERY_ID: {
        std::vector<std::u16string> Answer;
        bool Multi = false;
        switch (Stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            Answer = {Record != nullptr ? Record->Device.DeviceId : u"HTREE\\ROOT"};
            break;
        case BusQueryInstanceID:
            Answer = {Record != nullptr ? Record->Device.InstanceId : u"0"};
            break;
        case BusQueryHardwareIDs:
            Answer = Record != nullptr ? Record->Device.HardwareIds : std::vector<std::u16string>();
            Multi = true;
            break;
        case BusQueryCompatibleIDs:
            Answer = Record != nullptr ? Record->Device.CompatibleIds : std::vector<std::u16string>();
            Multi = true;
            break;
        default:
            break;
        }
        // An empty answer leaves the status as it arrived. For example, the tree's root has no
        // hardware IDs, so that query completes unchanged.
        if (!Answer.empty()) {
            PWSTR Text = PoolString(Answer, Multi);
            Status = Text != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            Information = (ULONG_PTR)Text;
        }
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES Caps = Stack->Parameters.DeviceCapabilities.Capabilities;
        // The caller's structure must be at least version 1 and large enough before anything is
        // written into it.
        if (Caps->Version < 1 || Caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            Status = STATUS_UNSUCCESSFUL;
            break;
        }
        Caps->UniqueID = TRUE;
        Caps->SilentInstall = TRUE;
        Caps->Removable = Record != nullptr ? Record->Device.Removable : FALSE;
        Caps->SurpriseRemovalOK = Caps->Removable;
        Caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleeping and off system state maps to D3; only the working state keeps D0.
        for (int State = PowerSystemSleeping1; State < PowerSystemMaximum; ++State)
            Caps->DeviceState[State] = PowerDeviceD3;
        Caps->SystemWake = PowerSystemUnspecified;
        Caps->DeviceWake = PowerDeviceUnspecified;
        Status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        std::vector<PDEVICE_OBJECT> Devices;
        DEVICE_RELATION_TYPE Type = Stack->Parameters.QueryDeviceRelations.Type;
        // Only the tree's root reports bus relations, and only present records are listed. A root
        // device asked for bus relations falls through to the break and keeps the incoming status.
        if (Type == BusRelations && Extension->IsTree) {
            for (const ROOT_RECORD &R : S.RootDevices)
                if (R.Present)
                    Devices.push_back(R.Pdo);
        } else if (Type == TargetDeviceRelation) {
            Devices.push_back(Device);
        } else {
            break;
        }
        PDEVICE_RELATIONS List = RelationsList(Devices);
        Status = List != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        Information = (ULONG_PTR)List;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (Record != nullptr && !Record->Device.Description.empty() &&
            Stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            PWSTR Text = PoolString({Record->Device.Description}, false);
            Status = Text != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            Information = (ULONG_PTR)Text;
        }
        break;
    default:
        break;
    }
    // Completion and deletion happen outside the lock.
    Guard.unlock();
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // The device is deleted only after its REMOVE request has been completed.
    if (Delete)
        IoDeleteDevice(Device);
    return Status;
}

NTSTATUS RootDispatchPower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS Status = Irp->IoStatus.Status;
    // Called before completion, so the next power IRP for this device can be sent.
    PoStartNextPowerIrp(Irp);
    switch (Stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        // Only device power states are recorded on the device; system power requests just succeed.
        if (Stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(Device, DevicePowerState, Stack->Parameters.Power.State);
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        Status = STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE:
        Status = STATUS_NOT_SUPPORTED;
        break;
    default:
        break;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

PDEVICE_OBJECT CreateRootPdo(bool IsTree)
{
    PNP_STATE &S = Pnp();
    PDEVICE_OBJECT Pdo = nullptr;
    // The extension is sized to hold ROOT_PDO_EXTENSION and is filled in just below.
    if (!NT_SUCCESS(IoCreateDevice(S.RootDriver, sizeof(ROOT_PDO_EXTENSION), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &Pdo)))
        return nullptr;
    auto Extension = (ROOT_PDO_EXTENSION *)Pdo->DeviceExtension;
    Extension->Signature = RootPdoSignature;
    Extension->IsTree = IsTree ? TRUE : FALSE;
    Pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    // Cleared here so that Enumerate does not report the PDO as still initializing.
    Pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return Pdo;
}

/* ---- system power ------------------------------------------------------ */

NTSTATUS SetSystemPower(SYSTEM_POWER_STATE Target)
{
    PNP_STATE &S = Pnp();
    SYSTEM_POWER_STATE Current = S.SystemState;
    // Setting the current state does nothing. From a sleep state the only allowed target is
    // Working.
    if (Target == Current)
        return STATUS_SUCCESS;
    if (Current != PowerSystemWorking && Target != PowerSystemWorking)
        return STATUS_INVALID_DEVICE_STATE;
    /* Going down children first, coming up parents first, so that a bus is
       never off while a device on it is still on. */
    std::vector<PDEVICE_OBJECT> Order;
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        // The root's own PDO is left out. Each node's position relative to its children depends on
        // the direction of the transition.
        std::function<void(DEVNODE *)> Walk = [&](DEVNODE *Node) {
            if (Target == PowerSystemWorking && Node != S.Root.get())
                Order.push_back(Node->Pdo);
            for (auto &Child : Node->Children)
                Walk(Child.get());
            if (Target != PowerSystemWorking && Node != S.Root.get())
                Order.push_back(Node->Pdo);
        };
        Walk(S.Root.get());
        // Only started nodes get power requests; every PDO here came from the tree, so the map
        // lookup finds it.
        Order.erase(std::remove_if(Order.begin(), Order.end(),
                                   [&](PDEVICE_OBJECT Pdo) { return S.Nodes[Pdo]->State != KH_DEVNODE_STATE::Started; }),
                    Order.end());
    }
    POWER_STATE Working, Asked;
    Working.SystemState = PowerSystemWorking;
    Asked.SystemState = Target;
    // Waking needs no query and cannot be vetoed.
    if (Target == PowerSystemWorking) {
        for (PDEVICE_OBJECT Pdo : Order)
            PoSendPowerIrp(Pdo, IRP_MN_SET_POWER, SystemPowerState, Working, Current);
        S.SystemState = PowerSystemWorking;
        return STATUS_SUCCESS;
    }
    std::vector<PDEVICE_OBJECT> Queried;
    for (PDEVICE_OBJECT Pdo : Order) {
        // A veto sends Working back to each node already queried, in reverse order, and the system
        // state is left unchanged.
        IO_STATUS_BLOCK Io = PoSendPowerIrp(Pdo, IRP_MN_QUERY_POWER, SystemPowerState, Asked, Current);
        if (!NT_SUCCESS(Io.Status)) {
            for (auto It = Queried.rbegin(); It != Queried.rend(); ++It)
                PoSendPowerIrp(*It, IRP_MN_SET_POWER, SystemPowerState, Working, Current);
            return Io.Status;
        }
        Queried.push_back(Pdo);
    }
    for (PDEVICE_OBJECT Pdo : Order)
        PoSendPowerIrp(Pdo, IRP_MN_SET_POWER, SystemPowerState, Asked, Current);
    S.SystemState = Target;
    return STATUS_SUCCESS;
}

void ShutdownTree()
{
    PNP_STATE &S = Pnp();
    std::vector<PDEVICE_OBJECT> RootPdos;
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        // Root devices are taken newest first.
        for (auto It = S.RootDevices.rbegin(); It != S.RootDevices.rend(); ++It) {
            // Marked absent so that the REMOVE handler in RootDispatchPnp erases the record and
            // deletes the PDO.
            It->Present = false;
            RootPdos.push_back(It->Pdo);
        }
    }
    for (PDEVICE_OBJECT Pdo : RootPdos) {
        DEVNODE *Node = NodeOf(Pdo);
        // A record whose PDO never got a node is erased and its PDO deleted here directly.
        if (Node == nullptr) {
            /* Reported but never enumerated into the tree. */
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            if (ROOT_RECORD *Record = RootRecord(Pdo)) {
                S.RootDevices.erase(S.RootDevices.begin() + (Record - S.RootDevices.data()));
                IoDeleteDevice(Pdo);
            }
            continue;
        }
        {
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            // Missing makes RemoveSubtree delete the top node as well, not just the nodes below
            // it.
            Node->Missing = true;
        }
        if (!NT_SUCCESS(RemoveSubtree(Node))) {
            KH_TRACE(DPFLTR_WARNING_LEVEL, "pnp", "shutdown: %s vetoed its removal; removing it anyway\n",
                     Narrow(Node->InstancePath).c_str());
            // Forced, so open handles do not keep the nodes from going.
            SurpriseRemoveSubtree(Node, true);
        }
    }
    // The tree's root is forgotten only after every root device below it has gone.
    PDEVICE_OBJECT TreePdo = S.Root->Pdo;
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        S.Nodes.clear();
        S.Root.reset();
    }
    IoDeleteDevice(TreePdo); /* the tree's root holds only its creation reference */
    KhUnloadDriver(S.RootDriver);
    S.RootDriver = nullptr;
    S.SystemState = PowerSystemWorking;
}

} // namespace

/* ---- workers ------------------------------------------------------------------ */

void KH_WORKER::Post(std::function<void()> Work)
{
    std::lock_guard<std::mutex> Guard(Lock);
    // The thread starts with the first item posted and again after each Stop.
    if (!Thread.joinable()) {
        Stopping = false;
        Thread = std::thread([this] { Run(); });
        ThreadId = Thread.get_id();
    }
    Queue.push_back(std::move(Work));
    Wake.notify_one();
}

void KH_WORKER::Run()
{
    KhSetThreadIrql(PASSIVE_LEVEL);
    std::unique_lock<std::mutex> Guard(Lock);
    for (;;) {
        // Stopping wins over any queued work.
        Wake.wait(Guard, [&] { return Stopping || !Queue.empty(); });
        if (Stopping)
            break;
        std::function<void()> Work = std::move(Queue.front());
        Queue.pop_front();
        // Busy covers the running item, so WaitIdle cannot return while it is still running.
        Busy = true;
        // The lock is released while Work runs, so Work can post further items.
        Guard.unlock();
        Work();
        Guard.lock();
        Busy = false;
        if (Queue.empty())
            Idle.notify_all();
    }
    Busy = false;
    Idle.notify_all();
}

bool KH_WORKER::OnWorkerThread() const
{
    std::lock_guard<std::mutex> Guard(Lock);
    return std::this_thread::get_id() == ThreadId;
}

void KH_WORKER::WaitIdle()
{
    // Waiting on the worker's own thread would never end, so it returns at once.
    if (OnWorkerThread())
        return;
    std::unique_lock<std::mutex> Guard(Lock);
    Idle.wait(Guard, [&] { return Queue.empty() && !Busy; });
}

void KH_WORKER::Stop()
{
    {
        std::lock_guard<std::mutex> Guard(Lock);
        if (!Thread.joinable())
            return;
        Stopping = true;
        // Items still queued are dropped without running.
        Queue.clear();
    }
    Wake.notify_all();
    Thread.join();
    // Resets the thread and id so the next Post starts a fresh thread.
    std::lock_guard<std::mutex> Guard(Lock);
    Thread = std::thread();
    ThreadId = std::thread::id();
    Stopping = false;
    Idle.notify_all();
}

KH_WORKER &PnpWorker()
{
    static KH_WORKER *Worker = new KH_WORKER;
    return *Worker;
}

void PnpRunSynchronous(const std::function<void()> &Work)
{
    KH_WORKER &Worker = PnpWorker();
    // Work already on the worker runs inline, which keeps nested PnP operations from waiting for
    // themselves.
    if (Worker.OnWorkerThread()) {
        Work();
        return;
    }
    Worker.Post(Work);
    // Waits until the whole queue is empty, including items posted meanwhile, not just this item.
    Worker.WaitIdle();
}

/* ---- services for the other units ------------------------------------------- */

BOOLEAN PnpInstancePathOf(PDEVICE_OBJECT Pdo, std::u16string *InstancePath)
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    DEVNODE *Node = NodeOf(Pdo);
    // The tree's root has no instance path of its own to report.
    if (Node == nullptr || Node == S.Root.get())
        return FALSE;
    *InstancePath = Node->InstancePath;
    return TRUE;
}

NTSTATUS PnpFileOpening(PDEVICE_OBJECT Pdo)
{
    std::lock_guard<std::recursive_mutex> Guard(Pnp().Lock);
    DEVNODE *Node = NodeOf(Pdo);
    if (Node == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    // A node that is being removed refuses new opens, so OpenFiles can only fall from here on.
    if (Node->RemovalPending || Node->State == KH_DEVNODE_STATE::SurpriseRemoved ||
        Node->State == KH_DEVNODE_STATE::Removed)
        return STATUS_DELETE_PENDING;
    ++Node->OpenFiles;
    return STATUS_SUCCESS;
}

void PnpFileClosed(PDEVICE_OBJECT Pdo)
{
    std::lock_guard<std::recursive_mutex> Guard(Pnp().Lock);
    DEVNODE *Node = NodeOf(Pdo);
    if (Node == nullptr)
        return;
    // The last close of a surprise-removed node queues its REMOVE on the PnP worker, so it runs
    // after the request in progress.
    if (--Node->OpenFiles == 0 && Node->RemovalPending)
        PnpWorker().Post([Pdo] { CompleteRemovalChain(Pdo); });
}

void PnpReset()
{
    // The worker stops first, so no queued work can run against the state being cleared.
    PnpWorker().Stop();
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.Nodes.clear();
    S.Root.reset();
    S.RootDriver = nullptr;
    S.Binder = KH_PNP_BINDER{};
    S.RootDevices.clear();
    S.SystemState = PowerSystemWorking;
}

/* ---- host API ------------------------------------------------------------------ */

const char *KhDevnodeStateName(KH_DEVNODE_STATE State)
{
    switch (State) {
    case KH_DEVNODE_STATE::Initialized: return "Initialized";
    case KH_DEVNODE_STATE::DriversAdded: return "DriversAdded";
    case KH_DEVNODE_STATE::Started: return "Started";
    case KH_DEVNODE_STATE::QueryStopped: return "QueryStopped";
    case KH_DEVNODE_STATE::Stopped: return "Stopped";
    case KH_DEVNODE_STATE::QueryRemoved: return "QueryRemoved";
    case KH_DEVNODE_STATE::SurpriseRemoved: return "SurpriseRemoved";
    case KH_DEVNODE_STATE::Removed: return "Removed";
    }
    return "?";
}

std::vector<KH_DEVNODE_INFO> KhPnpDevices()
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    std::vector<KH_DEVNODE_INFO> Out;
    std::function<void(const DEVNODE *)> Walk = [&](const DEVNODE *Node) {
        Out.push_back(InfoOf(Node));
        for (auto &Child : Node->Children)
            Walk(Child.get());
    };
    // Parents come before children, the same order FindNode searches.
    if (S.Root != nullptr)
        Walk(S.Root.get());
    return Out;
}

BOOLEAN KhPnpFindDevice(const std::u16string &InstancePath, KH_DEVNODE_INFO *Info)
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    DEVNODE *Node = FindByPath(S.Root.get(), UpcaseWide(InstancePath));
    if (Node == nullptr)
        return FALSE;
    if (Info != nullptr)
        *Info = InfoOf(Node);
    return TRUE;
}

BOOLEAN KhPnpFindByHardwareId(std::u16string_view HardwareId, PDEVICE_OBJECT *Pdo, KH_DEVNODE_STATE *State)
{
    auto Same = [&](const std::u16string &Id) {
        // The four-iterator std::equal also requires equal lengths, so a prefix never matches.
        return std::equal(Id.begin(), Id.end(), HardwareId.begin(), HardwareId.end(), [](char16_t A, char16_t B) {
            return RtlUpcaseUnicodeChar(A) == RtlUpcaseUnicodeChar(B);
        });
    };
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    const DEVNODE *Found = FindNode(S.Root.get(), [&](const DEVNODE &Node) {
        return std::any_of(Node.HardwareIds.begin(), Node.HardwareIds.end(), Same);
    });
    if (Found == nullptr)
        return FALSE;
    *Pdo = Found->Pdo;
    *State = Found->State;
    return TRUE;
}

void KhPnpStart(const KH_PNP_BINDER &Binder)
{
    PnpRunSynchronous([&] {
        PNP_STATE &S = Pnp();
        // A second start is refused and leaves the running tree as it is.
        if (S.Root != nullptr) {
            KH_TRACE(DPFLTR_ERROR_LEVEL, "pnp", "KhPnpStart: the PnP manager runs already\n");
            return;
        }
        S.Binder = Binder;
        S.RootDriver = KhCreateDriverObject(u"\\Driver\\PnpManager");
        S.RootDriver->MajorFunction[IRP_MJ_PNP] = RootDispatchPnp;
        S.RootDriver->MajorFunction[IRP_MJ_POWER] = RootDispatchPower;
        PDEVICE_OBJECT Pdo = CreateRootPdo(true);
        auto Root = std::make_unique<DEVNODE>();
        Root->Pdo = Pdo;
        Root->DeviceId = u"HTREE\\ROOT";
        Root->InstanceId = u"0";
        Root->InstancePath = u"HTREE\\ROOT\\0";
        // The root is marked started directly; no start request is sent to it.
        Root->State = KH_DEVNODE_STATE::Started;
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Pdo->DeviceObjectExtension->DeviceNode = Root.get();
        S.Nodes[Pdo] = Root.get();
        S.Root = std::move(Root);
    });
}

void KhPnpShutdown()
{
    PnpRunSynchronous([] {
        if (Pnp().Root != nullptr)
            ShutdownTree();
    });
    // Work items are drained after the tree is gone and before the worker stops, so none can post
    // PnP work to a worker that has stopped.
    IopWorkItemsWaitIdle();
    PnpWorker().Stop();
    PoReset();
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.Binder = KH_PNP_BINDER{};
}

PDEVICE_OBJECT KhPnpAddRootDevice(const KH_ROOT_DEVICE &Device)
{
    PDEVICE_OBJECT Result = nullptr;
    PnpRunSynchronous([&] {
        PNP_STATE &S = Pnp();
        if (S.Root == nullptr)
            return;
        {
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            // The same DeviceId and InstanceId, compared case-insensitively, adds nothing and
            // returns null.
            for (const ROOT_RECORD &R : S.RootDevices)
                if (UpcaseWide(R.Device.DeviceId) == UpcaseWide(Device.DeviceId) &&
                    UpcaseWide(R.Device.InstanceId) == UpcaseWide(Device.InstanceId))
                    return;
        }
        PDEVICE_OBJECT Pdo = CreateRootPdo(false);
        if (Pdo == nullptr)
            return;
        {
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            S.RootDevices.push_back(ROOT_RECORD{Pdo, Device, true});
        }
        // Enumerating the root reports the new record and processes the new node.
        Enumerate(S.Root.get());
        // A PDO is returned only once it has a node, even if no driver has bound to it.
        if (NodeOf(Pdo) != nullptr)
            Result = Pdo;
    });
    return Result;
}

NTSTATUS KhPnpUnplugRootDevice(const std::u16string &InstancePath)
{
    NTSTATUS Status = STATUS_NOT_FOUND;
    PnpRunSynchronous([&] {
        PNP_STATE &S = Pnp();
        DEVNODE *Node = NodeByPath(InstancePath);
        // Only direct children of the root are root devices.
        if (Node == nullptr || Node->Parent != S.Root.get())
            return;
        {
            std::lock_guard<std::recursive_mutex> Guard(S.Lock);
            // Marking the record absent leaves it out of the next bus relations answer, so
            // Enumerate finds the node missing and surprise-removes it.
            RootRecord(Node->Pdo)->Present = false;
        }
        Enumerate(S.Root.get());
        Status = STATUS_SUCCESS;
    });
    return Status;
}

NTSTATUS KhPnpRemoveDevice(const std::u16string &InstancePath)
{
    NTSTATUS Status = STATUS_NOT_FOUND;
    PnpRunSynchronous([&] {
        DEVNODE *Node = NodeByPath(InstancePath);
        if (Node == nullptr || Node == Pnp().Root.get())
            return;
        // A node already surprise-removed reports a pending delete instead of being removed twice.
        Status = Node->RemovalPending ? STATUS_DELETE_PENDING : RemoveSubtree(Node);
    });
    return Status;
}

NTSTATUS KhPnpEnableDevice(const std::u16string &InstancePath)
{
    NTSTATUS Status = STATUS_NOT_FOUND;
    PnpRunSynchronous([&] {
        DEVNODE *Node = NodeByPath(InstancePath);
        if (Node == nullptr)
            return;
        // Only a node with a device ID, no driver and no pending removal can be started again.
        if (Node->Driver != nullptr || Node->RemovalPending || Node->DeviceId.empty()) {
            Status = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        StartDevnode(Node);
        // A start that fails leaves the reason in Problem.
        Status = Node->State == KH_DEVNODE_STATE::Started ? STATUS_SUCCESS : Node->Problem;
    });
    return Status;
}

NTSTATUS KhPnpRebalance(const std::vector<std::u16string> &InstancePaths)
{
    NTSTATUS Status = STATUS_SUCCESS;
    PnpRunSynchronous([&] {
        std::vector<PDEVICE_OBJECT> Pdos;
        for (const std::u16string &Path : InstancePaths) {
            DEVNODE *Node = NodeByPath(Path);
            // Every path must name a started node before any request is sent.
            if (Node == nullptr || Node->State != KH_DEVNODE_STATE::Started) {
                Status = Node == nullptr ? STATUS_NOT_FOUND : STATUS_INVALID_DEVICE_STATE;
                return;
            }
            Pdos.push_back(Node->Pdo);
        }
        std::vector<PDEVICE_OBJECT> Queried;
        for (PDEVICE_OBJECT Pdo : Pdos) {
            // Each device is marked QueryStopped as soon as it is asked. A veto cancels every
            // device asked so far, in reverse order, and puts each back to Started.
            IO_STATUS_BLOCK Io = SendPnp(Pdo, IRP_MN_QUERY_STOP_DEVICE);
            Queried.push_back(Pdo);
            SetState(NodeOf(Pdo), KH_DEVNODE_STATE::QueryStopped);
            if (!NT_SUCCESS(Io.Status)) {
                for (auto It = Queried.rbegin(); It != Queried.rend(); ++It) {
                    SendPnp(*It, IRP_MN_CANCEL_STOP_DEVICE);
                    SetState(NodeOf(*It), KH_DEVNODE_STATE::Started);
                }
                Status = Io.Status;
                return;
            }
        }
        for (PDEVICE_OBJECT Pdo : Pdos) {
            // All queries succeeded, so every device is stopped before any is started again.
            SendPnp(Pdo, IRP_MN_STOP_DEVICE);
            SetState(NodeOf(Pdo), KH_DEVNODE_STATE::Stopped);
        }
        for (PDEVICE_OBJECT Pdo : Pdos) {
            DEVNODE *Node = NodeOf(Pdo);
            // Each device is restarted and enumerated again, so bus changes made while it was
            // stopped are picked up.
            IO_STATUS_BLOCK Io = SendPnp(Pdo, IRP_MN_START_DEVICE);
            if (NT_SUCCESS(Io.Status)) {
                SetState(Node, KH_DEVNODE_STATE::Started);
                Enumerate(Node);
                continue;
            }
            /* A device that cannot start again is removed with what it bears. */
            std::vector<PDEVICE_OBJECT> Order = SubtreeLeavesFirst(Node);
            for (PDEVICE_OBJECT Below : Order) {
                DEVNODE *Child = NodeOf(Below);
                SendRemove(Child);
                // The device that failed stays in the tree with its Problem set; everything below
                // it goes.
                if (Child != Node)
                    DeleteDevnode(Child);
            }
            {
                std::lock_guard<std::recursive_mutex> Guard(Pnp().Lock);
                Node->Problem = Io.Status;
            }
            // The first failure is kept as the result, and the remaining devices are still
            // restarted.
            if (NT_SUCCESS(Status))
                Status = Io.Status;
        }
    });
    return Status;
}

void KhPnpWaitIdle()
{
    /* Work items may queue PnP work and PnP work may queue work items. */
    PnpWorker().WaitIdle();
    IopWorkItemsWaitIdle();
    PnpWorker().WaitIdle();
}

PDEVICE_OBJECT KhPnpRootPdo()
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    return S.Root != nullptr ? S.Root->Pdo : nullptr;
}

NTSTATUS KhPoSetSystemPowerState(SYSTEM_POWER_STATE State)
{
    NTSTATUS Status = STATUS_INVALID_DEVICE_STATE;
    PnpRunSynchronous([&] {
        if (Pnp().Root != nullptr)
            Status = SetSystemPower(State);
    });
    return Status;
}

SYSTEM_POWER_STATE KhPoSystemPowerState()
{
    PNP_STATE &S = Pnp();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    return S.SystemState;
}

std::u16string KhRegistryDriverKeyPath(const std::u16string &InstancePath)
{
    ULONG Type = 0;
    std::vector<UCHAR> Data;
    // Returns an empty path when the node has no REG_SZ Driver value; otherwise the value is cut
    // at its first nul and joined to the Class root.
    if (!KhRegistryQueryValue(EnumKeyPath + InstancePath, u"Driver", &Type, &Data) || Type != REG_SZ)
        return std::u16string();
    std::u16string Key((const char16_t *)Data.data(), Data.size() / sizeof(char16_t));
    return ClassKeyPath + Key.substr(0, WideLength(Key.c_str()));
}

/* ---- exported routines ---------------------------------------------------------- */

extern "C" VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    VfCheckIrql(DISPATCH_LEVEL, "IoInvalidateDeviceRelations", KH_CALLER());
    // Only bus relations lead to re-enumeration; other relation types are ignored.
    if (Type != BusRelations)
        return;
    if (KhPnpRootPdo() == nullptr) {
        /* No PnP manager runs (a bus tested on its own): nobody to tell. */
        KH_TRACE(DPFLTR_INFO_LEVEL, "pnp", "IoInvalidateDeviceRelations(%p) without a PnP manager\n",
                 (void *)DeviceObject);
        return;
    }
    // Only a PDO that is already in the tree can ask for its bus to be enumerated again.
    if (NodeOf(DeviceObject) == nullptr) {
        VfReport(KH_VIOLATION::DeviceMisuse, KH_BUGCHECK_PNP_DETECTED_FATAL_ERROR, KH_CALLER(), 0,
                 "IoInvalidateDeviceRelations(%p): not the PDO of a device in the tree", (void *)DeviceObject);
        return;
    }
    // The node is looked up again when the work runs, since it may have been removed while the
    // work was queued.
    PnpWorker().Post([DeviceObject] {
        if (DEVNODE *Node = NodeOf(DeviceObject))
            Enumerate(Node);
    });
}

extern "C" NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                  ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey", Site);
    *DevInstRegKey = nullptr;
    std::u16string Path;
    {
        PNP_STATE &S = Pnp();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        DEVNODE *Node = NodeOf(DeviceObject);
        if (Node == nullptr || Node == S.Root.get())
            return STATUS_INVALID_DEVICE_REQUEST; /* only a PnP PDO has device keys */
        // The hardware-profile flag is ignored, so the same keys are opened with or without it.
        switch (DevInstKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE) {
        case PLUGPLAY_REGKEY_DEVICE:
            Path = EnumKeyPath + Node->InstancePath + u"\\Device Parameters";
            break;
        case PLUGPLAY_REGKEY_DRIVER:
            // A node that never got a driver key has no driver key to open.
            if (Node->DriverKey.empty())
                return STATUS_INVALID_DEVICE_REQUEST;
            Path = ClassKeyPath + Node->DriverKey;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The path is built under the lock, and the key is opened after the lock is released.
    return CmOpenKeyPath(Path, TRUE, DevInstRegKey, Site);
}

extern "C" PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                              PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters)
{
    VfCheckIrql(PASSIVE_LEVEL, "IoGetDmaAdapter", KH_CALLER());
    /* The bus driver hands out DMA adapters through its standard bus
       interface, asked of the top of the device's stack. */
    BUS_INTERFACE_STANDARD Bus{};
    // The interface is asked of the whole stack, so a driver above the PDO can also answer.
    IO_STATUS_BLOCK Io = SendPnp(PhysicalDeviceObject, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION Stack) {
        Stack->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
        Stack->Parameters.QueryInterface.Size = sizeof(Bus);
        Stack->Parameters.QueryInterface.Version = 1;
        Stack->Parameters.QueryInterface.Interface = (PINTERFACE)&Bus;
        Stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    });
    if (!NT_SUCCESS(Io.Status))
        return nullptr;
    PDMA_ADAPTER Adapter =
        Bus.GetDmaAdapter != nullptr ? Bus.GetDmaAdapter(Bus.Context, DeviceDescription, NumberOfMapRegisters) : nullptr;
    // Releases the reference that the bus interface took when it was handed out.
    if (Bus.InterfaceDereference != nullptr)
        Bus.InterfaceDereference(Bus.Context);
    return Adapter;
}
