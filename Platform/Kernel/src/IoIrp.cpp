/*
 * IoIrp.cpp - I/O request packets of the stand-in I/O manager: allocation,
 * the call and completion paths, cancellation and the synchronous request
 * builders. Host code; the exported routines run in the caller's thread at
 * the caller's IRQL, exactly where Windows runs them.
 *
 * Stack locations follow the IRP, and the top driver's location is the last
 * one: IoCallDriver moves CurrentLocation down, IoCompleteRequest walks back
 * up and runs each completion routine with the device object of the location
 * above it (NULL above the top), honouring the success/error/cancel flags,
 * propagating PendingReturned and stopping at STATUS_MORE_PROCESSING_REQUIRED.
 *
 * The verifier knows every live IRP by address, so an I/O routine given a
 * freed IRP or something that is no IRP is reported without reading it. Each
 * IoCallDriver registers a frame for (IRP, location); IoMarkIrpPending marks
 * the newest frame of the current location, and when the dispatch routine
 * returns its status is checked against the mark.
 */
#include "KernelPrivate.h"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace {

/* IoCancelIrp exchanges the routine on another processor while the
   verifier's checks look at it: an atomic read, like the exchange. */
inline PDRIVER_CANCEL CancelRoutineOf(PIRP Irp)
{
    // Pairs each IRP operation with verifier bookkeeping held in one mutex-guarded singleton: the
    // set of live IRPs, a bounded history of freed addresses, and a chain of dispatch frames for
    // each (IRP, location). Most exported routines that take an IRP pass it through CheckIrp
    // first, so a freed or foreign pointer is reported instead of used. Allocation registers an
    // IRP, and ReleaseIrp moves it into the freed history. IofCallDriver pushes a frame around
    // each dispatch call, and MarkPending and IofCompleteRequest record marks and completion on
    // those frames. IRPs from the IoBuild* routines are finished by CompleteBuiltIrp, which
    // reports to the requester's status block and event.
    return __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE);
}

// How many freed addresses are remembered. Once an address ages out, a later use of it is reported
// as not an IRP rather than as freed.
constexpr size_t FreedIrpMemory = 1024;

// Recorded for each live IRP when it is registered. CheckIrp copies it out for IofCompleteRequest.
struct IrpInfo {
    BOOLEAN Built;        /* IoBuild*: the I/O manager completes it to the caller */
    ULONG OutputLength;   /* buffered output bytes the caller offered */
};

// Lives on IofCallDriver's stack for one dispatch call, so its flags can still be read after the
// IRP is freed. Once Completed is set, later pending marks no longer change Marked.
struct DispatchFrame {
    BOOLEAN Marked = FALSE;
    BOOLEAN Completed = FALSE;
    DispatchFrame *Below = nullptr; /* older frame of the same (IRP, location) */
};

// Freed keeps addresses in freeing order, and FreedCount counts each address's entries there. An
// address can be reused and freed again before its older entry ages out. CancelLock is the spin
// lock behind IoAcquireCancelSpinLock; Lock does not guard it.
struct IrpState {
    std::mutex Lock;
    std::unordered_map<PIRP, IrpInfo> Live;
    std::deque<PIRP> Freed;
    std::unordered_map<PIRP, size_t> FreedCount;
    // The key is the IRP and its CurrentLocation at dispatch, and the value is the newest frame.
    // Older frames with the same key hang off it through Below.
    std::map<std::pair<PIRP, int>, DispatchFrame *> Frames;
    KH_NODE_STASH<decltype(Live)> LiveNodes;
    KH_NODE_STASH<decltype(FreedCount)> FreedNodes;
    KH_NODE_STASH<decltype(Frames)> FrameNodes;
    KSPIN_LOCK CancelLock = 0;
};

// Allocated on the first call and never deleted.
IrpState &Irps()
{
    static IrpState *State = new IrpState;
    return *State;
}

