/*
 * Resource.cpp - critical regions and executive resources (ERESOURCE) of
 * the stand-in kernel. Host code; runs in whatever host thread calls it.
 *
 * A critical region is a per-thread count of KeEnterCriticalRegion calls
 * not yet left (Windows' KernelApcDisable). A resource is a reader/writer
 * lock whose whole state lives in the object: the exclusive owner and its
 * recursion, the shared count, the number of waiters and a futex word that
 * every release bumps, guarded by a one-byte lock inside the resource.
 *
 * The verifier checks Windows' rules: an acquisition above APC_LEVEL, or at
 * PASSIVE_LEVEL with normal kernel APCs enabled (no critical region), a
 * release by a thread that holds nothing, the deletion of a resource that
 * is held, and a resource used before it was initialised are violations.
 * Shared acquisitions are counted, not tracked per thread; a new shared
 * acquirer does not wait behind a waiting exclusive one.
 */
#include "KernelPrivate.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace {

constexpr UCHAR ResourceSignature = 0x5E;

thread_local LONG CriticalRegionDepth = 0;

ULONG_PTR CurrentOwner()
{
    /* Unique per live thread and never 0. */
    return (ULONG_PTR)&CriticalRegionDepth | 1;
}

void ResourceLock(PERESOURCE Resource)
{
    unsigned Spins = 0;
    while (__atomic_exchange_n(&Resource->Lock, (UCHAR)1, __ATOMIC_ACQUIRE) != 0) {
        if (++Spins < 64)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}

void ResourceUnlock(PERESOURCE Resource)
{
    __atomic_store_n(&Resource->Lock, (UCHAR)0, __ATOMIC_RELEASE);
}

bool ResourceIsValid(PERESOURCE Resource, const char *Routine, PVOID Site)
{
    if (Resource != nullptr && Resource->Signature == ResourceSignature)
        return true;
    VfReport(KH_VIOLATION::ResourceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
             "%s on %p, which is not an initialised resource", Routine, (void *)Resource);
    return false;
}

/* The rules every acquisition obeys. */
bool CheckAcquire(PERESOURCE Resource, const char *Routine, PVOID Site)
{
    if (!VfCheckIrql(APC_LEVEL, Routine, Site))
        return false;
    if (KiCurrentIrql() < APC_LEVEL && CriticalRegionDepth <= 0)
        VfReport(KH_VIOLATION::ResourceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "%s of %p with normal kernel APCs enabled (no KeEnterCriticalRegion)", Routine,
                 (void *)Resource);
    return ResourceIsValid(Resource, Routine, Site);
}

/* Takes the resource when it is free for this kind of acquisition; called
 * with the resource locked. */
bool TryTake(PERESOURCE Resource, bool Exclusive)
{
    ULONG_PTR Me = CurrentOwner();
    if (Resource->ExclusiveOwner == Me) {
        ++Resource->ExclusiveCount; /* the owner's shared acquisitions count as exclusive */
        return true;
    }
    if (Exclusive) {
        if (Resource->ExclusiveOwner != 0 || Resource->SharedCount != 0)
            return false;
        Resource->ExclusiveOwner = Me;
        Resource->ExclusiveCount = 1;
        return true;
    }
    if (Resource->ExclusiveOwner != 0)
        return false;
    ++Resource->SharedCount;
    return true;
}

BOOLEAN Acquire(PERESOURCE Resource, bool Exclusive, BOOLEAN Wait)
{
    ResourceLock(Resource);
    for (;;) {
        if (TryTake(Resource, Exclusive)) {
            ResourceUnlock(Resource);
            return TRUE;
        }
        if (!Wait) {
            ResourceUnlock(Resource);
            return FALSE;
        }
        LONG Generation = Resource->Generation;
        __atomic_store_n(&Resource->Waiters, (USHORT)(Resource->Waiters + 1), __ATOMIC_RELEASE);
        ResourceUnlock(Resource);
        syscall(SYS_futex, (LONG *)&Resource->Generation, FUTEX_WAIT_PRIVATE, Generation, nullptr, nullptr, 0);
        ResourceLock(Resource);
        __atomic_store_n(&Resource->Waiters, (USHORT)(Resource->Waiters - 1), __ATOMIC_RELEASE);
    }
}

} // namespace

