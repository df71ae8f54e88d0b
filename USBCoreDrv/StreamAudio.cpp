/*
 * StreamAudio.cpp - the audio side of the isochronous streams: block rings
 * and the render packet schedule, unpacking IN URBs into capture blocks and
 * packing render blocks into OUT URBs, and the points where a completion
 * drives the mix, the distribution, the ASIO buffer switch and the period
 * notifications.
 *
 * Kernel mode. EnginePrepareBuffers and the schedule's allocation run at
 * PASSIVE_LEVEL while no stream exists; everything else runs inside a
 * completion at DISPATCH_LEVEL under its direction's spin lock, allocates
 * nothing and touches only memory prepared before the streams started.
 *
 * Inside the engine a sample is a 32-bit word with the 24 audio bits
 * left-justified (byte 0 zero); on the wire it is 3 bytes little-endian,
 * left then right. The block size N is taken from the block ring it was
 * prepared for, never from MeterBlock.BufferSize, which user processes can
 * write while streams run.
 */
#include "IsoStream.h"

#include "ControlCore.h"
#include "EngineControl.h"
#include "EngineMix.h"
#include "PoolTags.h"
#include "Ring.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TAVIK_PACK_SSE2 1
#else
#define TAVIK_PACK_SSE2 0
#endif

namespace {

VOID FreeBlockRing(PSHARED_RING Ring, PVOID *Storage)
{
    if (*Storage != nullptr) {
        ExFreePoolWithTag(*Storage, POOL_TAG_USB);
        *Storage = nullptr;
    }
    /* The mix and distribution test Data before they touch a block. */
    RtlZeroMemory(Ring, sizeof(*Ring));
}

/* Blocks of N interleaved stereo frames, one ring element per block. */
NTSTATUS AllocateBlockRing(PSHARED_RING Ring, PVOID *Storage, ULONG BlockFrames, ULONG Blocks)
{
    FreeBlockRing(Ring, Storage);
    ULONG BlockBytes = BlockFrames * ENGINE_BLOCK_FRAME_BYTES;
    *Storage = ExAllocatePool2(POOL_FLAG_NON_PAGED, static_cast<SIZE_T>(Blocks) * BlockBytes, POOL_TAG_USB);
    if (*Storage == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (RingInit(Ring, BlockBytes, Blocks, *Storage, 1, 1, TRUE) != 0) {
        FreeBlockRing(Ring, Storage);
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

/*
 * A frame moves between wire and engine as one 64-bit little-endian word
 * (Windows is little-endian on every processor it runs on).
 * On the wire its six bytes are the left sample's three, then the right's;
 * in the engine, the left sample's 32-bit word, then the right's, each with
 * the audio in bytes 1..3 over a zero byte 0:
 *   engine = ((wire & 0xFFFFFF) << 8) | ((wire & 0xFFFFFF000000) << 16)
 * and back the other way, dropping the byte below the 24 bits.
 */
static_assert(STREAM_WIRE_FRAME_BYTES == 6 && ENGINE_BLOCK_FRAME_BYTES == sizeof(ULONG64),
              "a wire frame is two 3-byte samples, an engine frame two 32-bit words");

inline ULONG64 WireToEngineFrame(ULONG64 Wire)
{
    return ((Wire & 0xFFFFFFull) << 8) | ((Wire & 0xFFFFFF000000ull) << 16);
}

inline ULONG64 EngineToWireFrame(ULONG64 Frame)
{
    return ((Frame >> 8) & 0xFFFFFFull) | ((Frame >> 16) & 0xFFFFFF000000ull);
}

#if TAVIK_PACK_SSE2
/* The same on the two 64-bit lanes of an SSE2 register: two frames a step. */
inline __m128i WireToEngineFrames(__m128i Wire)
{
    return _mm_or_si128(_mm_slli_epi64(_mm_and_si128(Wire, _mm_set1_epi64x(0xFFFFFF)), 8),
                        _mm_slli_epi64(_mm_and_si128(Wire, _mm_set1_epi64x(0xFFFFFF000000)), 16));
}

inline __m128i EngineToWireFrames(__m128i Frames)
{
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi64(Frames, 8), _mm_set1_epi64x(0xFFFFFF)),
                        _mm_and_si128(_mm_srli_epi64(Frames, 16), _mm_set1_epi64x(0xFFFFFF000000)));
}
#endif

/* Wire to engine. Each 8-byte load takes two bytes of the next frame along,
 * which the shifts drop; the last frame is loaded in its own six bytes, so
 * nothing past the URB's data is read. */
VOID UnpackFrames(const UCHAR *Wire, PLONG Samples, ULONG Frames)
{
    PUCHAR Out = reinterpret_cast<PUCHAR>(Samples);
    ULONG64 Word, Frame;
    ULONG f = 1;

    if (Frames == 0) {
        return;
    }
#if TAVIK_PACK_SSE2
    /* Two frames a step while a frame follows them. */
    for (; f + 1 < Frames; f += 2) {
        __m128i Words = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(Wire)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i *>(
                                               Wire + STREAM_WIRE_FRAME_BYTES)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), WireToEngineFrames(Words));
        Wire += 2 * STREAM_WIRE_FRAME_BYTES;
        Out += 2 * ENGINE_BLOCK_FRAME_BYTES;
    }
#endif
    for (; f < Frames; f++) {
        RtlCopyMemory(&Word, Wire, sizeof(Word));
        Frame = WireToEngineFrame(Word);
        RtlCopyMemory(Out, &Frame, sizeof(Frame));
        Wire += STREAM_WIRE_FRAME_BYTES;
        Out += ENGINE_BLOCK_FRAME_BYTES;
    }
    ULONG Low;
    USHORT High;
    RtlCopyMemory(&Low, Wire, sizeof(Low));
    RtlCopyMemory(&High, Wire + sizeof(Low), sizeof(High));
    Frame = WireToEngineFrame(Low | static_cast<ULONG64>(High) << 32);
    RtlCopyMemory(Out, &Frame, sizeof(Frame));
}