/* Returns TRUE for a live IRP; reports otherwise. */
BOOLEAN CheckIrp(PIRP Irp, const char *Routine, PVOID Site, IrpInfo *Info = nullptr)
{
    IrpState &S = Irps();
    bool WasFreed = false;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        auto It = S.Live.find(Irp);
        if (It != S.Live.end()) {
            // The record is copied while the lock is still held.
            if (Info != nullptr)
                *Info = It->second;
            return TRUE;
        }
        // Decided under the lock but reported after releasing it, so VfReport runs without the IRP
        // lock held.
        WasFreed = S.FreedCount.count(Irp) != 0;
    }
    if (WasFreed)
        VfReport(KH_VIOLATION::IrpFreed, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, KH_TAG_IRP,
                 "%s given IRP %p, which has been freed", Routine, (void *)Irp);
    else
        VfReport(KH_VIOLATION::IrpBad, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                 "%s given %p, which is not an IRP", Routine, (void *)Irp);
    return FALSE;
}

// From here on CheckIrp accepts the address. IoReuseIrp does not call this, so a reused IRP keeps
// the record it already had.
void RegisterIrp(PIRP Irp, BOOLEAN Built, ULONG OutputLength)
{
    IrpState &S = Irps();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.LiveNodes.Put(S.Live, Irp, IrpInfo{Built, OutputLength});
}

// Zeroes the whole packet, then places both CurrentLocation and CurrentStackLocation one past the
// last location. StackSize 2 gives CurrentLocation 3 and a pointer just past the 2-entry array, so
// the first IoCallDriver lands both on location 2.
void InitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize, UCHAR AllocationFlags)
{
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    Irp->AllocationFlags = AllocationFlags;
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)(Irp + 1) + StackSize;
}

// A negative stack size fails without allocating. KhSendIrpSynchronous passes Injectable as FALSE.
PIRP AllocateIrp(CCHAR StackSize, PVOID Site, BOOLEAN Injectable = TRUE)
{
    if (StackSize < 0)
        return nullptr;
    USHORT Size = IoSizeOfIrp(StackSize);
    auto Irp = (PIRP)PoolAllocate(KH_POOL::NonPaged, Size, KH_TAG_IRP, Site, FALSE, Injectable);
    if (Irp == nullptr)
        return nullptr;
    InitializeIrp(Irp, Size, StackSize, 0);
    return Irp;
}

// Moves the address from the live set to the freed history and trims the history from its oldest
// end.
void ReleaseIrp(PIRP Irp, PVOID Site)
{
    IrpState &S = Irps();
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (auto Live = S.Live.find(Irp); Live != S.Live.end())
            S.LiveNodes.Take(S.Live, Live);
        S.Freed.push_back(Irp);
        if (auto Count = S.FreedCount.find(Irp); Count != S.FreedCount.end())
            ++Count->second;
        else
            S.FreedNodes.Put(S.FreedCount, Irp, 1);
        // Suppose the history grows to 1025 entries and the front address was freed twice. It is
        // popped, its count drops from 2 to 1, and it stays known as freed.
        while (S.Freed.size() > FreedIrpMemory) {
            PIRP Oldest = S.Freed.front();
            S.Freed.pop_front();
            auto It = S.FreedCount.find(Oldest);
            if (It != S.FreedCount.end() && --It->second == 0)
                S.FreedNodes.Take(S.FreedCount, It);
        }
    }
    // Cleared before the memory is returned to the pool.
    Irp->Type = 0;
    PoolFree(Irp, KH_TAG_IRP, TRUE, Site);
}

// Frees the system buffer only when IRP_DEALLOCATE_BUFFER marks it as owned by this IRP. Each MDL
// in the chain is then unlocked and freed, with Next saved before the free.
void FreeIrpWithBuffers(PIRP Irp, PVOID Site)
{
    if ((Irp->Flags & IRP_DEALLOCATE_BUFFER) && Irp->AssociatedIrp.SystemBuffer != nullptr)
        PoolFree(Irp->AssociatedIrp.SystemBuffer, KH_TAG_BUFFER, TRUE, Site);
    PMDL Mdl = Irp->MdlAddress;
    while (Mdl != nullptr) {
        PMDL Next = Mdl->Next;
        MmUnlockPages(Mdl);
        IoFreeMdl(Mdl);
        Mdl = Next;
    }
    ReleaseIrp(Irp, Site);
}

// Creates the key's entry on first use and puts Frame on top of its chain.
void PushFrame(PIRP Irp, int Location, DispatchFrame *Frame)
{
    IrpState &S = Irps();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Frames.find({Irp, Location});
    if (It == S.Frames.end())
        It = S.FrameNodes.Put(S.Frames, {Irp, Location}, nullptr);
    DispatchFrame *&Top = It->second;
    Frame->Below = Top;
    Top = Frame;
}

