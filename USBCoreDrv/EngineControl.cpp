/*
 * EngineControl.cpp - the engine's control operations.
 *
 * Kernel mode, PASSIVE_LEVEL in the calling thread (plug and play, power,
 * device-control and direct-call paths). The callers that stop, start or
 * reconfigure the streams hold the core's control lock, so one of them runs
 * at a time; the completions take no part in it: the masks, ring tables
 * and flags written here are read by the completions at DISPATCH_LEVEL. Whatever the completions use as memory (block rings,
 * schedule, streams) changes only while no stream exists. The exceptions
 * to "no lock" take each direction's lock once: EngineClearAsioRings and
 * the withdrawal of a WaveRT ring in EngineRegisterRing, so that the caller
 * may free the rings afterwards, and EngineClearLoopback,
 * which empties the render block ring under the running streams.
 */
#include "EngineControl.h"

#include "ControlCore.h"
#include "EngineMix.h"
#include "IsoStream.h"
#include "PoolTags.h"
#include "Ring.h"
#include "UsbRequests.h"

namespace {

constexpr ULONG ChannelBitsPerMask = 32;
constexpr ULONG RunningChannelBits = 0x3; /* channels 0 and 1 of a client and direction */

/* Running channels (bits 0 and 1) over every client and direction. */
ULONG RunningChannelCount(PUSB_AUDIO_ENGINE Engine)
{
    ULONG Count = 0;
    for (const auto &ClientMasks : Engine->ChannelMask) {
        for (const ULONG &Mask : ClientMasks) {
            Count += RtlNumberOfSetBitsUlongPtr(ReadULongAcquire(&Mask) & RunningChannelBits);
        }
    }
    return Count;
}

inline BOOLEAN RingIndexInTable(ULONG Client, ULONG Direction, ULONG Channel, PULONG Index)
{
    if (Client >= ENGINE_CLIENT_COUNT || Direction >= ENGINE_DIRECTION_COUNT || Channel >= ENGINE_RING_TABLE_SIZE) {
        return FALSE;
    }
    *Index = ENGINE_RING_INDEX(Client, Direction, Channel);
    return *Index < ENGINE_RING_TABLE_SIZE;
}

/*
 * The loopback indices of (client, direction, channel), addressed like the
 * ring tables: a channel of 2 or more reaches the entries of the next
 * direction or client. Null outside the tables.
 */
PULONG LoopbackIndexEntry(ULONG (&Table)[ENGINE_CLIENT_COUNT][ENGINE_DIRECTION_COUNT][ENGINE_CLIENT_CHANNELS],
                          ULONG Client, ULONG Direction, ULONG Channel)
{
    ULONG Flat;
    if (!RingIndexInTable(Client, Direction, Channel, &Flat)) {
        return nullptr;
    }
    return &Table[Flat / 4][(Flat / 2) % 2][Flat % 2];
}

/* Returns once every completion that was inside its direction's lock has
 * left it: whatever it read from the tables before is no longer in use. */
VOID WaitForCompletions(PUSB_AUDIO_ENGINE Engine)
{
    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(&Engine->RenderLock);
    KeReleaseSpinLock(&Engine->RenderLock, OldIrql);
    OldIrql = KeAcquireSpinLockRaiseToDpc(&Engine->CaptureLock);
    KeReleaseSpinLock(&Engine->CaptureLock, OldIrql);
}

/*
 * A rate the device did not take. Asleep, it could not answer: the
 * MixerState keeps the rate asked for (and saves it), and the resume brings
 * the device to it. Awake, it refused: the device, the MeterBlock and the
 * MixerState keep the rate it runs, so no rate it never ran is saved.
 */
VOID KeepRateForResume(PUSB_AUDIO_ENGINE Engine, ULONG RateHz)
{
    if (CoreDeviceAsleep(Engine->ControlCore)) {
        Engine->MixerState.SampleRate = RateHz;
    }
}

/* A stream that has fewer than two URBs left in flight no longer counts as
 * running: the next channel start restarts streaming. */
VOID ForgetStalledStreams(PUSB_AUDIO_ENGINE Engine)
{
    if (Engine->RenderStream != nullptr && ReadAcquire(&Engine->RenderStream->InFlightCount) < 2) {
        WriteULongRelease(&Engine->RenderRunning, 0);
    }
    if (Engine->CaptureStream != nullptr && ReadAcquire(&Engine->CaptureStream->InFlightCount) < 2) {
        WriteULongRelease(&Engine->CaptureRunning, 0);
    }
}

} // namespace

