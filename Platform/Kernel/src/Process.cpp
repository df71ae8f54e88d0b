/*
 * Process.cpp - the object manager's handles and the user processes of the
 * stand-in kernel: handle tables (the kernel's and one per process),
 * ObReferenceObjectByHandle, ZwClose, process objects and their exit, the
 * per-thread process context, and the event objects processes create. Host
 * code; the exported routines run in the driver's calling thread.
 *
 * Object bodies are pool blocks known to the object table (Object.cpp); the
 * C++ state of a process (name, handle table, address space) is kept here,
 * keyed by its body, so that nothing in pool memory owns host memory.
 */
#include "SystemPrivate.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>

namespace {

void DeleteProcess(PVOID Body);
void DeleteEvent(PVOID Body);

} // namespace

OBJECT_TYPE ObpProcessType = {{"Process", DeleteProcess}, nullptr};
OBJECT_TYPE ObpEventType = {{"Event", DeleteEvent}, nullptr};

/* The process body drivers see as PEPROCESS. */
struct _EPROCESS {
    ULONG Signature;
    ULONG ProcessId;
};

namespace {

constexpr ULONG ProcessSignature = 'corP';
constexpr ULONG SystemProcessId = 4;

struct EVENT_OBJECT {
    KEVENT Event;
};

struct HANDLE_ENTRY {
    PVOID Object;
    ACCESS_MASK Access;
};

struct HANDLE_TABLE {
    std::map<ULONG_PTR, HANDLE_ENTRY> Entries;
    ULONG_PTR Next = 4; /* handle values are multiples of 4, 0 is never one */
};

struct PROCESS_STATE {
    std::string Name;
    HANDLE_TABLE Handles;
    KH_USER_ADDRESS_SPACE *Space = nullptr;
    bool Exited = false;        /* exit began: no new handles, no new requests */
    bool AddressSpaceGone = false;
    /* The user requests of its threads inside the I/O manager, with their
       IRP once they have one: the exit waits for them, as Windows ends a
       process's threads (cancelling their I/O) before it closes its
       handles. */
    std::map<std::thread::id, PIRP> Requests;
};

struct OB_STATE {
    std::recursive_mutex Lock;
    std::condition_variable_any RequestsDone;
    HANDLE_TABLE KernelHandles;
    std::unordered_map<PEPROCESS, PROCESS_STATE> Processes;
    std::unordered_map<PVOID, ULONG> HandleCounts; /* open handles per object */
    ULONG NextProcessId = 0x100;
};

OB_STATE &Ob()
{
    static OB_STATE *State = new OB_STATE;
    return *State;
}

_EPROCESS SystemProcessBody = {ProcessSignature, SystemProcessId};
thread_local PEPROCESS CurrentProcess = nullptr; /* NULL: System */

/* Drivers pass *ExEventObjectType to ObReferenceObjectByHandle. */
const bool EventTypeInstalled = (*ExEventObjectType = &ObpEventType, true);

PEPROCESS SystemProcess()
{
    /* A kernel reset forgets every object; the System process is registered
       again when it is next asked for. */
    if (KhObjectType(&SystemProcessBody) != &ObpProcessType.Host)
        KhObjectRegister(&SystemProcessBody, &ObpProcessType.Host);
    return &SystemProcessBody;
}

void DeleteProcess(PVOID Body)
{
    if (Body == &SystemProcessBody)
        return;
    KH_USER_ADDRESS_SPACE *Space = nullptr;
    {
        OB_STATE &S = Ob();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        auto It = S.Processes.find((PEPROCESS)Body);
        if (It != S.Processes.end()) {
            Space = It->second.Space;
            S.Processes.erase(It);
        }
    }
    PoolFree(Body, KH_TAG_PROCESS, TRUE, nullptr);
    if (Space != nullptr)
        Space->Released();
}

void DeleteEvent(PVOID Body)
{
    PoolFree(Body, KH_TAG_EVENT, TRUE, nullptr);
}

HANDLE_TABLE *TableOf(OB_STATE &S, PEPROCESS Process)
{
    if (Process == nullptr)
        return &S.KernelHandles;
    auto It = S.Processes.find(Process);
    if (It == S.Processes.end() || It->second.Exited)
        return nullptr;
    return &It->second.Handles;
}

/* The table a handle belongs to (the kernel's for kernel handles, with
   Process NULL) and its entry; NULL when it names nothing there. */
HANDLE_TABLE *Lookup(OB_STATE &S, PEPROCESS Process, HANDLE Handle,
                     std::map<ULONG_PTR, HANDLE_ENTRY>::iterator *Entry)
{
    HANDLE_TABLE *Table = ObpIsKernelHandle(Handle) == (Process == nullptr) ? TableOf(S, Process) : nullptr;
    if (Table == nullptr)
        return nullptr;
    *Entry = Table->Entries.find((ULONG_PTR)Handle & ~KH_KERNEL_HANDLE_BIT);
    return *Entry == Table->Entries.end() ? nullptr : Table;
}

/* Drops one handle's hold on its object; with the last handle the type's
   close hook runs in the closing process's context. */
void ReleaseHandleEntry(PEPROCESS Process, const HANDLE_ENTRY &Entry)
{
    ULONG Remaining = 0;
    {
        OB_STATE &S = Ob();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        auto It = S.HandleCounts.find(Entry.Object);
        if (It != S.HandleCounts.end() && --It->second == 0)
            S.HandleCounts.erase(It);
        else if (It != S.HandleCounts.end())
            Remaining = It->second;
    }
    /* The close hook (IRP_MJ_CLEANUP for a file) and, when this was the
       last reference, the delete routine (IRP_MJ_CLOSE) run in the closing
       process's context. */
    KhProcessScope Scope(Process);
    POBJECT_TYPE Type = ObpTypeOf(Entry.Object);
    if (Remaining == 0 && Type != nullptr && Type->LastHandleClosed != nullptr)
        Type->LastHandleClosed(Entry.Object);
    ObfDereferenceObject(Entry.Object);
}

} // namespace

