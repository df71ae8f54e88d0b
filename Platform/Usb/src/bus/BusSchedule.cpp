/*
 * BusSchedule.cpp - the host controller's schedule: isochronous URBs queued
 * per pipe and moved packet by packet as the frames run, control URBs queued
 * for the bus thread or held for a device that does not answer,
 * cancellation, and completion as Windows reports it. Host code on the
 * stand-in kernel: submissions arrive at the caller's IRQL (up to
 * DISPATCH_LEVEL), frames run on the stepping thread or the bus thread.
 * Nothing is completed with the bus lock held; queued URBs complete at
 * DISPATCH_LEVEL, refused and cancelled ones at the caller's IRQL.
 */
#include "BusPrivate.h"

#include <algorithm>

namespace tavik::usb {

namespace {

VOID CancelQueuedUrb(PDEVICE_OBJECT Device, PIRP Irp);

struct _URB_ISOCH_TRANSFER *IsoOf(PIRP Irp)
{
    return &UrbOf(Irp)->UrbIsochronousTransfer;
}

ULONG IsoFrames(const struct _URB_ISOCH_TRANSFER *Iso)
{
    return Iso->NumberOfPackets / kPacketsPerFrame;
}

/* Frame numbers wrap; compare them by signed distance. */
LONG FramesFrom(ULONG From, ULONG To)
{
    return (LONG)(To - From);
}

/* The queued URB of a pipe whose frames include Frame (the first one; later
   URBs start later). Entries that ended earlier are ones being cancelled. */
PIRP UrbDueLocked(USB_PIPE *Pipe, ULONG Frame)
{
    for (PLIST_ENTRY Entry = Pipe->Queue.Flink; Entry != &Pipe->Queue; Entry = Entry->Flink) {
        PIRP Irp = CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
        const struct _URB_ISOCH_TRANSFER *Iso = IsoOf(Irp);
        const LONG Into = FramesFrom(Iso->StartFrame, Frame);
        if (Into < 0)
            return nullptr;
        if ((ULONG)Into < IsoFrames(Iso))
            return Irp;
    }
    return nullptr;
}

/* One packet of a URB in the current microframe. Absent is the status every
   packet gets when no start-of-frame reaches the device (suspended port),
   else USBD_STATUS_SUCCESS. */
void MovePacket(USB_BUS *Bus, const USB_PIPE *Pipe, struct _URB_ISOCH_TRANSFER *Iso, ULONG Index,
                USBD_STATUS Absent)
{
    USBD_ISO_PACKET_DESCRIPTOR &Packet = Iso->IsoPacket[Index];
    const ULONG EndOffset =
        Index + 1 < Iso->NumberOfPackets ? Iso->IsoPacket[Index + 1].Offset : Iso->TransferBufferLength;
    PUCHAR Data = (PUCHAR)Iso->hca.Reserved8[0] + Packet.Offset;
    const ULONG RoomBytes = EndOffset - Packet.Offset;
    Packet.Length = 0;
    if (Absent != USBD_STATUS_SUCCESS) {
        Packet.Status = Absent;
        return;
    }
    UsbResult Result;
    uint32_t Bytes = 0;
    if (USB_ENDPOINT_DIRECTION_IN(Pipe->EndpointAddress)) {
        /* The controller accepts at most one maximum packet per microframe. */
        const ULONG Accept = std::min<ULONG>(RoomBytes, Pipe->MaximumPacketSize);
        Result = Bus->Device.inPacket(Pipe->EndpointAddress, {Data, Accept}, Bytes);
    } else {
        Result = Bus->Device.outPacket(Pipe->EndpointAddress, {Data, RoomBytes});
        Bytes = RoomBytes;
    }
    Packet.Status = UsbdFromResult(Result);
    if (Result == UsbResult::Ok)
        Packet.Length = Bytes;
}

/* Takes the URBs that ended with Frame off every pipe, in queue order. */
void TakeFinishedLocked(USB_BUS *Bus, ULONG Frame, std::vector<PIRP> &Finished)
{
    for (auto &Pipe : Bus->Pipes) {
        PLIST_ENTRY Entry = Pipe->Queue.Flink;
        while (Entry != &Pipe->Queue) {
            PIRP Irp = CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
            Entry = Entry->Flink;
            const struct _URB_ISOCH_TRANSFER *Iso = IsoOf(Irp);
            if (FramesFrom(Iso->StartFrame, Frame) < (LONG)IsoFrames(Iso) - 1)
                break;
            /* A URB whose cancel routine is already running stays queued:
               the cancel routine removes and completes it. */
            if (IoSetCancelRoutine(Irp, nullptr) == nullptr)
                continue;
            RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
            FinishQueuedUrb(Irp, USBD_STATUS_SUCCESS);
            Finished.push_back(Irp);
        }
    }
}

/* Everything queued for the device: pipes (which go with it) and control
   URBs, finished with Status. */
void TakeEverythingLocked(USB_BUS *Bus, USBD_STATUS Status, std::vector<PIRP> &Taken)
{
    const size_t First = Taken.size();
    RemovePipesLocked(Bus, -1, Taken);
    Bus->Configuration.clear();
    Bus->ConfigurationHandle = 0;
    TakeQueuedLocked(&Bus->HeldControl, Taken);
    TakeQueuedLocked(&Bus->DeferredControl, Taken);
    for (size_t I = First; I < Taken.size(); ++I)
        FinishQueuedUrb(Taken[I], Status);
}

ULONG_PTR SequenceOf(PIRP Irp)
{
    return (ULONG_PTR)Irp->Tail.Overlay.DriverContext[0];
}

/* Takes the oldest control URB of List that is not being cancelled; with
   Wanted, only when it is that one. */
PIRP TakeOneLocked(PLIST_ENTRY List, PIRP Wanted = nullptr)
{
    for (PLIST_ENTRY Entry = List->Flink; Entry != List; Entry = Entry->Flink) {
        PIRP Irp = CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
        if (Wanted != nullptr && Irp != Wanted) {
            if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
                return nullptr;
            continue;
        }
        if (IoSetCancelRoutine(Irp, nullptr) != nullptr) {
            RemoveEntryList(Entry);
            return Irp;
        }
        if (Wanted != nullptr)
            return nullptr;
    }
    return nullptr;
}

/* The control URB this thread queued last and the event its submitter
   waits on (a synchronous submission's), for the wait that follows. */
struct QUEUED_CONTROL {
    USB_BUS *Bus;
    PIRP Irp;
    PKEVENT Event;
};
thread_local QUEUED_CONTROL LastQueuedControl{};

/* Runs a control URB taken off a queue: TRUE when it is finished (for
   the caller to complete), FALSE when it is held again, unanswered. */
bool RunTakenControl(USB_BUS *Bus, PIRP Irp)
{
    if (RunControlUrb(Bus, Irp))
        return true;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    const BOOLEAN Queued = QueueIrpLocked(&Bus->HeldControl, Irp);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (Queued)
        return false;
    FinishUrb(Irp, USBD_STATUS_CANCELED);
    return true;
}

/* Takes the next deferred control URB (with Wanted, only that one) and
   runs it to its completion (ControlLock held); FALSE when none was taken. */
bool RunNextDeferred(USB_BUS *Bus, PIRP Wanted = nullptr)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    PIRP Irp = TakeOneLocked(&Bus->DeferredControl, Wanted);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (Irp == nullptr)
        return false;
    if (RunTakenControl(Bus, Irp))
        CompleteUrb(Bus, Irp);
    return true;
}

VOID CancelQueuedUrb(PDEVICE_OBJECT Device, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    USB_BUS *Bus = NodeOf(Device)->Bus;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    /* The entry is in its queue, or self-linked when its queue was emptied
       while this routine waited for the lock. */
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    FinishQueuedUrb(Irp, USBD_STATUS_CANCELED);
    CompleteUrb(Bus, Irp, FALSE);
    WakeFlushes(Bus); /* a flush may be waiting for the deferred queue */
}

} // namespace