// Removes Frame from wherever it sits in the chain, not only from the top. The key is dropped once
// its chain is empty.
void PopFrame(PIRP Irp, int Location, DispatchFrame *Frame)
{
    IrpState &S = Irps();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Frames.find({Irp, Location});
    if (It == S.Frames.end())
        return;
    DispatchFrame **Link = &It->second;
    while (*Link != nullptr && *Link != Frame)
        Link = &(*Link)->Below;
    if (*Link == Frame)
        *Link = Frame->Below;
    if (It->second == nullptr)
        S.FrameNodes.Take(S.Frames, It);
}

// Does nothing when no dispatch call is running at that location, such as a completion that
// arrives after the dispatch routine has returned.
void NoteFrame(PIRP Irp, int Location, bool Marked, bool Completed)
{
    IrpState &S = Irps();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Frames.find({Irp, Location});
    if (It == S.Frames.end() || It->second == nullptr)
        return;
    /* A mark belongs to every call still running at this location: a
       driver that skipped its own location shares it with the one below. */
    if (Marked)
        for (DispatchFrame *F = It->second; F != nullptr; F = F->Below)
            if (!F->Completed)
                F->Marked = TRUE;
    // Marks every frame at the location. A pending mark made after completion has passed this
    // point is then no longer charged to those calls.
    if (Completed)
        for (DispatchFrame *F = It->second; F != nullptr; F = F->Below)
            F->Completed = TRUE;
}

// IofCompleteRequest later turns SL_PENDING_RETURNED into PendingReturned. The mark also goes to
// the frames running at this location.
void MarkPending(PIRP Irp)
{
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
    NoteFrame(Irp, Irp->CurrentLocation, true, false);
}

/* Completion to the requester of an IRP built by IoBuild*Request. */
void CompleteBuiltIrp(PIRP Irp, const IrpInfo &Info, PVOID Site)
{
    // Read now because the IRP is freed further down.
    NTSTATUS Status = Irp->IoStatus.Status;
    // Copies back only for a buffered input request with a caller buffer whose status is not an
    // error; warning and success statuses both copy.
    if ((Irp->Flags & IRP_BUFFERED_IO) && (Irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(Status) &&
        Irp->UserBuffer != nullptr) {
        ULONG_PTR Bytes = Irp->IoStatus.Information;
        // If a driver reports 64 bytes against a 16-byte buffer, this reports it and copies only
        // 16.
        if (Bytes > Info.OutputLength) {
            VfReport(KH_VIOLATION::IrpBadInformation, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                     "buffered request completed with Information %lu, larger than its output buffer of %u bytes",
                     (unsigned long)Bytes, Info.OutputLength);
            Bytes = Info.OutputLength;
        }
        if (Bytes != 0)
            memcpy(Irp->UserBuffer, Irp->AssociatedIrp.SystemBuffer, Bytes);
    }
    if (Irp->UserIosb != nullptr) {
        Irp->UserIosb->Status = Status;
        Irp->UserIosb->Information = Irp->IoStatus.Information;
    }
    // Saved before the IRP is freed and signalled after, so a woken waiter finds the IRP already
    // released.
    PKEVENT Event = Irp->UserEvent;
    FreeIrpWithBuffers(Irp, Site);
    if (Event != nullptr)
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
}

} // namespace

// Empties every live, freed and frame record and resets the cancel lock.
void IopIrpReset()
{
    IrpState &S = Irps();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.Live.clear();
    S.Freed.clear();
    S.FreedCount.clear();
    S.Frames.clear();
    S.LiveNodes.Clear();
    S.FreedNodes.Clear();
    S.FrameNodes.Clear();
    S.CancelLock = 0;
}

// Clears only the freed history: later uses of those addresses are reported as not an IRP, and
// live IRPs are untouched.
void IopIrpForgetFreed()
{
    IrpState &S = Irps();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.Freed.clear();
    S.FreedNodes.TakeAll(S.FreedCount);
}

/* ---- allocation --------------------------------------------------------- */

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    // Registered as not built, so completing this IRP all the way to the top is reported as
    // orphaned.
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoAllocateIrp", Site);
    PIRP Irp = AllocateIrp(StackSize, Site);
    if (Irp != nullptr)
        RegisterIrp(Irp, FALSE, 0);
    return Irp;
}

