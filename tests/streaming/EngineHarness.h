/*
 * EngineHarness.h - a control core and engine set up on a given lower
 * device the way the core's creation and the engine's first bring-up leave
 * them for streaming: work area and transfer buffers, MeterBlock with rate,
 * block size and URB count, packet schedule, loopback pool. Client rings
 * are played by test-owned rings registered in the ring tables.
 *
 * Host test code on the stand-in kernel.
 */
#pragma once

#include <KernelHost.h>

#include <functional>
#include <vector>

#include "ControlCore.h"
#include "EngineControl.h"
#include "EngineMix.h"
#include "IsoStream.h"
#include "PoolTags.h"
#include "Ring.h"

/* The counter pattern as 24-bit audio: frame f carries 2f (left) and 2f + 1
 * (right), wrapping at 24 bits; inside the engine left-justified. */
inline LONG CounterSample24(ULONG64 Frame, ULONG Channel)
{
    ULONG Value = static_cast<ULONG>((2 * Frame + Channel) & 0xFFFFFF);
    return static_cast<LONG>(Value << 8);
}

/* A WaveRT-style ring of interleaved stereo frames in test memory. */
struct ClientRing {
    std::vector<LONG> Storage;
    SHARED_RING Ring{};

    explicit ClientRing(ULONG CapacityFrames = 8192) : Storage(CapacityFrames * 2)
    {
        RingInit(&Ring, 8, CapacityFrames, Storage.data(), 2, 3, TRUE);
    }
    ULONG Push(ULONG Frames, const std::function<LONG(ULONG64, ULONG)> &Value, ULONG64 FirstFrame)
    {
        std::vector<LONG> In(Frames * 2);
        for (ULONG i = 0; i < Frames; i++) {
            In[2 * i] = Value(FirstFrame + i, 0);
            In[2 * i + 1] = Value(FirstFrame + i, 1);
        }
        return RingWrite(&Ring, In.data(), Frames);
    }
    std::vector<LONG> Take()
    {
        std::vector<LONG> Out(RingFill(&Ring) * 2);
        RingRead(&Ring, Out.data(), static_cast<ULONG>(Out.size() / 2));
        return Out;
    }
};

class EngineHarness {
public:
    PCONTROL_CORE Core = nullptr;
    PUSB_AUDIO_ENGINE Engine = nullptr;
    PMETER_BLOCK Meter = nullptr;

    explicit EngineHarness(PDEVICE_OBJECT LowerDevice)
    {
        Core = static_cast<PCONTROL_CORE>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CONTROL_CORE), POOL_TAG_CONTROL_CORE));
        Engine = static_cast<PUSB_AUDIO_ENGINE>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(USB_AUDIO_ENGINE), POOL_TAG_ENGINE));
        Core->Engine = Engine;
        EngineInitialize(Engine, nullptr, LowerDevice, Core);

        Core->WorkArea = ExAllocatePool2(POOL_FLAG_NON_PAGED, CONTROL_CORE_WORK_AREA_BYTES, POOL_TAG_WORK_AREA);
        Core->WorkAreaBytes = CONTROL_CORE_WORK_AREA_BYTES;
        Core->MeterBlock = Meter =
            static_cast<PMETER_BLOCK>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(METER_BLOCK), POOL_TAG_WORK_AREA));
        Engine->CoreWorkArea = Core->WorkArea;
        Engine->MeterBlock = Meter;
        for (ULONG i = 0; i < ENGINE_TRANSFER_BUFFER_COUNT; i++) {
            Engine->TransferBuffers[i] = static_cast<PUCHAR>(Core->WorkArea) + i * ENGINE_TRANSFER_BUFFER_BYTES;
        }
        Meter->SampleRate = 48000;
        Meter->BufferSize = 256;
        Meter->UsbBufferCount = 4;
        Meter->MeterEnable = 1;
        EngineAllocatePacketSchedule(Engine);
        EngineAllocateLoopback(Engine);
    }

    ~EngineHarness()
    {
        EngineTeardown(Engine);
        ExFreePoolWithTag(Meter, POOL_TAG_WORK_AREA);
        ExFreePoolWithTag(Core->WorkArea, POOL_TAG_WORK_AREA);
        ExFreePoolWithTag(Engine, POOL_TAG_ENGINE);
        ExFreePoolWithTag(Core, POOL_TAG_CONTROL_CORE);
    }

    EngineHarness(const EngineHarness &) = delete;
    EngineHarness &operator=(const EngineHarness &) = delete;

    void Configure(ULONG RateHz, ULONG BlockFrames, ULONG UsbBufferCount = 4)
    {
        Meter->SampleRate = RateHz;
        Meter->BufferSize = BlockFrames;
        Meter->UsbBufferCount = UsbBufferCount;
        Engine->MixerState.SampleRate = RateHz;
        Engine->MixerState.BufferSize = BlockFrames;
        Engine->MixerState.UsbBufferCount = UsbBufferCount;
    }

    /* Registers a client's stereo ring for both channels of one direction
     * and starts those channels. */
    void Attach(ULONG Client, ULONG Direction, ClientRing &Ring)
    {
        Engine->RingTable[ENGINE_RING_INDEX(Client, Direction, 0)] = &Ring.Ring;
        Engine->RingTable[ENGINE_RING_INDEX(Client, Direction, 1)] = &Ring.Ring;
        Engine->ChannelMask[Client][Direction] |= 3;
    }
    void Detach(ULONG Client, ULONG Direction)
    {
        Engine->ChannelMask[Client][Direction] = 0;
        Engine->RingTable[ENGINE_RING_INDEX(Client, Direction, 0)] = nullptr;
        Engine->RingTable[ENGINE_RING_INDEX(Client, Direction, 1)] = nullptr;
    }

    ULONG BlockCount(const SHARED_RING &Ring) const { return Ring.Data != nullptr ? Ring.Capacity : 0; }
};