VOID EngineZeroPeaks(PUSB_AUDIO_ENGINE Engine)
{
    PMETER_BLOCK Meter = Engine->MeterBlock;
    if (Meter != nullptr) {
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            WriteNoFence8(&Meter->PeakOut[Channel], 0);
            WriteNoFence8(&Meter->PeakIn[Channel], 0);
        }
    }
}

BOOLEAN EngineStreamsExist(PUSB_AUDIO_ENGINE Engine)
{
    return Engine->Streaming != 0 || Engine->RenderStream != nullptr || Engine->CaptureStream != nullptr;
}

VOID EngineInitialize(PUSB_AUDIO_ENGINE Engine, PDEVICE_OBJECT FunctionalDeviceObject,
                      PDEVICE_OBJECT LowerDeviceObject, PCONTROL_CORE Core)
{
    PAGED_CODE();

    /* The record is allocated zeroed; everything not set below stays 0
     * (descriptors, pipes, streams, ring tables, loopback slots and
     * indices, masks, the MixerState, ControlResendFlag). */
    Engine->FunctionalDeviceObject = FunctionalDeviceObject;
    Engine->LowerDeviceObject = LowerDeviceObject;
    Engine->ControlCore = Core;
    KeInitializeSpinLock(&Engine->RenderLock);
    KeInitializeSpinLock(&Engine->CaptureLock);

    /* Never set; a failed allocation costs nothing but the timer. */
    Engine->Timer = ExAllocateTimer(EngineTimerCallback, Engine, EX_TIMER_HIGH_RESOLUTION);

    Engine->RenderChannelCount = Engine->CaptureChannelCount = ENGINE_CLIENT_CHANNELS;
    Engine->MixRenderChannels = Engine->MixCaptureChannels = ENGINE_CLIENT_CHANNELS;
    Engine->CaptureBytesPerSample = Engine->RenderBytesPerSample = 3;
    Engine->CaptureInterfaceNumber = 3;
    Engine->RenderInterfaceNumber = 2;
    Engine->Unconfigure = 1;
    Engine->Streaming = 0;
}

VOID EngineTeardown(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    LARGE_INTEGER OneMillisecond;
    OneMillisecond.QuadPart = -10000;

    if (Engine->Timer != nullptr) {
        ExDeleteTimer(Engine->Timer, TRUE, TRUE, nullptr);
        Engine->Timer = nullptr;
    }
    EngineStopStreaming(Engine);
    KeDelayExecutionThread(KernelMode, TRUE, &OneMillisecond);
    DeconfigureDevice(Engine);

    if (Engine->DeviceDescriptor != nullptr) {
        ExFreePoolWithTag(Engine->DeviceDescriptor, POOL_TAG_USB);
        Engine->DeviceDescriptor = nullptr;
    }
    if (Engine->ConfigurationDescriptor != nullptr) {
        ExFreePoolWithTag(Engine->ConfigurationDescriptor, POOL_TAG_USB);
        Engine->ConfigurationDescriptor = nullptr;
    }
    EngineSaveMixerState(Engine);

    EngineFreeIrpTable(Engine);
    EngineFreeLoopback(Engine);
    EngineFreeStreamBuffers(Engine);
}

