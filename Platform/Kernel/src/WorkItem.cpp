/*
 * WorkItem.cpp - I/O work items of the stand-in kernel: IoAllocateWorkItem,
 * IoQueueWorkItem and IoFreeWorkItem. Host code.
 *
 * A queued item runs on a system worker thread at PASSIVE_LEVEL in the
 * System process, with a reference on its device object held from the
 * queueing until the routine has returned (so the device object outlives
 * the routine, as on Windows). The critical and hypercritical queues share
 * one worker, the others a second, so a routine that waits long does not
 * hold up the other queue. The item may be queued again, or freed, by its
 * own routine; the kernel touches it no more once the routine runs.
 *
 * The verifier reports an item queued while it is still queued, freed while
 * queued, a routine that returns above PASSIVE_LEVEL or inside a critical
 * region, and calls above DISPATCH_LEVEL.
 */
#include "SystemPrivate.h"

struct _IO_WORKITEM {
    ULONG Signature;
    volatile LONG Queued;
    PDEVICE_OBJECT DeviceObject;
};

namespace {

constexpr ULONG WorkItemSignature = 0x6B496F57; /* "WoIk" */

KH_WORKER &CriticalWorker()
{
    static KH_WORKER *Worker = new KH_WORKER;
    return *Worker;
}

KH_WORKER &DelayedWorker()
{
    static KH_WORKER *Worker = new KH_WORKER;
    return *Worker;
}

bool WorkItemIsValid(PIO_WORKITEM Item, const char *Routine, PVOID Site)
{
    if (Item != nullptr && Item->Signature == WorkItemSignature)
        return true;
    VfReport(KH_VIOLATION::WorkItemMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, KH_TAG_WORKITEM,
             "%s on %p, which is no allocated work item", Routine, (void *)Item);
    return false;
}

void RunWorkItem(PIO_WORKITEM Item, PIO_WORKITEM_ROUTINE Routine, PVOID Context)
{
    PDEVICE_OBJECT Device = Item->DeviceObject;
    /* Queueable again from here on, by the routine itself included. */
    __atomic_store_n(&Item->Queued, 0, __ATOMIC_RELEASE);
    LONG DepthBefore = KiCriticalRegionDepth();
    KIRQL IrqlAfter = PASSIVE_LEVEL;
    KhRunAtIrql(PASSIVE_LEVEL, [&] {
        Routine(Device, Context);
        IrqlAfter = KeGetCurrentIrql();
    });
    if (IrqlAfter != PASSIVE_LEVEL)
        VfReport(KH_VIOLATION::WorkItemMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, (PVOID)Routine,
                 KH_TAG_WORKITEM, "work item routine %p returned at IRQL %u", (void *)Routine, IrqlAfter);
    if (KiCriticalRegionDepth() != DepthBefore) {
        VfReport(KH_VIOLATION::WorkItemMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, (PVOID)Routine,
                 KH_TAG_WORKITEM, "work item routine %p returned inside %d critical region(s)", (void *)Routine,
                 (int)(KiCriticalRegionDepth() - DepthBefore));
        while (KiCriticalRegionDepth() > DepthBefore)
            KeLeaveCriticalRegion();
    }
    ObfDereferenceObject(Device);
}

} // namespace

extern "C" PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoAllocateWorkItem", Site);
    auto Item = (PIO_WORKITEM)PoolAllocate(KH_POOL::NonPaged, sizeof(IO_WORKITEM), KH_TAG_WORKITEM, Site, TRUE);
    if (Item == nullptr)
        return nullptr;
    Item->Signature = WorkItemSignature;
    Item->DeviceObject = DeviceObject;
    return Item;
}

extern "C" VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoFreeWorkItem", Site);
    if (!WorkItemIsValid(IoWorkItem, "IoFreeWorkItem", Site))
        return;
    if (__atomic_load_n(&IoWorkItem->Queued, __ATOMIC_ACQUIRE) != 0) {
        VfReport(KH_VIOLATION::WorkItemMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site,
                 KH_TAG_WORKITEM, "IoFreeWorkItem of %p while it is queued", (void *)IoWorkItem);
        return;
    }
    IoWorkItem->Signature = 0;
    PoolFree(IoWorkItem, KH_TAG_WORKITEM, TRUE, Site);
}

extern "C" VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                      WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoQueueWorkItem", Site);
    if (!WorkItemIsValid(IoWorkItem, "IoQueueWorkItem", Site))
        return;
    if (__atomic_exchange_n(&IoWorkItem->Queued, 1, __ATOMIC_ACQ_REL) != 0) {
        VfReport(KH_VIOLATION::WorkItemMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site,
                 KH_TAG_WORKITEM, "IoQueueWorkItem of %p, which is already queued", (void *)IoWorkItem);
        return;
    }
    ObfReferenceObject(IoWorkItem->DeviceObject);
    KH_WORKER &Worker =
        QueueType == CriticalWorkQueue || QueueType == HyperCriticalWorkQueue ? CriticalWorker() : DelayedWorker();
    Worker.Post([IoWorkItem, WorkerRoutine, Context] { RunWorkItem(IoWorkItem, WorkerRoutine, Context); });
}

void IopWorkItemsWaitIdle()
{
    CriticalWorker().WaitIdle();
    DelayedWorker().WaitIdle();
}

void IopWorkItemsReset()
{
    CriticalWorker().Stop();
    DelayedWorker().Stop();
}
