/*
 * ControlRequest.cpp - TavikDRV's control request server: the gate of
 * IOCTL_USB_CONTROL_REQUEST on the FDO and the three categories of
 * ControlRequest (info, ASIO client, panel).
 *
 * Kernel mode, PASSIVE_LEVEL in the calling thread, in the caller's process
 * context, under the FDO's REMOVE_GUARD. The commands that stop, start or
 * reconfigure the streams or replace buffers, rings and mappings run one at
 * a time under the core's control lock, against each other, the direct
 * calls that do the same, the stop and the bring-up; the queries, the event
 * commands and the handshakes take no lock. The request block is the
 * system buffer of a METHOD_BUFFERED request; the addresses inside it are
 * the caller's and are reached only through the platform's user-copy
 * routines, event handles only as event objects. The server keeps no state
 * of its own; what a request maps belongs to the request's file object and
 * process, and the handle's IRP_MJ_CLEANUP releases it
 * (ControlDispatchCleanup).
 */
#include "Driver.h"

#include "EngineControl.h"

namespace {

constexpr ULONG REQUEST_BYTES = sizeof(CONTROL_REQUEST);

/* The release commands a client may still send after a surprise removal:
 * its buffer, its ring registrations and the panel's view. */
BOOLEAN IsReleaseCommand(const CONTROL_REQUEST *Request)
{
    return (Request->Category == CONTROL_CATEGORY_ASIO &&
            (Request->Command == CONTROL_ASIO_ALLOC_BUFFER || Request->Command == CONTROL_ASIO_SET_CHANNEL_RING)) ||
           (Request->Category == CONTROL_CATEGORY_PANEL && Request->Command == CONTROL_PANEL_MAP_METERS);
}

/* Slot = the event behind a handle of the caller (0 empties the slot), held
 * until the cleanup of the handle the request came through. A handle that
 * names no event of the caller empties the slot as well, and the
 * reference's status is the request's. */
NTSTATUS SetEventSlotFromHandle(PCONTROL_CORE Core, ULONG Slot, ULONG64 Handle, PFILE_OBJECT FileObject)
{
    PVOID Event = nullptr;
    NTSTATUS Status = STATUS_SUCCESS;

    if (Handle != 0) {
        Status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(Handle), 0, *ExEventObjectType, UserMode, &Event,
                                           nullptr);
        if (!NT_SUCCESS(Status)) {
            Event = nullptr;
        }
    }
    CoreSetClientEventSlot(Core, Slot, static_cast<PKEVENT>(Event), FileObject);
    return Status;
}

/* The MixerState at a user address of the caller, applied (and, for the
 * save command, saved once more). Nothing happens for an address that
 * cannot be read. */
NTSTATUS ApplyMixerStateFromUser(PCONTROL_CORE Core, ULONG64 Address, BOOLEAN SaveAgain)
{
    MIXER_STATE State;
    NTSTATUS Status = MmCopyFromUserAddress(&State, reinterpret_cast<PVOID>(Address), sizeof(State));
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    CoreApplyMixerState(Core, &State);
    if (SaveAgain && CoreGetMixerState(Core) != nullptr) {
        CoreSaveMixerState(Core, CoreGetMixerState(Core));
    }
    return STATUS_SUCCESS;
}

