/*
 * EngineMix.cpp - render mix, capture distribution and loopback routing.
 *
 * Kernel mode. RenderMix and CaptureDistribute run once per block of N
 * frames inside the isochronous completions at DISPATCH_LEVEL, each under
 * its direction's spin lock: no allocation, no wait, nonpaged memory only,
 * and every source is read once in a single strided pass. The two may run
 * at once on two processors; they share the loopback slots and their
 * indices without a lock (render writes at W and moves W, capture reads and
 * zeroes at R, moves R, and writes routed input at R).
 *
 * The engine's block size N is taken from the block ring the path works on,
 * not from MeterBlock.BufferSize: the MeterBlock is mapped writable into user
 * processes, while the block rings were sized for N when the buffers were
 * prepared. Both hold the same N whenever streams run.
 */
#include "EngineMix.h"

#include "PoolTags.h"
#include "Ring.h"

namespace {

constexpr LONG SAMPLE_MAX = 0x7FFFFFFF;
constexpr LONG SAMPLE_MIN = -SAMPLE_MAX - 1;

/* Control paths rewrite these fields while the completions run; read each
 * one once so that a check and the use that follows see the same value. */
inline ULONG ReadOnce(const ULONG &Field)
{
    return *static_cast<const volatile ULONG *>(&Field);
}

template <class T>
inline T *ReadOnce(T *const &Field)
{
    return *static_cast<T *const volatile *>(&Field);
}

/* Signed 32-bit sum that sticks at full scale instead of wrapping round. */
inline LONG SaturatingAdd(LONG A, LONG B)
{
    LONG64 Sum = static_cast<LONG64>(A) + B;
    return Sum > SAMPLE_MAX ? SAMPLE_MAX : Sum < SAMPLE_MIN ? SAMPLE_MIN : static_cast<LONG>(Sum);
}

inline LONG &SampleAt(const SAMPLE_SPAN &Span, ULONG Index)
{
    return Span.Samples[static_cast<LONG64>(Index) * Span.StrideSamples];
}

/* The first contributor to a channel copies, later ones add. */
enum class MIX_MODE { Copy, Add, Silence };

VOID MixSamples(const SAMPLE_SPAN &Destination, const SAMPLE_SPAN &Source, ULONG Count, MIX_MODE Mode)
{
    switch (Mode) {
    case MIX_MODE::Copy:
        for (ULONG i = 0; i < Count; i++) {
            SampleAt(Destination, i) = SampleAt(Source, i);
        }
        break;
    case MIX_MODE::Add:
        for (ULONG i = 0; i < Count; i++) {
            SampleAt(Destination, i) = SaturatingAdd(SampleAt(Destination, i), SampleAt(Source, i));
        }
        break;
    case MIX_MODE::Silence:
        for (ULONG i = 0; i < Count; i++) {
            SampleAt(Destination, i) = 0;
        }
        break;
    }
}

/* Frames per block, as the block ring was prepared for (0: not prepared). */
ULONG BlockFrames(const SHARED_RING &BlockRing)
{
    ULONG Frames = BlockRing.ElementBytes / ENGINE_BLOCK_FRAME_BYTES;
    if (BlockRing.Data == nullptr || Frames > LOOPBACK_BLOCK_SAMPLES) {
        return 0;
    }
    return Frames;
}

/* Channels per client that the mix and distribution visit. */
inline ULONG ClientChannels(ULONG LoopBound)
{
    return LoopBound < ENGINE_CLIENT_CHANNELS ? LoopBound : ENGINE_CLIENT_CHANNELS;
}

/* Output channel k of an interleaved stereo block. */
inline SAMPLE_SPAN BlockChannel(PLONG Block, ULONG Channel)
{
    return {Block + Channel, 2};
}

/*
 * Channel k of a WaveRT ring's frames, only when the ring holds a whole
 * block; a ring short of N frames keeps them for the next block. Only the
 * first region is mixed: where the block wraps, the frames past the end of
 * the storage are passed over, since the read index still moves by N.
 */
BOOLEAN StreamRingSource(PSHARED_RING Ring, ULONG Frames, ULONG Channel, PSAMPLE_SPAN Source,
                         PULONG SourceFrames)
{
    PVOID First, Second;
    ULONG FirstCount, SecondCount;
    ULONG Channels = Ring->Channels;

    if (Channels == 0 || Channels * sizeof(LONG) > Ring->ElementBytes ||
        RingReadRegions(Ring, Frames, &First, &FirstCount, &Second, &SecondCount) != Frames) {
        Ring->PendingRead = 0;
        return FALSE;
    }
    Ring->PendingRead = Frames;
    Source->Samples = static_cast<PLONG>(First) + Channel % Channels;
    Source->StrideSamples = static_cast<LONG>(Channels);
    *SourceFrames = FirstCount;
    return TRUE;
}

/* An ASIO output ring gives what its first region holds, up to N samples;
 * the rest waits for the next block. */
BOOLEAN AsioRingSource(PASIO_CHANNEL_RING Ring, ULONG Frames, PSAMPLE_SPAN Source, PULONG SourceFrames)
{
    PVOID First, Second;
    ULONG FirstCount, SecondCount;

    RingReadRegionsRel(Ring, Frames, &First, &FirstCount, &Second, &SecondCount);
    Ring->PendingRead = FirstCount;
    Source->Samples = static_cast<PLONG>(First);
    Source->StrideSamples = 1;
    *SourceFrames = FirstCount;
    return FirstCount > 0;
}

/* This block's audio of one render channel of a client, through its ring at
 * RingIndex; Channel picks the sample within a WaveRT frame. */
BOOLEAN RenderSource(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG RingIndex, ULONG Channel, ULONG Frames,
                     PSAMPLE_SPAN Source, PULONG SourceFrames)
{
    if (RingIndex >= ENGINE_RING_TABLE_SIZE) {
        return FALSE;
    }
    if (Client == CLIENT_WAVERT_EXTRA || Client == CLIENT_WAVERT) {
        PSHARED_RING Ring = ReadOnce(Engine->RingTable[RingIndex]);
        return Ring != nullptr && StreamRingSource(Ring, Frames, Channel, Source, SourceFrames);
    }
    if (Client == CLIENT_ASIO) {
        PASIO_CHANNEL_RING Ring = ReadOnce(Engine->AsioRingTable[RingIndex]);
        return Ring != nullptr && AsioRingSource(Ring, Frames, Source, SourceFrames);
    }
    return FALSE; /* CLIENT_INPUT has no render channels */
}

/* Where a record with Send set sends to. The apply clears targets outside
 * the tables; a record caught half-written by it is skipped here. */
BOOLEAN RouteTarget(const ROUTE_RECORD &Route, PULONG Client, PULONG Channel)
{
    ULONG TargetClient = ReadOnce(Route.TargetClient);
    ULONG TargetChannel = ReadOnce(Route.TargetChannel);

    if (ReadOnce(Route.Send) == 0 || TargetClient >= ENGINE_CLIENT_COUNT ||
        TargetChannel >= ENGINE_CLIENT_CHANNELS) {
        return FALSE;
    }
    *Client = TargetClient;
    *Channel = TargetChannel;
    return TRUE;
}

inline BOOLEAN RenderExclusive(const MIXER_STATE &Mixer, ULONG Client)
{
    return ReadOnce(Mixer.Routes[Client][0].Exclusive) == 1;
}

/* Loopback slot Index of a client's recording channel; null before the
 * pool exists. */
PLOOPBACK_SLOT LoopbackSlot(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel, ULONG Index)
{
    if (Index >= LOOPBACK_SLOTS_PER_CHANNEL) {
        return nullptr;
    }
    PLOOPBACK_SLOT Slot = &Engine->LoopbackSlots[Client][Channel][Index];
    return Slot->Samples != nullptr ? Slot : nullptr;
}

inline ULONG &LoopbackW(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel)
{
    return Engine->LoopbackWriteIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel];
}

