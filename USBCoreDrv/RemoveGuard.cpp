/*
 * RemoveGuard.cpp - the FDO's REMOVE_GUARD: every plug-and-play, power and
 * device-control request holds it while it runs, and removal waits until
 * the last holder has left before anything is freed.
 *
 * Kernel mode. Acquire and release run at any IRQL up to DISPATCH_LEVEL;
 * RemoveGuardReleaseAndWait only at PASSIVE_LEVEL (it waits).
 */
#include "Driver.h"

VOID RemoveGuardInitialize(PREMOVE_GUARD Guard)
{
    Guard->Count = 1;
    Guard->Removing = 0;
    KeInitializeEvent(&Guard->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS RemoveGuardAcquire(PREMOVE_GUARD Guard)
{
    InterlockedIncrement(&Guard->Count);
    if (ReadUCharAcquire(&Guard->Removing) != 0) {
        /* Removal has begun: this request never entered. */
        RemoveGuardRelease(Guard);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID RemoveGuardRelease(PREMOVE_GUARD Guard)
{
    if (InterlockedDecrement(&Guard->Count) == 0) {
        KeSetEvent(&Guard->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID RemoveGuardReleaseAndWait(PREMOVE_GUARD Guard)
{
    PAGED_CODE();

    WriteUCharRelease(&Guard->Removing, 1);
    RemoveGuardRelease(Guard); /* the caller's own acquisition */
    RemoveGuardRelease(Guard); /* the count of 1 from initialisation */
    KeWaitForSingleObject(&Guard->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