/* Engine to wire. Each 8-byte store spills two bytes into the next frame's
 * place, which that frame's store then overwrites; the last frame is stored
 * in its own six bytes, so the frames after it (silence, or the next
 * block's) are left as they are. */
VOID PackFrames(const LONG *Samples, PUCHAR Wire, ULONG Frames)
{
    const UCHAR *In = reinterpret_cast<const UCHAR *>(Samples);
    ULONG64 Word, Frame;
    ULONG f = 1;

    if (Frames == 0) {
        return;
    }
#if TAVIK_PACK_SSE2
    /* Two frames a step while a frame follows them to overwrite the spill. */
    for (; f + 1 < Frames; f += 2) {
        __m128i Words = EngineToWireFrames(_mm_loadu_si128(reinterpret_cast<const __m128i *>(In)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(Wire), Words);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(Wire + STREAM_WIRE_FRAME_BYTES),
                         _mm_unpackhi_epi64(Words, Words));
        In += 2 * ENGINE_BLOCK_FRAME_BYTES;
        Wire += 2 * STREAM_WIRE_FRAME_BYTES;
    }
#endif
    for (; f < Frames; f++) {
        RtlCopyMemory(&Frame, In, sizeof(Frame));
        Word = EngineToWireFrame(Frame);
        RtlCopyMemory(Wire, &Word, sizeof(Word));
        In += ENGINE_BLOCK_FRAME_BYTES;
        Wire += STREAM_WIRE_FRAME_BYTES;
    }
    RtlCopyMemory(&Frame, In, sizeof(Frame));
    Word = EngineToWireFrame(Frame);
    RtlCopyMemory(Wire, &Word, STREAM_WIRE_FRAME_BYTES);
}

/* Frames of the packet the URB's next empty IN packet stands for: the
 * nominal count with the fractional step, as if the device had kept time. */
inline ULONG NominalPacketFrames(PUSB_AUDIO_ENGINE Engine)
{
    return Engine->NominalFramesPerPacket +
           FractionalFrameStep(Engine->FramesPerPacketRemainder, &Engine->FractionalAccumulator);
}

/*
 * The frames an IN packet carries, and the count it feeds to the render
 * schedule (implicit feedback: render sends what the device's clock
 * produced). A packet is never taken for more than the endpoint's maximum
 * nor for a partial frame, whatever length the bus reports, so its frames
 * stay inside its own place in the transfer buffer and aligned. An empty
 * packet schedules the nominal count.
 */
