/*
 * ControlMappings.cpp - what TavikDRV maps into user processes: the
 * MeterBlock's views A (panel) and B (ASIO client) and the driver-wide
 * AsioSharedBuffer with the ASIO client's rings.
 *
 * Kernel mode, PASSIVE_LEVEL in the thread of the request that asks (or of
 * the cleanup, close, teardown or unload). A mapping belongs to the process
 * and the file object of the request that made it, and is unmapped only in
 * that process's context: by a request of its own through that handle that
 * drops or replaces it, or at the handle's IRP_MJ_CLEANUP, which a process's
 * exit sends for every handle it has. A request of another client that
 * takes a view or the buffer over detaches the mapping instead: the core's
 * tables and the engine let go of it while its pages stay mapped in the
 * owner, and the block alive, until the owner's own context releases it.
 * So one process's request never tears at another's memory. One
 * driver-wide lock serialises every map, unmap and use of the buffer record,
 * of the list of mappings and of the table of the devices served.
 *
 * The buffer is the driver's, not a device's: an ASIO client that streams
 * through several devices allocates it through one of them and registers
 * rings in it on each. Whatever lets go of it therefore empties the ASIO
 * ring table of every device served, asks every device whether it still
 * streams from it, and the devices' ASIO commands are served for every
 * handle of the process that owns it.
 *
 * User addresses in a request are checked with the platform's user-copy
 * routines before anything changes; a ring registered from a request must
 * lie, whole, inside the caller's buffer.
 */
#include "ControlCore.h"

#include "EngineControl.h"
#include "PoolTags.h"
#include "Trace.h"