inline ULONG &LoopbackR(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel)
{
    return Engine->LoopbackReadIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel];
}

inline ULONG NextLoopbackSlot(ULONG Index)
{
    return (Index + 1) % LOOPBACK_SLOTS_PER_CHANNEL;
}

/* Writes counted per target (client, channel) in one block. */
typedef ULONG LOOPBACK_WRITERS[ENGINE_CLIENT_COUNT][ENGINE_CLIENT_CHANNELS];

/* A render send: into the slot the target's W points at, copied by the
 * first writer of the block and added by later ones. */
VOID RenderSend(PUSB_AUDIO_ENGINE Engine, const ROUTE_RECORD &Route, const SAMPLE_SPAN &Source, ULONG Frames,
                LOOPBACK_WRITERS &Writers)
{
    ULONG Client, Channel;

    if (!RouteTarget(Route, &Client, &Channel)) {
        return;
    }
    Writers[Client][Channel] += 1;
    PLOOPBACK_SLOT Slot = LoopbackSlot(Engine, Client, Channel, LoadSharedIndex(LoopbackW(Engine, Client, Channel)));
    if (Slot != nullptr) {
        MixSamples(*Slot, Source, Frames, Writers[Client][Channel] == 1 ? MIX_MODE::Copy : MIX_MODE::Add);
    }
}

