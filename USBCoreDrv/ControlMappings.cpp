/*
 * ControlMappings.cpp - what TavikDRV maps into user processes: the
 * MeterBlock's views A (panel) and B (ASIO client) and the driver-wide
 * AsioSharedBuffer with the ASIO client's rings.
 *
 * Kernel mode, PASSIVE_LEVEL in the thread of the request that asks (or of
 * the teardown). A mapping belongs to the process that asked for it; it is
 * always unmapped in that process's address space (attached to it when
 * another thread releases it, and accepted quietly once it has exited), so
 * a request of one process never tears at another's memory. One driver-wide
 * lock serialises every map, unmap and use of the buffer record.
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

/* The one AsioSharedBuffer of the driver and the lock over it and the
 * MeterBlock views (a synchronization event used as a mutex). */
PASIO_SHARED_BUFFER AsioSharedBuffer = nullptr;
KEVENT MappingLock;

VOID AcquireMappingLock()
{
    KeWaitForSingleObject(&MappingLock, Executive, KernelMode, FALSE, nullptr);
}

VOID ReleaseMappingLock()
{
    KeSetEvent(&MappingLock, IO_NO_INCREMENT, FALSE);
}

/*
 * Maps Bytes of nonpaged Block into the calling process. On success the
 * view holds the MDL, the user address and a reference on the process; on
 * failure nothing is left behind.
 */
NTSTATUS MapIntoCaller(PVOID Block, ULONG Bytes, ULONG Priority, PCONTROL_USER_VIEW View)
{
    PMDL Mdl = IoAllocateMdl(Block, Bytes, FALSE, FALSE, nullptr);
    if (Mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(Mdl);
    PVOID UserAddress = MmMapLockedPagesSpecifyCache(Mdl, UserMode, MmCached, nullptr, FALSE, Priority);
    if (UserAddress == nullptr) {
        IoFreeMdl(Mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    View->Owner = IoGetCurrentProcess();
    ObReferenceObject(View->Owner);
    View->Mdl = Mdl;
    View->UserAddress = reinterpret_cast<ULONG64>(UserAddress);
    return STATUS_SUCCESS;
}

/* Releases a view, then maps it again for the map flag. */
VOID RemapMeterView(PCONTROL_CORE Core, PCONTROL_USER_VIEW View, ULONG MapFlag, PULONG64 Cookie,
                    PULONG64 UserAddress)
{
    AcquireMappingLock();
    CoreReleaseUserView(View);
    if (MapFlag == CONTROL_MAP_VIEW && Core->MeterBlock != nullptr &&
        NT_SUCCESS(MapIntoCaller(Core->MeterBlock, sizeof(METER_BLOCK), NormalPagePriority, View))) {
        *UserAddress = View->UserAddress;
        *Cookie = reinterpret_cast<ULONG64>(View->Mdl);
    }
    ReleaseMappingLock();
}

/* Takes the record out of the driver, empties the engine's ASIO ring table
 * (its entries point into the buffer) and releases mapping, MDL, buffer and
 * record. */
VOID ReleaseAsioBuffer(PCONTROL_CORE Core)
{
    PASIO_SHARED_BUFFER Record = AsioSharedBuffer;
    if (Record == nullptr) {
        return;
    }
    AsioSharedBuffer = nullptr;
    if (Core != nullptr && Core->Engine != nullptr) {
        EngineClearAsioRings(Core->Engine);
    }
    CONTROL_USER_VIEW View = {Record->Mdl, Record->UserAddress, Record->Owner};
    CoreReleaseUserView(&View);
    ExFreePoolWithTag(Record->KernelAddress, POOL_TAG_ASIO_BUFFER);
    ExFreePoolWithTag(Record, POOL_TAG_ASIO_BUFFER);
}

PASIO_SHARED_BUFFER FindAsioBuffer(PCONTROL_CORE Core, ULONG64 AsioClientKey)
{
    PASIO_SHARED_BUFFER Record = AsioSharedBuffer;
    if (Record != nullptr && Record->AsioClientKey == AsioClientKey) {
        return Record;
    }
    /* A buffer of another client goes. */
    ReleaseAsioBuffer(Core);
    return nullptr;
}

/*
 * A buffer of Bytes in whole pages of its own (the mapping exposes whole
 * pages, read and write), mapped into the caller and zeroed. Every failure
 * releases what was taken.
 */
NTSTATUS AllocateAsioBuffer(ULONG Bytes, ULONG64 AsioClientKey, PASIO_SHARED_BUFFER *Result)
{
    *Result = nullptr;
    SIZE_T AllocationBytes = ROUND_TO_PAGES(static_cast<SIZE_T>(Bytes));
    PASIO_SHARED_BUFFER Record = static_cast<PASIO_SHARED_BUFFER>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_SHARED_BUFFER), POOL_TAG_ASIO_BUFFER));
    PVOID Buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, AllocationBytes, POOL_TAG_ASIO_BUFFER);
    CONTROL_USER_VIEW View = {};
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;

    if (Record == nullptr || Buffer == nullptr) {
        goto Exit;
    }
    Status = MapIntoCaller(Buffer, Bytes, LowPagePriority | MdlMappingNoExecute, &View);
    if (!NT_SUCCESS(Status)) {
        goto Exit;
    }
    RtlZeroMemory(Buffer, AllocationBytes);
    Record->Mdl = View.Mdl;
    Record->KernelAddress = Buffer;
    Record->UserAddress = View.UserAddress;
    Record->AsioClientKey = AsioClientKey;
    Record->BufferBytes = Bytes;
    Record->Owner = View.Owner;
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
    KeInitializeEvent(&MappingLock, SynchronizationEvent, TRUE);
}