/* The commands that run under the control lock. */
BOOLEAN NeedsControlLock(const CONTROL_REQUEST *Request)
{
    if (Request->Category == CONTROL_CATEGORY_ASIO) {
        switch (Request->Command) {
        case CONTROL_ASIO_SET_SAMPLE_RATE:
        case CONTROL_ASIO_LOOKUP_BUFFER:
        case CONTROL_ASIO_SET_CHANNEL_MASK:
        case CONTROL_ASIO_ALLOC_BUFFER:
        case CONTROL_ASIO_RUN:
        case CONTROL_ASIO_RESTART:
        case CONTROL_ASIO_MAP_METERS:
        case CONTROL_ASIO_SET_CHANNEL_RING:
            return TRUE;
        default:
            return FALSE;
        }
    }
    if (Request->Category == CONTROL_CATEGORY_PANEL) {
        switch (Request->Command) {
        case CONTROL_PANEL_SET_MIXER_STATE:
        case CONTROL_PANEL_MAP_METERS:
        case CONTROL_PANEL_SET_BUFFER_SIZE:
        case CONTROL_PANEL_SAVE_MIXER_STATE:
        case CONTROL_PANEL_STOP_STREAMING:
            return TRUE;
        default:
            return FALSE;
        }
    }
    return FALSE;
}