extern "C" VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    // Initialises caller memory of PacketSize bytes and makes it live for CheckIrp.
    InitializeIrp(Irp, PacketSize, StackSize, 0);
    RegisterIrp(Irp, FALSE, 0);
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoFreeIrp", Site);
    if (!CheckIrp(Irp, "IoFreeIrp", Site))
        return;
    // A cancel routine left set is reported, but the IRP is still freed.
    if (CancelRoutineOf(Irp) != nullptr)
        VfReport(KH_VIOLATION::IrpCancelRoutineSet, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                 "IoFreeIrp(%p) with its cancel routine still set", (void *)Irp);
    FreeIrpWithBuffers(Irp, Site);
}

extern "C" VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    PVOID Site = KH_CALLER();
    if (!CheckIrp(Irp, "IoReuseIrp", Site))
        return;
    if (CancelRoutineOf(Irp) != nullptr)
        VfReport(KH_VIOLATION::IrpCancelRoutineSet, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                 "IoReuseIrp(%p) with its cancel routine still set", (void *)Irp);
    // Uses the IRP's own size, stack count and allocation flags and keeps its live record. The
    // status is written after the zeroing.
    InitializeIrp(Irp, Irp->Size, Irp->StackCount, Irp->AllocationFlags);
    Irp->IoStatus.Status = Iostatus;
}

/* ---- call and completion ------------------------------------------------ */

extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoCallDriver", Site);
    if (!CheckIrp(Irp, "IoCallDriver", Site))
        return STATUS_INVALID_PARAMETER;
    // Location 1 is the last one usable, so only values above 1 can step down. An IRP from
    // IoAllocateIrp(1) starts at 2 and allows exactly one call.
    if (Irp->CurrentLocation <= 1) {
        VfReport(KH_VIOLATION::IrpStackOverflow, KH_BUGCHECK_NO_MORE_IRP_STACK_LOCATIONS, Site, 0,
                 "IoCallDriver(%p, IRP %p): no stack location left (StackCount %d)", (void *)DeviceObject,
                 (void *)Irp, Irp->StackCount);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Index and pointer move together onto the location the caller filled through
    // IoGetNextIrpStackLocation.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Stack->DeviceObject = DeviceObject;
    // Kept because the IRP may be freed during dispatch, and PopFrame needs the same key.
    int Location = Irp->CurrentLocation;
    UCHAR Major = Stack->MajorFunction;

    DispatchFrame Frame;
    PushFrame(Irp, Location, &Frame);
    // A major code above IRP_MJ_MAXIMUM_FUNCTION, or an empty slot, is failed and completed here
    // without calling into any driver.
    PDRIVER_DISPATCH Dispatch = Major <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[Major]
                                                                  : nullptr;
    NTSTATUS Status;
    if (Dispatch != nullptr) {
        Status = Dispatch(DeviceObject, Irp);
    } else {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        Status = STATUS_INVALID_DEVICE_REQUEST;
    }
    PopFrame(Irp, Location, &Frame);

    /* The IRP may be gone by now; only the frame is looked at. */
    if (Status == STATUS_PENDING && !Frame.Marked)
        VfReport(KH_VIOLATION::IrpPendingNotMarked, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                 "dispatch routine %s (major function 0x%02x, device %p) returned STATUS_PENDING without "
                 "IoMarkIrpPending (IRP %p)",
                 KhSiteText((const void *)Dispatch).c_str(), Major, (void *)DeviceObject, (void *)Irp);
    else if (Status != STATUS_PENDING && Frame.Marked)
        VfReport(KH_VIOLATION::IrpMarkedNotPending, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                 "dispatch routine %s (major function 0x%02x, device %p) marked IRP %p pending but returned "
                 "0x%08x",
                 KhSiteText((const void *)Dispatch).c_str(), Major, (void *)DeviceObject, (void *)Irp,
                 (unsigned)Status);
    return Status;
}

extern "C" VOID NTAPI IoMarkIrpPending(PIRP Irp)
{
    if (!CheckIrp(Irp, "IoMarkIrpPending", KH_CALLER()))
        return;
    MarkPending(Irp);
}

extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoCompleteRequest", Site);
    IrpInfo Info{};
    if (!CheckIrp(Irp, "IoCompleteRequest", Site, &Info))
        return;
    // CurrentLocation above StackCount means no driver holds a location, which is true of an IRP
    // never sent or already completed to the top.
    if (Irp->CurrentLocation > Irp->StackCount) {
        VfReport(KH_VIOLATION::IrpDoubleCompletion, KH_BUGCHECK_MULTIPLE_IRP_COMPLETE_REQUESTS, Site, 0,
                 "IoCompleteRequest(%p): the IRP is already completed (no driver owns a stack location)",
                 (void *)Irp);
        return;
    }
    // STATUS_PENDING is never a final status, so the IRP is left exactly as it was.
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        VfReport(KH_VIOLATION::IrpBadStatus, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                 "IoCompleteRequest(%p) with status STATUS_PENDING", (void *)Irp);
        return;
    }
    // Reported and cleared, and then completion continues.
    if (CancelRoutineOf(Irp) != nullptr) {
        VfReport(KH_VIOLATION::IrpCancelRoutineSet, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
                 "IoCompleteRequest(%p) with its cancel routine still set", (void *)Irp);
        InterlockedExchangePointer((PVOID volatile *)&Irp->CancelRoutine, nullptr);
    }

    // Stack starts at the completing driver's location while the IRP steps one up, so each pass
    // unwinds Stack with the IRP already one above it. With StackCount 2 and completion at
    // location 1, the first pass handles location 1 with CurrentLocation 2. The second handles
    // location 2 with CurrentLocation 3, above the top.
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         ++Stack, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        // Read from the location being unwound, so each completion routine sees whether the driver
        // below it marked the IRP pending.
        Irp->PendingReturned = (Stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        // CurrentLocation - 1 is Stack's location number.
        NoteFrame(Irp, Irp->CurrentLocation - 1, Irp->PendingReturned, true);
        NTSTATUS Status = Irp->IoStatus.Status;
        // Status picks the success or error flag. A cancelled IRP with SL_INVOKE_ON_CANCEL runs
        // its routine even when neither status flag matches.
        bool Invoke = (NT_SUCCESS(Status) && (Stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(Status) && (Stack->Control & SL_INVOKE_ON_ERROR)) ||
                      (Irp->Cancel && (Stack->Control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE Routine = Stack->CompletionRoutine;
        PVOID Context = Stack->Context;
        // The location is cleared only after its routine and context have been copied out.
        Stack->MinorFunction = 0;
        Stack->Flags = 0;
        Stack->Control = 0;
        Stack->CompletionRoutine = nullptr;
        Stack->Context = nullptr;
        Stack->FileObject = nullptr;
        if (Invoke && Routine != nullptr) {
            // The device of the location above; null when Stack was the top.
            PDEVICE_OBJECT Device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            /* The routine may free or resend the IRP when it returns
               STATUS_MORE_PROCESSING_REQUIRED: touch nothing after that. */
            if (Routine(Device, Irp, Context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // When no routine ran, the pending mark is carried up one location, where the next
            // pass reads it and the caller's frame records it. Above the top there is nothing left
            // to mark.
            MarkPending(Irp);
        }
    }

    // Reached only when every location unwound without STATUS_MORE_PROCESSING_REQUIRED.
    if (Info.Built) {
        CompleteBuiltIrp(Irp, Info, Site);
        return;
    }
    // The IRP is reported and left as it is: neither freed nor signalled.
    VfReport(KH_VIOLATION::IrpOrphaned, KH_BUGCHECK_DRIVER_VERIFIER_IOMANAGER_VIOLATION, Site, 0,
             "IRP %p allocated by a driver was completed up to the I/O manager: no completion routine kept it "
             "(it must return STATUS_MORE_PROCESSING_REQUIRED and free or reuse the IRP)",
             (void *)Irp);
}

extern "C" NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                   PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                                   BOOLEAN InvokeOnCancel)
{
    PVOID Site = KH_CALLER();
    if (!CheckIrp(Irp, "IoSetCompletionRoutineEx", Site))
        return STATUS_INVALID_PARAMETER;
    /* On Windows this allocates a small context and can fail. */
    if (FaultShouldFail(KH_TAG_COMPLETION, Site))
        return STATUS_INSUFFICIENT_RESOURCES;
    // The failure check runs before anything is set, so a failed call leaves the location
    // untouched.
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

/* ---- cancellation ------------------------------------------------------- */

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    *Irql = KeAcquireSpinLockRaiseToDpc(&Irps().CancelLock);
}

extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&Irps().CancelLock, Irql);
}

extern "C" PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    if (!CheckIrp(Irp, "IoSetCancelRoutine", KH_CALLER()))
        return nullptr;
    // Uses the same atomic exchange as IoCancelIrp, so only one of the two ever gets a given
    // routine. The previous routine is returned.
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile *)&Irp->CancelRoutine,
                                                      (PVOID)CancelRoutine);
}

extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "IoCancelIrp", Site);
    if (!CheckIrp(Irp, "IoCancelIrp", Site))
        return FALSE;
    KIRQL Irql;
    IoAcquireCancelSpinLock(&Irql);
    /* Completion routines read the flag on other processors, outside the
       cancel lock. */
    __atomic_store_n(&Irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_RELEASE);
    // Taken out atomically. With no routine set, the Cancel flag stays set, the lock is released
    // and FALSE is returned.
    auto Routine = (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile *)&Irp->CancelRoutine, nullptr);
    if (Routine == nullptr) {
        IoReleaseCancelSpinLock(Irql);
        return FALSE;
    }
    Irp->CancelIrql = Irql;
    // The device of the current location, or null when no driver holds a location.
    PDEVICE_OBJECT Device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    /* Runs at DISPATCH_LEVEL with the cancel lock held; the routine releases
       it with IoReleaseCancelSpinLock(Irp->CancelIrql). */
    Routine(Device, Irp);
    return TRUE;
}

/* ---- synchronous request builders -------------------------------------- */

namespace {

/* Hands a built IRP to its requester, or undoes it when a buffer could not
   be had. The I/O manager completes it to Event and IoStatusBlock. */
PIRP FinishBuiltIrp(PIRP Irp, bool Failed, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock, ULONG OutputLength,
                    PVOID Site)
{
    // Registered briefly so the release below treats this IRP like any other. Any system buffer or
    // MDL already attached goes with it.
    if (Failed) {
        RegisterIrp(Irp, TRUE, 0);
        FreeIrpWithBuffers(Irp, Site);
        return nullptr;
    }
    Irp->RequestorMode = KernelMode;
    Irp->UserIosb = IoStatusBlock;
    Irp->UserEvent = Event;
    Irp->Tail.Overlay.Thread = (PETHREAD)KeGetCurrentThread();
    // TRUE sends its completion through CompleteBuiltIrp, and OutputLength caps how much is copied
    // back.
    RegisterIrp(Irp, TRUE, OutputLength);
    return Irp;
}

} // namespace

extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength,
                                                    PVOID OutputBuffer, ULONG OutputBufferLength,
                                                    BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest", Site);
    // Sized to the target's StackSize, so every device below it gets a location.
    PIRP Irp = AllocateIrp(DeviceObject->StackSize, Site);
    if (Irp == nullptr)
        return nullptr;
    // Filled in the next location, which IoCallDriver makes current.
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    Next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    Next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    Next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;

    bool Failed = false;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions and takes the larger length. With 8 bytes in and 64
        // out, 64 are allocated and the 8 input bytes go at the front.
        ULONG Bytes = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (Bytes != 0) {
            PVOID System = PoolAllocate(KH_POOL::NonPaged, Bytes, KH_TAG_BUFFER, Site, TRUE);
            if (System == nullptr) {
                Failed = true;
                break;
            }
            if (InputBuffer != nullptr && InputBufferLength != 0)
                memcpy(System, InputBuffer, InputBufferLength);
            Irp->AssociatedIrp.SystemBuffer = System;
            Irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            // IRP_INPUT_OPERATION is what makes CompleteBuiltIrp copy the output back to
            // UserBuffer.
            if (OutputBuffer != nullptr && OutputBufferLength != 0)
                Irp->Flags |= IRP_INPUT_OPERATION;
        }
        Irp->UserBuffer = OutputBuffer;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Direct methods buffer only the input. The output is described by an MDL, locked for read
        // access under METHOD_IN_DIRECT and for write access under METHOD_OUT_DIRECT.
        if (InputBuffer != nullptr && InputBufferLength != 0) {
            PVOID System = PoolAllocate(KH_POOL::NonPaged, InputBufferLength, KH_TAG_BUFFER, Site, TRUE);
            if (System == nullptr) {
                Failed = true;
                break;
            }
            memcpy(System, InputBuffer, InputBufferLength);
            Irp->AssociatedIrp.SystemBuffer = System;
            Irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer != nullptr && OutputBufferLength != 0) {
            // Passing Irp links the MDL to Irp->MdlAddress, where FreeIrpWithBuffers later unlocks
            // and frees it.
            PMDL Mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, Irp);
            if (Mdl == nullptr) {
                Failed = true;
                break;
            }
            MmProbeAndLockPages(Mdl, KernelMode,
                                METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess
                                                                                        : IoWriteAccess);
        }
        break;
    // Hands the caller's pointers over unchanged, with nothing allocated or copied.
    case METHOD_NEITHER:
        Next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        Irp->UserBuffer = OutputBuffer;
        break;
    }
    return FinishBuiltIrp(Irp, Failed, Event, IoStatusBlock, OutputBufferLength, Site);
}

