/*
 * EngineBench.cpp - one millisecond of TavikDRV's engine path against memcpy
 * of the bytes it moves.
 *
 * Host-side benchmark (Google Benchmark) on an engine record that buffer
 * preparation set up for the rate and block size. All four clients are
 * active both ways: the two WaveRT clients with one stereo ring per direction
 * (each ring registered for both channels), the ASIO client with four mono
 * rings, and the device input (client 3) routed to client 0's recording
 * channels, which client 0 records from its loopback slots. Meters are on.
 *
 * One iteration is one millisecond, the audio work of one IN and one OUT
 * completion: the IN URB's eight packets, sized by the device's clock
 * (rate / 8000 frames and the fractional step), unpacked into capture blocks
 * and every completed block distributed; the OUT URB built from the packet
 * schedule, the blocks it needs mixed, and packed. The bus side (IRPs,
 * submission) is not part of it. The clients keep their side of the rings
 * moving with one index store per ring and millisecond, as a client would
 * after copying its data.
 *
 * The memcpy reference makes, for the same frames, one memcpy per transfer
 * of audio the path makes: the URB's frames into a block and out of one (at
 * 8 bytes a frame), and for every block each client's render audio into the
 * output block, the captured block into each recording ring and into the
 * loopback slots, and the slots into client 0's ring.
 *
 * "block" is the block half alone (one RenderMix and one CaptureDistribute
 * against the block's memcpys), to show how the cost of "1ms" divides
 * between the mix and distribution and the isochronous pack and unpack.
 */
#include <benchmark/benchmark.h>

#include <KernelHost.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "EngineMix.h"
#include "IsoStream.h"
#include "Ring.h"