/* ---- internal ------------------------------------------------------------ */

POBJECT_TYPE ObpTypeOf(PVOID Object)
{
    const KH_OBJECT_TYPE *Host = KhObjectType(Object);
    for (POBJECT_TYPE Type : {&ObpProcessType, &ObpEventType, &ObpFileType, &ObpKeyType})
        if (Host == &Type->Host)
            return Type;
    return nullptr;
}

NTSTATUS ObpInsertHandle(PEPROCESS Process, PVOID Object, ACCESS_MASK Access, HANDLE *Handle)
{
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    HANDLE_TABLE *Table = TableOf(S, Process);
    if (Table == nullptr)
        return STATUS_PROCESS_IS_TERMINATING;
    ULONG_PTR Value = Table->Next;
    Table->Next += 4;
    Table->Entries[Value] = HANDLE_ENTRY{Object, Access};
    ++S.HandleCounts[Object];
    *Handle = (HANDLE)(Process == nullptr ? (Value | KH_KERNEL_HANDLE_BIT) : Value);
    return STATUS_SUCCESS;
}

NTSTATUS ObpReferenceHandle(PEPROCESS Process, HANDLE Handle, POBJECT_TYPE Type, PVOID *Object,
                            ACCESS_MASK *GrantedAccess)
{
    *Object = nullptr;
    HANDLE_ENTRY Entry{};
    {
        OB_STATE &S = Ob();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        std::map<ULONG_PTR, HANDLE_ENTRY>::iterator It;
        if (Lookup(S, Process, Handle, &It) == nullptr)
            return STATUS_INVALID_HANDLE;
        Entry = It->second;
        if (Type != nullptr && ObpTypeOf(Entry.Object) != Type)
            return STATUS_OBJECT_TYPE_MISMATCH;
        /* Referenced under the lock so that a close on another thread cannot
           release the object in between. */
        ObfReferenceObject(Entry.Object);
    }
    *Object = Entry.Object;
    if (GrantedAccess != nullptr)
        *GrantedAccess = Entry.Access;
    return STATUS_SUCCESS;
}

NTSTATUS ObpCloseHandle(PEPROCESS Process, HANDLE Handle)
{
    HANDLE_ENTRY Entry{};
    {
        OB_STATE &S = Ob();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        std::map<ULONG_PTR, HANDLE_ENTRY>::iterator It;
        HANDLE_TABLE *Table = Lookup(S, Process, Handle, &It);
        if (Table == nullptr)
            return STATUS_INVALID_HANDLE;
        Entry = It->second;
        Table->Entries.erase(It);
    }
    ReleaseHandleEntry(Process, Entry);
    return STATUS_SUCCESS;
}

PEPROCESS ObpHandleOwnerForCreate(ULONG Attributes)
{
    PEPROCESS Process = PspCurrentProcess();
    if ((Attributes & OBJ_KERNEL_HANDLE) || PspIsSystemProcess(Process))
        return nullptr;
    return Process;
}

PEPROCESS PspCurrentProcess()
{
    return CurrentProcess != nullptr ? CurrentProcess : SystemProcess();
}

BOOLEAN PspIsSystemProcess(PEPROCESS Process)
{
    return (Process == nullptr || Process == &SystemProcessBody) ? TRUE : FALSE;
}