ULONG EngineSetChannelState(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel,
                            BOOLEAN Start)
{
    PAGED_CODE();

    PMETER_BLOCK Meter = Engine->MeterBlock;
    if (Meter == nullptr || Client >= ENGINE_CLIENT_COUNT || Direction >= ENGINE_DIRECTION_COUNT ||
        Channel >= ChannelBitsPerMask) {
        return 0;
    }
    ULONG &Mask = Engine->ChannelMask[Client][Direction];
    ULONG Bit = 1u << Channel;

    if (Start) {
        ForgetStalledStreams(Engine);
        if (ReadULongAcquire(&Engine->RenderRunning) == 0 || ReadULongAcquire(&Engine->CaptureRunning) == 0) {
            EngineStopStreaming(Engine);
        }
        BOOLEAN WasActive = EngineAnyChannelActive(Engine);

        /* The ASIO client's bits come whole from CONTROL_ASIO_RUN. */
        if (Client == CLIENT_ASIO) {
            WriteULongRelease(&Meter->AsioFrames, 0);
        } else {
            WriteULongRelease(&Mask, ReadULongAcquire(&Mask) | Bit);
        }
        if (!WasActive) {
            if (Engine->Streaming == 0) {
                /* Streams that start here start with both flags clear.
                 * Streams that run keep theirs: a mix the last render
                 * completion asked for, cleared from here, would not be
                 * made, and the next URB would run out of blocks halfway
                 * (a gap of a few frames whenever the first channel starts
                 * while the streams run). */
                WriteULongRelease(&Engine->RenderNeedsData, 0);
                WriteULongRelease(&Engine->CaptureBlockReady, 0);
                SetSampleRateRequest(Engine, Meter->SampleRate);
                EngineStartStreaming(Engine);
            }
            if (Engine->Streaming == 0 && Client != CLIENT_ASIO) {
                WriteULongRelease(&Mask, ReadULongAcquire(&Mask) & ~Bit);
            }
        }
    } else {
        WriteULongRelease(&Mask, ReadULongAcquire(&Mask) & ~Bit);
        if (!EngineAnyChannelActive(Engine)) {
            /* The streams keep running; only the routed audio goes, and
             * with it the completions' flags, under their locks. Without
             * streams nothing else touches the flags. */
            if (!NT_SUCCESS(EngineClearLoopback(Engine))) {
                WriteULongRelease(&Engine->RenderNeedsData, 0);
                WriteULongRelease(&Engine->CaptureBlockReady, 0);
            }
        }
        EngineZeroPeaks(Engine);
    }

    PULONG WriteIndex = LoopbackIndexEntry(Engine->LoopbackWriteIndex, Client, Direction, Channel);
    PULONG ReadIndex = LoopbackIndexEntry(Engine->LoopbackReadIndex, Client, Direction, Channel);
    if (WriteIndex != nullptr) {
        /* The completions take these with acquire loads, like ring indices. */
        WriteULongRelease(WriteIndex, 0);
        WriteULongRelease(ReadIndex, 0);
    }
    return 0;
}

VOID EngineStopWaveChannels(PUSB_AUDIO_ENGINE Engine)
{
    /* A WaveRT stream's format names the rate it was made for; at another
     * rate its frames would play at the wrong speed. Its channels stop with
     * the old rate and its notifications with them, so that the audio
     * engine writes nothing more into a ring nobody reads; the stream
     * TavikWDM makes for the new rate registers its event and starts its
     * channels again. */
    for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
        for (ULONG Client = CLIENT_WAVERT_EXTRA; Client <= CLIENT_WAVERT; Client++) {
            WriteULongRelease(&Engine->ChannelMask[Client][Direction], 0u);
        }
        for (ULONG Index = 0; Index < PERIOD_NOTIFICATION_ENTRIES; Index++) {
            CoreRegisterPeriodNotification(Engine->ControlCore, Direction, Index, nullptr, 0);
        }
    }
}

ULONG EngineSetSampleRate(PUSB_AUDIO_ENGINE Engine, ULONG RateHz, ULONG FormatValue, BOOLEAN Forced)
{
    PAGED_CODE();

    PMETER_BLOCK Meter = Engine->MeterBlock;
    ULONG Running = RunningChannelCount(Engine);
    Engine->StoredFormatValue = FormatValue;
    if (Meter == nullptr) {
        return 0;
    }
    if (!Forced && RateHz == Meter->SampleRate) {
        /* The rate the device runs; a rate kept for the resume gives way. */
        Engine->MixerState.SampleRate = RateHz;
        return 0;
    }
    if (Running == 0 && !Forced) {
        /* Accepted by the device, the request records the rate and prepares
         * the buffers for it. */
        if (!NT_SUCCESS(SetSampleRateRequest(Engine, RateHz))) {
            KeepRateForResume(Engine, RateHz);
        }
        return 0;
    }

    EngineStopStreaming(Engine);
    if (RateHz == Meter->SampleRate) {
        Engine->MixerState.SampleRate = RateHz;
    } else if (NT_SUCCESS(SetSampleRateRequest(Engine, RateHz))) {
        EngineStopWaveChannels(Engine);
    } else {
        /* The MeterBlock says what the device runs: the engine's blocks and
         * the clients' periods follow it, not a rate the device refused. */
        KeepRateForResume(Engine, RateHz);
    }
    EngineStartStreaming(Engine);
    return 0;
}