ULONG TakeInPacket(PUSB_AUDIO_ENGINE Engine, ULONG PacketBytes, PULONG ScheduledFrames)
{
    ULONG MaxBytes = Engine->CaptureMaxPacketBytes < STREAM_MAX_PACKET_BYTES ? Engine->CaptureMaxPacketBytes
                                                                             : STREAM_MAX_PACKET_BYTES;
    ULONG Frames = (PacketBytes < MaxBytes ? PacketBytes : MaxBytes) / STREAM_WIRE_FRAME_BYTES;
    *ScheduledFrames = Frames != 0 ? Frames : NominalPacketFrames(Engine);
    return Frames;
}

} // namespace

NTSTATUS EngineAllocatePacketSchedule(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    FreeBlockRing(&Engine->PacketSchedule, &Engine->PacketScheduleStorage);
    Engine->PacketScheduleStorage =
        ExAllocatePool2(POOL_FLAG_NON_PAGED, PACKET_SCHEDULE_STORAGE_BYTES, POOL_TAG_USB);
    if (Engine->PacketScheduleStorage == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RingInit(&Engine->PacketSchedule, sizeof(ULONG), PACKET_SCHEDULE_CAPACITY, Engine->PacketScheduleStorage, 0, 0,
             TRUE);
    RingClear(&Engine->PacketSchedule);
    return STATUS_SUCCESS;
}

VOID EngineFreeStreamBuffers(PUSB_AUDIO_ENGINE Engine)
{
    FreeBlockRing(&Engine->CaptureBlockRing, &Engine->CaptureBlockStorage);
    FreeBlockRing(&Engine->RenderBlockRing, &Engine->RenderBlockStorage);
    FreeBlockRing(&Engine->PacketSchedule, &Engine->PacketScheduleStorage);
}

NTSTATUS EnginePrepareBuffers(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    PMETER_BLOCK Meter = Engine->MeterBlock;
    NTSTATUS Status;

    if (Meter == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    /* The completions use these buffers until their stream is freed. */
    if (Engine->RenderStream != nullptr || Engine->CaptureStream != nullptr) {
        return STATUS_DEVICE_BUSY;
    }
    if (Engine->PacketSchedule.Data == nullptr) {
        return STATUS_NO_MEMORY;
    }
    /* Both values may have been written by a user process: they size every
     * buffer the completions write, so they must be ones the engine gives. */
    ULONG BlockFrames = Meter->BufferSize;
    ULONG RateHz = Meter->SampleRate;
    if (BlockFrames < BUFFER_SIZE_MIN_FRAMES || BlockFrames > BUFFER_SIZE_MAX_FRAMES || !IsValidSampleRate(RateHz)) {
        return STATUS_INVALID_PARAMETER;
    }

    WriteRelease(&Meter->AsioWatchdog, 0);
    Engine->OwedRenderFrames = 0;

    Engine->CaptureAlternateSetting = Engine->CaptureBytesPerSample == 2 ? 1 : 2;
    Engine->RenderAlternateSetting = Engine->RenderBytesPerSample == 2 ? 1 : 2;

    /* Starting at N, the first processed OUT completion already switches
     * the ASIO buffers. */
    Engine->CaptureFrameAccumulator = static_cast<LONG>(BlockFrames);
    Engine->RenderFrameAccumulator = static_cast<LONG>(BlockFrames);
    Engine->AsioPeriodFrames = static_cast<LONG>(BlockFrames);
    Engine->RenderFrameBytes = 2 * Engine->RenderBytesPerSample;
    Engine->RenderPacketsPerUrb = ENGINE_PACKETS_PER_URB;
    Engine->RenderMaxPacketBytes =
        Engine->RenderBytesPerSample == 2 ? STREAM_MAX_PACKET_BYTES_16 : STREAM_MAX_PACKET_BYTES;

    /* Eight blocks when a block is shorter than a 1 ms URB, else four. */
    ULONG UrbFrames = (RateHz + 999) / 1000;
    ULONG Blocks = BlockFrames < UrbFrames ? 8 : 4;
    Status = AllocateBlockRing(&Engine->CaptureBlockRing, &Engine->CaptureBlockStorage, BlockFrames, Blocks);
    if (NT_SUCCESS(Status)) {
        Status = AllocateBlockRing(&Engine->RenderBlockRing, &Engine->RenderBlockStorage, BlockFrames, Blocks);
    }
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    Engine->CaptureFrameBytes = 2 * Engine->CaptureBytesPerSample;
    Engine->CapturePacketsPerUrb = ENGINE_PACKETS_PER_URB;
    Engine->CaptureMaxPacketBytes =
        Engine->CaptureBytesPerSample == 2 ? STREAM_MAX_PACKET_BYTES_16 : STREAM_MAX_PACKET_BYTES;
    Engine->CaptureUrbBufferBytes = ENGINE_PACKETS_PER_URB * Engine->CaptureMaxPacketBytes;

    /* rate / 8000 frames per 125 us packet and the fraction spread over the
     * packets by the accumulator: 44100 Hz gives 5 and a 6 every few. */
    Engine->NominalFramesPerPacket = RateHz / 8000;
    Engine->FramesPerPacketRemainder = RateHz % 8000;

    /* Until the first captured packets arrive, render packets follow the
     * nominal schedule. 800 steps run the accumulator on; only the first
     * 128 counts fit. */
    RingReset(&Engine->PacketSchedule);
    RingClear(&Engine->PacketSchedule);
    Engine->FractionalAccumulator = 0;
    for (ULONG i = 0; i < PACKET_SCHEDULE_PREFILL; i++) {
        ULONG Frames = NominalPacketFrames(Engine);
        RingWrite(&Engine->PacketSchedule, &Frames, 1);
    }

    Engine->NextUrbFrames = PacketSchedulePopUrb(Engine, Engine->NextUrbPacketFrames);

    EngineZeroPeaks(Engine);
    return STATUS_SUCCESS;
}

ULONG PacketSchedulePopUrb(PUSB_AUDIO_ENGINE Engine, ULONG (&PacketFrames)[ENGINE_PACKETS_PER_URB])
{
    /* The URB's eight counts in one peek and one release, read where they
     * lie; packets the schedule does not cover take the nominal count. */
    RING_REGIONS Oldest = RingPeekRead(&Engine->PacketSchedule, ENGINE_PACKETS_PER_URB);
    const ULONG *First = static_cast<const ULONG *>(Oldest.First);
    const ULONG *Second = static_cast<const ULONG *>(Oldest.Second);
    ULONG Scheduled[ENGINE_PACKETS_PER_URB];
    ULONG i = 0;
    if (Oldest.FirstCount == ENGINE_PACKETS_PER_URB) {
        RtlCopyMemory(Scheduled, First, sizeof(Scheduled)); /* the usual case: one piece */
    } else {
        for (; i < Oldest.FirstCount; i++) {
            Scheduled[i] = First[i];
        }
        for (; i < Oldest.Count; i++) {
            Scheduled[i] = Second[i - Oldest.FirstCount];
        }
        for (; i < ENGINE_PACKETS_PER_URB; i++) {
            Scheduled[i] = Engine->NominalFramesPerPacket;
        }
    }
    RingAdvanceRead(&Engine->PacketSchedule, Oldest.Count);

    /* Eight packets of at most 26 frames fill a transfer buffer exactly. */
    ULONG Total = 0;
    for (i = 0; i < ENGINE_PACKETS_PER_URB; i++) {
        PacketFrames[i] = Scheduled[i] < STREAM_MAX_PACKET_FRAMES ? Scheduled[i] : STREAM_MAX_PACKET_FRAMES;
        Total += PacketFrames[i];
    }
    return Total;
}

NTSTATUS CaptureCopyIn(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request)
{
    if (Request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    const struct _URB_ISOCH_TRANSFER &Iso = Request->Urb->UrbIsochronousTransfer;
    PUCHAR Buffer = Request->TransferBuffer;
    BOOLEAN AllPackets = Iso.NumberOfPackets == ENGINE_PACKETS_PER_URB;
    ULONG PacketFrames[ENGINE_PACKETS_PER_URB] = {};
    ULONG TotalFrames = 0;

    if (AllPackets) {
        ULONG Scheduled[ENGINE_PACKETS_PER_URB];
        for (ULONG i = 0; i < ENGINE_PACKETS_PER_URB; i++) {
            PacketFrames[i] = TakeInPacket(Engine, Iso.IsoPacket[i].Length, &Scheduled[i]);
            TotalFrames += PacketFrames[i];
        }
        /* One copy for the URB; counts that find the schedule full are lost. */
        RingWrite(&Engine->PacketSchedule, Scheduled, ENGINE_PACKETS_PER_URB);
    }
    Request->FramesThisUrb = TotalFrames;

    /*
     * Each packet's frames are unpacked where the packet lies (every IN
     * packet has a place of the largest size) into the block being built,
     * which is the capture ring's writable element: in URB order, as if the
     * packets lay end to end.
     */
    ULONG BlockFrames = BlockRingFrames(Engine->CaptureBlockRing);
    ULONG Position = Engine->CapturePositionFrames; /* kept here: the unpack's stores may alias the engine */
    if (Position >= BlockFrames) {
        Position = 0;
    }
    PLONG Block = nullptr;
    BOOLEAN Full = BlockFrames == 0;
    for (ULONG i = 0; i < ENGINE_PACKETS_PER_URB && !Full; i++) {
        const UCHAR *Wire = Buffer + i * STREAM_MAX_PACKET_BYTES;
        ULONG FramesLeft = PacketFrames[i];

        while (FramesLeft > 0) {
            if (Block == nullptr) {
                /* A full ring drops the rest of the URB. */
                RING_REGIONS Writable = RingPeekWrite(&Engine->CaptureBlockRing, 1);
                if (Writable.Count == 0) {
                    Full = TRUE;
                    break;
                }
                Block = static_cast<PLONG>(Writable.First);
            }
            ULONG Frames = FramesLeft < BlockFrames - Position ? FramesLeft : BlockFrames - Position;
            UnpackFrames(Wire, Block + Position * ENGINE_CLIENT_CHANNELS, Frames);
            Wire += Frames * STREAM_WIRE_FRAME_BYTES;
            FramesLeft -= Frames;

            Position += Frames;
            if (Position == BlockFrames) {
                Position = 0;
                RingAdvanceWrite(&Engine->CaptureBlockRing, 1);
                WriteULongRelease(&Engine->CaptureBlockReady, 1);
                Block = nullptr;
            }
        }
    }
    Engine->CapturePositionFrames = Position;

    /* The next trip starts from a clean buffer: as many bytes as the URB
     * brought, from the start. */
    RtlZeroMemory(Buffer, TotalFrames * STREAM_WIRE_FRAME_BYTES);
    return STATUS_SUCCESS;
}

NTSTATUS RenderCopyOut(PUSB_AUDIO_ENGINE Engine, ULONG Direction, PISO_REQUEST Request)
{
    if (Request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG BlockFrames = BlockRingFrames(Engine->RenderBlockRing);
    PUCHAR Wire = Request->TransferBuffer;
    ULONG FramesLeft = Request->FramesThisUrb;

    if (BlockFrames == 0 || RingFill(&Engine->RenderBlockRing) == 0) {
        /* Nothing mixed: the whole URB is silence and the next completion
         * mixes. */
        RtlZeroMemory(Wire, STREAM_WIRE_FRAME_BYTES * Request->FramesThisUrb);
        Engine->RenderPositionFrames = 0;
        WriteULongRelease(&Engine->RenderNeedsData, 1);
        return STATUS_SUCCESS;
    }
    if (Engine->RenderPositionFrames >= BlockFrames) {
        Engine->RenderPositionFrames = 0;
    }

    /* Frames for which no block is left stay silent: StreamBuildUrb zeroed
     * the buffer. */
    while (FramesLeft > 0) {
        RING_REGIONS Oldest = RingPeekRead(&Engine->RenderBlockRing, 1);
        if (Oldest.Count == 0) {
            break;
        }
        ULONG Position = Engine->RenderPositionFrames;
        ULONG Frames = FramesLeft < BlockFrames - Position ? FramesLeft : BlockFrames - Position;
        PackFrames(static_cast<PLONG>(Oldest.First) + Position * ENGINE_CLIENT_CHANNELS, Wire, Frames);
        Wire += Frames * STREAM_WIRE_FRAME_BYTES;
        FramesLeft -= Frames;

        Engine->RenderPositionFrames = Position + Frames;
        if (Engine->RenderPositionFrames == BlockFrames) {
            Engine->RenderPositionFrames = 0;
            RingAdvanceRead(&Engine->RenderBlockRing, 1);
        }
    }

    /* The current block will not cover the next URB: mix one more then. */
    if (Engine->RenderPositionFrames + Request->FramesNextUrb >= BlockFrames) {
        WriteULongRelease(&Engine->RenderNeedsData, 1);
    }
    return STATUS_SUCCESS;
}

VOID CaptureProcessUrb(PUSB_AUDIO_ENGINE Engine, PISO_REQUEST Request)
{
    CaptureCopyIn(Engine, ENGINE_DIRECTION_CAPTURE, Request);
    StreamNoteStartFrames(Engine, ENGINE_DIRECTION_CAPTURE, Request);

    /* Every completed block goes to the clients, oldest first. */
    if (ReadULongAcquire(&Engine->CaptureBlockReady) != 0) {
        WriteULongRelease(&Engine->CaptureBlockReady, 0);
        while (RingFill(&Engine->CaptureBlockRing) > 0) {
            SAMPLE_SPAN Captured = {static_cast<PLONG>(RingPeekRead(&Engine->CaptureBlockRing, 1).First),
                                    ENGINE_CLIENT_CHANNELS};
            CaptureDistribute(Engine, &Captured);
            RingAdvanceRead(&Engine->CaptureBlockRing, 1);
            Engine->CaptureBlockFrame += BlockRingFrames(Engine->CaptureBlockRing);
        }
    }

    /*
     * One ASIO switch at most per completion while the ASIO client records.
     * While it does not, the count is held at one period: left to grow it
     * would overflow after hours of streaming, and a client that starts
     * recording would first get a switch on every URB until a backlog of
     * hours had drained.
     */
    LONG Period = Engine->AsioPeriodFrames;
    Engine->CaptureFrameAccumulator += static_cast<LONG>(Request->FramesThisUrb);
    if (ReadULongAcquire(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE]) != 0) {
        if (Engine->CaptureFrameAccumulator >= Period) {
            EngineAsioBufferSwitch(Engine, static_cast<ULONG>(Period));
            Engine->CaptureFrameAccumulator -= Period;
        }
    } else if (Engine->CaptureFrameAccumulator > Period) {
        Engine->CaptureFrameAccumulator = Period;
    }

    CoreNotifyCapturePeriod(Engine->ControlCore, Request->FramesThisUrb);
    Request->FramesThisUrb = 0;
}

VOID RenderFillUrb(PUSB_AUDIO_ENGINE Engine, PISO_REQUEST Request)
{
    LONG BlockFrames = static_cast<LONG>(BlockRingFrames(Engine->RenderBlockRing));
    LONG UrbFrames = static_cast<LONG>(Request->FramesThisUrb);

    /*
     * Blocks are mixed when RenderCopyOut asked for data. A URB longer than
     * a block owes the mix its frames: mix until the debt is paid; the
     * surplus (a negative count) is carried to the next time. At 192 kHz
     * with N = 80: 192 owed gives three mixes (ending at -48), then 144
     * gives two (ending at -16).
     */
    if (ReadULongAcquire(&Engine->RenderNeedsData) != 0 && BlockFrames > 0) {
        /* The OUT frame a new block starts at: the blocks queued go out
         * first, from the start of this URB. */
        ULONG UrbStart = Engine->RenderUrbFrames - Request->FramesThisUrb;
        auto MixNext = [&]() {
            ULONG Queued = RingFill(&Engine->RenderBlockRing);
            ULONG Sent = Queued != 0 && Engine->RenderPositionFrames < ULONG(BlockFrames)
                             ? Engine->RenderPositionFrames
                             : 0;
            Engine->RenderMixFrame = UrbStart + Queued * ULONG(BlockFrames) - Sent;
            RenderMix(Engine);
        };
        if (UrbFrames < BlockFrames) {
            MixNext();
        } else {
            Engine->OwedRenderFrames += UrbFrames;
            while (Engine->OwedRenderFrames > 0) {
                Engine->OwedRenderFrames -= BlockFrames;
                MixNext();
            }
        }
        WriteULongRelease(&Engine->RenderNeedsData, 0);
    }

    CoreNotifyRenderPeriod(Engine->ControlCore, Request->FramesThisUrb);
    Engine->RenderFrameAccumulator += static_cast<LONG>(Request->FramesNextUrb);
    RenderCopyOut(Engine, ENGINE_DIRECTION_RENDER, Request);
}

VOID RenderAsioSwitch(PUSB_AUDIO_ENGINE Engine)
{
    /* Whole periods only; EngineAsioBufferSwitch just counts the watchdog
     * down when no ASIO channel runs. */
    LONG Period = Engine->AsioPeriodFrames;
    if (Period > 0 && Engine->RenderFrameAccumulator >= Period) {
        LONG Periods = Engine->RenderFrameAccumulator / Period;
        Engine->LastSwitchQuotient = Periods;
        EngineAsioBufferSwitch(Engine, static_cast<ULONG>(Periods * Period));
        Engine->RenderFrameAccumulator -= Periods * Period;
    }
}