BOOLEAN PspBeginUserRequest(PEPROCESS Process)
{
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    auto It = S.Processes.find(Process);
    if (It == S.Processes.end() || It->second.Exited)
        return FALSE;
    It->second.Requests[std::this_thread::get_id()] = nullptr;
    return TRUE;
}

void PspSetUserRequestIrp(PEPROCESS Process, PIRP Irp)
{
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    auto It = S.Processes.find(Process);
    if (It == S.Processes.end())
        return;
    auto Request = It->second.Requests.find(std::this_thread::get_id());
    if (Request != It->second.Requests.end())
        Request->second = Irp;
}

void PspEndUserRequest(PEPROCESS Process)
{
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    auto It = S.Processes.find(Process);
    if (It == S.Processes.end())
        return;
    It->second.Requests.erase(std::this_thread::get_id());
    S.RequestsDone.notify_all();
}

KH_USER_ADDRESS_SPACE *PspAddressSpace(PEPROCESS Process)
{
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    auto It = S.Processes.find(Process);
    if (It == S.Processes.end() || It->second.AddressSpaceGone)
        return nullptr;
    return It->second.Space;
}

void PspReset()
{
    CurrentProcess = nullptr;
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    S.KernelHandles = HANDLE_TABLE{};
    S.Processes.clear();
    S.HandleCounts.clear();
    S.NextProcessId = 0x100;
}

/* ---- host API ------------------------------------------------------------- */

PEPROCESS KhProcessCreate(const char *Name, KH_USER_ADDRESS_SPACE *AddressSpace)
{
    MmpInstallUserMappingProvider();
    auto Body = (PEPROCESS)PoolAllocate(KH_POOL::NonPaged, sizeof(_EPROCESS), KH_TAG_PROCESS, KH_CALLER(), TRUE, FALSE);
    if (Body == nullptr)
        return nullptr;
    OB_STATE &S = Ob();
    {
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        Body->Signature = ProcessSignature;
        Body->ProcessId = S.NextProcessId;
        S.NextProcessId += 4;
        PROCESS_STATE &State = S.Processes[Body];
        State.Name = Name != nullptr ? Name : "";
        State.Space = AddressSpace != nullptr ? AddressSpace : KhInProcessAddressSpace();
    }
    KhObjectRegister(Body, &ObpProcessType.Host);
    return Body;
}

void KhProcessExit(PEPROCESS Process)
{
    std::vector<HANDLE_ENTRY> Entries;
    {
        OB_STATE &S = Ob();
        std::unique_lock<std::recursive_mutex> Guard(S.Lock);
        auto It = S.Processes.find(Process);
        if (It == S.Processes.end() || It->second.Exited)
            return;
        PROCESS_STATE &State = It->second; /* stays put while others are added */
        State.Exited = true;
        /* Its threads' requests end first: the pending ones are cancelled,
           and the handles are closed once none is inside a driver any more
           (a request of its own never races its IRP_MJ_CLEANUP). */
        for (auto &Request : State.Requests)
            if (Request.second != nullptr)
                IoCancelIrp(Request.second);
        const std::thread::id Self = std::this_thread::get_id();
        S.RequestsDone.wait(Guard, [&] {
            return State.Requests.empty() || (State.Requests.size() == 1 && State.Requests.count(Self) == 1);
        });
        for (auto &Entry : State.Handles.Entries)
            Entries.push_back(Entry.second);
        State.Handles.Entries.clear();
    }
    /* Handles first, then the address space, as Windows tears a process
       down: a driver's IRP_MJ_CLEANUP still reaches the process's memory and
       can unmap what it mapped there. */
    for (const HANDLE_ENTRY &Entry : Entries)
        ReleaseHandleEntry(Process, Entry);
    {
        OB_STATE &S = Ob();
        std::lock_guard<std::recursive_mutex> Guard(S.Lock);
        S.Processes[Process].AddressSpaceGone = true;
    }
    MmpProcessExited(Process);
    ObfDereferenceObject(Process);
}

BOOLEAN KhProcessHasExited(PEPROCESS Process)
{
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    auto It = S.Processes.find(Process);
    return (It == S.Processes.end() || It->second.Exited) ? TRUE : FALSE;
}

std::string KhProcessName(PEPROCESS Process)
{
    if (PspIsSystemProcess(Process))
        return "System";
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    auto It = S.Processes.find(Process);
    return It == S.Processes.end() ? std::string() : It->second.Name;
}

PEPROCESS KhSystemProcess()
{
    return SystemProcess();
}

PEPROCESS KhProcessAttachThread(PEPROCESS Process)
{
    PEPROCESS Previous = PspCurrentProcess();
    CurrentProcess = PspIsSystemProcess(Process) ? nullptr : Process;
    return Previous;
}

