/*
 * EngineBench.cpp - one millisecond of TavikDRV's engine path against memcpy
 * of the bytes it moves.
 *
 * Host-side benchmark (Google Benchmark) on the engine record as buffer
 * preparation leaves it. All four clients are active both ways: the two
 * WaveRT clients with one stereo ring per direction (each ring registered for
 * both channels), the ASIO client with four mono rings, and the device input
 * (client 3) routed to client 0's recording channels, which client 0 records
 * from its loopback slots. Meters are on.
 *
 * One iteration is one millisecond at the given rate: the frames of one URB
 * (eight packets spread by the fractional frame step, as the device sends
 * them) and the render mix and capture distribution of every block those
 * frames complete. The clients keep their side of the rings moving with one
 * index store per ring and block, as a client would after copying its data.
 *
 * The memcpy reference does, for the same blocks, one memcpy per transfer of
 * audio the path makes: each client's render block into the output block,
 * the captured block into each recording ring and into the loopback slots,
 * and the slots into client 0's ring.
 */
#include <benchmark/benchmark.h>

#include <KernelHost.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EngineMix.h"
#include "Ring.h"

namespace {

constexpr ULONG BLOCK_FRAMES[] = {32, 256};
constexpr ULONG BLOCK_RING_BLOCKS = 4;
constexpr ULONG STEREO_FRAME_BYTES = 2 * sizeof(LONG);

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
    StoreSharedIndex(Ring->WriteIndex, (LoadSharedIndex(Ring->ReadIndex) + Capacity) & (2 * Capacity - 1));
}

template <class RING>
void Drain(RING *Ring)
{
    StoreSharedIndex(Ring->ReadIndex, LoadSharedIndex(Ring->WriteIndex));
}

/* Frames of the next millisecond: eight packets of rate / 8000 frames plus
 * the fractional step, as the device delivers them. */
class MillisecondClock {
public:
    explicit MillisecondClock(ULONG RateHz) : Nominal(RateHz / 8000), Remainder(RateHz % 8000) {}
    ULONG NextFrames()
    {
        ULONG Frames = 0;
        for (ULONG Packet = 0; Packet < ENGINE_PACKETS_PER_URB; Packet++) {
            Frames += Nominal + FractionalFrameStep(Remainder, &Accumulator);
        }
        return Frames;
    }

private:
    ULONG Nominal, Remainder, Accumulator = 0;
};

class EngineRig {
    ULONG Frames; /* per block */

public:
    EngineRig(ULONG RateHz, ULONG Frames) : Frames(Frames), Clock(RateHz)
    {
        KhReset();
        Meter.BufferSize = Frames;
        Meter.SampleRate = RateHz;
        Meter.MeterEnable = 1;
        Engine->MeterBlock = &Meter;
        Engine->MixRenderChannels = ENGINE_CLIENT_CHANNELS;
        Engine->MixCaptureChannels = ENGINE_CLIENT_CHANNELS;
        /* The meters read 0 unless a stream exists. */
        Engine->RenderStream = reinterpret_cast<PISO_STREAM>(&StreamStandIn);
        Engine->CaptureStream = reinterpret_cast<PISO_STREAM>(&StreamStandIn);

        RenderBlocks.assign(BLOCK_RING_BLOCKS * Frames * 2, 0);
        CaptureBlocks.assign(BLOCK_RING_BLOCKS * Frames * 2, 0);
        RingInit(&Engine->RenderBlockRing, Frames * STEREO_FRAME_BYTES, BLOCK_RING_BLOCKS, RenderBlocks.data(), 1, 1,
                 TRUE);
        RingInit(&Engine->CaptureBlockRing, Frames * STEREO_FRAME_BYTES, BLOCK_RING_BLOCKS, CaptureBlocks.data(), 1,
                 1, TRUE);
        if (EngineAllocateLoopback(Engine.get()) != STATUS_SUCCESS) {
            std::abort();
        }

        /* Audio in every ring and block: a ramp, well inside full scale so
         * that the additions are not all saturated. */
        for (StreamRing *R : {&Render[0], &Render[1], &Capture[0], &Capture[1]}) {
            Ramp(R->Storage.data(), R->Storage.size());
        }
        for (AsioRing *R : {&AsioRender[0], &AsioRender[1], &AsioCapture[0], &AsioCapture[1]}) {
            Ramp(R->Ring->Samples, ASIO_RING_CAPACITY);
        }
        Ramp(CaptureBlocks.data(), CaptureBlocks.size());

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
    }