namespace {

/* The one AsioSharedBuffer of the driver, every user mapping it has made
 * (in a table or detached) and the lock over them and the MeterBlock views
 * (a synchronization event used as a mutex). */
PASIO_SHARED_BUFFER AsioSharedBuffer = nullptr;
LIST_ENTRY UserViews;
KEVENT MappingLock;

/* The cores of the devices the driver serves, from their creation to their
 * teardown (under the mapping lock). */
PCONTROL_CORE ServedCores[CONTROL_MAX_SERVED_DEVICES];

/* A file object whose FsContext2 points here has been cleaned up: no
 * request through it maps anything any more (a request of another thread
 * may still be under way when its handle is closed). */
UCHAR FileCleanedUp;

constexpr ULONG ALL_VIEW_KINDS = (1u << CONTROL_VIEW_KIND_COUNT) - 1;
constexpr ULONG ASIO_CLIENT_CHANNEL_BITS = 0x3; /* channels 0 and 1, as CONTROL_ASIO_RUN sends them */

constexpr ULONG KindBit(CONTROL_VIEW_KIND Kind)
{
    return 1u << Kind;
}

VOID AcquireMappingLock()
{
    KeWaitForSingleObject(&MappingLock, Executive, KernelMode, FALSE, nullptr);
}

VOID ReleaseMappingLock()
{
    KeSetEvent(&MappingLock, IO_NO_INCREMENT, FALSE);
}

PCONTROL_USER_VIEW ViewOf(PLIST_ENTRY Entry)
{
    return CONTAINING_RECORD(Entry, CONTROL_USER_VIEW, Link);
}

/* Whether the request of FileObject, running in its process, owns View. */
BOOLEAN OwnedByCaller(const CONTROL_USER_VIEW *View, PFILE_OBJECT FileObject)
{
    return View != nullptr && FileObject != nullptr && View->FileObject == FileObject &&
           View->Owner == IoGetCurrentProcess();
}

/* Whether a request of FileObject comes from the process that owns View,
 * through that handle or a handle on another device. */
BOOLEAN OwnedByCallersProcess(const CONTROL_USER_VIEW *View, PFILE_OBJECT FileObject)
{
    return View != nullptr && FileObject != nullptr && View->Owner == IoGetCurrentProcess();
}

/* Whether any device served still streams ASIO channels (mapping lock held). */
BOOLEAN AsioStreamsPending(PCONTROL_CORE Core)
{
    if (Core != nullptr && Core->Engine != nullptr && EngineAsioPending(Core->Engine) != 0) {
        return TRUE;
    }
    for (PCONTROL_CORE Served : ServedCores) {
        if (Served != nullptr && Served->Engine != nullptr && EngineAsioPending(Served->Engine) != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN BlockMapped(PVOID Block)
{
    for (PLIST_ENTRY Entry = UserViews.Flink; Entry != &UserViews; Entry = Entry->Flink) {
        if (ViewOf(Entry)->Block == Block) {
            return TRUE;
        }
    }
    return FALSE;
}

/*
 * Maps Bytes of nonpaged Block into the calling process for the client of
 * FileObject. On success the view holds the MDL, the user address and a
 * reference on the process; on failure nothing is left behind.
 */
NTSTATUS MapIntoCaller(PVOID Block, ULONG Bytes, ULONG Priority, CONTROL_VIEW_KIND Kind, ULONG Tag,
                       PFILE_OBJECT FileObject, PCONTROL_USER_VIEW *Result)
{
    *Result = nullptr;
    if (FileObject != nullptr && FileObject->FsContext2 == &FileCleanedUp) {
        return STATUS_FILE_CLOSED;
    }
    PCONTROL_USER_VIEW View =
        static_cast<PCONTROL_USER_VIEW>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CONTROL_USER_VIEW), Tag));
    if (View == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PMDL Mdl = IoAllocateMdl(Block, Bytes, FALSE, FALSE, nullptr);
    if (Mdl == nullptr) {
        ExFreePoolWithTag(View, Tag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(Mdl);
    PVOID UserAddress = MmMapLockedPagesSpecifyCache(Mdl, UserMode, MmCached, nullptr, FALSE, Priority);
    if (UserAddress == nullptr) {
        IoFreeMdl(Mdl);
        ExFreePoolWithTag(View, Tag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    View->Mdl = Mdl;
    View->UserAddress = reinterpret_cast<ULONG64>(UserAddress);
    View->Owner = IoGetCurrentProcess();
    ObReferenceObject(View->Owner);
    View->FileObject = FileObject;
    View->Block = Block;
    View->BlockTag = Tag;
    View->Kind = Kind;
    InsertTailList(&UserViews, &View->Link);
    *Result = View;
    return STATUS_SUCCESS;
}

/*
 * Unmaps a view in its owner's address space, which the caller runs in,
 * and frees it; a block that no table holds any more goes with its last
 * mapping.
 */
VOID ReleaseView(PCONTROL_USER_VIEW View)
{
    MmUnmapLockedPages(reinterpret_cast<PVOID>(View->UserAddress), View->Mdl);
    IoFreeMdl(View->Mdl);
    ObDereferenceObject(View->Owner);
    RemoveEntryList(&View->Link);
    if (View->FreesBlock && !BlockMapped(View->Block)) {
        ExFreePoolWithTag(View->Block, View->BlockTag);
    }
    ULONG Tag = View->BlockTag;
    ExFreePoolWithTag(View, Tag);
}

/* A table lets go of a view: the caller's own is released, another
 * client's only detached (it stays mapped in its owner). */
VOID DropView(PCONTROL_USER_VIEW View, PFILE_OBJECT FileObject)
{
    if (View == nullptr) {
        return;
    }
    if (OwnedByCaller(View, FileObject)) {
        ReleaseView(View);
    } else {
        View->Detached = TRUE;
    }
}

/* A table lets go of a block: it is freed now unless a user mapping still
 * shows it, in which case the last of those frees it. */
VOID ReleaseBlock(PVOID Block, ULONG Tag)
{
    BOOLEAN Mapped = FALSE;
    for (PLIST_ENTRY Entry = UserViews.Flink; Entry != &UserViews; Entry = Entry->Flink) {
        PCONTROL_USER_VIEW View = ViewOf(Entry);
        if (View->Block == Block) {
            View->FreesBlock = TRUE;
            Mapped = TRUE;
        }
    }
    if (!Mapped) {
        ExFreePoolWithTag(Block, Tag);
    }
}

/*
 * Releases the caller's detached mappings of the given kinds: those made
 * through FileObject in the current process and, at a cleanup, those of
 * the process whose handle has been closed already.
 */
VOID ReleaseDetachedViews(PFILE_OBJECT FileObject, ULONG Kinds, BOOLEAN Cleanup)
{
    PEPROCESS Current = IoGetCurrentProcess();
    for (PLIST_ENTRY Entry = UserViews.Flink; Entry != &UserViews;) {
        PCONTROL_USER_VIEW View = ViewOf(Entry);
        Entry = Entry->Flink;
        BOOLEAN Callers = View->FileObject == FileObject || (Cleanup && View->FileObject == nullptr);
        if (View->Detached && Callers && View->Owner == Current && (Kinds & KindBit(View->Kind)) != 0) {
            ReleaseView(View);
        }
    }
}

/* The caller's view in a table, and its detached ones of that kind, go;
 * another client's view stays where it is. */
VOID DropCallersView(PCONTROL_USER_VIEW *Slot, CONTROL_VIEW_KIND Kind, PFILE_OBJECT FileObject)
{
    if (OwnedByCaller(*Slot, FileObject)) {
        ReleaseView(*Slot);
        *Slot = nullptr;
    }
    ReleaseDetachedViews(FileObject, KindBit(Kind), FALSE);
}

/* View A or B of the caller: a map takes the table's view over (the
 * caller's earlier one is released, another client's detached), then maps
 * the MeterBlock for the caller. A map that fails leaves the caller no view
 * at all, and says so: the address it sent may be the view just released. */
NTSTATUS RemapMeterView(PCONTROL_CORE Core, PFILE_OBJECT FileObject, PCONTROL_USER_VIEW *Slot, CONTROL_VIEW_KIND Kind,
                        ULONG MapFlag, PULONG64 Cookie, PULONG64 UserAddress)
{
    NTSTATUS Status = STATUS_SUCCESS;

    AcquireMappingLock();
    DropCallersView(Slot, Kind, FileObject);
    if (MapFlag == CONTROL_MAP_VIEW) {
        DropView(*Slot, FileObject);
        *Slot = nullptr;
        PCONTROL_USER_VIEW View = nullptr;
        Status = Core->MeterBlock != nullptr
                     ? MapIntoCaller(Core->MeterBlock, sizeof(METER_BLOCK), NormalPagePriority, Kind,
                                     POOL_TAG_WORK_AREA, FileObject, &View)
                     : STATUS_INVALID_DEVICE_STATE;
        if (NT_SUCCESS(Status)) {
            *Slot = View;
            *UserAddress = View->UserAddress;
            *Cookie = reinterpret_cast<ULONG64>(View->Mdl);
        } else {
            DRV_TRACE(DRV_TRACE_WARNING, "MeterBlock view %u not mapped: %X\n", static_cast<ULONG>(Kind), Status);
            *UserAddress = 0;
            *Cookie = 0;
        }
    }
    ReleaseMappingLock();
    return Status;
}

/*
 * Takes the record out of the driver, empties the engine's ASIO ring table
 * (its entries point into the buffer) and lets go of the buffer: the
 * caller's own mapping is released, another client's detached, and the
 * buffer goes with its last mapping.
 */
VOID ReleaseAsioBuffer(PCONTROL_CORE Core, PFILE_OBJECT FileObject)
{
    PASIO_SHARED_BUFFER Record = AsioSharedBuffer;
    if (Record == nullptr) {
        return;
    }
    AsioSharedBuffer = nullptr;
    /* Any device's table may hold rings of the buffer; a core being torn
     * down has left the table but may still be the caller's. */
    BOOLEAN CallersCleared = FALSE;
    for (PCONTROL_CORE Served : ServedCores) {
        if (Served != nullptr && Served->Engine != nullptr) {
            EngineClearAsioRings(Served->Engine);
            CallersCleared = CallersCleared || Served == Core;
        }
    }
    if (!CallersCleared && Core != nullptr && Core->Engine != nullptr) {
        EngineClearAsioRings(Core->Engine);
    }
    DropView(Record->Mapping, FileObject);
    ReleaseBlock(Record->KernelAddress, POOL_TAG_ASIO_BUFFER);
    ExFreePoolWithTag(Record, POOL_TAG_ASIO_BUFFER);
}

PASIO_SHARED_BUFFER FindAsioBuffer(PCONTROL_CORE Core, ULONG64 AsioClientKey, PFILE_OBJECT FileObject)
{
    PASIO_SHARED_BUFFER Record = AsioSharedBuffer;
    if (Record != nullptr && Record->AsioClientKey == AsioClientKey) {
        return Record;
    }
    /* A buffer of another client goes. */
    ReleaseAsioBuffer(Core, FileObject);
    return nullptr;
}

/*
 * A buffer of Bytes in whole pages of its own (the mapping exposes whole
 * pages, read and write), mapped into the caller and zeroed. Every failure
 * releases what was taken.
 */
NTSTATUS AllocateAsioBuffer(ULONG Bytes, ULONG64 AsioClientKey, PFILE_OBJECT FileObject,
                            PASIO_SHARED_BUFFER *Result)
{
    *Result = nullptr;
    SIZE_T AllocationBytes = ROUND_TO_PAGES(static_cast<SIZE_T>(Bytes));
    PASIO_SHARED_BUFFER Record = static_cast<PASIO_SHARED_BUFFER>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_SHARED_BUFFER), POOL_TAG_ASIO_BUFFER));
    PVOID Buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, AllocationBytes, POOL_TAG_ASIO_BUFFER);
    PCONTROL_USER_VIEW View = nullptr;
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;

    if (Record == nullptr || Buffer == nullptr) {
        goto Exit;
    }
    Status = MapIntoCaller(Buffer, Bytes, LowPagePriority | MdlMappingNoExecute, CONTROL_VIEW_ASIO_BUFFER,
                           POOL_TAG_ASIO_BUFFER, FileObject, &View);
    if (!NT_SUCCESS(Status)) {
        goto Exit;
    }
    RtlZeroMemory(Buffer, AllocationBytes);
    Record->Mdl = View->Mdl;
    Record->KernelAddress = Buffer;
    Record->UserAddress = View->UserAddress;
    Record->AsioClientKey = AsioClientKey;
    Record->BufferBytes = Bytes;
    Record->Mapping = View;
    *Result = Record;
    return STATUS_SUCCESS;

Exit:
    DRV_TRACE(DRV_TRACE_WARNING, "AsioSharedBuffer of %u bytes not made: %X\n", Bytes, Status);
    if (Buffer != nullptr) {
        ExFreePoolWithTag(Buffer, POOL_TAG_ASIO_BUFFER);
    }
    if (Record != nullptr) {
        ExFreePoolWithTag(Record, POOL_TAG_ASIO_BUFFER);
    }
    return Status;
}

NTSTATUS WriteUserResult(ULONG64 Address, ULONG64 Value)
{
    return MmCopyToUserAddress(reinterpret_cast<PVOID>(Address), &Value, sizeof(Value));
}

/* The kernel address of a ring at a user address inside the buffer, or
 * null when the ring would not lie whole and aligned inside it. */
PASIO_CHANNEL_RING TranslateRing(const ASIO_SHARED_BUFFER &Record, ULONG64 RingAddress)
{
    if (RingAddress < Record.UserAddress) {
        return nullptr;
    }
    ULONG64 Offset = RingAddress - Record.UserAddress;
    if (Offset > Record.BufferBytes || Record.BufferBytes - Offset < ASIO_RING_BYTES ||
        Offset % alignof(ASIO_CHANNEL_RING) != 0) {
        return nullptr;
    }
    return reinterpret_cast<PASIO_CHANNEL_RING>(static_cast<PUCHAR>(Record.KernelAddress) + Offset);
}

} // namespace

/* ---- driver-wide state ---------------------------------------------------- */

VOID CoreDriverInitialize(VOID)
{
    AsioSharedBuffer = nullptr;
    RtlZeroMemory(ServedCores, sizeof(ServedCores));
    InitializeListHead(&UserViews);
    KeInitializeEvent(&MappingLock, SynchronizationEvent, TRUE);
}

VOID CoreDriverUnload(VOID)
{
    PAGED_CODE();

    AcquireMappingLock();
    ReleaseAsioBuffer(nullptr, nullptr);
    /*
     * Windows unloads a driver only after every handle to its devices has
     * been cleaned up, which released every mapping; only a removal forced
     * past open handles leaves some. Their owners' requests can no longer
     * reach the driver, so each is unmapped here, in its owner's context.
     */
    while (!IsListEmpty(&UserViews)) {
        PCONTROL_USER_VIEW View = ViewOf(UserViews.Flink);
        KAPC_STATE ApcState;
        BOOLEAN Attach = View->Owner != IoGetCurrentProcess();
        if (Attach) {
            KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(View->Owner), &ApcState);
        }
        View->FreesBlock = TRUE;
        ReleaseView(View);
        if (Attach) {
            KeUnstackDetachProcess(&ApcState);
        }
    }
    ReleaseMappingLock();
}