ULONG EngineSetBufferSize(PUSB_AUDIO_ENGINE Engine, ULONG Frames)
{
    PAGED_CODE();

    ULONG Masks[ENGINE_CLIENT_COUNT][ENGINE_DIRECTION_COUNT];

    if (Engine->MeterBlock == nullptr) {
        return 0;
    }
    RtlCopyMemory(Masks, Engine->ChannelMask, sizeof(Masks));
    BOOLEAN WasStreaming = EngineStreamsExist(Engine);
    if (WasStreaming) {
        EngineStopStreaming(Engine);
    }

    /* Any value in between stands, power of two or not. */
    if (Frames <= BUFFER_SIZE_MIN_FRAMES) {
        Frames = BUFFER_SIZE_MIN_FRAMES;
    } else if (Frames >= BUFFER_SIZE_MAX_FRAMES) {
        Frames = BUFFER_SIZE_MAX_FRAMES;
    }
    Engine->MeterBlock->BufferSize = Frames;
    Engine->MixerState.BufferSize = Frames;
    EnginePrepareBuffers(Engine);
    EngineSaveMixerState(Engine);

    if (WasStreaming) {
        EngineStartStreaming(Engine);
        /* The WaveRT rings of running channels start over at the new block
         * size; the ASIO and input clients have their own rules. */
        for (ULONG Client = CLIENT_WAVERT_EXTRA; Client <= CLIENT_WAVERT; Client++) {
            for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
                for (ULONG Channel = 0; Channel < ChannelBitsPerMask; Channel++) {
                    ULONG Index;
                    if ((Masks[Client][Direction] >> Channel & 1) != 0 &&
                        RingIndexInTable(Client, Direction, Channel, &Index)) {
                        RingReset(Engine->RingTable[Index]);
                    }
                }
            }
        }
        /* Word by word: the restarted completions read the masks. */
        for (ULONG Client = 0; Client < ENGINE_CLIENT_COUNT; Client++) {
            for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
                WriteULongRelease(&Engine->ChannelMask[Client][Direction], Masks[Client][Direction]);
            }
        }
    }
    return 0;
}

VOID EngineStartStreaming(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    if (EngineStreamsExist(Engine)) {
        EngineStopStreaming(Engine);
    }
    if (!NT_SUCCESS(EnginePrepareBuffers(Engine))) {
        EngineZeroPeaks(Engine);
        return;
    }
    if (Engine->RenderStream == nullptr && Engine->CaptureStream == nullptr) {
        NTSTATUS InStatus = SelectAlternateSetting(Engine, static_cast<UCHAR>(Engine->CaptureInterfaceNumber),
                                                   static_cast<UCHAR>(Engine->CaptureAlternateSetting));
        NTSTATUS OutStatus = SelectAlternateSetting(Engine, static_cast<UCHAR>(Engine->RenderInterfaceNumber),
                                                    static_cast<UCHAR>(Engine->RenderAlternateSetting));
        /* The device is freshly set up: mute and volume are resent only if
         * a later request fails. */
        if (NT_SUCCESS(InStatus) || NT_SUCCESS(OutStatus)) {
            Engine->ControlResendFlag = 0;
        }
    }
    EngineStartStreams(Engine);
    EngineZeroPeaks(Engine);
}

VOID EngineStopStreaming(PUSB_AUDIO_ENGINE Engine)
{
    PAGED_CODE();

    BOOLEAN HadRenderStream = Engine->RenderStream != nullptr;
    if (Engine->MeterBlock != nullptr) {
        WriteRelease(&Engine->MeterBlock->AsioWatchdog, 0);
    }

    /* Every stopper holds the control lock (or runs where nothing else
     * can reach the engine), so a stop never finds another one half done
     * and always returns with both streams gone; a stop of one device no
     * longer skips because another device is stopping. */
    Engine->Streaming = 0;
    if (Engine->RenderStream != nullptr) {
        EngineStopStream(Engine, Engine->RenderStream);
        EnginePublishStream(&Engine->RenderStream, nullptr);
    }
    if (Engine->CaptureStream != nullptr) {
        EngineStopStream(Engine, Engine->CaptureStream);
        EnginePublishStream(&Engine->CaptureStream, nullptr);
    }
    EngineZeroPeaks(Engine);

    /* The routed audio and the block positions start over once no
     * completion uses them any more: after the streams have stopped, not
     * while their completions still fill and read them. */
    if (HadRenderStream && Engine->RenderStream == nullptr && Engine->CaptureStream == nullptr) {
        if (Engine->LoopbackPool != nullptr) {
            RtlZeroMemory(Engine->LoopbackPool, Engine->LoopbackPoolBytes);
        }
        Engine->CapturePositionFrames = 0;
        Engine->RenderPositionFrames = 0;
        EngineZeroPeaks(Engine);
    }

    if (Engine->Unconfigure != 0 && Engine->RenderStream == nullptr && Engine->CaptureStream == nullptr) {
        if (NT_SUCCESS(SelectAlternateSetting(Engine, static_cast<UCHAR>(Engine->CaptureInterfaceNumber), 0))) {
            SelectAlternateSetting(Engine, static_cast<UCHAR>(Engine->RenderInterfaceNumber), 0);
        }
    }
    /* Stays set until EngineStartStreams clears it. */
    WriteULongRelease(&Engine->Stopping, 1);
}

