/*
 * Engine.h - USB_AUDIO_ENGINE, TavikDRV's engine record (one per device).
 *
 * Kernel mode; nonpaged (tag PcNw), allocated and zeroed with the control
 * core. Control paths write the masks, ring tables and MixerState at
 * PASSIVE_LEVEL without a lock while the isochronous completions read them
 * at DISPATCH_LEVEL, each direction under its own spin lock.
 */
#pragma once

#include <wdm.h>
#include <usb.h>

#include "TavikAudio.h"
#include "TavikMeter.h"
#include "TavikMixer.h"
#include "TavikRing.h"

/*
 * A field another processor writes while this one reads it without a lock
 * (the masks, ring tables and MixerState below, the stop flag, the stream
 * pointers and counts, the user-writable MeterBlock) is read and stored
 * whole with wdm.h's ordered accesses (ReadULongAcquire, WriteULongRelease,
 * ReadPointerAcquire, ...): a check and the use that follows see one value,
 * and what a release store publishes is there for the acquire load that
 * reads it. Plain moves on x64.
 */

typedef struct _ISO_STREAM ISO_STREAM, *PISO_STREAM;
typedef struct _ISO_REQUEST ISO_REQUEST, *PISO_REQUEST;
typedef struct _CONTROL_CORE CONTROL_CORE, *PCONTROL_CORE;

#define ENGINE_URBS_PER_DIRECTION     10u   /* IRP table row; capture always runs 10 URBs */
#define ENGINE_PACKETS_PER_URB        8u    /* one per 125 us microframe: 1 ms per URB */
#define ENGINE_TRANSFER_BUFFER_COUNT  20u   /* 0..9 render, 10..19 capture */
#define ENGINE_TRANSFER_BUFFER_BYTES  1248u /* 8 packets of up to 156 bytes */
#define ENGINE_PIPE_LIST_SIZE         30u

/* A block is N interleaved stereo frames of 32-bit samples. */
#define ENGINE_BLOCK_FRAME_BYTES      8u

/* USB frames of each stream's start whose frame counts are kept: how far
 * apart the two streams may start and still meet to the frame. */
#define ENGINE_START_FRAMES_KEPT 32

/* AsioInputAnchor's low half: valid, the channel (bits 16..19), the ring's
 * write index (bits 0..15). */
#define ASIO_ANCHOR_VALID         0x80000000u
#define ASIO_ANCHOR_CHANNEL_SHIFT 16u
#define ASIO_ANCHOR_INDEX_MASK    0xFFFFu

/* Samples of one channel: Samples[i x StrideSamples]. */
typedef struct _SAMPLE_SPAN {
    PLONG Samples;
    LONG StrideSamples;
} SAMPLE_SPAN, *PSAMPLE_SPAN;

/*
 * Loopback routing: per client and recording channel, a queue of ten mono
 * blocks of up to 1024 samples (stride 1), all cut from one pool.
 */
#define LOOPBACK_SLOTS_PER_CHANNEL 10u
#define LOOPBACK_BLOCK_BYTES       4096u
#define LOOPBACK_BLOCK_SAMPLES     (LOOPBACK_BLOCK_BYTES / sizeof(LONG))
#define LOOPBACK_POOL_BYTES \
    (ENGINE_CLIENT_COUNT * ENGINE_CLIENT_CHANNELS * LOOPBACK_SLOTS_PER_CHANNEL * LOOPBACK_BLOCK_BYTES)
typedef SAMPLE_SPAN LOOPBACK_SLOT, *PLOOPBACK_SLOT;

static_assert(LOOPBACK_POOL_BYTES == 327680, "80 loopback blocks of 4096 bytes");
static_assert(LOOPBACK_BLOCK_SAMPLES == BUFFER_SIZE_MAX_FRAMES, "a loopback block holds the largest block");

