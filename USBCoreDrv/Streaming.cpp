/*
 * Streaming.cpp - the isochronous streams' bus mechanics: pipe choice,
 * stream start, URB construction, submission and resubmission, the
 * completion routines' outcome decisions, and the stop.
 *
 * Kernel mode. Start and stop run at PASSIVE_LEVEL in the calling thread.
 * The completion routines run at DISPATCH_LEVEL (like DPCs) and keep their
 * IRPs (STATUS_MORE_PROCESSING_REQUIRED): a URB circulates - submitted,
 * completed, refilled and submitted again - until its stream stops or the
 * bus fails it. The audio content of each completion (unpack, distribution,
 * mix, pack, period and ASIO accounting) is StreamAudio.cpp's and runs here
 * under the direction's engine spin lock, together with the refill; the
 * resubmission follows once the lock is released.
 *
 * Ownership: a URB counts in its stream's InFlightCount from just before
 * it is handed to the bus until its completion ends it (or its completion
 * routine cannot be registered, in which case it was never sent). Only a
 * stream whose count is 0 may be freed, and only after the direction's lock
 * has been taken once more: the count's last decrement and the stop event
 * are done under that lock, so the completion that ended the last URB has
 * then finished touching the stream. A completion that resubmits touches
 * nothing of the stream once IoCallDriver has the IRP.
 */
#include "IsoStream.h"

#include "ControlCore.h"
#include "EngineControl.h"
#include "PoolTags.h"
#include "Ring.h"
#include "Trace.h"
#include "UsbRequests.h"