/*
 * After the block, moves the WaveRT rings of one direction by what the mix
 * took from them or the distribution put into them. A ring that serves both
 * channels of a client was read or written twice but moves once.
 */
VOID SettleStreamRings(PUSB_AUDIO_ENGINE Engine, ULONG Direction)
{
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        for (ULONG Client : {CLIENT_WAVERT_EXTRA, CLIENT_WAVERT}) {
            PSHARED_RING Ring = ReadOnce(Engine->RingTable[ENGINE_RING_INDEX(Client, Direction, Channel)]);
            if (Ring == nullptr) {
                continue;
            }
            if (Direction == ENGINE_DIRECTION_RENDER && Ring->PendingRead != 0) {
                RingAdvanceRead(Ring, Ring->PendingRead);
                Ring->PendingRead = 0;
            } else if (Direction == ENGINE_DIRECTION_CAPTURE && Ring->PendingWrite != 0) {
                RingAdvanceWrite(Ring, Ring->PendingWrite);
                Ring->PendingWrite = 0;
            }
        }
    }
}

/* ASIO output rings release what their first region gave. */
VOID ReleaseAsioOutputRings(PUSB_AUDIO_ENGINE Engine)
{
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        PASIO_CHANNEL_RING Ring =
            ReadOnce(Engine->AsioRingTable[ENGINE_RING_INDEX(CLIENT_ASIO, ENGINE_DIRECTION_RENDER, Channel)]);
        if (Ring != nullptr && Ring->PendingRead != 0) {
            RingAdvanceRead(Ring, Ring->PendingRead);
            Ring->PendingRead = 0;
        }
    }
}

/* Hands one recording channel's block to a client's ring. */
VOID DeliverCapture(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Channel, const SAMPLE_SPAN &Source, ULONG Frames)
{
    PVOID First, Second;
    ULONG FirstCount, SecondCount;
    ULONG Index = ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_CAPTURE, Channel);

    if (Client == CLIENT_ASIO) {
        /* ASIO input rings are published at once, by what the first
         * writable region takes; the rest of the block is dropped. */
        PASIO_CHANNEL_RING Ring = ReadOnce(Engine->AsioRingTable[Index]);
        if (Ring != nullptr) {
            RingWriteRegionsRel(Ring, Frames, &First, &FirstCount, &Second, &SecondCount);
            MixSamples({static_cast<PLONG>(First), 1}, Source, FirstCount, MIX_MODE::Copy);
            RingAdvanceWrite(Ring, FirstCount);
        }
        return;
    }

    /* WaveRT rings are published after the block, so that both channels of
     * a stereo ring land in the same frames and the ring moves once. */
    PSHARED_RING Ring = ReadOnce(Engine->RingTable[Index]);
    if (Ring == nullptr) {
        return;
    }
    ULONG Channels = Ring->Channels;
    if (Channels == 0 || Channels * sizeof(LONG) > Ring->ElementBytes ||
        RingWriteRegions(Ring, Frames, &First, &FirstCount, &Second, &SecondCount) == 0) {
        return;
    }
    MixSamples({static_cast<PLONG>(First) + Channel % Channels, static_cast<LONG>(Channels)}, Source, FirstCount,
               MIX_MODE::Copy);
    Ring->PendingWrite = FirstCount;
}

/* The largest of s, or its complement when s < 0, over the samples, as a
 * byte: 0x80000000 gives 127, anything below 0x01000000 in magnitude 0. */