BOOLEAN CoreJoinDriver(PCONTROL_CORE Core)
{
    PAGED_CODE();

    BOOLEAN Joined = FALSE;
    AcquireMappingLock();
    for (PCONTROL_CORE &Slot : ServedCores) {
        if (Slot == nullptr) {
            Slot = Core;
            Joined = TRUE;
            break;
        }
    }
    ReleaseMappingLock();
    return Joined;
}

ULONG CoreServedDeviceCount(VOID)
{
    PAGED_CODE();

    ULONG Count = 0;
    AcquireMappingLock();
    for (PCONTROL_CORE Served : ServedCores) {
        Count += Served != nullptr ? 1 : 0;
    }
    ReleaseMappingLock();
    return Count;
}

/* ---- user addresses ------------------------------------------------------- */

NTSTATUS CoreProbeUserWrite(ULONG64 Address, ULONG Bytes)
{
    PAGED_CODE();

    UCHAR Chunk[64];
    for (ULONG Done = 0; Done < Bytes;) {
        ULONG ChunkBytes = Bytes - Done < sizeof(Chunk) ? Bytes - Done : static_cast<ULONG>(sizeof(Chunk));
        PVOID At = reinterpret_cast<PVOID>(Address + Done);
        NTSTATUS Status = MmCopyFromUserAddress(Chunk, At, ChunkBytes);
        if (NT_SUCCESS(Status)) {
            Status = MmCopyToUserAddress(At, Chunk, ChunkBytes);
        }
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        Done += ChunkBytes;
    }
    return STATUS_SUCCESS;
}