HANDLE KhProcessCreateEvent(PEPROCESS Process, EVENT_TYPE Type, BOOLEAN InitialState)
{
    auto Body = (EVENT_OBJECT *)PoolAllocate(KH_POOL::NonPaged, sizeof(EVENT_OBJECT), KH_TAG_EVENT, KH_CALLER(),
                                             TRUE, FALSE);
    if (Body == nullptr)
        return nullptr;
    KeInitializeEvent(&Body->Event, Type, InitialState);
    KhObjectRegister(Body, &ObpEventType.Host);
    HANDLE Handle = nullptr;
    if (!NT_SUCCESS(ObpInsertHandle(Process, Body, EVENT_ALL_ACCESS, &Handle))) {
        ObfDereferenceObject(Body);
        return nullptr;
    }
    return Handle;
}

PKEVENT KhProcessEventObject(PEPROCESS Process, HANDLE Handle)
{
    if (ObpIsKernelHandle(Handle))
        return nullptr;
    PVOID Object = nullptr;
    if (!NT_SUCCESS(ObpReferenceHandle(Process, Handle, &ObpEventType, &Object, nullptr)))
        return nullptr;
    /* The handle keeps the object alive; the caller holds no reference. */
    ObfDereferenceObject(Object);
    return &((EVENT_OBJECT *)Object)->Event;
}

NTSTATUS KhProcessCloseHandle(PEPROCESS Process, HANDLE Handle)
{
    if (ObpIsKernelHandle(Handle))
        return STATUS_INVALID_HANDLE;
    return ObpCloseHandle(Process, Handle);
}

size_t KhProcessHandleCount(PEPROCESS Process)
{
    OB_STATE &S = Ob();
    std::lock_guard<std::recursive_mutex> Guard(S.Lock);
    HANDLE_TABLE *Table = TableOf(S, Process);
    return Table == nullptr ? 0 : Table->Entries.size();
}

/* ---- exported routines ---------------------------------------------------- */

extern "C" NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                    KPROCESSOR_MODE AccessMode, PVOID *Object,
                                                    POBJECT_HANDLE_INFORMATION HandleInformation)
{
    VfCheckIrql(APC_LEVEL, "ObReferenceObjectByHandle", KH_CALLER());
    *Object = nullptr;
    /* User mode may not name kernel handles; kernel mode reaches both the
       kernel table and the current process's. */
    if (AccessMode == UserMode && ObpIsKernelHandle(Handle))
        return STATUS_INVALID_HANDLE;
    PEPROCESS Process = PspCurrentProcess();
    ACCESS_MASK Granted = 0;
    PVOID Body = nullptr;
    NTSTATUS Status = ObpReferenceHandle(ObpIsKernelHandle(Handle) ? nullptr : Process, Handle, ObjectType, &Body,
                                         &Granted);
    if (!NT_SUCCESS(Status))
        return Status;
    if (AccessMode == UserMode && (DesiredAccess & ~Granted) != 0) {
        ObfDereferenceObject(Body);
        return STATUS_ACCESS_DENIED;
    }
    *Object = Body;
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = Granted;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    VfCheckIrql(PASSIVE_LEVEL, "ZwClose", KH_CALLER());
    PEPROCESS Process = PspCurrentProcess();
    return ObpCloseHandle(ObpIsKernelHandle(Handle) ? nullptr : Process, Handle);
}

extern "C" PEPROCESS NTAPI IoGetCurrentProcess(VOID)
{
    return PspCurrentProcess();
}

extern "C" PEPROCESS NTAPI PsGetCurrentProcess(VOID)
{
    return PspCurrentProcess();
}

extern "C" HANDLE NTAPI PsGetProcessId(PEPROCESS Process)
{
    return (HANDLE)(ULONG_PTR)Process->ProcessId;
}

extern "C" HANDLE NTAPI PsGetCurrentProcessId(VOID)
{
    return PsGetProcessId(PspCurrentProcess());
}

extern "C" VOID NTAPI KeStackAttachProcess(PRKPROCESS PROCESS, PRKAPC_STATE ApcState)
{
    VfCheckIrql(DISPATCH_LEVEL, "KeStackAttachProcess", KH_CALLER());
    memset(ApcState, 0, sizeof(*ApcState));
    ApcState->Process = (PKPROCESS)KhProcessAttachThread((PEPROCESS)PROCESS);
}

extern "C" VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState)
{
    VfCheckIrql(DISPATCH_LEVEL, "KeUnstackDetachProcess", KH_CALLER());
    KhProcessAttachThread((PEPROCESS)ApcState->Process);
}