namespace {

enum class URB_OUTCOME {
    Process, /* refill and resubmit */
    Retry,   /* cancelled before the hardware touched it: reuse the IRP, then process */
    End,     /* never resubmitted while the stream lives */
};

inline PKSPIN_LOCK DirectionLock(PUSB_AUDIO_ENGINE Engine, ULONG Direction)
{
    return Direction == ENGINE_DIRECTION_CAPTURE ? &Engine->CaptureLock : &Engine->RenderLock;
}

inline PCSTR DirectionName(ULONG Direction)
{
    return Direction == ENGINE_DIRECTION_CAPTURE ? "capture" : "render";
}

/* Requests a direction keeps in flight: 10 for capture, UsbBufferCount for
 * render. The count is read from the user-writable MeterBlock, so it is
 * bounded by the IRP table's row. */
ULONG StreamUrbCount(PUSB_AUDIO_ENGINE Engine, ULONG Direction)
{
    if (Direction == ENGINE_DIRECTION_CAPTURE) {
        return STREAM_CAPTURE_URBS;
    }
    ULONG Count = Engine->MeterBlock != nullptr ? ReadULongAcquire(&Engine->MeterBlock->UsbBufferCount) : 0;
    return Count < ENGINE_URBS_PER_DIRECTION ? Count : ENGINE_URBS_PER_DIRECTION;
}

template <ULONG StatusCount>
BOOLEAN AnyPacketStatus(const struct _URB_ISOCH_TRANSFER &Iso, const USBD_STATUS (&Statuses)[StatusCount])
{
    ULONG Packets = Iso.NumberOfPackets < ENGINE_PACKETS_PER_URB ? Iso.NumberOfPackets : ENGINE_PACKETS_PER_URB;
    for (ULONG i = 0; i < Packets; i++) {
        for (USBD_STATUS Status : Statuses) {
            if (Iso.IsoPacket[i].Status == Status) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

/*
 * What a completed URB does next. A stop in progress or a cancelled IRP
 * ends it. A failed IRP is retried only when the URB was cancelled before
 * the controller touched one of its packets (render also accepts the
 * isochronous-request-failed form of that); any other failure ends it. A
 * successful capture URB ends when a packet shows the device is not there
 * any more or not answering.
 */
URB_OUTCOME DecideOutcome(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PIRP Irp, PURB Urb)
{
    const struct _URB_ISOCH_TRANSFER &Iso = Urb->UrbIsochronousTransfer;

    if (ReadULongAcquire(&Engine->Stopping) != 0 || ReadBooleanAcquire(&Irp->Cancel)) {
        return URB_OUTCOME::End;
    }
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        BOOLEAN Cancelled = Iso.Hdr.Status == USBD_STATUS_CANCELED ||
                            (Direction == ENGINE_DIRECTION_RENDER && Iso.Hdr.Status == USBD_STATUS_ISOCH_REQUEST_FAILED);
        return Cancelled && AnyPacketStatus(Iso, {USBD_STATUS_NOT_ACCESSED_BY_HW}) ? URB_OUTCOME::Retry
                                                                                 : URB_OUTCOME::End;
    }
    if (Direction == ENGINE_DIRECTION_CAPTURE && Iso.ErrorCount != 0 &&
        AnyPacketStatus(Iso, {USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_XACT_ERROR, USBD_STATUS_DEVICE_GONE})) {
        return URB_OUTCOME::End;
    }
    return URB_OUTCOME::Process;
}

/* The URB is no longer in flight. The last one clears the direction's
 * running flag and sets the stop event. */
VOID StreamEndUrb(PISO_STREAM Stream)
{
    PUSB_AUDIO_ENGINE Engine = Stream->Engine;
    ULONG Direction = Stream->Direction;
    PKSPIN_LOCK Lock = DirectionLock(Engine, Direction);

    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(Lock);
    if (InterlockedDecrement(&Stream->InFlightCount) == 0) {
        if (Direction == ENGINE_DIRECTION_CAPTURE) {
            Engine->CaptureRunning = 0;
        } else {
            Engine->RenderRunning = 0;
        }
        KeSetEvent(&Stream->StopEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(Lock, OldIrql);
}

/*
 * Hands the request's IRP to the bus: its first trip (counted in flight
 * here) or a resubmission from its completion (counted already). A
 * completion routine that cannot be registered leaves the URB unsent: it is
 * counted out at once, so a stop never waits for it. Returns STATUS_SUCCESS
 * when the URB went down, else the failing status (a failure of the bus
 * itself also reaches the completion routine, which ends the URB).
 *
 * Never called with the direction's lock held: a bus that refuses the URB
 * (cancelled while its completion ran, device gone) completes it inside
 * IoCallDriver, in this thread, and that completion takes the lock.
 */
NTSTATUS StreamSubmitUrb(PISO_STREAM Stream, PISO_REQUEST Request, BOOLEAN FirstTrip)
{
    PUSB_AUDIO_ENGINE Engine = Stream->Engine;
    PIRP Irp = Request->Irp;
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);

    Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    Next->Parameters.Others.Argument1 = Request->Urb;
    Next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;

    if (FirstTrip) {
        InterlockedIncrement(&Stream->InFlightCount);
    }
    NTSTATUS Status = IoSetCompletionRoutineEx(
        Engine->FunctionalDeviceObject, Irp,
        Stream->Direction == ENGINE_DIRECTION_CAPTURE ? CaptureUrbComplete : RenderUrbComplete, Request, TRUE, TRUE,
        TRUE);
    if (!NT_SUCCESS(Status)) {
        DRV_TRACE(DRV_TRACE_WARNING, "%s URB %u: IoSetCompletionRoutineEx failed %X, URB not sent\n",
                  DirectionName(Stream->Direction), Request->Index, Status);
        StreamEndUrb(Stream);
        return Status;
    }
    /* From here the request belongs to the bus until its completion. */
    Status = IoCallDriver(Engine->LowerDeviceObject, Irp);
    return NT_SUCCESS(Status) ? STATUS_SUCCESS : Status;
}

/* Frees the requests, their URBs and the stream; the IRPs stay in the
 * IRP table. Only for a stream with nothing in flight. */
VOID StreamFree(PUSB_AUDIO_ENGINE Engine, PISO_STREAM Stream)
{
    PKSPIN_LOCK Lock = DirectionLock(Engine, Stream->Direction);
    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(Lock);
    KeReleaseSpinLock(Lock, OldIrql);

    for (PISO_REQUEST &Request : Stream->Requests) {
        if (Request == nullptr) {
            continue;
        }
        if (Request->TransferBuffer != nullptr) {
            RtlZeroMemory(Request->TransferBuffer, Request->BufferBytes);
        }
        ExFreePoolWithTag(Request->Urb, POOL_TAG_USB);
        ExFreePoolWithTag(Request, POOL_TAG_USB);
        Request = nullptr;
    }
    ExFreePoolWithTag(Stream, POOL_TAG_USB);
}

/*
 * Waits until the bus has given back every URB of the stream. The first 40
 * waits of 100 ms end early when the stop event is set; a stream that never
 * had a URB in flight is never signalled and takes all 40. URBs still out
 * after that are cancelled requests the bus has not completed yet: their
 * requests, URBs and IRPs are the bus's until it does, so the wait goes on
 * (in 100 ms steps) rather than free memory the bus may still write.
 */
VOID StreamWaitForUrbs(PISO_STREAM Stream)
{
    LARGE_INTEGER Timeout;
    Timeout.QuadPart = -STREAM_STOP_WAIT_100NS;

    for (ULONG Wait = 1;; Wait++) {
        NTSTATUS Status = KeWaitForSingleObject(&Stream->StopEvent, Executive, KernelMode, FALSE, &Timeout);
        LONG InFlight = ReadAcquire(&Stream->InFlightCount);
        if (InFlight == 0 && (Status == STATUS_SUCCESS || Wait >= STREAM_STOP_WAITS)) {
            return;
        }
        if (Status == STATUS_SUCCESS) {
            /* Set when every URB had ended during the start, before others
             * went out: it says nothing about these. */
            KeDelayExecutionThread(KernelMode, FALSE, &Timeout);
        }
        if (Wait == STREAM_STOP_WAITS) {
            DRV_TRACE(DRV_TRACE_ERROR, "%s stream: %d URBs still held by the bus after %u waits; waiting on\n",
                      DirectionName(Stream->Direction), InFlight, STREAM_STOP_WAITS);
        }
    }
}

/*
 * The pipes streaming uses, from PipeList (isochronous pipes only): OUT is
 * the last OUT pipe; IN the last IN pipe whose Interval is not 7, or the
 * last IN pipe when every one has Interval 7.
 */
VOID ChooseStreamPipes(PUSB_AUDIO_ENGINE Engine, PUSBD_PIPE_INFORMATION *OutPipe, PUSBD_PIPE_INFORMATION *InPipe)
{
    PUSBD_PIPE_INFORMATION LastIn = nullptr;

    *OutPipe = *InPipe = nullptr;
    for (ULONG p = 0; p < Engine->PipeCount && p < ENGINE_PIPE_LIST_SIZE; p++) {
        PUSBD_PIPE_INFORMATION Pipe = Engine->PipeList[p];
        if (Pipe == nullptr || Pipe->PipeType != UsbdPipeTypeIsochronous) {
            continue;
        }
        if (USB_ENDPOINT_DIRECTION_OUT(Pipe->EndpointAddress)) {
            *OutPipe = Pipe;
            continue;
        }
        LastIn = Pipe;
        if (Pipe->Interval != 7) {
            *InPipe = Pipe;
        }
    }
    if (*InPipe == nullptr) {
        *InPipe = LastIn;
    }
}

PISO_STREAM AllocateStream()
{
    /* Zeroed: no requests, nothing in flight. */
    return static_cast<PISO_STREAM>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ISO_STREAM), POOL_TAG_USB));
}

VOID SetRunning(PUSB_AUDIO_ENGINE Engine, ULONG Direction, ULONG Running)
{
    if (Direction == ENGINE_DIRECTION_CAPTURE) {
        Engine->CaptureRunning = Running;
    } else {
        Engine->RenderRunning = Running;
    }
}

/*
 * Starts one direction's stream. A stream with at least one URB in flight
 * is kept even when some of its URBs could not be started (it runs with
 * fewer); one with none is freed, and the result is then a failure.
 */
NTSTATUS StartDirection(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PUSBD_PIPE_INFORMATION Pipe,
                        PISO_STREAM *Started)
{
    EnginePublishStream(Started, nullptr);
    ResetPipe(Engine, Pipe->PipeHandle);
    PISO_STREAM Stream = AllocateStream();
    if (Stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Stream->Engine = Engine;
    Stream->Direction = Direction;
    /* Set first: the completion that ends the stream's last URB clears it. */
    SetRunning(Engine, Direction, 1);
    NTSTATUS Status = StreamStart(Engine, Direction, Stream, Pipe);

    /* Capture must have a URB in flight; render keeps a stream that started
     * cleanly with no URBs (a URB count of 0). */
    BOOLEAN Keep = ReadAcquire(&Stream->InFlightCount) > 0 ||
                   (Direction == ENGINE_DIRECTION_RENDER && NT_SUCCESS(Status));
    if (!Keep) {
        DRV_TRACE(DRV_TRACE_ERROR, "%s stream did not start: %X\n", DirectionName(Direction), Status);
        SetRunning(Engine, Direction, 0);
        StreamFree(Engine, Stream);
        return NT_SUCCESS(Status) ? STATUS_UNSUCCESSFUL : Status;
    }
    EnginePublishStream(Started, Stream);
    return Status;
}

} // namespace

VOID StallMilliseconds(ULONG Milliseconds)
{
    PAGED_CODE();

    for (ULONG Ms = 0; Ms < Milliseconds; Ms++) {
        for (ULONG Step = 0; Step < 10; Step++) {
            KeStallExecutionProcessor(100);
        }
    }
}

NTSTATUS EngineStartStreams(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    PUSBD_PIPE_INFORMATION OutPipe, InPipe;
    NTSTATUS Status = STATUS_SUCCESS;

    if (Engine->RenderStream != nullptr || Engine->CaptureStream != nullptr) {
        Engine->Streaming = 1;
        return STATUS_INVALID_PARAMETER;
    }

    WriteULongRelease(&Engine->Stopping, 0);
    Engine->Streaming = 0;
    WriteULongRelease(&Engine->RenderNeedsData, 0);
    WriteULongRelease(&Engine->CaptureBlockReady, 0);
    Engine->CapturePositionFrames = 0;
    Engine->RenderPositionFrames = 0;
    /* Both streams count their frames from here, each from the USB frame
     * its first URB runs in; the ASIO output waits for its first input
     * block. */
    Engine->CaptureBlockFrame = 0;
    Engine->RenderUrbFrames = 0;
    for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
        WriteULongRelease(&Engine->StreamStartUrbs[Direction], 0);
        Engine->StreamStartFrames[Direction][0] = 0;
    }
    WriteULong64Release(&Engine->AsioInputAnchor, 0);
    if (Engine->MeterBlock != nullptr) {
        ULONG Period = Engine->AsioPeriodFrames > 0 ? static_cast<ULONG>(Engine->AsioPeriodFrames) : 0;
        Engine->AsioOutputLead = AsioOutputLeadFrames(ReadULongAcquire(&Engine->MeterBlock->SampleRate), Period,
                                                      StreamUrbCount(Engine, ENGINE_DIRECTION_RENDER));
    }
    Engine->Unconfigure = 1;
    if (Engine->MeterBlock != nullptr) {
        WriteRelease(&Engine->MeterBlock->AsioWatchdog, 0);
    }
    EngineZeroPeaks(Engine);