/* ---- MeterBlock views ----------------------------------------------------- */

NTSTATUS CoreMapMeterBlockPanel(PCONTROL_CORE Core, PFILE_OBJECT FileObject, ULONG MapFlag, PULONG64 Cookie,
                                PULONG64 UserAddress)
{
    PAGED_CODE();

    /* The panel maps again when a device arrives twice without a removal:
     * its earlier view goes first, as view B's always does. */
    return RemapMeterView(Core, FileObject, &Core->ViewA, CONTROL_VIEW_PANEL, MapFlag, Cookie, UserAddress);
}

NTSTATUS CoreMapMeterBlockAsio(PCONTROL_CORE Core, PFILE_OBJECT FileObject, ULONG MapFlag, PULONG64 Cookie,
                               PULONG64 UserAddress)
{
    PAGED_CODE();

    return RemapMeterView(Core, FileObject, &Core->ViewB, CONTROL_VIEW_ASIO, MapFlag, Cookie, UserAddress);
}

VOID CoreUnmapMeterBlockAsio(PCONTROL_CORE Core, PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    AcquireMappingLock();
    DropCallersView(&Core->ViewB, CONTROL_VIEW_ASIO, FileObject);
    ReleaseMappingLock();
}

VOID CoreCleanupFile(PCONTROL_CORE Core, PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    BOOLEAN AsioBufferGone = FALSE;

    /* Freeing the ASIO buffer and stopping the client's channels change
     * the streams like the requests do: one at a time with them. */
    if (Core != nullptr) {
        CoreAcquireControl(Core);
    }
    AcquireMappingLock();
    FileObject->FsContext2 = &FileCleanedUp;
    if (Core != nullptr) {
        DropCallersView(&Core->ViewA, CONTROL_VIEW_PANEL, FileObject);
        DropCallersView(&Core->ViewB, CONTROL_VIEW_ASIO, FileObject);
        if (Core->SpareView != nullptr && OwnedByCaller(Core->SpareView, FileObject)) {
            DropView(Core->SpareView, FileObject);
            Core->SpareView = nullptr;
        }
    }
    /* Without the core (its device is being removed) the engine may still
     * reach the buffer's rings: the buffer waits for the driver's unload. */
    if (Core != nullptr && AsioSharedBuffer != nullptr && OwnedByCaller(AsioSharedBuffer->Mapping, FileObject)) {
        ReleaseAsioBuffer(Core, FileObject);
        AsioBufferGone = TRUE;
    }
    /* Channels this handle started on its device stop with it, unless
     * another client has taken the buffer over (they are that one's now). */
    if (Core != nullptr && Core->AsioRunFile == FileObject) {
        Core->AsioRunFile = nullptr;
        AsioBufferGone = AsioBufferGone || AsioSharedBuffer == nullptr ||
                         OwnedByCallersProcess(AsioSharedBuffer->Mapping, FileObject);
    }
    ReleaseDetachedViews(FileObject, ALL_VIEW_KINDS, TRUE);
    ReleaseMappingLock();
    if (Core != nullptr) {
        CoreReleaseFileEvents(Core, FileObject);
    }

    /* A client that goes without stopping (a killed ASIO application)
     * leaves no channel of its running: neither on the device its buffer
     * came through nor on one it only ran channels on. */
    if (AsioBufferGone && Core->Engine != nullptr &&
        (ReadULongAcquire(&Core->Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER]) != 0 ||
         ReadULongAcquire(&Core->Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE]) != 0)) {
        ULONG Reply;
        CoreRunAsioChannels(Core, ASIO_CLIENT_CHANNEL_BITS, ASIO_CLIENT_CHANNEL_BITS, 0, &Reply);
    }
    if (Core != nullptr) {
        CoreReleaseControl(Core);
    }
}