CHAR PeakByte(const SAMPLE_SPAN &Span, ULONG Count)
{
    LONG Peak = 0;

    if (Span.Samples == nullptr) {
        return 0;
    }
    for (ULONG i = 0; i < Count; i++) {
        LONG Sample = SampleAt(Span, i);
        LONG Magnitude = Sample >= 0 ? Sample : ~Sample;
        Peak = Magnitude > Peak ? Magnitude : Peak;
    }
    return static_cast<CHAR>(Peak >> 24);
}

} // namespace

VOID MeterPeak(PUSB_AUDIO_ENGINE Engine, const SAMPLE_SPAN *Samples, ULONG Direction, ULONG Channel, ULONG Count)
{
    PMETER_BLOCK Meter = Engine->MeterBlock;

    if (Meter == nullptr || ReadOnce(Meter->MeterEnable) == 0 || Channel >= ENGINE_CLIENT_CHANNELS) {
        return;
    }
    /* The meters read 0 while no isochronous stream exists. */
    CHAR Peak = 0;
    if (Engine->RenderStream != nullptr || Engine->CaptureStream != nullptr) {
        Peak = PeakByte(*Samples, Count);
    }
    if (Direction == ENGINE_DIRECTION_RENDER) {
        Meter->PeakOut[Channel] = Peak;
    } else {
        Meter->PeakIn[Channel] = Peak;
    }
}

/*
 * The extra mix channels (MixChannels34, MixChannels56). A source is taken
 * only as far as the ring actually holds it, under the same rules as the
 * main mix: a WaveRT ring contributes when it holds N frames, and then only
 * its first region; an ASIO ring contributes its first region. Nothing is
 * read past what a ring holds, and no read index is moved past its write
 * index.
 */
VOID MixRouteSources(PUSB_AUDIO_ENGINE Engine, PLONG Block, ULONG FirstChannel)
{
    const MIXER_STATE &Mixer = Engine->MixerState;
    ULONG Frames = BlockFrames(Engine->RenderBlockRing);
    ULONG Channels = ClientChannels(Engine->MixRenderChannels);
    ULONG Contributors[ENGINE_CLIENT_CHANNELS] = {};

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        ULONG Mask = ReadOnce(Engine->ChannelMask[Client][ENGINE_DIRECTION_RENDER]);
        for (ULONG k = 0; k < Channels; k++) {
            Contributors[k] += ((Mask >> k) & 1) != 0 ? 3 : 0;
        }
    }

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        if (Client != CLIENT_WAVERT_EXTRA && Client != CLIENT_ASIO) {
            continue;
        }
        ULONG Mask = ReadOnce(Engine->ChannelMask[Client][ENGINE_DIRECTION_RENDER]);
        for (ULONG k = 0; k < Channels; k++) {
            ULONG SourceChannel = FirstChannel + k;
            SAMPLE_SPAN Source;
            ULONG SourceFrames;

            if (SourceChannel >= 32 || ((Mask >> SourceChannel) & 1) == 0 ||
                !RenderSource(Engine, Client, ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_RENDER, SourceChannel), k,
                              Frames, &Source, &SourceFrames)) {
                continue;
            }
            Contributors[k] += 1;

            /* Route records lie two per client, so channel s of client c
             * reads record 2c + s; channels past the table have no record
             * and so no send. */
            ULONG Record = Client * ENGINE_CLIENT_CHANNELS + SourceChannel;
            BOOLEAN Send = FALSE;
            if (Record < ENGINE_CLIENT_COUNT * ENGINE_CLIENT_CHANNELS) {
                const ROUTE_RECORD &Route =
                    Mixer.Routes[Record / ENGINE_CLIENT_CHANNELS][Record % ENGINE_CLIENT_CHANNELS];
                Send = ReadOnce(Route.Send) != 0;
            }
            SAMPLE_SPAN Output = BlockChannel(Block, k);

            if (Send && RenderExclusive(Mixer, Client)) {
                MixSamples(Output, Source, Frames, MIX_MODE::Silence);
            } else {
                MixSamples(Output, Source, SourceFrames, Contributors[k] <= 1 ? MIX_MODE::Copy : MIX_MODE::Add);
            }
        }
    }
}

