/*
 * FakeUsbDevice.cpp - the scripted USB stack of the streaming unit tests.
 */
#include "FakeUsbDevice.h"

#include <KernelHost.h>

#include <algorithm>

namespace {

FakeUsbDevice *Self(PDEVICE_OBJECT Device)
{
    return *static_cast<FakeUsbDevice **>(Device->DeviceExtension);
}

PURB UrbOf(PIRP Irp)
{
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1);
}

void Complete(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    KhRunAtIrql(DISPATCH_LEVEL, [Irp] { IoCompleteRequest(Irp, IO_NO_INCREMENT); });
}

} // namespace

// Each packet runs from its offset to the next packet's offset, and the last one runs to
// TransferBufferLength; dividing by 6 bytes per packed stereo 24-bit frame gives its frame count.
// For example, offsets 0, 36, …, 252 with a length of 288 give eight packets of 6 frames.
std::vector<ULONG> SUBMITTED_URB::PacketFrames() const
{
    std::vector<ULONG> Frames;
    for (size_t i = 0; i < Offsets.size(); i++) {
        ULONG End = i + 1 < Offsets.size() ? Offsets[i + 1] : TransferBufferLength;
        Frames.push_back((End - Offsets[i]) / 6);
    }
    return Frames;
}

FakeUsbDevice::FakeUsbDevice()
{
    Driver_ = KhCreateDriverObject(u"\\Driver\\FakeUsbHub");
    Driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    // The extension holds only the back pointer that Self reads. A StackSize of 1 is the figure
    // the engine's IRPs are sized against, with one location more.
    NTSTATUS Status = IoCreateDevice(Driver_, sizeof(FakeUsbDevice *), nullptr, FILE_DEVICE_USB, 0, FALSE, &Device_);
    if (NT_SUCCESS(Status)) {
        *static_cast<FakeUsbDevice **>(Device_->DeviceExtension) = this;
        Device_->StackSize = 1;
        Device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
}

FakeUsbDevice::~FakeUsbDevice()
{
    if (Device_ != nullptr) {
        IoDeleteDevice(Device_);
    }
    KhUnloadDriver(Driver_);
}

NTSTATUS FakeUsbDevice::Dispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
    FakeUsbDevice *This = Self(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PURB Urb = UrbOf(Irp);

    // Any other control code, or a missing URB, is completed at once at the caller's IRQL rather
    // than through Complete.
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || Urb == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    switch (Urb->UrbHeader.Function) {
    // Pipe resets are only counted and then succeed synchronously; they are never queued.
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        This->PipeResets_++;
        Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;

    case URB_FUNCTION_ISOCH_TRANSFER: {
        const struct _URB_ISOCH_TRANSFER &Iso = Urb->UrbIsochronousTransfer;
        // The URB is recorded as submitted, before anything can change it. At most 8 packet
        // offsets are kept, and OUT bytes are copied now so that later writes to the transfer
        // buffer leave the record as it was.
        SUBMITTED_URB Record{Iso.PipeHandle, Iso.TransferFlags, Iso.TransferBufferLength, Iso.Hdr.Length,
                             Iso.NumberOfPackets, {}, {}};
        for (ULONG i = 0; i < Iso.NumberOfPackets && i < 8; i++) {
            Record.Offsets.push_back(Iso.IsoPacket[i].Offset);
        }
        if ((Iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) {
            PUCHAR Bytes = static_cast<PUCHAR>(Iso.TransferBuffer);
            Record.OutBytes.assign(Bytes, Bytes + Iso.TransferBufferLength);
        }

        std::unique_lock<std::mutex> Guard(This->Lock_);
        This->Submitted_.push_back(std::move(Record));
        This->SubmittedCount_++;
        // The cancel routine is set before Irp->Cancel is checked. If a cancel came first and the
        // routine can still be cleared, Cancel will never run, so the IRP is completed here. The
        // lock is dropped first because that completion may resubmit through Dispatch, which takes
        // Lock_ again.
        IoSetCancelRoutine(Irp, Cancel);
        if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
            Guard.unlock();
            CompleteCancelled(Irp);
            return STATUS_CANCELLED;
        }
        // The IRP is marked pending while Lock_ is still held, so CompleteOldest or Cancel on
        // another thread can only find it once it is pending.
        IoMarkIrpPending(Irp);
        This->Queue_.push_back(Irp);
        return STATUS_PENDING;
    }

    default:
        /* No configuration requests here: the tests give the engine its pipes. */
        Urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
        Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
}

// This is the "cancelled before hardware" outcome: the header is cancelled, and every recorded
// packet is not accessed with a length of 0.
void FakeUsbDevice::CompleteCancelled(PIRP Irp)
{
    struct _URB_ISOCH_TRANSFER &Iso = UrbOf(Irp)->UrbIsochronousTransfer;
    Iso.Hdr.Status = USBD_STATUS_CANCELED;
    for (ULONG i = 0; i < Iso.NumberOfPackets && i < 8; i++) {
        Iso.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED_BY_HW;
        Iso.IsoPacket[i].Length = 0;
    }
    Complete(Irp, STATUS_CANCELLED);
}

VOID FakeUsbDevice::Cancel(PDEVICE_OBJECT Device, PIRP Irp)
{
    // The cancel spin lock is released first, and the IRP is then taken off Queue_ under Lock_.
    // With HoldCancelled set, the IRP stays pending in Held_, so it no longer appears in Queued.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    FakeUsbDevice *This = Self(Device);
    {
        std::lock_guard<std::mutex> Guard(This->Lock_);
        This->Queue_.erase(std::remove(This->Queue_.begin(), This->Queue_.end(), Irp), This->Queue_.end());
        if (This->HoldCancelled_) {
            This->Held_.push_back(Irp);
            return;
        }
    }
    // Completion happens outside Lock_ because the engine's completion routine may resubmit
    // through Dispatch.
    CompleteCancelled(Irp);
}

size_t FakeUsbDevice::Queued(USBD_PIPE_HANDLE Pipe)
{
    std::lock_guard<std::mutex> Guard(Lock_);
    return std::count_if(Queue_.begin(), Queue_.end(),
                         [Pipe](PIRP Irp) { return UrbOf(Irp)->UrbIsochronousTransfer.PipeHandle == Pipe; });
}

bool FakeUsbDevice::CompleteOldest(USBD_PIPE_HANDLE Pipe, NTSTATUS IrpStatus,
                                   const std::function<void(PIRP, PURB)> &Fill)
{
    PIRP Irp = nullptr;
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        for (auto It = Queue_.begin(); It != Queue_.end(); ++It) {
            // Only an IRP whose cancel routine can still be cleared is claimed. One whose routine
            // was already taken by a cancel is skipped and left to Cancel.
            if (UrbOf(*It)->UrbIsochronousTransfer.PipeHandle == Pipe && IoSetCancelRoutine(*It, nullptr) != nullptr) {
                Irp = *It;
                Queue_.erase(It);
                break;
            }
        }
    }
    if (Irp == nullptr) {
        return false;
    }

    PURB Urb = UrbOf(Irp);
    struct _URB_ISOCH_TRANSFER &Iso = Urb->UrbIsochronousTransfer;
    BOOLEAN In = (Iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // These defaults apply before Fill: success, or ISOCH_REQUEST_FAILED for a failing IRP status.
    // Each packet succeeds, IN lengths are 0, and OUT lengths are the packet's span (36 for six
    // frames). Fill may override any of this, Irp->Cancel included.
    Iso.Hdr.Status = NT_SUCCESS(IrpStatus) ? USBD_STATUS_SUCCESS : USBD_STATUS_ISOCH_REQUEST_FAILED;
    Iso.ErrorCount = 0;
    for (ULONG i = 0; i < Iso.NumberOfPackets && i < 8; i++) {
        ULONG End = i + 1 < Iso.NumberOfPackets ? Iso.IsoPacket[i + 1].Offset : Iso.TransferBufferLength;
        Iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        Iso.IsoPacket[i].Length = In ? 0 : End - Iso.IsoPacket[i].Offset;
    }
    if (Fill) {
        Fill(Irp, Urb);
    }
    Complete(Irp, IrpStatus);
    return true;
}

void FakeUsbDevice::HoldCancelled(bool Hold)
{
    std::lock_guard<std::mutex> Guard(Lock_);
    HoldCancelled_ = Hold;
}

size_t FakeUsbDevice::Held()
{
    std::lock_guard<std::mutex> Guard(Lock_);
    return Held_.size();
}

void FakeUsbDevice::ReleaseHeld()
{
    std::vector<PIRP> Held;
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        // The held IRPs are swapped out under the lock and completed on the calling thread without
        // it, so resubmissions from their completions cannot deadlock on Lock_.
        Held.swap(Held_);
    }
    for (PIRP Irp : Held) {
        CompleteCancelled(Irp);
    }
}

std::vector<SUBMITTED_URB> FakeUsbDevice::Submitted()
{
    std::lock_guard<std::mutex> Guard(Lock_);
    // A copy is returned so callers can walk it while URBs keep arriving.
    return Submitted_;
}

void FakeUsbDevice::ClearSubmitted()
{
    std::lock_guard<std::mutex> Guard(Lock_);
    // Only the records are cleared; SubmittedCount_ keeps counting.
    Submitted_.clear();
}

ULONG FakeUsbDevice::SubmittedCount()
{
    std::lock_guard<std::mutex> Guard(Lock_);
    return SubmittedCount_;
}