    ChooseStreamPipes(Engine, &OutPipe, &InPipe);

    /* Capture first: render packet sizes follow the captured ones. */
    if (InPipe != nullptr) {
        Status = StartDirection(Engine, ENGINE_DIRECTION_CAPTURE, InPipe, &Engine->CaptureStream);
        if (Engine->CaptureStream == nullptr) {
            return Status;
        }
    }
    if (OutPipe != nullptr) {
        Status = StartDirection(Engine, ENGINE_DIRECTION_RENDER, OutPipe, &Engine->RenderStream);
        if (Engine->RenderStream == nullptr) {
            return Status;
        }
        Engine->Streaming = 1;
        return Status;
    }
    if (InPipe != nullptr) {
        Engine->Streaming = 1;
        return Status;
    }
    DRV_TRACE(DRV_TRACE_ERROR, "EngineStartStreams: no isochronous pipe\n");
    EngineStopStreaming(Engine);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS StreamStart(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_STREAM Stream, PUSBD_PIPE_INFORMATION Pipe)
{
    PAGED_CODE();

    PDEVICE_OBJECT Lower = Engine->LowerDeviceObject;
    NTSTATUS Status = ResetPipe(Engine, Pipe->PipeHandle);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    Stream->Engine = Engine;
    Stream->Direction = Direction;
    Stream->InFlightCount = 0;
    KeInitializeEvent(&Stream->StopEvent, NotificationEvent, FALSE);
    Stream->Pipe = Pipe;
    RtlZeroMemory(Stream->Requests, sizeof(Stream->Requests));

    ULONG Count = StreamUrbCount(Engine, Direction);
    for (ULONG i = 0; i < Count; i++) {
        PIRP &Irp = Engine->IrpTable[Direction][i];
        PUCHAR TransferBuffer = Engine->TransferBuffers[Direction * ENGINE_URBS_PER_DIRECTION + i];
        if (TransferBuffer == nullptr) {
            Status = STATUS_INVALID_DEVICE_STATE;
            continue;
        }

        PISO_REQUEST Request =
            static_cast<PISO_REQUEST>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ISO_REQUEST), POOL_TAG_USB));
        if (Request == nullptr) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        Request->Index = i;
        Request->Stream = Stream;

        /* IRPs are allocated once and reused by every later start. */
        if (Irp == nullptr) {
            Irp = IoAllocateIrp(static_cast<CCHAR>(Lower->StackSize + 1), FALSE);
        } else {
            IoReuseIrp(Irp, STATUS_PENDING);
        }
        if (Irp == nullptr) {
            ExFreePoolWithTag(Request, POOL_TAG_USB);
            Status = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        Request->Irp = Irp;
        Request->TransferBuffer = TransferBuffer;

        Request->Urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, STREAM_URB_BYTES, POOL_TAG_USB));
        if (Request->Urb == nullptr) {
            IoFreeIrp(Irp);
            Irp = nullptr;
            ExFreePoolWithTag(Request, POOL_TAG_USB);
            Status = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }

        /* The first trip of a render URB carries silence. Its packet counts
         * come from the schedule that the completions of the URBs already
         * sent go on popping, so it is built under their lock. */
        KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(DirectionLock(Engine, Direction));
        StreamBuildUrb(Engine, Direction, Request);
        KeReleaseSpinLock(DirectionLock(Engine, Direction), OldIrql);
        Stream->Requests[i] = Request;
        Status = StreamSubmitUrb(Stream, Request, TRUE);
    }
    return Status;
}