VOID EngineAsioBufferSwitch(PUSB_AUDIO_ENGINE Engine, ULONG Frames)
{
    PMETER_BLOCK Meter = Engine->MeterBlock;
    if (Meter == nullptr) {
        return;
    }
    ULONG RenderMask = ReadULongAcquire(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER]);
    ULONG CaptureMask = ReadULongAcquire(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE]);

    if (RenderMask != 0 || CaptureMask != 0) {
        /* TavikAsio reads AsioFrames to pace itself only when it records
         * nothing; it takes what it switched off the count at the same
         * time, so the add is interlocked. */
        if (CaptureMask == 0) {
            InterlockedExchangeAdd(reinterpret_cast<volatile LONG *>(&Meter->AsioFrames), static_cast<LONG>(Frames));
        } else {
            WriteULongRelease(&Meter->AsioFrames, 0);
        }
        CoreSignalAsioEvent(Engine->ControlCore);
    }
    /* TavikAsio writes 20 before each of its wakes: twenty switches without
     * a wake and the client no longer counts as busy. The view is the
     * client's to write; a count below zero is none, and ends as one that
     * ran out. */
    LONG Watchdog = ReadAcquire(&Meter->AsioWatchdog);
    if (Watchdog > 0) {
        WriteRelease(&Meter->AsioWatchdog, Watchdog - 1);
    } else if (Watchdog < 0) {
        WriteRelease(&Meter->AsioWatchdog, 0);
    }
}

VOID EngineRegisterRing(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel, PSHARED_RING Ring)
{
    ULONG Index;
    if (RingIndexInTable(Client, Direction, Channel, &Index)) {
        WritePointerRelease(reinterpret_cast<PVOID volatile *>(&Engine->RingTable[Index]), Ring);
        /* A withdrawn ring is freed by its owner as soon as this returns:
         * a completion that read the old pointer must be out of it first. */
        if (Ring == nullptr) {
            WaitForCompletions(Engine);
        }
    }
}

VOID EngineRegisterAsioRing(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel,
                            PASIO_CHANNEL_RING Ring)
{
    ULONG Index;
    if (RingIndexInTable(Client, Direction, Channel, &Index)) {
        WritePointerRelease(reinterpret_cast<PVOID volatile *>(&Engine->AsioRingTable[Index]), Ring);
    }
}

VOID EngineClearAsioRings(PUSB_AUDIO_ENGINE Engine)
{
    for (PASIO_CHANNEL_RING &Ring : Engine->AsioRingTable) {
        WritePointerRelease(reinterpret_cast<PVOID volatile *>(&Ring), nullptr);
    }
    WaitForCompletions(Engine);
}