VOID CoreCloseFile(PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    /* What is left of it was mapped into another process than the one
     * that cleaned it up; its owner's exit releases it. A later file
     * object at the same address must not pass for its owner. */
    AcquireMappingLock();
    for (PLIST_ENTRY Entry = UserViews.Flink; Entry != &UserViews; Entry = Entry->Flink) {
        PCONTROL_USER_VIEW View = ViewOf(Entry);
        if (View->FileObject == FileObject) {
            View->FileObject = nullptr;
        }
    }
    ReleaseMappingLock();
}

VOID CoreReleaseViews(PCONTROL_CORE Core)
{
    PAGED_CODE();

    AcquireMappingLock();
    /* The engine goes next: no release of the buffer may reach it. */
    for (PCONTROL_CORE &Slot : ServedCores) {
        if (Slot == Core) {
            Slot = nullptr;
        }
    }
    DropView(Core->ViewA, nullptr);
    DropView(Core->ViewB, nullptr);
    Core->ViewA = nullptr;
    Core->ViewB = nullptr;
    if (Core->SpareView != nullptr) {
        PVOID Block = Core->SpareView->Block;
        DropView(Core->SpareView, nullptr);
        Core->SpareView = nullptr;
        ReleaseBlock(Block, POOL_TAG_WORK_AREA);
    }
    ReleaseMappingLock();
}