NTSTATUS RenderMix(PUSB_AUDIO_ENGINE Engine)
{
    const MIXER_STATE &Mixer = Engine->MixerState;
    ULONG Frames = BlockFrames(Engine->RenderBlockRing);
    ULONG Channels = ClientChannels(Engine->MixRenderChannels);
    LOOPBACK_WRITERS Writers = {};
    ULONG Contributors[ENGINE_CLIENT_CHANNELS] = {};
    PVOID First, Second;
    ULONG FirstCount, SecondCount;

    if (Frames == 0) {
        return STATUS_SUCCESS;
    }

    /* Device input routed to a slot counts as its first writer, so render
     * sends into that slot always add and W moves on every block. */
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        ULONG Client, TargetChannel;
        if (RouteTarget(Mixer.Routes[CLIENT_INPUT][Channel], &Client, &TargetChannel)) {
            Writers[Client][TargetChannel] += 1;
        }
    }

    /* The block is always taken at the write position. With the ring full
     * that is the oldest queued block: the new mix replaces it and nothing
     * is appended. */
    ULONG Appended = RingWriteRegions(&Engine->RenderBlockRing, 1, &First, &FirstCount, &Second, &SecondCount);
    PLONG Block = static_cast<PLONG>(First);
    RtlZeroMemory(Block, static_cast<SIZE_T>(Frames) * ENGINE_BLOCK_FRAME_BYTES);

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        ULONG Mask = ReadOnce(Engine->ChannelMask[Client][ENGINE_DIRECTION_RENDER]);
        if (Mask == 0) {
            continue;
        }
        for (ULONG k = 0; k < Channels; k++) {
            SAMPLE_SPAN Source;
            ULONG SourceFrames;

            if (((Mask >> k) & 1) == 0) {
                continue;
            }
            /* A running channel counts whether or not it has audio this block. */
            Contributors[k] += 1;
            if (!RenderSource(Engine, Client, ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_RENDER, k), k, Frames,
                              &Source, &SourceFrames)) {
                continue;
            }

            const ROUTE_RECORD &Route = Mixer.Routes[Client][k];
            SAMPLE_SPAN Output = BlockChannel(Block, k);
            MIX_MODE Mode = Contributors[k] == 1 ? MIX_MODE::Copy : MIX_MODE::Add;
            if (ReadOnce(Route.Send) != 0 && RenderExclusive(Mixer, Client)) {
                Mode = MIX_MODE::Silence; /* only routed: also silences earlier clients over this span */
            }
            MixSamples(Output, Source, SourceFrames, Mode);
            MeterPeak(Engine, &Output, ENGINE_DIRECTION_RENDER, k, SourceFrames);
            RenderSend(Engine, Route, Source, SourceFrames, Writers);
        }
    }

    /* W moves on once per block for every slot written or targeted by a
     * device-input route, whatever the number of writers. */
    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            if (Writers[Client][Channel] != 0) {
                ULONG &W = LoopbackW(Engine, Client, Channel);
                StoreSharedIndex(W, NextLoopbackSlot(LoadSharedIndex(W)));
            }
        }
    }

    if (ReadOnce(Mixer.MixChannels34) != 0) {
        MixRouteSources(Engine, Block, 2);
    }
    if (ReadOnce(Mixer.MixChannels56) != 0) {
        MixRouteSources(Engine, Block, 4);
    }

    RingAdvanceWrite(&Engine->RenderBlockRing, Appended);
    SettleStreamRings(Engine, ENGINE_DIRECTION_RENDER);
    ReleaseAsioOutputRings(Engine);
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDistribute(PUSB_AUDIO_ENGINE Engine, const SAMPLE_SPAN *CapturedBlock)
{
    const MIXER_STATE &Mixer = Engine->MixerState;
    ULONG Frames = BlockFrames(Engine->CaptureBlockRing);
    ULONG Channels = ClientChannels(Engine->MixCaptureChannels);
    LOOPBACK_WRITERS Writers = {};

    if (Frames == 0 || CapturedBlock == nullptr || CapturedBlock->Samples == nullptr) {
        return STATUS_SUCCESS;
    }
    const SAMPLE_SPAN Input[ENGINE_CLIENT_CHANNELS] = {
        {CapturedBlock->Samples, CapturedBlock->StrideSamples},
        {CapturedBlock->Samples + 1, CapturedBlock->StrideSamples},
    };

    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        MeterPeak(Engine, &Input[Channel], ENGINE_DIRECTION_CAPTURE, Channel, Frames);
    }

    for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
        ULONG Mask = ReadOnce(Engine->ChannelMask[Client][ENGINE_DIRECTION_CAPTURE]);
        if (Mask == 0) {
            continue;
        }
        for (ULONG Channel = 0; Channel < Channels; Channel++) {
            if (((Mask >> Channel) & 1) == 0) {
                continue;
            }
            if (ReadOnce(Mixer.Routes[Client][Channel].InputFromLoopback) == 0) {
                DeliverCapture(Engine, Client, Channel, Input[Channel], Frames);
                continue;
            }

            /* Fed from the client's own loopback slots, in order from R.
             * R follows W but never passes it: with nothing new the same
             * (by then silent) slot is read again. */
            ULONG &R = LoopbackR(Engine, Client, Channel);
            ULONG ReadSlot = LoadSharedIndex(R);
            if (ReadSlot != LoadSharedIndex(LoopbackW(Engine, Client, Channel))) {
                StoreSharedIndex(R, NextLoopbackSlot(ReadSlot));
            }
            PLOOPBACK_SLOT Slot = LoopbackSlot(Engine, Client, Channel, ReadSlot);
            if (Slot != nullptr) {
                DeliverCapture(Engine, Client, Channel, *Slot, Frames);
                MixSamples(*Slot, *Slot, Frames, MIX_MODE::Silence);
            }
        }
    }

    /* Device input routes write into the slot the target reads next, so the
     * target hears routed input one block after direct input. */
    for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
        ULONG Client, TargetChannel;
        if (!RouteTarget(Mixer.Routes[CLIENT_INPUT][Channel], &Client, &TargetChannel)) {
            continue;
        }
        Writers[Client][TargetChannel] += 1;
        ULONG ReadSlot = LoadSharedIndex(LoopbackR(Engine, Client, TargetChannel));
        PLOOPBACK_SLOT Slot = LoopbackSlot(Engine, Client, TargetChannel, ReadSlot);
        if (Slot == nullptr) {
            continue;
        }
        BOOLEAN Copy = Writers[Client][TargetChannel] == 1 &&
                       ReadSlot == LoadSharedIndex(LoopbackW(Engine, Client, TargetChannel));
        MixSamples(*Slot, Input[Channel], Frames, Copy ? MIX_MODE::Copy : MIX_MODE::Add);
    }

    SettleStreamRings(Engine, ENGINE_DIRECTION_CAPTURE);
    return STATUS_SUCCESS;
}