NTSTATUS StreamBuildUrb(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request)
{
    if (Request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    /* Every IN packet gets room for the largest packet. */
    static constexpr ULONG CAPTURE_OFFSETS[ENGINE_PACKETS_PER_URB] = {
        0 * STREAM_MAX_PACKET_BYTES, 1 * STREAM_MAX_PACKET_BYTES, 2 * STREAM_MAX_PACKET_BYTES,
        3 * STREAM_MAX_PACKET_BYTES, 4 * STREAM_MAX_PACKET_BYTES, 5 * STREAM_MAX_PACKET_BYTES,
        6 * STREAM_MAX_PACKET_BYTES, 7 * STREAM_MAX_PACKET_BYTES};
    ULONG TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    ULONG TransferBytes;
    const ULONG *Offsets;

    if (Direction == ENGINE_DIRECTION_CAPTURE) {
        TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
        TransferBytes = ENGINE_TRANSFER_BUFFER_BYTES;
        Offsets = CAPTURE_OFFSETS;
    } else {
        /* This trip carries the frames scheduled a URB ago; the counts of
         * the next trip are taken now, so the audio side knows how far
         * ahead to mix. OUT packets lie end to end. */
        Request->FramesThisUrb = Engine->NextUrbFrames;
        Engine->RenderUrbFrames += Request->FramesThisUrb;
        PacketOffsets(ENGINE_PACKETS_PER_URB, Engine->NextUrbPacketFrames, Request->PacketOffsets,
                      STREAM_WIRE_FRAME_BYTES);
        Request->BufferBytes = STREAM_WIRE_FRAME_BYTES * Request->FramesThisUrb;

        ULONG NextFrames = PacketSchedulePopUrb(Engine, Engine->NextUrbPacketFrames);
        Request->FramesNextUrb = NextFrames;
        Engine->NextUrbFrames = NextFrames;

        RtlZeroMemory(Request->TransferBuffer, Request->BufferBytes);
        TransferBytes = Request->BufferBytes;
        Offsets = Request->PacketOffsets;
    }

    PURB Urb = Request->Urb;
    struct _URB_ISOCH_TRANSFER &Iso = Urb->UrbIsochronousTransfer;
    RtlZeroMemory(Urb, STREAM_URB_BYTES);
    Iso.Hdr.Length = STREAM_URB_BYTES;
    Iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    Iso.PipeHandle = Request->Stream->Pipe->PipeHandle;
    Iso.TransferFlags = TransferFlags;
    Iso.TransferBufferLength = TransferBytes;
    Iso.TransferBuffer = Request->TransferBuffer;
    Iso.StartFrame = 0;
    Iso.NumberOfPackets = ENGINE_PACKETS_PER_URB;
    /* Packet lengths are the bus's to fill. */
    for (ULONG i = 0; i < ENGINE_PACKETS_PER_URB; i++) {
        Iso.IsoPacket[i].Offset = Offsets[i];
    }
    return STATUS_SUCCESS;
}

/* The bus side of a completion, the same both ways: FALSE when the URB
 * ends here (counted out of the stream), TRUE when it is to be processed
 * and sent again (its IRP reused after a cancel before the hardware). */
static BOOLEAN StreamKeepUrb(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PIRP Irp, PISO_REQUEST Request)
{
    switch (DecideOutcome(Engine, Direction, Irp, Request->Urb)) {
    case URB_OUTCOME::End:
        if (ReadULongAcquire(&Engine->Stopping) == 0) {
            DRV_TRACE(DRV_TRACE_WARNING, "%s URB %u ended: IRP %X, URB %X\n", DirectionName(Direction),
                      Request->Index, Irp->IoStatus.Status, Request->Urb->UrbHeader.Status);
        }
        StreamEndUrb(Request->Stream);
        return FALSE;
    case URB_OUTCOME::Retry:
        IoReuseIrp(Irp, STATUS_SUCCESS);
        return TRUE;
    case URB_OUTCOME::Process:
        break;
    }
    return TRUE;
}

NTSTATUS CaptureUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PISO_REQUEST Request = static_cast<PISO_REQUEST>(Context);
    PISO_STREAM Stream = Request->Stream;
    PUSB_AUDIO_ENGINE Engine = Stream->Engine;

    if (!StreamKeepUrb(Engine, ENGINE_DIRECTION_CAPTURE, Irp, Request)) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(&Engine->CaptureLock);
    CaptureProcessUrb(Engine, Request);
    StreamBuildUrb(Engine, ENGINE_DIRECTION_CAPTURE, Request);
    KeReleaseSpinLock(&Engine->CaptureLock, OldIrql);
    /* Outside the lock, which a refusal's completion in this thread takes. */
    StreamSubmitUrb(Stream, Request, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID StreamNoteStartFrames(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request)
{
    /* The bus set StartFrame when it took the URB (ASAP); URBs complete in
     * order, so the first one noted is the stream's first. Only an unbroken
     * run of USB frames from the start is kept. */
    ULONG StartFrame = Request->Urb->UrbIsochronousTransfer.StartFrame;
    ULONG Urbs = Engine->StreamStartUrbs[Direction];
    if (Urbs == 0) {
        Engine->StreamStartBusFrame[Direction] = StartFrame;
        const ULONG Fields[TAVIK_EVENT_STREAM_STARTED_FIELDS] = {Direction, StartFrame};
        DRV_TRACE(DRV_TRACE_INFO, "%s stream started in USB frame %u\n", DirectionName(Direction), StartFrame);
        DrvWriteEvent(TAVIK_EVENT_STREAM_STARTED, WINEVENT_LEVEL_INFO, Fields, ARRAYSIZE(Fields));
    } else if (Urbs > ENGINE_START_FRAMES_KEPT || StartFrame - Engine->StreamStartBusFrame[Direction] != Urbs) {
        return;
    }
    if (Urbs < ENGINE_START_FRAMES_KEPT) {
        Engine->StreamStartFrames[Direction][Urbs + 1] = Engine->StreamStartFrames[Direction][Urbs] +
                                                         Request->FramesThisUrb;
    }
    WriteULongRelease(&Engine->StreamStartUrbs[Direction], Urbs + 1);
}

BOOLEAN EngineStreamStartOffset(PUSB_AUDIO_ENGINE Engine, PLONG CaptureToRender)
{
    ULONG Urbs[ENGINE_DIRECTION_COUNT];
    for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
        Urbs[Direction] = ReadULongAcquire(&Engine->StreamStartUrbs[Direction]);
        if (Urbs[Direction] == 0) {
            return FALSE;
        }
    }
    LONG Apart = static_cast<LONG>(Engine->StreamStartBusFrame[ENGINE_DIRECTION_RENDER] -
                                   Engine->StreamStartBusFrame[ENGINE_DIRECTION_CAPTURE]);
    ULONG First = Apart >= 0 ? ENGINE_DIRECTION_CAPTURE : ENGINE_DIRECTION_RENDER;
    ULONG Alone = static_cast<ULONG>(Apart >= 0 ? Apart : -Apart);
    ULONG Frames;
    if (Alone == 0) {
        Frames = 0;
    } else if (Alone <= ENGINE_START_FRAMES_KEPT && Alone <= Urbs[First]) {
        /* Both streams have reached the later start (this runs after a
         * completion of each), so the first one's frames up to it are
         * noted, unless its URBs did not run back to back. */
        Frames = Engine->StreamStartFrames[First][Alone];
    } else {
        /* Streams that far apart, or a first stream with a gap, meet at the
         * nominal rate, to a frame. */
        ULONG RateHz = Engine->NominalFramesPerPacket * 8000 + Engine->FramesPerPacketRemainder;
        Frames = static_cast<ULONG>(static_cast<ULONG64>(RateHz) * Alone / 1000);
    }
    *CaptureToRender = First == ENGINE_DIRECTION_CAPTURE ? -static_cast<LONG>(Frames) : static_cast<LONG>(Frames);
    return TRUE;
}

NTSTATUS RenderUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PISO_REQUEST Request = static_cast<PISO_REQUEST>(Context);
    PISO_STREAM Stream = Request->Stream;
    PUSB_AUDIO_ENGINE Engine = Stream->Engine;

    if (!StreamKeepUrb(Engine, ENGINE_DIRECTION_RENDER, Irp, Request)) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(&Engine->RenderLock);
    StreamNoteStartFrames(Engine, ENGINE_DIRECTION_RENDER, Request);
    StreamBuildUrb(Engine, ENGINE_DIRECTION_RENDER, Request);
    RenderFillUrb(Engine, Request);
    RenderAsioSwitch(Engine);
    KeReleaseSpinLock(&Engine->RenderLock, OldIrql);
    /* Outside the lock, which a refusal's completion in this thread takes;
     * the request is the bus's from here. */
    StreamSubmitUrb(Stream, Request, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS EngineStopStream(PUSB_AUDIO_ENGINE Engine, PISO_STREAM Stream)
{
    PAGED_CODE();

    if (Stream == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    /* Completions now end their URBs instead of resubmitting them. */
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&Engine->Stopping), 1);

    /* Every slot is visited, not UsbBufferCount of them: the MeterBlock may
     * have changed since the start. */
    for (PISO_REQUEST Request : Stream->Requests) {
        if (Request != nullptr) {
            IoCancelIrp(Request->Irp);
        }
    }
    StallMilliseconds(STREAM_STOP_STALL_MS);
    StreamWaitForUrbs(Stream);
    KeClearEvent(&Stream->StopEvent);

    StreamFree(Engine, Stream);
    return STATUS_SUCCESS;
}

VOID EngineFreeIrpTable(PUSB_AUDIO_ENGINE Engine)
{
    for (auto &Row : Engine->IrpTable) {
        for (PIRP &Irp : Row) {
            if (Irp != nullptr) {
                IoFreeIrp(Irp);
                Irp = nullptr;
            }
        }
    }
}