VOID CoreReleaseMeterBlock(PCONTROL_CORE Core)
{
    PAGED_CODE();

    AcquireMappingLock();
    if (Core->MeterBlock != nullptr) {
        ReleaseBlock(Core->MeterBlock, POOL_TAG_WORK_AREA);
        Core->MeterBlock = nullptr;
    }
    ReleaseMappingLock();
}

/* ---- the AsioSharedBuffer ------------------------------------------------- */

PASIO_SHARED_BUFFER AsioSharedBufferFind(PCONTROL_CORE Core, ULONG64 AsioClientKey)
{
    PAGED_CODE();

    AcquireMappingLock();
    PASIO_SHARED_BUFFER Record = FindAsioBuffer(Core, AsioClientKey, nullptr);
    ReleaseMappingLock();
    return Record;
}

VOID AsioSharedBufferFree(PCONTROL_CORE Core)
{
    PAGED_CODE();

    AcquireMappingLock();
    ReleaseAsioBuffer(Core, nullptr);
    ReleaseMappingLock();
}

NTSTATUS CoreLookupAsioBuffer(PCONTROL_CORE Core, PFILE_OBJECT FileObject, const CONTROL_REQUEST *Request)
{
    PAGED_CODE();

    /* The lookup's one effect: a buffer of another key leaves the driver. */
    if (Request->RingAddress != 0) {
        AcquireMappingLock();
        FindAsioBuffer(Core, Request->AsioClientKey, FileObject);
        ReleaseMappingLock();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CoreAllocateAsioBuffer(PCONTROL_CORE Core, PFILE_OBJECT FileObject, const CONTROL_REQUEST *Request)
{
    PAGED_CODE();

    ULONG Bytes = Request->BufferBytes;
    ULONG64 Key = Request->AsioClientKey;
    ULONG64 Result = Request->ResultAddress;
    PASIO_SHARED_BUFFER Found;
    PASIO_SHARED_BUFFER Record = nullptr;
    NTSTATUS Status;

    /* Only an allocation writes the result. */
    if (Bytes != 0) {
        Status = CoreProbeUserWrite(Result, sizeof(ULONG64));
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
    }

    AcquireMappingLock();
    if (Request->Flag == 0 && Request->MeterAddress != 0 && Request->MeterCookie != 0) {
        DropCallersView(&Core->ViewB, CONTROL_VIEW_ASIO, FileObject);
    }
    /* Buffers taken from the caller by another client are replaced or
     * freed now, in the caller's own context. */
    ReleaseDetachedViews(FileObject, KindBit(CONTROL_VIEW_ASIO_BUFFER), FALSE);
    if (Bytes == 0) {
        /* A free releases the caller's buffer, whatever key it sends; the
         * buffer another client has taken over since stays with it. */
        if (AsioSharedBuffer != nullptr && OwnedByCaller(AsioSharedBuffer->Mapping, FileObject)) {
            ReleaseAsioBuffer(Core, FileObject);
        }
        Status = STATUS_SUCCESS;
        goto Exit;
    }
    Found = Key != 0 ? FindAsioBuffer(Core, Key, FileObject) : nullptr;
    if (Found != nullptr) {
        if (AsioStreamsPending(Core)) {
            /* The client still streams from it: it stays. */
            Status = STATUS_UNSUCCESSFUL;
            goto Exit;
        }
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "ELSE ASIO DEALLOCATE Clear %X\n", static_cast<ULONG>(Key));
        ReleaseAsioBuffer(Core, FileObject);
    }
    /* Without a key the buffer could never be found or freed again. */
    if (Key == 0) {
        Status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    Status = AllocateAsioBuffer(Bytes, Key, FileObject, &Record);
    if (!NT_SUCCESS(Status)) {
        goto Exit;
    }
    AsioSharedBuffer = Record;
    Status = WriteUserResult(Result, Record->UserAddress);
    if (!NT_SUCCESS(Status)) {
        /* The caller took its result page away meanwhile: it cannot learn
         * where the buffer is, so the buffer goes again. */
        ReleaseAsioBuffer(Core, FileObject);
        Record = nullptr;
    }

Exit:
    if (Bytes != 0 && Record == nullptr) {
        WriteUserResult(Result, 0);
    }
    ReleaseMappingLock();
    return Status;
}

BOOLEAN CoreAsioStreamOwner(PCONTROL_CORE Core, PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(Core);
    AcquireMappingLock();
    BOOLEAN Owner = AsioSharedBuffer == nullptr || OwnedByCallersProcess(AsioSharedBuffer->Mapping, FileObject);
    ReleaseMappingLock();
    return Owner;
}

NTSTATUS CoreSetAsioChannelRing(PCONTROL_CORE Core, PFILE_OBJECT FileObject, const CONTROL_REQUEST *Request)
{
    PAGED_CODE();

    ULONG Direction = Request->RingDirection;
    ULONG Channel = Request->RingChannel;
    PASIO_CHANNEL_RING Ring = nullptr;
    NTSTATUS Status = STATUS_SUCCESS;

    if (Core->Engine == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Direction >= ENGINE_DIRECTION_COUNT || Channel >= ENGINE_CLIENT_CHANNELS) {
        return STATUS_INVALID_PARAMETER;
    }

    AcquireMappingLock();
    if (Request->RingAddress != 0) {
        PASIO_SHARED_BUFFER Record = FindAsioBuffer(Core, Request->AsioClientKey, FileObject);
        if (Record != nullptr) {
            Ring = TranslateRing(*Record, Request->RingAddress);
            if (Ring == nullptr) {
                Status = STATUS_INVALID_PARAMETER;
            }
        }
    }
    /* Without the buffer (or with a ring address of 0) the entry is
     * emptied; a ring outside the buffer changes nothing. */
    if (NT_SUCCESS(Status)) {
        EngineRegisterAsioRing(Core->Engine, CLIENT_ASIO, Direction, Channel, Ring);
    }
    ReleaseMappingLock();
    return Status;
}