NTSTATUS EngineClearLoopback(PUSB_AUDIO_ENGINE Engine)
{
    if (Engine->RenderStream == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    /*
     * The streams run on, so the block positions start over together with
     * the blocks they point into, inside each direction's lock. A render
     * position put back under a partly sent block would send its first
     * frames a second time, and the blocks mixed ahead hold the audio of
     * the channels that just stopped: the next stream would open with them.
     * They are dropped with the debt the mix carried for them; the next URB
     * is silence and asks for a fresh mix.
     */
    KIRQL OldIrql = KeAcquireSpinLockRaiseToDpc(&Engine->RenderLock);
    Engine->RenderPositionFrames = 0;
    RingResetIndices(&Engine->RenderBlockRing);
    Engine->OwedRenderFrames = 0;
    Engine->RenderNeedsData = 0;
    KeReleaseSpinLock(&Engine->RenderLock, OldIrql);
    /* The capture block being built is dropped the same way. */
    OldIrql = KeAcquireSpinLockRaiseToDpc(&Engine->CaptureLock);
    Engine->CaptureBlockFrame += Engine->CapturePositionFrames;
    Engine->CapturePositionFrames = 0;
    Engine->CaptureBlockReady = 0;
    KeReleaseSpinLock(&Engine->CaptureLock, OldIrql);
    if (Engine->LoopbackPool != nullptr) {
        RtlZeroMemory(Engine->LoopbackPool, Engine->LoopbackPoolBytes);
    }
    EngineZeroPeaks(Engine);
    return STATUS_SUCCESS;
}

BOOLEAN EngineAnyChannelActive(PUSB_AUDIO_ENGINE Engine)
{
    return RunningChannelCount(Engine) != 0;
}

ULONG EngineChannelActive(PUSB_AUDIO_ENGINE Engine, ULONG Client, ULONG Direction, ULONG Channel)
{
    if (Client >= ENGINE_CLIENT_COUNT || Direction >= ENGINE_DIRECTION_COUNT || Channel >= ChannelBitsPerMask) {
        return 0;
    }
    return ReadULongAcquire(&Engine->ChannelMask[Client][Direction]) & (1u << Channel);
}

LONG EngineAsioPending(PUSB_AUDIO_ENGINE Engine)
{
    PMETER_BLOCK Meter = Engine->MeterBlock;
    if (Meter == nullptr) {
        return 0;
    }
    if (ReadULongAcquire(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER]) == 0 &&
        ReadULongAcquire(&Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE]) == 0) {
        return 0;
    }
    return ReadAcquire(&Meter->AsioWatchdog);
}

ULONG EngineChannelCount(PUSB_AUDIO_ENGINE Engine, ULONG Direction)
{
    return Direction == ENGINE_DIRECTION_CAPTURE ? Engine->CaptureChannelCount : Engine->RenderChannelCount;
}

ULONG EngineBufferSize(PUSB_AUDIO_ENGINE Engine)
{
    return Engine->MeterBlock != nullptr ? ReadULongAcquire(&Engine->MeterBlock->BufferSize)
                                         : BUFFER_SIZE_DEFAULT_FRAMES;
}

ULONG EngineQuerySampleRate(PUSB_AUDIO_ENGINE Engine, ULONG RateHz)
{
    if (Engine->MeterBlock == nullptr) {
        return RateHz;
    }
    ULONG Current = ReadULongAcquire(&Engine->MeterBlock->SampleRate);
    if (RateHz == 0 || RateHz == Current || EngineAnyChannelActive(Engine) || !IsValidSampleRate(RateHz)) {
        return Current;
    }
    return RateHz;
}

PMIXER_STATE EngineMixerState(PUSB_AUDIO_ENGINE Engine)
{
    return &Engine->MixerState;
}

VOID EngineResetFlags(PUSB_AUDIO_ENGINE Engine, BOOLEAN Restart)
{
    WriteULongRelease(&Engine->RenderNeedsData, 0);
    WriteULongRelease(&Engine->CaptureBlockReady, 0);
    if (Restart) {
        EngineStartStreaming(Engine);
    }
}

VOID EngineSetFormatWord(PUSB_AUDIO_ENGINE Engine, ULONG Word)
{
    Engine->StoredFormatWord = Word;
}

VOID EngineSetSampleBytes(PUSB_AUDIO_ENGINE Engine, ULONG Ignored, ULONG Selector)
{
    switch (Selector) {
    case 3:
        Engine->CaptureBytesPerSample = 3;
        Engine->RenderBytesPerSample = 3;
        break;
    case 1:
        Engine->CaptureBytesPerSample = 3;
        break;
    case 0:
        Engine->RenderBytesPerSample = 3;
        break;
    default:
        break;
    }
}

VOID EngineRequestRateChange(PUSB_AUDIO_ENGINE Engine)
{
    if (Engine->MeterBlock != nullptr) {
        Engine->MeterBlock->RateChangeRequest = 1;
    }
}

VOID EngineTimerCallback(PEX_TIMER Timer, PVOID Context)
{
    PUSB_AUDIO_ENGINE Engine = static_cast<PUSB_AUDIO_ENGINE>(Context);
    CoreTimerBody(Engine->ControlCore, Timer);
}