    ~EngineRig()
    {
        EngineFreeLoopback(Engine.get());
        KhReset();
    }

    /* Blocks that the next millisecond completes. */
    ULONG NextBlocks()
    {
        PendingFrames += Clock.NextFrames();
        ULONG Blocks = PendingFrames / Frames;
        PendingFrames -= Blocks * Frames;
        return Blocks;
    }

    void EngineBlock()
    {
        RenderMix(Engine.get());
        RingAdvanceRead(&Engine->RenderBlockRing, 1); /* sent */

        SAMPLE_SPAN Captured = {CaptureBlocks.data() + CaptureBlock * Frames * 2, 2};
        CaptureDistribute(Engine.get(), &Captured);
        CaptureBlock = (CaptureBlock + 1) % BLOCK_RING_BLOCKS;
        ClientsMove();
    }

    /* The same blocks moved by memcpy alone. */
    void MemcpyBlock()
    {
        SIZE_T BlockBytes = Frames * STEREO_FRAME_BYTES;
        SIZE_T ChannelBytes = Frames * sizeof(LONG);
        PUCHAR Output = reinterpret_cast<PUCHAR>(RenderBlocks.data());
        PUCHAR Captured = reinterpret_cast<PUCHAR>(CaptureBlocks.data() + CaptureBlock * Frames * 2);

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
        CaptureBlock = (CaptureBlock + 1) % BLOCK_RING_BLOCKS;
        MoveFakeIndices();
    }

private:
    static void Ramp(LONG *Samples, SIZE_T Count)
    {
        for (SIZE_T i = 0; i < Count; i++) {
            Samples[i] = static_cast<LONG>((i * 0x10000) % 0x3FFFFF00) - 0x1FFFFF00;
        }
    }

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

    /* The memcpy reference walks the rings as the engine would. */
    void MoveFakeIndices() { FakePosition = (FakePosition + Frames) & (STREAM_RING_CAPACITY_FRAMES - 1); }
    PUCHAR StreamData(StreamRing &R) { return reinterpret_cast<PUCHAR>(R.Storage.data() + FakePosition * 2); }
    PUCHAR AsioData(AsioRing &R) { return reinterpret_cast<PUCHAR>(R.Ring->Samples + FakePosition); }

    std::unique_ptr<USB_AUDIO_ENGINE> Engine{new USB_AUDIO_ENGINE()};
    METER_BLOCK Meter{};
    int StreamStandIn = 0;
    std::vector<LONG> RenderBlocks, CaptureBlocks;
    StreamRing Render[2], Capture[2];
    AsioRing AsioRender[2], AsioCapture[2];
    MillisecondClock Clock;
    ULONG PendingFrames = 0;
    ULONG CaptureBlock = 0;
    ULONG FakePosition = 0;
};

void EnginePath(benchmark::State &State, ULONG RateHz, ULONG Frames)
{
    EngineRig Rig(RateHz, Frames);
    int64_t Blocks = 0;

    for (auto _ : State) {
        for (ULONG n = Rig.NextBlocks(); n > 0; n--) {
            Rig.EngineBlock();
            Blocks++;
        }
    }
    State.counters["blocks"] = benchmark::Counter(static_cast<double>(Blocks), benchmark::Counter::kAvgIterations);
}

void MemcpyPath(benchmark::State &State, ULONG RateHz, ULONG Frames)
{
    EngineRig Rig(RateHz, Frames);
    int64_t Blocks = 0;

    for (auto _ : State) {
        for (ULONG n = Rig.NextBlocks(); n > 0; n--) {
            Rig.MemcpyBlock();
            Blocks++;
        }
        benchmark::ClobberMemory();
    }
    State.counters["blocks"] = benchmark::Counter(static_cast<double>(Blocks), benchmark::Counter::kAvgIterations);
}

} // namespace

int main(int argc, char **argv)
{
    for (ULONG RateHz : SampleRateTable) {
        for (ULONG Frames : BLOCK_FRAMES) {
            std::string Suffix = std::to_string(RateHz) + "/" + std::to_string(Frames);
            benchmark::RegisterBenchmark(("engine/1ms/tavik/" + Suffix).c_str(),
                                         [=](benchmark::State &S) { EnginePath(S, RateHz, Frames); });
            benchmark::RegisterBenchmark(("engine/1ms/memcpy/" + Suffix).c_str(),
                                         [=](benchmark::State &S) { MemcpyPath(S, RateHz, Frames); });
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