typedef struct _USB_AUDIO_ENGINE {
    PDEVICE_OBJECT FunctionalDeviceObject; /* kept, not used by the engine */
    PDEVICE_OBJECT LowerDeviceObject;      /* target of every USB request */

    /* Block rings and the render packet schedule, each with its storage. */
    SHARED_RING CaptureBlockRing;
    PVOID CaptureBlockStorage;
    SHARED_RING RenderBlockRing;
    PVOID RenderBlockStorage;
    SHARED_RING PacketSchedule; /* 128 u32 frame counts of render packets */
    PVOID PacketScheduleStorage;

    LONG OwedRenderFrames;
    PIRP IrpTable[ENGINE_DIRECTION_COUNT][ENGINE_URBS_PER_DIRECTION]; /* kept across stream restarts */

    /* Device, configuration and pipes. */
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    ULONG ManufacturerMatch;
    ULONG ProductMatch;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION *InterfaceList; /* bNumInterfaces private copies */
    PUSBD_PIPE_INFORMATION PipeList[ENGINE_PIPE_LIST_SIZE];
    ULONG PipeCount;

    PISO_STREAM RenderStream;  /* null while not running */
    PISO_STREAM CaptureStream; /* null while not running */
    PCONTROL_CORE ControlCore;

    PUCHAR TransferBuffers[ENGINE_TRANSFER_BUFFER_COUNT]; /* inside the core's work area */

    /* Client rings, index ENGINE_RING_INDEX(client, direction, channel). */
    PSHARED_RING RingTable[ENGINE_RING_TABLE_SIZE];
    PASIO_CHANNEL_RING AsioRingTable[ENGINE_RING_TABLE_SIZE]; /* kernel addresses in the AsioSharedBuffer */

    LOOPBACK_SLOT LoopbackSlots[ENGINE_CLIENT_COUNT][ENGINE_CLIENT_CHANNELS][LOOPBACK_SLOTS_PER_CHANNEL];
    PVOID LoopbackPool;
    ULONG LoopbackPoolBytes;

    ULONG CapturePositionFrames; /* frames filled in the capture block being built */
    ULONG RenderPositionFrames;  /* frames sent from the render block being read */

    /* Routing uses the capture entries: W is the slot render sends write
     * next, R the slot the client's recording reads next (0..9). */
    ULONG LoopbackWriteIndex[ENGINE_CLIENT_COUNT][ENGINE_DIRECTION_COUNT][ENGINE_CLIENT_CHANNELS];
    ULONG LoopbackReadIndex[ENGINE_CLIENT_COUNT][ENGINE_DIRECTION_COUNT][ENGINE_CLIENT_CHANNELS];

    LONG CaptureFrameAccumulator;
    LONG RenderFrameAccumulator;
    LONG AsioPeriodFrames; /* N, fixed when the buffers are prepared */
    LONG LastSwitchQuotient;

    /*
     * Where the ASIO client's output plays (TavikAudio.h): frame numbers of
     * the streams since they started - the capture frame that begins the
     * next block the distribution hands out, the OUT frames of every URB
     * built so far and of the block being mixed - K, and the input anchor:
     * the capture frame less the input ring's index where the last block
     * went (high half) and that ring's write index after it, its channel
     * and ASIO_ANCHOR_VALID (low half); 0 = none. The capture completion
     * writes the anchor, the render completion reads it.
     */
    ULONG CaptureBlockFrame;
    ULONG RenderUrbFrames;
    ULONG RenderMixFrame;
    ULONG AsioOutputLead;
    ULONG64 AsioInputAnchor;

    /*
     * The USB frame each stream's first URB ran in (its StartFrame), and the
     * frames each stream carried in its first USB frames: StreamStartFrames
     * [d][k] is the sum over its first k URBs, the first StreamStartUrbs[d]
     * + 1 entries valid. Each completion writes its own direction's entries
     * and publishes the count; the ASIO placement reads both, so that the
     * two streams' frame numbers meet at the same USB frame whichever
     * started first.
     */
    ULONG StreamStartBusFrame[ENGINE_DIRECTION_COUNT];
    ULONG StreamStartUrbs[ENGINE_DIRECTION_COUNT];
    ULONG StreamStartFrames[ENGINE_DIRECTION_COUNT][ENGINE_START_FRAMES_KEPT + 1];

    ULONG ChannelMask[ENGINE_CLIENT_COUNT][ENGINE_DIRECTION_COUNT]; /* bit k: channel k running */

    MIXER_STATE MixerState; /* the current copy */

    ULONG Stopping;    /* completions end their URBs instead of resubmitting */
    ULONG Unconfigure; /* always 1: alternate 0 once both streams have stopped */

    PVOID CoreWorkArea;
    PMETER_BLOCK MeterBlock;

    ULONG RenderChannelCount;  /* reported */
    ULONG CaptureChannelCount; /* reported */
    ULONG MixRenderChannels;   /* bound of the mix loop */
    ULONG MixCaptureChannels;  /* bound of the distribution loop */

    ULONG CaptureBytesPerSample;
    ULONG CaptureMaxPacketBytes;
    ULONG RenderMaxPacketBytes;
    ULONG RenderBytesPerSample;

    ULONG CaptureAlternateSetting;
    ULONG CaptureInterfaceNumber; /* 3 */
    ULONG RenderInterfaceNumber;  /* 2 */
    ULONG RenderAlternateSetting;

    ULONG StoredFormatValue; /* handed back to EngineSetSampleRate by the apply */
    ULONG StoredFormatWord;

    /* Isochronous geometry and the render packet schedule state. */
    ULONG RenderPacketsPerUrb;
    ULONG CapturePacketsPerUrb;
    ULONG CaptureUrbBufferBytes;
    ULONG RenderFrameBytes;
    ULONG CaptureFrameBytes;
    ULONG NominalFramesPerPacket;   /* rate / 8000 */
    ULONG FramesPerPacketRemainder; /* rate modulo 8000 */
    ULONG FractionalAccumulator;
    ULONG NextUrbFrames;
    ULONG NextUrbPacketFrames[ENGINE_PACKETS_PER_URB];

    KSPIN_LOCK RenderLock;
    KSPIN_LOCK CaptureLock;

    ULONG CaptureBlockReady;
    ULONG RenderNeedsData;
    ULONG Streaming;
    ULONG RenderRunning;
    ULONG CaptureRunning;
    ULONG ControlResendFlag; /* mute and volume are sent again while set */

    PEX_TIMER Timer; /* allocated at initialisation, never set */

    /* Breaks in the clients' audio, by ring index: a render ring that ran
     * short of a block after it had delivered, a recording ring without
     * room for one. Each break is traced once, when it begins; Watch holds
     * the ring that last delivered (render) or was full (capture), so a
     * ring registered anew starts clean. Completion paths only. */
    PVOID BreakWatch[ENGINE_RING_TABLE_SIZE];
    ULONG RingBreaks[ENGINE_RING_TABLE_SIZE];
} USB_AUDIO_ENGINE, *PUSB_AUDIO_ENGINE;

/* The client rings of the ring tables, as the completions take them. */
inline PSHARED_RING EngineRing(PUSB_AUDIO_ENGINE Engine, ULONG Index)
{
    return static_cast<PSHARED_RING>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&Engine->RingTable[Index])));
}

inline PASIO_CHANNEL_RING EngineAsioRing(PUSB_AUDIO_ENGINE Engine, ULONG Index)
{
    return static_cast<PASIO_CHANNEL_RING>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&Engine->AsioRingTable[Index])));
}

/* A stream pointer of the engine, which the completions of the other
 * direction read (the meters ask whether a stream exists). */
inline VOID EnginePublishStream(PISO_STREAM *Slot, PISO_STREAM Stream)
{
    WritePointerRelease(reinterpret_cast<PVOID volatile *>(Slot), Stream);
}

inline PISO_STREAM EngineStream(PISO_STREAM const *Slot)
{
    return static_cast<PISO_STREAM>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(Slot)));
}
