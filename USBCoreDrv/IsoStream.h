/*
 * IsoStream.h - TavikDRV's isochronous streams: one ISO_STREAM per running
 * direction, one ISO_REQUEST per circulating URB, and the routines that
 * prepare, start, complete and stop them.
 *
 * Kernel mode. Preparation, start and stop run at PASSIVE_LEVEL in the
 * calling thread; the completion routines and everything they call run at
 * DISPATCH_LEVEL under the direction's engine spin lock. Streaming.cpp holds
 * the bus mechanics (URBs, IRPs, resubmission, stop); StreamAudio.cpp the
 * audio content (buffers, packet schedule, pack and unpack, mix and
 * distribution points).
 */
#pragma once

#include "Engine.h"

#include <usbdi.h>
#include <usbdlib.h>

/* Wire geometry. A frame is two 24-bit samples, left then right. */
#define STREAM_WIRE_SAMPLE_BYTES   3u
#define STREAM_WIRE_FRAME_BYTES    6u
#define STREAM_MAX_PACKET_BYTES    156u /* 26 frames; alternate setting 2 */
#define STREAM_MAX_PACKET_BYTES_16 104u /* alternate setting 1, 2 bytes per sample */
#define STREAM_MAX_PACKET_FRAMES   (STREAM_MAX_PACKET_BYTES / STREAM_WIRE_FRAME_BYTES)
#define STREAM_CAPTURE_URBS        ENGINE_URBS_PER_DIRECTION
#define STREAM_URB_BYTES           248u /* 152-byte isochronous header + 8 packet descriptors */

static_assert(ENGINE_TRANSFER_BUFFER_BYTES == ENGINE_PACKETS_PER_URB * STREAM_MAX_PACKET_BYTES,
              "a transfer buffer holds eight packets of the largest size");
static_assert(STREAM_URB_BYTES == sizeof(struct _URB_ISOCH_TRANSFER) +
                                      ENGINE_PACKETS_PER_URB * sizeof(USBD_ISO_PACKET_DESCRIPTOR),
              "an isochronous URB block is 152 + 12 x 8 bytes");
static_assert(STREAM_URB_BYTES == GET_ISO_URB_SIZE(ENGINE_PACKETS_PER_URB), "URB block as the stack sizes it");

/* Packet schedule: 128 render packet frame counts on an 8192-byte storage. */
#define PACKET_SCHEDULE_CAPACITY      128u
#define PACKET_SCHEDULE_STORAGE_BYTES 8192u
#define PACKET_SCHEDULE_PREFILL       800u /* pushes at preparation; only the first 128 fit */

/* The stop's wait for its URBs: 40 waits of 100 ms after a 10 ms stall. */
#define STREAM_STOP_STALL_MS    10u
#define STREAM_STOP_WAITS       40u
#define STREAM_STOP_WAIT_100NS  (100 * 10000LL)

struct _ISO_STREAM {
    PUSB_AUDIO_ENGINE Engine;
    ULONG Direction;                 /* ENGINE_DIRECTION_RENDER or _CAPTURE */
    volatile LONG InFlightCount;     /* interlocked only */
    KEVENT StopEvent;                /* notification event: set when InFlightCount falls to 0 */
    PUSBD_PIPE_INFORMATION Pipe;     /* entry of PipeList */
    PISO_REQUEST Requests[ENGINE_URBS_PER_DIRECTION];
};

struct _ISO_REQUEST {
    ULONG Index;                     /* 0..9 */
    PIRP Irp;                        /* from the engine's IRP table */
    PURB Urb;                        /* its own STREAM_URB_BYTES block */
    PUCHAR TransferBuffer;           /* in the core's work area */
    ULONG BufferBytes;               /* render: audio bytes of the current URB; capture: 0 */
    ULONG FramesThisUrb;
    ULONG FramesNextUrb;             /* render */
    ULONG PacketOffsets[ENGINE_PACKETS_PER_URB]; /* render */
    PISO_STREAM Stream;
};

/* ---- Streaming.cpp: bus mechanics -------------------------------------- */

NTSTATUS EngineStartStreams(PUSB_AUDIO_ENGINE Engine);
NTSTATUS StreamStart(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_STREAM Stream,
                     PUSBD_PIPE_INFORMATION Pipe);
NTSTATUS StreamBuildUrb(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request);
IO_COMPLETION_ROUTINE CaptureUrbComplete;
IO_COMPLETION_ROUTINE RenderUrbComplete;
NTSTATUS EngineStopStream(PUSB_AUDIO_ENGINE Engine, PISO_STREAM Stream);
VOID StallMilliseconds(ULONG Milliseconds);
/* Engine teardown: the IRPs of the IRP table, kept across stream restarts. */
VOID EngineFreeIrpTable(PUSB_AUDIO_ENGINE Engine);
/* A processed completion's USB frame and its frames (Request->FramesThisUrb)
 * for the stream's start record (Engine.h); under the direction's lock,
 * before the URB is built again. */
VOID StreamNoteStartFrames(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request);
/* What to add to a capture frame number for the OUT frame number of the
 * same USB frame: the frames the stream that started first carried alone.
 * FALSE while a stream has not completed a URB yet. */
BOOLEAN EngineStreamStartOffset(PUSB_AUDIO_ENGINE Engine, PLONG CaptureToRender);

/* ---- StreamAudio.cpp: audio content ------------------------------------ */

/* Bring-up: the packet schedule's storage and ring (any earlier one freed).
 * STATUS_INSUFFICIENT_RESOURCES when the storage cannot be had. */
NTSTATUS EngineAllocatePacketSchedule(PUSB_AUDIO_ENGINE Engine);
NTSTATUS EnginePrepareBuffers(PUSB_AUDIO_ENGINE Engine);
/* Engine teardown: block-ring storages and the packet-schedule storage. */
VOID EngineFreeStreamBuffers(PUSB_AUDIO_ENGINE Engine);

NTSTATUS CaptureCopyIn(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request);
NTSTATUS RenderCopyOut(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request);

/* Render packet frame counts of the next URB: the oldest eight scheduled,
 * the nominal count for each one the schedule does not hold. Returns their
 * total. */
ULONG PacketSchedulePopUrb(PUSB_AUDIO_ENGINE Engine, ULONG (&PacketFrames)[ENGINE_PACKETS_PER_URB]);

/* The audio work of one processed completion, under the direction's lock. */
VOID CaptureProcessUrb(PUSB_AUDIO_ENGINE Engine, PISO_REQUEST Request);
VOID RenderFillUrb(PUSB_AUDIO_ENGINE Engine, PISO_REQUEST Request);
VOID RenderAsioSwitch(PUSB_AUDIO_ENGINE Engine);

/* Frames per block as the block ring was prepared (0 while not prepared). */
inline ULONG BlockRingFrames(const SHARED_RING &Ring)
{
    return Ring.Data != nullptr ? Ring.ElementBytes / ENGINE_BLOCK_FRAME_BYTES : 0;
}