namespace {

constexpr ULONG BLOCK_FRAMES[] = {32, 256};
constexpr ULONG STEREO_FRAME_BYTES = 2 * sizeof(LONG);
constexpr ULONG WIRE_BYTES_PER_SAMPLE = 3;
/* The most frames one URB carries, at 8 bytes a frame. */
constexpr SIZE_T URB_MAX_BYTES = ENGINE_PACKETS_PER_URB * STREAM_MAX_PACKET_FRAMES * STEREO_FRAME_BYTES;

/* A WaveRT stream ring of 8192 stereo frames with its storage. */
struct StreamRing {
    std::vector<LONG> Storage = std::vector<LONG>(2 * STREAM_RING_CAPACITY_FRAMES);
    SHARED_RING Ring{};
    StreamRing() { RingInit(&Ring, STEREO_FRAME_BYTES, STREAM_RING_CAPACITY_FRAMES, Storage.data(), 2, 3, TRUE); }
};

/* A mono ASIO ring as TavikAsio lays it out. */
struct AsioRing {
    std::unique_ptr<ASIO_CHANNEL_RING> Ring{new ASIO_CHANNEL_RING{}};
    AsioRing()
    {
        Ring->Capacity = ASIO_RING_CAPACITY;
        Ring->IndexMask = 2 * ASIO_RING_CAPACITY - 1;
        Ring->SlotMask = ASIO_RING_CAPACITY - 1;
        Ring->ElementBytes = ASIO_RING_ELEMENT_BYTES;
        Ring->DataOffset = ASIO_RING_DATA_OFFSET;
    }
};

/* The client side of a ring: a player keeps its render ring full, a recorder
 * takes everything from its capture ring. */
template <class RING>
void KeepFull(RING *Ring, ULONG Capacity)
{
    WriteULongRelease(&Ring->WriteIndex, (ReadULongAcquire(&Ring->ReadIndex) + Capacity) & (2 * Capacity - 1));
}

template <class RING>
void Drain(RING *Ring)
{
    WriteULongRelease(&Ring->ReadIndex, ReadULongAcquire(&Ring->WriteIndex));
}

void Ramp(LONG *Samples, SIZE_T Count)
{
    /* Well inside full scale, so that the additions are not all saturated;
     * 24-bit audio leaves the low byte zero. */
    for (SIZE_T i = 0; i < Count; i++) {
        Samples[i] = static_cast<LONG>(((i * 0x10000) % 0x3FFFFF00) - 0x1FFFFF00) & ~0xFF;
    }
}

/* The frames of the device's packets in one millisecond. */
class DeviceClock {
public:
    explicit DeviceClock(ULONG RateHz) : Nominal(RateHz / 8000), Remainder(RateHz % 8000) {}
    ULONG NextPacketFrames() { return Nominal + FractionalFrameStep(Remainder, &Accumulator); }

private:
    ULONG Nominal, Remainder, Accumulator = 0;
};

/* One ISO_REQUEST with its URB and transfer buffer, as StreamStart makes it. */
struct Request {
    std::vector<UCHAR> UrbBlock = std::vector<UCHAR>(STREAM_URB_BYTES);
    std::vector<UCHAR> Transfer = std::vector<UCHAR>(ENGINE_TRANSFER_BUFFER_BYTES);
    ISO_REQUEST Iso{};
    explicit Request(PISO_STREAM Stream)
    {
        Iso.Urb = reinterpret_cast<PURB>(UrbBlock.data());
        Iso.TransferBuffer = Transfer.data();
        Iso.Stream = Stream;
    }
};

class EngineRig {
public:
    EngineRig(ULONG RateHz, ULONG Frames) : BlockFrames(Frames), Clock(RateHz)
    {
        KhReset();
        Meter.BufferSize = Frames;
        Meter.SampleRate = RateHz;
        Meter.MeterEnable = 1;
        Engine->MeterBlock = &Meter;
        Engine->MixRenderChannels = ENGINE_CLIENT_CHANNELS;
        Engine->MixCaptureChannels = ENGINE_CLIENT_CHANNELS;
        Engine->CaptureBytesPerSample = WIRE_BYTES_PER_SAMPLE;
        Engine->RenderBytesPerSample = WIRE_BYTES_PER_SAMPLE;
        if (EngineAllocateLoopback(Engine.get()) != STATUS_SUCCESS ||
            EngineAllocatePacketSchedule(Engine.get()) != STATUS_SUCCESS ||
            EnginePrepareBuffers(Engine.get()) != STATUS_SUCCESS) {
            std::abort();
        }
        /* Streams exist from here on: the meters measure, URBs name a pipe. */
        for (ISO_STREAM *Stream : {&CaptureStream, &RenderStream}) {
            Stream->Engine = Engine.get();
            Stream->Pipe = &Pipe;
        }
        CaptureStream.Direction = ENGINE_DIRECTION_CAPTURE;
        RenderStream.Direction = ENGINE_DIRECTION_RENDER;
        Engine->CaptureStream = &CaptureStream;
        Engine->RenderStream = &RenderStream;
        StreamBuildUrb(Engine.get(), ENGINE_DIRECTION_CAPTURE, &In.Iso);

        for (StreamRing *R : {&Render[0], &Render[1], &Capture[0], &Capture[1]}) {
            Ramp(R->Storage.data(), R->Storage.size());
        }
        for (AsioRing *R : {&AsioRender[0], &AsioRender[1], &AsioCapture[0], &AsioCapture[1]}) {
            Ramp(R->Ring->Samples, ASIO_RING_CAPACITY);
        }
        for (ULONG Client : {CLIENT_WAVERT_EXTRA, CLIENT_WAVERT}) {
            for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
                Engine->RingTable[ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_RENDER, Channel)] = &Render[Client].Ring;
                Engine->RingTable[ENGINE_RING_INDEX(Client, ENGINE_DIRECTION_CAPTURE, Channel)] =
                    &Capture[Client].Ring;
            }
        }
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            Engine->AsioRingTable[ENGINE_RING_INDEX(CLIENT_ASIO, ENGINE_DIRECTION_RENDER, Channel)] =
                AsioRender[Channel].Ring.get();
            Engine->AsioRingTable[ENGINE_RING_INDEX(CLIENT_ASIO, ENGINE_DIRECTION_CAPTURE, Channel)] =
                AsioCapture[Channel].Ring.get();
            /* Device input to client 0, which records it from its slots. */
            ROUTE_RECORD &Input = Engine->MixerState.Routes[CLIENT_INPUT][Channel];
            Input.Send = 1;
            Input.TargetClient = CLIENT_WAVERT_EXTRA;
            Input.TargetChannel = Channel;
            Engine->MixerState.Routes[CLIENT_WAVERT_EXTRA][Channel].InputFromLoopback = 1;
        }
        for (ULONG Client : {CLIENT_WAVERT_EXTRA, CLIENT_WAVERT, CLIENT_ASIO}) {
            Engine->ChannelMask[Client][ENGINE_DIRECTION_RENDER] = 3;
            Engine->ChannelMask[Client][ENGINE_DIRECTION_CAPTURE] = 3;
        }
        ClientsMove();

        /* The memcpy reference's own blocks and wire buffer. */
        WireBuffer.resize(2 * URB_MAX_BYTES);
        UrbFrames.resize(URB_MAX_BYTES / sizeof(LONG));
        OutputBlock.resize(Frames * 2);
        CapturedBlock.resize(Frames * 2);
        Ramp(CapturedBlock.data(), CapturedBlock.size());
    }

    ~EngineRig()
    {
        Engine->CaptureStream = nullptr;
        Engine->RenderStream = nullptr;
        EngineFreeStreamBuffers(Engine.get());
        EngineFreeLoopback(Engine.get());
        KhReset();
    }

    /* The audio work of one IN and one OUT completion. */
    void EngineMillisecond()
    {
        /* The device filled the IN packets; the bus wrote their lengths. */
        struct _URB_ISOCH_TRANSFER &Iso = In.Iso.Urb->UrbIsochronousTransfer;
        for (ULONG Packet = 0; Packet < ENGINE_PACKETS_PER_URB; Packet++) {
            Iso.IsoPacket[Packet].Length = Clock.NextPacketFrames() * STREAM_WIRE_FRAME_BYTES;
        }
        CaptureProcessUrb(Engine.get(), &In.Iso);

        StreamBuildUrb(Engine.get(), ENGINE_DIRECTION_RENDER, &Out.Iso);
        RenderFillUrb(Engine.get(), &Out.Iso);
        RenderAsioSwitch(Engine.get());
        ClientsMove();
    }

    /* One block mixed and one distributed, as the completions do them. */
    void EngineBlock()
    {
        RenderMix(Engine.get());
        RingAdvanceRead(&Engine->RenderBlockRing, 1); /* packed and sent */
        SAMPLE_SPAN Captured = {static_cast<PLONG>(Engine->CaptureBlockStorage), ENGINE_CLIENT_CHANNELS};
        CaptureDistribute(Engine.get(), &Captured);
        ClientsMove();
    }

    /* The same frames moved by memcpy alone. */
    void MemcpyMillisecond()
    {
        ULONG Frames = 0;
        for (ULONG Packet = 0; Packet < ENGINE_PACKETS_PER_URB; Packet++) {
            Frames += Clock.NextPacketFrames();
        }
        SIZE_T UrbBytes = static_cast<SIZE_T>(Frames) * STEREO_FRAME_BYTES;
        memcpy(UrbFrames.data(), WireBuffer.data(), UrbBytes);                   /* unpack */
        memcpy(WireBuffer.data() + URB_MAX_BYTES, UrbFrames.data(), UrbBytes);   /* pack */

        PendingFrames += Frames;
        for (; PendingFrames >= BlockFrames; PendingFrames -= BlockFrames) {
            MemcpyBlock();
        }
        benchmark::ClobberMemory();
    }

    void MemcpyBlock()
    {
        SIZE_T BlockBytes = BlockFrames * STEREO_FRAME_BYTES;
        SIZE_T ChannelBytes = BlockFrames * sizeof(LONG);
        PUCHAR Output = reinterpret_cast<PUCHAR>(OutputBlock.data());
        PUCHAR Captured = reinterpret_cast<PUCHAR>(CapturedBlock.data());

        memcpy(Output, StreamData(Render[0]), BlockBytes);
        memcpy(Output, StreamData(Render[1]), BlockBytes);
        memcpy(Output, AsioData(AsioRender[0]), ChannelBytes);
        memcpy(Output + ChannelBytes, AsioData(AsioRender[1]), ChannelBytes);

        PUCHAR Slots = static_cast<PUCHAR>(Engine->LoopbackPool);
        memcpy(Slots, Captured, BlockBytes);
        memcpy(StreamData(Capture[0]), Slots, BlockBytes);
        memcpy(StreamData(Capture[1]), Captured, BlockBytes);
        memcpy(AsioData(AsioCapture[0]), Captured, ChannelBytes);
        memcpy(AsioData(AsioCapture[1]), Captured + ChannelBytes, ChannelBytes);
        /* Walk the rings as the engine would. */
        RingPosition = (RingPosition + BlockFrames) & (STREAM_RING_CAPACITY_FRAMES - 1);
        benchmark::ClobberMemory();
    }