LONG KiCriticalRegionDepth()
{
    return CriticalRegionDepth;
}

extern "C" VOID NTAPI KeEnterCriticalRegion(VOID)
{
    ++CriticalRegionDepth;
}

extern "C" VOID NTAPI KeLeaveCriticalRegion(VOID)
{
    if (CriticalRegionDepth <= 0) {
        VfReport(KH_VIOLATION::ResourceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, KH_CALLER(), 0,
                 "KeLeaveCriticalRegion without a matching KeEnterCriticalRegion");
        return;
    }
    --CriticalRegionDepth;
}

extern "C" NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource)
{
    memset(Resource, 0, sizeof(*Resource));
    Resource->Signature = ResourceSignature;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource)
{
    PVOID Site = KH_CALLER();
    if (!ResourceIsValid(Resource, "ExDeleteResourceLite", Site))
        return STATUS_INVALID_PARAMETER;
    ResourceLock(Resource);
    bool Held = Resource->ExclusiveOwner != 0 || Resource->SharedCount != 0 || Resource->Waiters != 0;
    ResourceUnlock(Resource);
    if (Held)
        VfReport(KH_VIOLATION::ResourceMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "ExDeleteResourceLite of %p, which is held or waited for", (void *)Resource);
    Resource->Signature = 0;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait)
{
    if (!CheckAcquire(Resource, "ExAcquireResourceExclusiveLite", KH_CALLER()))
        return FALSE;
    return Acquire(Resource, true, Wait);
}

extern "C" BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait)
{
    if (!CheckAcquire(Resource, "ExAcquireResourceSharedLite", KH_CALLER()))
        return FALSE;
    return Acquire(Resource, false, Wait);
}

extern "C" VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "ExReleaseResourceLite", Site);
    if (!ResourceIsValid(Resource, "ExReleaseResourceLite", Site))
        return;
    ResourceLock(Resource);
    bool Released = true;
    if (Resource->ExclusiveOwner == CurrentOwner()) {
        if (--Resource->ExclusiveCount == 0)
            Resource->ExclusiveOwner = 0;
    } else if (Resource->ExclusiveOwner == 0 && Resource->SharedCount != 0) {
        --Resource->SharedCount;
    } else {
        Released = false;
    }
    bool Wake = Released && Resource->Waiters > 0;
    if (Released)
        __atomic_add_fetch(&Resource->Generation, 1, __ATOMIC_RELEASE);
    ResourceUnlock(Resource);
    if (!Released) {
        VfReport(KH_VIOLATION::ResourceMisuse, KH_BUGCHECK_RESOURCE_NOT_OWNED, Site, 0,
                 "ExReleaseResourceLite of %p, which this thread does not hold", (void *)Resource);
        return;
    }
    if (Wake)
        syscall(SYS_futex, (LONG *)&Resource->Generation, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

extern "C" BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource)
{
    return Resource != nullptr && __atomic_load_n(&Resource->ExclusiveOwner, __ATOMIC_ACQUIRE) == CurrentOwner();
}

extern "C" ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource)
{
    if (Resource == nullptr)
        return 0;
    ResourceLock(Resource);
    ULONG Count = Resource->ExclusiveOwner == CurrentOwner() ? Resource->ExclusiveCount : 0;
    ResourceUnlock(Resource);
    return Count;
}

extern "C" PVOID NTAPI ExEnterCriticalRegionAndAcquireResourceExclusive(PERESOURCE Resource)
{
    KeEnterCriticalRegion();
    if (!CheckAcquire(Resource, "ExEnterCriticalRegionAndAcquireResourceExclusive", KH_CALLER()))
        return nullptr;
    Acquire(Resource, true, TRUE);
    return nullptr;
}

extern "C" VOID NTAPI ExReleaseResourceAndLeaveCriticalRegion(PERESOURCE Resource)
{
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
}