extern "C" PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                   PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest", Site);
    PIRP Irp = AllocateIrp(DeviceObject->StackSize, Site);
    if (Irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->MajorFunction = (UCHAR)MajorFunction;
    ULONG OutputLength = 0;
    bool Failed = false;
    // Only reads and writes get a buffer; other major functions get just the location.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        Next->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr)
            Next->Parameters.Read.ByteOffset = *StartingOffset;
        // DO_BUFFERED_IO wins when both flags are set. A device with neither flag gets only
        // UserBuffer.
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            PVOID System = PoolAllocate(KH_POOL::NonPaged, Length, KH_TAG_BUFFER, Site, TRUE);
            Failed = System == nullptr;
            if (!Failed) {
                Irp->AssociatedIrp.SystemBuffer = System;
                Irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                // A write copies the caller's data in now. A read marks the IRP as input, so
                // completion copies up to Length bytes back.
                if (MajorFunction == IRP_MJ_WRITE) {
                    memcpy(System, Buffer, Length);
                } else {
                    Irp->Flags |= IRP_INPUT_OPERATION;
                    OutputLength = Length;
                }
            }
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            PMDL Mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, Irp);
            Failed = Mdl == nullptr;
            if (!Failed)
                MmProbeAndLockPages(Mdl, KernelMode, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        }
        Irp->UserBuffer = Buffer;
    }
    return FinishBuiltIrp(Irp, Failed, Event, IoStatusBlock, OutputLength, Site);
}

/* ---- host API ----------------------------------------------------------- */

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with
// KhSendIrpSynchronous instead of reaching the orphan report.
NTSTATUS SignalSender(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

IO_STATUS_BLOCK KhSendIrpSynchronous(PDEVICE_OBJECT Device, const std::function<void(PIO_STACK_LOCATION)> &Prepare,
                                     NTSTATUS InitialStatus, ULONG_PTR InitialInformation)
{
    // Returned unchanged when the IRP cannot be allocated.
    IO_STATUS_BLOCK Result{};
    Result.Status = STATUS_INSUFFICIENT_RESOURCES;
    /* The PnP, power and I/O managers' own requests (REMOVE, CLOSE ...) must
       reach the driver whatever the injected memory situation. */
    PIRP Irp = AllocateIrp(Device->StackSize, KH_CALLER(), FALSE);
    if (Irp == nullptr)
        return Result;
    // Registered as not built; SignalSender keeps it from going up to the I/O manager.
    RegisterIrp(Irp, FALSE, 0);
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    // Status and Information start with the caller's values, so a driver that passes the request
    // on without setting them leaves these.
    Irp->IoStatus.Status = InitialStatus;
    Irp->IoStatus.Information = InitialInformation;
    Irp->RequestorMode = KernelMode;
    Prepare(IoGetNextIrpStackLocation(Irp));
    // Set with all three flags, so the event fires whatever the outcome, cancellation included.
    IoSetCompletionRoutine(Irp, SignalSender, &Done, TRUE, TRUE, TRUE);
    KhRunAtIrql(PASSIVE_LEVEL, [&] {
        // Only a STATUS_PENDING return waits for the event.
        if (IofCallDriver(Device, Irp) == STATUS_PENDING)
            KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
    });
    // Copied out before the IRP and any owned buffer or MDLs are freed.
    Result = Irp->IoStatus;
    FreeIrpWithBuffers(Irp, nullptr);
    return Result;
}