VOID CoreDriverUnload(VOID)
{
    PAGED_CODE();

    AcquireMappingLock();
    ReleaseAsioBuffer(nullptr);
    ReleaseMappingLock();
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

VOID CoreReleaseUserView(PCONTROL_USER_VIEW View)
{
    PAGED_CODE();

    if (View->Mdl == nullptr) {
        return;
    }
    KAPC_STATE ApcState;
    BOOLEAN Attach = View->Owner != IoGetCurrentProcess();
    if (Attach) {
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(View->Owner), &ApcState);
    }
    MmUnmapLockedPages(reinterpret_cast<PVOID>(View->UserAddress), View->Mdl);
    if (Attach) {
        KeUnstackDetachProcess(&ApcState);
    }
    IoFreeMdl(View->Mdl);
    ObDereferenceObject(View->Owner);
    RtlZeroMemory(View, sizeof(*View));
}

VOID CoreMapMeterBlockPanel(PCONTROL_CORE Core, ULONG MapFlag, PULONG64 Cookie, PULONG64 UserAddress)
{
    PAGED_CODE();

    /* The panel maps again when a device arrives twice without a removal:
     * the earlier view goes first, as view B's always does. */
    RemapMeterView(Core, &Core->ViewA, MapFlag, Cookie, UserAddress);
}

VOID CoreMapMeterBlockAsio(PCONTROL_CORE Core, ULONG MapFlag, PULONG64 Cookie, PULONG64 UserAddress)
{
    PAGED_CODE();

    RemapMeterView(Core, &Core->ViewB, MapFlag, Cookie, UserAddress);
}

VOID CoreUnmapMeterBlockAsio(PCONTROL_CORE Core)
{
    PAGED_CODE();

    AcquireMappingLock();
    CoreReleaseUserView(&Core->ViewB);
    ReleaseMappingLock();
}

/* ---- the AsioSharedBuffer ------------------------------------------------- */

PASIO_SHARED_BUFFER AsioSharedBufferFind(PCONTROL_CORE Core, ULONG64 AsioClientKey)
{
    PAGED_CODE();

    AcquireMappingLock();
    PASIO_SHARED_BUFFER Record = FindAsioBuffer(Core, AsioClientKey);
    ReleaseMappingLock();
    return Record;
}

VOID AsioSharedBufferFree(PCONTROL_CORE Core)
{
    PAGED_CODE();

    AcquireMappingLock();
    ReleaseAsioBuffer(Core);
    ReleaseMappingLock();
}

NTSTATUS CoreLookupAsioBuffer(PCONTROL_CORE Core, const CONTROL_REQUEST *Request)
{
    PAGED_CODE();

    /* The lookup's one effect: a buffer of another key goes. */
    if (Request->RingAddress != 0) {
        AsioSharedBufferFind(Core, Request->AsioClientKey);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CoreAllocateAsioBuffer(PCONTROL_CORE Core, const CONTROL_REQUEST *Request)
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
        CoreReleaseUserView(&Core->ViewB);
    }
    Found = Key != 0 ? FindAsioBuffer(Core, Key) : nullptr;
    if (Bytes == 0) {
        ReleaseAsioBuffer(Core);
        Status = STATUS_SUCCESS;
        goto Exit;
    }
    if (Found != nullptr) {
        if (Core->Engine != nullptr && EngineAsioPending(Core->Engine) != 0) {
            /* The client still streams from it: it stays. */
            Status = STATUS_UNSUCCESSFUL;
            goto Exit;
        }
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "ELSE ASIO DEALLOCATE Clear %X\n", static_cast<ULONG>(Key));
        ReleaseAsioBuffer(Core);
    }
    /* Without a key the buffer could never be found or freed again. */
    if (Key == 0) {
        Status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    Status = AllocateAsioBuffer(Bytes, Key, &Record);
    if (!NT_SUCCESS(Status)) {
        goto Exit;
    }
    AsioSharedBuffer = Record;
    Status = WriteUserResult(Result, Record->UserAddress);
    if (!NT_SUCCESS(Status)) {
        /* The caller took its result page away meanwhile: it cannot learn
         * where the buffer is, so the buffer goes again. */
        ReleaseAsioBuffer(Core);
        Record = nullptr;
    }

Exit:
    if (Bytes != 0 && Record == nullptr) {
        WriteUserResult(Result, 0);
    }
    ReleaseMappingLock();
    return Status;
}

NTSTATUS CoreSetAsioChannelRing(PCONTROL_CORE Core, const CONTROL_REQUEST *Request)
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
        PASIO_SHARED_BUFFER Record = FindAsioBuffer(Core, Request->AsioClientKey);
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