NTSTATUS EngineAllocateLoopback(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    /* The pool lives from first bring-up to engine teardown. */
    if (Engine->LoopbackPool != nullptr) {
        return STATUS_SUCCESS;
    }
    /* Zeroed, so the slots are silent until their first clear. */
    PUCHAR Pool = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, LOOPBACK_POOL_BYTES, POOL_TAG_USB));
    if (Pool == nullptr) {
        return STATUS_NO_MEMORY;
    }

    ULONG Block = 0;
    for (auto &ClientSlots : Engine->LoopbackSlots) {
        for (auto &ChannelSlots : ClientSlots) {
            for (LOOPBACK_SLOT &Slot : ChannelSlots) {
                Slot.Samples = reinterpret_cast<PLONG>(Pool + static_cast<SIZE_T>(Block++) * LOOPBACK_BLOCK_BYTES);
                Slot.StrideSamples = 1;
            }
        }
    }
    Engine->LoopbackPool = Pool;
    Engine->LoopbackPoolBytes = LOOPBACK_POOL_BYTES;
    return STATUS_SUCCESS;
}

VOID EngineFreeLoopback(PUSB_AUDIO_ENGINE Engine)
{
    if (Engine->LoopbackPool == nullptr) {
        return;
    }
    RtlZeroMemory(Engine->LoopbackSlots, sizeof(Engine->LoopbackSlots));
    ExFreePoolWithTag(Engine->LoopbackPool, POOL_TAG_USB);
    Engine->LoopbackPool = nullptr;
    Engine->LoopbackPoolBytes = 0;
}
