/*
 * EngineControl.cpp - the engine's control operations.
 *
 * Kernel mode, PASSIVE_LEVEL in the calling thread (plug and play, power,
 * device-control and direct-call paths), no engine lock: the masks, ring
 * tables and flags written here are read by the completions at
 * DISPATCH_LEVEL. Whatever the completions use as memory (block rings,
 * schedule, streams) changes only while no stream exists.
 *
 * Not here yet: the engine's high-resolution timer (allocated at
 * initialisation, never set) and saving the MixerState to the registry
 * from EngineSetBufferSize and EngineTeardown.
 */
#include "EngineControl.h"

#include "ControlCore.h"
#include "EngineMix.h"
#include "IsoStream.h"
#include "PoolTags.h"
#include "Ring.h"
#include "UsbRequests.h"

namespace {

/* One stop at a time for every device the driver serves. */
volatile LONG StopUnderWay = 0;

} // namespace

VOID EngineZeroPeaks(PUSB_AUDIO_ENGINE Engine)
{
    PMETER_BLOCK Meter = Engine->MeterBlock;
    if (Meter != nullptr) {
        Meter->PeakOut[0] = Meter->PeakOut[1] = 0;
        Meter->PeakIn[0] = Meter->PeakIn[1] = 0;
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

    EngineFreeIrpTable(Engine);
    EngineFreeLoopback(Engine);
    EngineFreeStreamBuffers(Engine);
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

    if (Engine->RenderStream != nullptr) {
        if (Engine->LoopbackPool != nullptr) {
            RtlZeroMemory(Engine->LoopbackPool, Engine->LoopbackPoolBytes);
        }
        Engine->CapturePositionFrames = 0;
        Engine->RenderPositionFrames = 0;
        EngineZeroPeaks(Engine);
    }
    if (Engine->MeterBlock != nullptr) {
        Engine->MeterBlock->AsioWatchdog = 0;
    }

    if (InterlockedCompareExchange(&StopUnderWay, 1, 0) == 0) {
        Engine->Streaming = 0;
        if (Engine->RenderStream != nullptr) {
            EngineStopStream(Engine, Engine->RenderStream);
            Engine->RenderStream = nullptr;
        }
        if (Engine->CaptureStream != nullptr) {
            EngineStopStream(Engine, Engine->CaptureStream);
            Engine->CaptureStream = nullptr;
        }
        EngineZeroPeaks(Engine);
        Engine->Streaming = 0;
        InterlockedExchange(&StopUnderWay, 0);
    }

    if (Engine->Unconfigure != 0 && Engine->RenderStream == nullptr && Engine->CaptureStream == nullptr) {
        if (NT_SUCCESS(SelectAlternateSetting(Engine, static_cast<UCHAR>(Engine->CaptureInterfaceNumber), 0))) {
            SelectAlternateSetting(Engine, static_cast<UCHAR>(Engine->RenderInterfaceNumber), 0);
        }
    }
    /* Stays set until EngineStartStreams clears it. */
    Engine->Stopping = 1;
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

    if (WasStreaming) {
        EngineStartStreaming(Engine);
        /* The WaveRT rings of running channels start over at the new block
         * size; the ASIO and input clients have their own rules. */
        for (ULONG Client = CLIENT_WAVERT_EXTRA; Client <= CLIENT_WAVERT; Client++) {
            for (ULONG Direction = 0; Direction < ENGINE_DIRECTION_COUNT; Direction++) {
                for (ULONG Channel = 0; Channel < 32; Channel++) {
                    ULONG Index = ENGINE_RING_INDEX(Client, Direction, Channel);
                    if ((Masks[Client][Direction] >> Channel & 1) != 0 && Index < ENGINE_RING_TABLE_SIZE) {
                        RingReset(Engine->RingTable[Index]);
                    }
                }
            }
        }
        RtlCopyMemory(Engine->ChannelMask, Masks, sizeof(Masks));
    }
    return 0;
}

VOID EngineAsioBufferSwitch(PUSB_AUDIO_ENGINE Engine, ULONG Frames)
{
    PMETER_BLOCK Meter = Engine->MeterBlock;
    if (Meter == nullptr) {
        return;
    }
    ULONG RenderMask = Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER];
    ULONG CaptureMask = Engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE];

    if (RenderMask != 0 || CaptureMask != 0) {
        /* TavikAsio reads AsioFrames to pace itself only when it records
         * nothing. */
        if (CaptureMask == 0) {
            Meter->AsioFrames += Frames;
        } else {
            Meter->AsioFrames = 0;
        }
        CoreSignalAsioEvent(Engine->ControlCore);
    }
    /* TavikAsio writes 20 before each of its wakes: twenty switches without
     * a wake and the client no longer counts as busy. */
    if (Meter->AsioWatchdog != 0) {
        Meter->AsioWatchdog -= 1;
    }
}