private:

    void ClientsMove()
    {
        for (ULONG Client : {CLIENT_WAVERT_EXTRA, CLIENT_WAVERT}) {
            KeepFull(&Render[Client].Ring, STREAM_RING_CAPACITY_FRAMES);
            Drain(&Capture[Client].Ring);
        }
        for (ULONG Channel = 0; Channel < ENGINE_CLIENT_CHANNELS; Channel++) {
            KeepFull(AsioRender[Channel].Ring.get(), ASIO_RING_CAPACITY);
            Drain(AsioCapture[Channel].Ring.get());
        }
    }

    PUCHAR StreamData(StreamRing &R) { return reinterpret_cast<PUCHAR>(R.Storage.data() + RingPosition * 2); }
    PUCHAR AsioData(AsioRing &R) { return reinterpret_cast<PUCHAR>(R.Ring->Samples + RingPosition); }

    ULONG BlockFrames;
    DeviceClock Clock;
    std::unique_ptr<USB_AUDIO_ENGINE> Engine{new USB_AUDIO_ENGINE()};
    METER_BLOCK Meter{};
    USBD_PIPE_INFORMATION Pipe{};
    ISO_STREAM CaptureStream{}, RenderStream{};
    Request In{&CaptureStream}, Out{&RenderStream};
    StreamRing Render[2], Capture[2];
    AsioRing AsioRender[2], AsioCapture[2];

    std::vector<UCHAR> WireBuffer;
    std::vector<LONG> UrbFrames, OutputBlock, CapturedBlock;
    ULONG PendingFrames = 0;
    ULONG RingPosition = 0;
};