NTSTATUS InfoRequestDispatch(PCONTROL_REQUEST Request)
{
    switch (Request->Command) {
    case CONTROL_INFO_HANDSHAKE:
        Request->Flag = 1;
        Request->Reply10 = 0;
        return STATUS_SUCCESS;
    case CONTROL_INFO_GET_CHANNEL_COUNTS:
        Request->RenderChannels = ENGINE_CLIENT_CHANNELS;
        Request->CaptureChannels = ENGINE_CLIENT_CHANNELS;
        return STATUS_SUCCESS;
    case CONTROL_INFO_HANDSHAKE_EX:
        Request->Flag = 1;
        Request->Reply10 = 1;
        return STATUS_SUCCESS;
    case CONTROL_INFO_GET_FLAG:
        Request->OnOff = 0;
        return STATUS_SUCCESS;
    case CONTROL_INFO_QUERY_SUPPORT:
        Request->Support = 1;
        return STATUS_SUCCESS;
    case 4:
    case 5:
    case 8:
    case 10:
    case 12:
    case 13:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

/* The ASIO client's channel numbers: two per direction, as in the ring
 * tables. */
constexpr ULONG ASIO_CHANNEL_MASK_BITS = 0x3u | (0x3u << 16);
constexpr ULONG ASIO_RUN_CHANNEL_BITS = 0x3u;

/* The most an ASIO client can ask for its AsioSharedBuffer while the
 * driver serves Devices devices: a ring for every channel of every device,
 * both directions, in a request that the client multiplies by the number
 * of devices it has opened. A larger request would only tie up nonpaged
 * memory. */
ULONG64 AsioSharedBufferMaxBytes(ULONG Devices)
{
    ULONG64 Served = Devices != 0 ? Devices : 1;
    return ENGINE_DIRECTION_COUNT * ENGINE_CLIENT_CHANNELS * Served * Served * ASIO_RING_BYTES;
}

/*
 * What the gate decides for a request of the right code: the status, and
 * the bytes copied back. A block shorter than 128 bytes either way is
 * refused before it is read: an input that does not hold the whole block
 * with STATUS_INVALID_PARAMETER, an output that cannot take the reply with
 * STATUS_BUFFER_TOO_SMALL.
 */
NTSTATUS GateRequest(PCONTROL_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                     PULONG_PTR Information)
{
    ULONG State = ReadULongAcquire(&Extension->PnpState);
    PCONTROL_REQUEST Request = static_cast<PCONTROL_REQUEST>(Irp->AssociatedIrp.SystemBuffer);
    ULONG OutputBytes = Stack->Parameters.DeviceIoControl.OutputBufferLength;

    *Information = 0;
    if (State != FDO_STATE_STOPPED && State != FDO_STATE_STARTED && State != FDO_STATE_SURPRISE_REMOVED) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Stack->Parameters.DeviceIoControl.InputBufferLength < REQUEST_BYTES || Request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (OutputBytes < REQUEST_BYTES) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (State == FDO_STATE_SURPRISE_REMOVED && !IsReleaseCommand(Request)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS Status = ControlRequestDispatch(Extension->Core, Request, Stack->FileObject);
    /* The block and nothing behind it goes back, whatever the status (the
     * I/O manager copies nothing for an error). */
    *Information = REQUEST_BYTES;
    return Status;
}

} // namespace

NTSTATUS AsioRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request, PFILE_OBJECT FileObject)
{
    PUSB_AUDIO_ENGINE Engine = Core->Engine;

    /* A client whose AsioSharedBuffer another one has taken over learns it
     * here, and leaves that one's stream alone. */
    if ((Request->Command == CONTROL_ASIO_SET_EVENT || Request->Command == CONTROL_ASIO_RUN ||
         Request->Command == CONTROL_ASIO_SET_CHANNEL_RING) &&
        !CoreAsioStreamOwner(Core, FileObject)) {
        return STATUS_DEVICE_BUSY;
    }

    switch (Request->Command) {
    case CONTROL_ASIO_SET_EVENT:
        return SetEventSlotFromHandle(Core, CONTROL_EVENT_BUFFER_SWITCH, Request->EventHandle10, FileObject);
    case CONTROL_ASIO_SET_SAMPLE_RATE:
        return CoreSetSampleRate(Core, Request->SampleRate);
    case CONTROL_ASIO_LOOKUP_BUFFER:
        return CoreLookupAsioBuffer(Core, FileObject, Request);
    case CONTROL_ASIO_SET_CHANNEL_MASK:
        if ((Request->AsioChannelMask & ~ASIO_CHANNEL_MASK_BITS) != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        Request->OnOff = CoreSetAsioChannelMask(Core, Request->AsioChannelMask, static_cast<LONG>(Request->OnOff));
        return STATUS_SUCCESS;
    case CONTROL_ASIO_ALLOC_BUFFER:
        if (Request->BufferBytes > AsioSharedBufferMaxBytes(CoreServedDeviceCount())) {
            /* Refused before anything changes; the client learns it from
             * the 0 at its result address. */
            ULONG64 NoBuffer = 0;
            MmCopyToUserAddress(reinterpret_cast<PVOID>(Request->ResultAddress), &NoBuffer, sizeof(NoBuffer));
            return STATUS_INVALID_PARAMETER;
        }
        return CoreAllocateAsioBuffer(Core, FileObject, Request);
    case CONTROL_ASIO_RUN:
        /* Channels the device does not have are refused, as 2/4 refuses
         * them: a mask bit beyond them would count the client as running. */
        if (((Request->RenderBits | Request->CaptureBits) & ~ASIO_RUN_CHANNEL_BITS) != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        if (Request->OnOff != 0) {
            Core->AsioRunFile = FileObject;
        }
        return CoreRunAsioChannels(Core, Request->RenderBits, Request->CaptureBits, static_cast<LONG>(Request->OnOff),
                                   &Request->OnOff);
    case CONTROL_ASIO_RESTART:
        if (Engine != nullptr) {
            EngineResetFlags(Engine, Request->OnOff != 0);
        }
        return STATUS_SUCCESS;
    case CONTROL_ASIO_QUERY_BUSY:
        Request->OnOff = Engine != nullptr ? static_cast<ULONG>(EngineAsioPending(Engine)) : 0;
        return STATUS_SUCCESS;
    case 10:
        return STATUS_SUCCESS;
    case CONTROL_ASIO_TAKE_FLAG:
        Request->OnOff = CoreTakeAsioFlag(Core);
        return STATUS_SUCCESS;
    case CONTROL_ASIO_MAP_METERS:
        return CoreMapMeterBlockAsio(Core, FileObject, Request->Flag, &Request->MeterCookie, &Request->MeterAddress);
    case CONTROL_ASIO_SET_CHANNEL_RING:
        return CoreSetAsioChannelRing(Core, FileObject, Request);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS PanelRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request, PFILE_OBJECT FileObject)
{
    switch (Request->Command) {
    case CONTROL_PANEL_GET_MIXER_STATE: {
        PMIXER_STATE State = CoreGetMixerState(Core);
        if (State == nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        NTSTATUS Status = CoreProbeUserWrite(Request->MixerStateAddress, sizeof(*State));
        if (NT_SUCCESS(Status)) {
            Status = MmCopyToUserAddress(reinterpret_cast<PVOID>(Request->MixerStateAddress), State, sizeof(*State));
        }
        return Status;
    }
    case CONTROL_PANEL_SET_MIXER_STATE:
        return ApplyMixerStateFromUser(Core, Request->MixerStateAddress, FALSE);
    case CONTROL_PANEL_MAP_METERS:
        return CoreMapMeterBlockPanel(Core, FileObject, Request->Flag, &Request->MeterCookie, &Request->MeterAddress);
    case CONTROL_PANEL_SET_BUFFER_SIZE:
        return CoreSetBufferSize(Core, Request->BufferFrames, static_cast<LONG>(Request->RefuseWhileActive)) != 0
                   ? STATUS_SUCCESS
                   : STATUS_INVALID_PARAMETER;
    case CONTROL_PANEL_GET_BUFFER_SIZE:
        Request->BufferFrames = CoreGetBufferSize(Core);
        return STATUS_SUCCESS;
    case CONTROL_PANEL_SET_NOTIFY_EVENT:
        return SetEventSlotFromHandle(Core, CONTROL_EVENT_NOTIFY, Request->EventHandle, FileObject);
    case CONTROL_PANEL_SAVE_MIXER_STATE:
        return ApplyMixerStateFromUser(Core, Request->MixerStateAddress, TRUE);
    case CONTROL_PANEL_QUERY_ACTIVITY:
        Request->ActivityReply = CoreQueryActivity(Core, Request->ActivityClient, Request->DirectionSelector);
        return STATUS_SUCCESS;
    case CONTROL_PANEL_SET_REMOVAL_EVENT:
        return SetEventSlotFromHandle(Core, CONTROL_EVENT_REMOVAL, Request->EventHandle, FileObject);
    case CONTROL_PANEL_STOP_STREAMING:
        CoreStopStreaming(Core);
        return STATUS_SUCCESS;
    case 6:
    case 8:
    case 17:
    case 18:
    case 19:
    case 20:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ControlRequestDispatch(PCONTROL_CORE Core, PCONTROL_REQUEST Request, PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    if (Core == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN Locked = NeedsControlLock(Request);
    if (Locked) {
        CoreAcquireControl(Core);
    }
    NTSTATUS Status;
    switch (Request->Category) {
    case CONTROL_CATEGORY_INFO:
        Status = InfoRequestDispatch(Request);
        break;
    case CONTROL_CATEGORY_ASIO:
        Status = AsioRequestDispatch(Core, Request, FileObject);
        break;
    case CONTROL_CATEGORY_PANEL:
        Status = PanelRequestDispatch(Core, Request, FileObject);
        break;
    default:
        Status = STATUS_INVALID_PARAMETER;
        break;
    }
    if (Locked) {
        CoreReleaseControl(Core);
    }
    return Status;
}

NTSTATUS ControlDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();

    PCONTROL_DEVICE_EXTENSION Extension = static_cast<PCONTROL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG_PTR Information = 0;
    NTSTATUS Status;

    /* The child PDO shares the dispatch table; it serves no control code. */
    if ((Extension->Flags & DEVICE_EXTENSION_FLAG_CHILD) != 0) {
        Status = STATUS_INVALID_DEVICE_REQUEST;
        goto Complete;
    }
    Status = RemoveGuardAcquire(&Extension->RemoveGuard);
    if (!NT_SUCCESS(Status)) {
        goto Complete;
    }
    if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_USB_CONTROL_REQUEST) {
        Status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        Status = GateRequest(Extension, Irp, Stack, &Information);
    }
    RemoveGuardRelease(&Extension->RemoveGuard);

Complete:
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