/* ---- statuses ------------------------------------------------------------- */

NTSTATUS NtStatusFromUsbd(USBD_STATUS Status)
{
    switch (Status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_PENDING: return STATUS_PENDING;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    default: return USBD_SUCCESS(Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

USBD_STATUS UsbdFromResult(UsbResult Result)
{
    switch (Result) {
    case UsbResult::Ok: return USBD_STATUS_SUCCESS;
    case UsbResult::Stall: return USBD_STATUS_STALL_PID;
    case UsbResult::NoResponse: return USBD_STATUS_DEV_NOT_RESPONDING;
    case UsbResult::TransactionError: return USBD_STATUS_XACT_ERROR;
    case UsbResult::DeviceGone: return USBD_STATUS_DEVICE_GONE;
    }
    return USBD_STATUS_XACT_ERROR;
}

PURB UrbOf(PIRP Irp)
{
    return (PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1;
}

PUCHAR UrbTransferBuffer(PURB Urb, PVOID Buffer, PMDL Mdl)
{
    if (Buffer != nullptr)
        return (PUCHAR)Buffer;
    if (Mdl != nullptr)
        return (PUCHAR)MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
    return nullptr;
}

void FinishUrb(PIRP Irp, USBD_STATUS Status)
{
    UrbOf(Irp)->UrbHeader.Status = Status;
    Irp->IoStatus.Status = NtStatusFromUsbd(Status);
    Irp->IoStatus.Information = 0;
}

void FinishQueuedUrb(PIRP Irp, USBD_STATUS Status)
{
    PURB Urb = UrbOf(Irp);
    if (Urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        struct _URB_ISOCH_TRANSFER *Iso = &Urb->UrbIsochronousTransfer;
        ULONG Errors = 0, Bytes = 0;
        for (ULONG I = 0; I < Iso->NumberOfPackets; ++I) {
            Errors += USBD_ERROR(Iso->IsoPacket[I].Status) ? 1 : 0;
            Bytes += Iso->IsoPacket[I].Length;
        }
        Iso->ErrorCount = Errors;
        if (Iso->TransferFlags & USBD_TRANSFER_DIRECTION_IN)
            Iso->TransferBufferLength = Bytes;
        if (Status == USBD_STATUS_SUCCESS && Errors == Iso->NumberOfPackets)
            Status = USBD_STATUS_ISOCH_REQUEST_FAILED;
    }
    FinishUrb(Irp, Status);
}

void CompleteUrbs(USB_BUS *Bus, const PIRP *Irps, size_t Count, BOOLEAN AtDispatch)
{
    if (Count == 0)
        return;
    KIRQL Irql = KeGetCurrentIrql();
    if (AtDispatch)
        KeRaiseIrql(DISPATCH_LEVEL, &Irql);
    for (size_t I = 0; I < Count; ++I) {
        PIRP Irp = Irps[I];
        PURB Urb = UrbOf(Irp);
        if (Urb != nullptr) {
            if (Urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER)
                ++Bus->ControlCompleted;
            else if (Urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN)
                ++Bus->IsoInCompleted;
            else
                ++Bus->IsoOutCompleted;
            if (Urb->UrbHeader.Status == USBD_STATUS_CANCELED)
                ++Bus->Cancelled;
            else if (USBD_ERROR(Urb->UrbHeader.Status))
                ++Bus->Failed;
        }
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    if (AtDispatch)
        KeLowerIrql(Irql);
}

NTSTATUS FailUrb(USB_BUS *Bus, PIRP Irp, USBD_STATUS Status)
{
    FinishUrb(Irp, Status);
    const NTSTATUS Result = Irp->IoStatus.Status;
    CompleteUrb(Bus, Irp, FALSE);
    return Result;
}

/* ---- queues ----------------------------------------------------------------- */

BOOLEAN QueueIrpLocked(PLIST_ENTRY List, PIRP Irp)
{
    IoSetCancelRoutine(Irp, CancelQueuedUrb);
    if (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(Irp, nullptr) != nullptr)
        return FALSE;
    /* Cancelled but its cancel routine already taken: it will remove the
       entry once it gets the lock, so the entry must be in a list. */
    InsertTailList(List, &Irp->Tail.Overlay.ListEntry);
    return TRUE;
}

void TakeQueuedLocked(PLIST_ENTRY List, std::vector<PIRP> &Taken)
{
    while (!IsListEmpty(List)) {
        PLIST_ENTRY Entry = RemoveHeadList(List);
        PIRP Irp = CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(Irp, nullptr) != nullptr)
            Taken.push_back(Irp);
        else
            InitializeListHead(Entry); /* its cancel routine owns it now */
    }
}

USB_PIPE *FindPipeLocked(USB_BUS *Bus, USBD_PIPE_HANDLE Handle)
{
    for (auto &Pipe : Bus->Pipes)
        if (Handle != nullptr && Pipe->Handle == Handle)
            return Pipe.get();
    return nullptr;
}

void RemovePipesLocked(USB_BUS *Bus, int InterfaceNumber, std::vector<PIRP> &Taken)
{
    const size_t First = Taken.size();
    auto Gone = [&](const std::unique_ptr<USB_PIPE> &Pipe) {
        return InterfaceNumber < 0 || Pipe->InterfaceNumber == InterfaceNumber;
    };
    for (auto &Pipe : Bus->Pipes)
        if (Gone(Pipe))
            TakeQueuedLocked(&Pipe->Queue, Taken);
    Bus->Pipes.erase(std::remove_if(Bus->Pipes.begin(), Bus->Pipes.end(), Gone), Bus->Pipes.end());
    /* A pipe's transfers end when it goes, as when a driver aborts it. */
    for (size_t I = First; I < Taken.size(); ++I)
        FinishQueuedUrb(Taken[I], USBD_STATUS_CANCELED);
}

NTSTATUS QueueControl(USB_BUS *Bus, PIRP Irp, BOOLEAN Held)
{
    IoMarkIrpPending(Irp);
    /* Read before the IRP is queued: the bus thread may complete it at once. */
    PKEVENT Event = Irp->UserEvent;
    const bool Stepped = !BusPaced(Bus);
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    Irp->Tail.Overlay.DriverContext[0] = (PVOID)++Bus->NextSequence;
    const BOOLEAN Queued = QueueIrpLocked(Held ? &Bus->HeldControl : &Bus->DeferredControl, Irp);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (!Queued) {
        FailUrb(Bus, Irp, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    if (Held)
        return STATUS_PENDING;
    /* One left unclaimed by its waiter goes to the bus thread. */
    const QUEUED_CONTROL Earlier = LastQueuedControl;
    LastQueuedControl = {};
    if (Earlier.Irp != nullptr && IsLiveBus(Earlier.Bus))
        WakeBusThread(Earlier.Bus);
    if (Stepped && Event != nullptr)
        LastQueuedControl = {Bus, Irp, Event};
    else
        WakeBusThread(Bus);
    return STATUS_PENDING;
}

void RunWaitedControl(PKEVENT Event)
{
    const QUEUED_CONTROL Queued = LastQueuedControl;
    LastQueuedControl = {};
    if (Queued.Irp == nullptr || !IsLiveBus(Queued.Bus))
        return;
    USB_BUS *Bus = Queued.Bus;
    bool Ran = false;
    if (Queued.Event == Event && !BusPaced(Bus)) {
        BusWorkScope Work(Bus);
        /* Busy (the bus thread or a frame's retry runs a transfer): the
           bus thread runs it in its turn. */
        std::unique_lock<std::recursive_mutex> DefaultPipe(Bus->ControlLock, std::try_to_lock);
        Ran = DefaultPipe.owns_lock() && RunNextDeferred(Bus, Queued.Irp);
    }
    /* Another wait, a transfer queued before it, a paced bus: the bus
       thread runs the queue. */
    if (!Ran)
        WakeBusThread(Bus);
}

void FailAllQueued(USB_BUS *Bus, USBD_STATUS Status)
{
    std::vector<PIRP> Taken;
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    TakeEverythingLocked(Bus, Status, Taken);
    Bus->GonePending = false;
    KeReleaseSpinLock(&Bus->Lock, Irql);
    std::sort(Taken.begin(), Taken.end(), [](PIRP A, PIRP B) { return SequenceOf(A) < SequenceOf(B); });
    CompleteUrbs(Bus, Taken);
    WakeFlushes(Bus); /* the deferred queue may be empty now */
}

/* ---- isochronous submission ----------------------------------------------------- */

NTSTATUS SubmitIsochronous(USB_BUS *Bus, PIRP Irp, PURB Urb)
{
    struct _URB_ISOCH_TRANSFER *Iso = &Urb->UrbIsochronousTransfer;
    const ULONG PacketsOffset = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket);
    if (Urb->UrbHeader.Length < PacketsOffset)
        return FailUrb(Bus, Irp, USBD_STATUS_INVALID_PARAMETER);
    const ULONG Packets = Iso->NumberOfPackets;
    /* High speed with one packet per microframe: whole frames only. */
    if (Packets == 0 || Packets > kMaxIsoPackets || Packets % kPacketsPerFrame != 0 ||
        Urb->UrbHeader.Length < PacketsOffset + Packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
        return FailUrb(Bus, Irp, USBD_STATUS_INVALID_PARAMETER);
    PUCHAR Buffer = UrbTransferBuffer(Urb, Iso->TransferBuffer, Iso->TransferBufferMDL);
    if (Buffer == nullptr || Iso->TransferBufferLength == 0)
        return FailUrb(Bus, Irp, USBD_STATUS_INVALID_PARAMETER);
    for (ULONG I = 0; I < Packets; ++I) {
        const ULONG EndOffset = I + 1 < Packets ? Iso->IsoPacket[I + 1].Offset : Iso->TransferBufferLength;
        if (Iso->IsoPacket[I].Offset > EndOffset || EndOffset > Iso->TransferBufferLength)
            return FailUrb(Bus, Irp, USBD_STATUS_INVALID_PARAMETER);
    }

    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    USB_PIPE *Pipe = FindPipeLocked(Bus, Iso->PipeHandle);
    if (Pipe == nullptr || Pipe->Type != UsbdPipeTypeIsochronous) {
        KeReleaseSpinLock(&Bus->Lock, Irql);
        return FailUrb(Bus, Irp, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    /* ASAP continues the pipe's stream right after its last queued URB; an
       idle pipe starts again at the next frame (or later, delayIsoStart). */
    ULONG Asap = Bus->Frame + (IsListEmpty(&Pipe->Queue) ? Bus->IsoStartDelay[IsoStartDelayIndex(Pipe->EndpointAddress)] : 0);
    if (!IsListEmpty(&Pipe->Queue)) {
        const struct _URB_ISOCH_TRANSFER *Last =
            IsoOf(CONTAINING_RECORD(Pipe->Queue.Blink, IRP, Tail.Overlay.ListEntry));
        const ULONG AfterLast = Last->StartFrame + IsoFrames(Last);
        if (FramesFrom(Asap, AfterLast) > 0)
            Asap = AfterLast;
    }
    ULONG Start = Asap;
    if (!(Iso->TransferFlags & USBD_START_ISO_TRANSFER_ASAP)) {
        Start = Iso->StartFrame;
        if (FramesFrom(Asap, Start) < 0 || (ULONG)FramesFrom(Bus->Frame, Start) >= kStartFrameReach) {
            KeReleaseSpinLock(&Bus->Lock, Irql);
            return FailUrb(Bus, Irp, USBD_STATUS_BAD_START_FRAME);
        }
    }
    Urb->UrbHeader.Status = USBD_STATUS_PENDING;
    Iso->StartFrame = Start;
    Iso->ErrorCount = 0;
    /* The direction is the endpoint's, whatever the flags said. */
    if (USB_ENDPOINT_DIRECTION_IN(Pipe->EndpointAddress))
        Iso->TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    else
        Iso->TransferFlags &= ~USBD_TRANSFER_DIRECTION_IN;
    for (ULONG I = 0; I < Packets; ++I) {
        Iso->IsoPacket[I].Length = 0;
        Iso->IsoPacket[I].Status = USBD_STATUS_NOT_ACCESSED_BY_HW;
    }
    Iso->hca.Reserved8[0] = Buffer;
    Irp->Tail.Overlay.DriverContext[0] = (PVOID)++Bus->NextSequence;
    IoMarkIrpPending(Irp);
    const BOOLEAN Queued = QueueIrpLocked(&Pipe->Queue, Irp);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    if (!Queued) {
        FinishQueuedUrb(Irp, USBD_STATUS_CANCELED);
        CompleteUrb(Bus, Irp, FALSE);
    }
    return STATUS_PENDING;
}

/* ---- frames ------------------------------------------------------------------------ */

BOOLEAN RunFrame(USB_BUS *Bus, BOOLEAN Paced)
{
    std::lock_guard<std::mutex> OneFrame(Bus->FrameLock);
    {
        std::lock_guard<std::mutex> Guard(Bus->WorkLock);
        if (Bus->Paced != (Paced != FALSE))
            return FALSE;
    }
    BusWorkScope Work(Bus);
    std::vector<PIRP> &Done = Bus->FrameDone;
    Done.clear();

    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    const ULONG Frame = Bus->Frame;
    if (Bus->GonePending) {
        /* The hub's look at the port: the device is gone. */
        Bus->GonePending = false;
        TakeEverythingLocked(Bus, USBD_STATUS_DEVICE_GONE, Done);
    }
    /* A suspended port sends no start-of-frame: the device's clock and
       streams stand still and every transaction fails. */
    const bool Sof = Bus->Connected && Bus->DevicePower == PowerDeviceD0;
    const USBD_STATUS Absent =
        Sof ? USBD_STATUS_SUCCESS : Bus->Connected ? Bus->Options.suspendedStatus : USBD_STATUS_DEVICE_GONE;
    for (ULONG Micro = 0; Micro < kPacketsPerFrame; ++Micro) {
        if (Sof)
            Bus->Device.startMicroframe();
        for (auto &Pipe : Bus->Pipes) {
            PIRP Irp = UrbDueLocked(Pipe.get(), Frame);
            if (Irp == nullptr)
                continue;
            struct _URB_ISOCH_TRANSFER *Iso = IsoOf(Irp);
            const ULONG Index = (Frame - Iso->StartFrame) * kPacketsPerFrame + Micro;
            MovePacket(Bus, Pipe.get(), Iso, Index, Absent);
        }
    }
    TakeFinishedLocked(Bus, Frame, Done);
    ++Bus->Frame;
    KeReleaseSpinLock(&Bus->Lock, Irql);

    ++Bus->Frames;
    if (Bus->VirtualClock)
        KhClockAdvance(10000); /* 1 ms in 100 ns units */
    std::stable_sort(Done.begin(), Done.end(), [](PIRP A, PIRP B) { return SequenceOf(A) < SequenceOf(B); });
    CompleteUrbs(Bus, Done);
    Done.clear();
    RetryHeldControl(Bus);
    return TRUE;
}

/* ---- queued control URBs ------------------------------------------------------------- */

void RunDeferredControl(USB_BUS *Bus)
{
    BusWorkScope Work(Bus);
    std::lock_guard<std::recursive_mutex> DefaultPipe(Bus->ControlLock);
    while (RunNextDeferred(Bus))
        ;
}

void RetryHeldControl(USB_BUS *Bus)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    const bool None = IsListEmpty(&Bus->HeldControl);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    /* A device that does not respond would only fail the retry again. */
    if (None || !Bus->Device.responding())
        return;
    BusWorkScope Work(Bus);
    std::lock_guard<std::recursive_mutex> DefaultPipe(Bus->ControlLock);
    std::vector<PIRP> Held, Done;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    TakeQueuedLocked(&Bus->HeldControl, Held);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    for (PIRP Irp : Held)
        if (RunTakenControl(Bus, Irp))
            Done.push_back(Irp);
    CompleteUrbs(Bus, Done);
}

bool DeferredControlWaiting(USB_BUS *Bus)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Bus->Lock, &Irql);
    const bool Waiting = !IsListEmpty(&Bus->DeferredControl);
    KeReleaseSpinLock(&Bus->Lock, Irql);
    return Waiting;
}

} // namespace tavik::usb