void EnginePath(benchmark::State &State, ULONG RateHz, ULONG Frames)
{
    EngineRig Rig(RateHz, Frames);
    for (auto _ : State) {
        Rig.EngineMillisecond();
    }
}

void MemcpyPath(benchmark::State &State, ULONG RateHz, ULONG Frames)
{
    EngineRig Rig(RateHz, Frames);
    for (auto _ : State) {
        Rig.MemcpyMillisecond();
    }
}

void EngineBlocks(benchmark::State &State, ULONG Frames)
{
    EngineRig Rig(SAMPLE_RATE_DEFAULT, Frames);
    for (auto _ : State) {
        Rig.EngineBlock();
    }
}

void MemcpyBlocks(benchmark::State &State, ULONG Frames)
{
    EngineRig Rig(SAMPLE_RATE_DEFAULT, Frames);
    for (auto _ : State) {
        Rig.MemcpyBlock();
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (ULONG Frames : BLOCK_FRAMES) {
        benchmark::RegisterBenchmark(("engine/block/tavik/" + std::to_string(Frames)).c_str(),
                                     [=](benchmark::State &S) { EngineBlocks(S, Frames); });
        benchmark::RegisterBenchmark(("engine/block/memcpy/" + std::to_string(Frames)).c_str(),
                                     [=](benchmark::State &S) { MemcpyBlocks(S, Frames); });
    }
    for (ULONG RateHz : SampleRateTable) {
        for (ULONG Frames : BLOCK_FRAMES) {
            std::string Suffix = std::to_string(RateHz) + "/" + std::to_string(Frames);
            benchmark::RegisterBenchmark(("engine/1ms/tavik/" + Suffix).c_str(),
                                         [=](benchmark::State &S) { EnginePath(S, RateHz, Frames); });
            benchmark::RegisterBenchmark(("engine/1ms/memcpy/" + Suffix).c_str(),
                                         [=](benchmark::State &S) { MemcpyPath(S, RateHz, Frames); });
        }
    }

    return bench::RunRegisteredBenchmarks(argc, argv);
}
