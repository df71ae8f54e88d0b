/*
 * Render mix, capture distribution and loopback routing on an engine record
 * set up the way bring-up and buffer preparation leave it (block rings of
 * N-frame blocks, loopback pool, meters on). Clients are played by rings the
 * tests register directly in the ring tables.
 */
#include <KernelTestFixture.h>

#include <functional>
#include <memory>
#include <vector>

#include "EngineMix.h"
#include "PoolTags.h"
#include "Ring.h"

namespace {

constexpr ULONG N = 32; /* frames per block */

std::vector<LONG> Samples(ULONG Count, const std::function<LONG(ULONG)> &Value)
{
    std::vector<LONG> Out(Count);
    for (ULONG i = 0; i < Count; i++) {
        Out[i] = Value(i);
    }
    return Out;
}

/* A WaveRT-style ring of interleaved frames. */
struct StreamRing {
    std::vector<LONG> Storage;
    SHARED_RING Ring;

    explicit StreamRing(ULONG CapacityFrames, ULONG Channels = 2) : Storage(CapacityFrames * Channels)
    {
        EXPECT_EQ(RingInit(&Ring, Channels * 4, CapacityFrames, Storage.data(), Channels, 3, TRUE), 0);
    }
    /* Frame i carries Value(i, channel). */
    void Push(ULONG Frames, const std::function<LONG(ULONG, ULONG)> &Value, ULONG FirstFrame = 0)
    {
        std::vector<LONG> In(Frames * Ring.Channels);
        for (ULONG i = 0; i < Frames; i++) {
            for (ULONG c = 0; c < Ring.Channels; c++) {
                In[i * Ring.Channels + c] = Value(FirstFrame + i, c);
            }
        }
        ASSERT_EQ(RingWrite(&Ring, In.data(), Frames), Frames);
    }
    void SetIndices(ULONG Write, ULONG Read)
    {
        Ring.WriteIndex = Write;
        Ring.ReadIndex = Read;
    }
    std::vector<LONG> Channel(ULONG FirstFrame, ULONG Frames, ULONG Channel) const
    {
        std::vector<LONG> Out;
        for (ULONG i = 0; i < Frames; i++) {
            Out.push_back(Storage[((FirstFrame + i) & Ring.SlotMask) * Ring.Channels + Channel]);
        }
        return Out;
    }
};

/* A mono ASIO ring as TavikAsio initialises it. */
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
    void SetIndices(ULONG Write, ULONG Read)
    {
        Ring->WriteIndex = Write;
        Ring->ReadIndex = Read;
    }
    void Push(const std::vector<LONG> &In)
    {
        for (LONG Sample : In) {
            Ring->Samples[Ring->WriteIndex & Ring->SlotMask] = Sample;
            Ring->WriteIndex = (Ring->WriteIndex + 1) & Ring->IndexMask;
        }
    }
    std::vector<LONG> Take(ULONG Count)
    {
        std::vector<LONG> Out;
        for (ULONG i = 0; i < Count; i++) {
            Out.push_back(Ring->Samples[Ring->ReadIndex & Ring->SlotMask]);
            Ring->ReadIndex = (Ring->ReadIndex + 1) & Ring->IndexMask;
        }
        return Out;
    }
    ULONG Fill() const { return (Ring->WriteIndex - Ring->ReadIndex) & Ring->IndexMask; }
};

class EngineMixTest : public KernelTest {
protected:
    std::unique_ptr<USB_AUDIO_ENGINE> Engine{new USB_AUDIO_ENGINE()};
    METER_BLOCK Meter{};
    std::vector<LONG> RenderBlocks = std::vector<LONG>(4 * N * 2, 0x11111111);
    std::vector<LONG> CaptureBlocks = std::vector<LONG>(4 * N * 2);
    int StreamStandIn = 0;

    void SetUp() override
    {
        KernelTest::SetUp();
        Engine->MixRenderChannels = 2;
        Engine->MixCaptureChannels = 2;
        Engine->MeterBlock = &Meter;
        Meter.BufferSize = N;
        Meter.MeterEnable = 1;
        /* The meters read 0 unless a stream exists. */
        Engine->RenderStream = reinterpret_cast<PISO_STREAM>(&StreamStandIn);
        ASSERT_EQ(RingInit(&Engine->RenderBlockRing, N * 8, 4, RenderBlocks.data(), 1, 1, FALSE), 0);
        ASSERT_EQ(RingInit(&Engine->CaptureBlockRing, N * 8, 4, CaptureBlocks.data(), 1, 1, TRUE), 0);
        ASSERT_EQ(EngineAllocateLoopback(Engine.get()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EngineFreeLoopback(Engine.get());
        KernelTest::TearDown();
    }

    /* A new engine for the next case of a table. */
    void Fresh()
    {
        TearDown();
        Engine.reset(new USB_AUDIO_ENGINE());
        Meter = METER_BLOCK{};
        SetUp();
    }

    /* Registers a client's ring for one channel and starts that channel. */
    void Register(ULONG Direction, ULONG Client, ULONG Channel, PSHARED_RING Ring, AsioRing *Asio = nullptr)
    {
        ULONG Index = ENGINE_RING_INDEX(Client, Direction, Channel);
        if (Asio != nullptr) {
            Engine->AsioRingTable[Index] = Asio->Ring.get();
        } else {
            Engine->RingTable[Index] = Ring;
        }
        Engine->ChannelMask[Client][Direction] |= 1u << Channel;
    }
    void Play(ULONG Client, ULONG Channel, PSHARED_RING Ring)
    {
        Register(ENGINE_DIRECTION_RENDER, Client, Channel, Ring);
    }
    void PlayAsio(ULONG Channel, AsioRing &Ring)
    {
        Register(ENGINE_DIRECTION_RENDER, CLIENT_ASIO, Channel, nullptr, &Ring);
    }
    void Record(ULONG Client, ULONG Channel, PSHARED_RING Ring)
    {
        Register(ENGINE_DIRECTION_CAPTURE, Client, Channel, Ring);
    }
    void RecordAsio(ULONG Channel, AsioRing &Ring)
    {
        Register(ENGINE_DIRECTION_CAPTURE, CLIENT_ASIO, Channel, nullptr, &Ring);
    }
    ROUTE_RECORD &Route(ULONG Client, ULONG Channel) { return Engine->MixerState.Routes[Client][Channel]; }
    void Send(ULONG Client, ULONG Channel, ULONG TargetClient, ULONG TargetChannel)
    {
        Route(Client, Channel).Send = 1;
        Route(Client, Channel).TargetClient = TargetClient;
        Route(Client, Channel).TargetChannel = TargetChannel;
    }

    /* Mixes one block, as the render completion does at DISPATCH_LEVEL, and
     * takes it off the render block ring. */
    std::vector<LONG> MixBlock()
    {
        KhRunAtIrql(DISPATCH_LEVEL, [this] { EXPECT_EQ(RenderMix(Engine.get()), STATUS_SUCCESS); });
        std::vector<LONG> Block(N * 2);
        EXPECT_EQ(RingRead(&Engine->RenderBlockRing, Block.data(), 1), 1u);
        return Block;
    }
    static std::vector<LONG> Channel(const std::vector<LONG> &Block, ULONG Channel, ULONG Frames = N)
    {
        std::vector<LONG> Out;
        for (ULONG i = 0; i < Frames; i++) {
            Out.push_back(Block[2 * i + Channel]);
        }
        return Out;
    }
    /* Distributes one captured block whose frame i carries Value(i, channel). */
    void Capture(const std::function<LONG(ULONG, ULONG)> &Value)
    {
        std::vector<LONG> Block(N * 2);
        for (ULONG i = 0; i < N; i++) {
            Block[2 * i] = Value(i, 0);
            Block[2 * i + 1] = Value(i, 1);
        }
        SAMPLE_SPAN Captured = {Block.data(), 2};
        KhRunAtIrql(DISPATCH_LEVEL, [&] { EXPECT_EQ(CaptureDistribute(Engine.get(), &Captured), STATUS_SUCCESS); });
    }
    LOOPBACK_SLOT &Slot(ULONG Client, ULONG Channel, ULONG Index)
    {
        return Engine->LoopbackSlots[Client][Channel][Index];
    }
    ULONG W(ULONG Client, ULONG Channel)
    {
        return Engine->LoopbackWriteIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel];
    }
    ULONG R(ULONG Client, ULONG Channel)
    {
        return Engine->LoopbackReadIndex[Client][ENGINE_DIRECTION_CAPTURE][Channel];
    }
};

const std::vector<LONG> Silence(N, 0);

TEST_F(EngineMixTest, NoClientsGiveASilentBlockThatIsStillAppended)
{
    Meter.PeakOut[0] = Meter.PeakOut[1] = 0x55;
    std::vector<LONG> Block = MixBlock();
    EXPECT_EQ(Block, std::vector<LONG>(N * 2, 0));
    EXPECT_EQ(Meter.PeakOut[0], 0x55) << "no contributor, no meter write";
    EXPECT_EQ(Meter.PeakOut[1], 0x55);
}

TEST_F(EngineMixTest, SecondClientOnAChannelIsAddedWithSaturation)
{
    struct Case {
        LONG WaveRt, Asio, Mixed;
        CHAR Peak;
    };
    const Case Cases[] = {
        {0x60000000, 0x30000000, 0x7FFFFFFF, 127},
        {static_cast<LONG>(0xA0000000), static_cast<LONG>(0xD0000000), static_cast<LONG>(0x80000000), 127},
        {0x7FFFFFFF, static_cast<LONG>(0x80000000), -1, 0},
        {0x01000000, -0x03000000, -0x02000000, 1},
    };
    for (const Case &C : Cases) {
        Fresh();
        StreamRing WaveRt(64);
        AsioRing Asio;
        WaveRt.Push(N, [&](ULONG, ULONG ch) { return ch == 0 ? C.WaveRt : 0; });
        Asio.Push(std::vector<LONG>(N, C.Asio));
        Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
        PlayAsio(0, Asio);

        std::vector<LONG> Block = MixBlock();
        EXPECT_EQ(Channel(Block, 0), std::vector<LONG>(N, C.Mixed)) << C.WaveRt << " + " << C.Asio;
        EXPECT_EQ(Channel(Block, 1), Silence);
        EXPECT_EQ(Meter.PeakOut[0], C.Peak);
        EXPECT_EQ(WaveRt.Ring.ReadIndex, N);
        EXPECT_EQ(Asio.Ring->ReadIndex, N);
    }
}

TEST_F(EngineMixTest, StereoRingFeedsBothChannelsAndIsReleasedOnce)
{
    StreamRing WaveRt(64);
    WaveRt.Push(N, [](ULONG i, ULONG ch) { return ch == 0 ? LONG(i << 8) : -LONG(i << 8); });
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
    Play(CLIENT_WAVERT, 1, &WaveRt.Ring);

    std::vector<LONG> Block = MixBlock();
    EXPECT_EQ(Channel(Block, 0), Samples(N, [](ULONG i) { return LONG(i << 8); }));
    EXPECT_EQ(Channel(Block, 1), Samples(N, [](ULONG i) { return -LONG(i << 8); }));
    EXPECT_EQ(WaveRt.Ring.ReadIndex, N);
    EXPECT_EQ(WaveRt.Ring.PendingRead, 0u);
}

TEST_F(EngineMixTest, WaveRtRingShortOfABlockWaitsForTheNext)
{
    StreamRing WaveRt(64);
    auto Ramp = [](ULONG i, ULONG) { return LONG(1000 + i); };
    WaveRt.Push(N - 1, Ramp);
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);

    EXPECT_EQ(Channel(MixBlock(), 0), Silence);
    EXPECT_EQ(WaveRt.Ring.ReadIndex, 0u) << "its frames are kept";

    WaveRt.Push(5, Ramp, N - 1);
    EXPECT_EQ(Channel(MixBlock(), 0), Samples(N, [](ULONG i) { return LONG(1000 + i); }));
    EXPECT_EQ(RingFill(&WaveRt.Ring), 4u);
}

TEST_F(EngineMixTest, AsioRingContributesWhatItsFirstRegionHolds)
{
    struct Case {
        ULONG StartIndex, Available, Mixed;
    };
    const Case Cases[] = {
        {0, 10, 10},    /* short ring: the rest of the channel stays silent */
        {8180, 40, 12}, /* data wraps: the first region only, the rest waits */
        {100, 0, 0},
    };
    for (const Case &C : Cases) {
        Fresh();
        AsioRing Asio;
        Asio.SetIndices(C.StartIndex, C.StartIndex);
        Asio.Push(Samples(C.Available, [](ULONG i) { return LONG(7 + i); }));
        PlayAsio(1, Asio);

        std::vector<LONG> Expected(N, 0);
        for (ULONG i = 0; i < C.Mixed; i++) {
            Expected[i] = LONG(7 + i);
        }
        EXPECT_EQ(Channel(MixBlock(), 1), Expected) << C.StartIndex << "/" << C.Available;
        EXPECT_EQ(Asio.Fill(), C.Available - C.Mixed);
        EXPECT_EQ(Asio.Ring->PendingRead, 0u);
    }
}

TEST_F(EngineMixTest, FullRenderRingTakesTheMixOverItsOldestBlock)
{
    std::vector<LONG> Queued(N * 2, 0x1234);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(RingWrite(&Engine->RenderBlockRing, Queued.data(), 1), 1u);
    }
    RingAdvanceRead(&Engine->RenderBlockRing, 1);
    ASSERT_EQ(RingWrite(&Engine->RenderBlockRing, Queued.data(), 1), 1u); /* full, oldest block at slot 1 */
    StreamRing WaveRt(64);
    WaveRt.Push(N, [](ULONG, ULONG) { return 0x100; });
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);

    ULONG WriteBefore = Engine->RenderBlockRing.WriteIndex;
    ASSERT_EQ(RenderMix(Engine.get()), STATUS_SUCCESS);
    EXPECT_EQ(Engine->RenderBlockRing.WriteIndex, WriteBefore) << "nothing appended";
    EXPECT_EQ(WaveRt.Ring.ReadIndex, N) << "the client's frames are consumed as usual";

    std::vector<LONG> Oldest(N * 2);
    ASSERT_EQ(RingRead(&Engine->RenderBlockRing, Oldest.data(), 1), 1u);
    EXPECT_EQ(Channel(Oldest, 0), std::vector<LONG>(N, 0x100));
    EXPECT_EQ(Channel(Oldest, 1), Silence);
}

TEST_F(EngineMixTest, RenderSendIsHeardInTheTargetsNextCaptureBlock)
{
    for (ULONG Exclusive : {0u, 1u}) {
        Fresh();
        StreamRing WaveRt(64);
        AsioRing AsioIn;
        auto Tone = [](ULONG i, ULONG) { return LONG(0x01000000 * (i + 1)); };
        WaveRt.Push(N, Tone);
        Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
        Send(CLIENT_WAVERT, 0, CLIENT_ASIO, 0);
        Route(CLIENT_WAVERT, 0).Exclusive = Exclusive;
        RecordAsio(0, AsioIn);
        Route(CLIENT_ASIO, 0).InputFromLoopback = 1;
        const std::vector<LONG> Sent = Samples(N, [&](ULONG i) { return Tone(i, 0); });

        /* Capture runs first: R must wait at W rather than run ahead of it. */
        Capture([](ULONG, ULONG) { return 0x7000; });
        EXPECT_EQ(AsioIn.Take(N), Silence);
        EXPECT_EQ(R(CLIENT_ASIO, 0), 0u);

        std::vector<LONG> Block = MixBlock();
        EXPECT_EQ(Channel(Block, 0), Exclusive ? Silence : Sent) << "Exclusive " << Exclusive;
        EXPECT_EQ(Meter.PeakOut[0], Exclusive ? 0 : 32) << "the meter shows the output";
        EXPECT_EQ(W(CLIENT_ASIO, 0), 1u);

        Capture([](ULONG, ULONG) { return 0x7000; });
        EXPECT_EQ(AsioIn.Take(N), Sent) << "Exclusive " << Exclusive;
        EXPECT_EQ(R(CLIENT_ASIO, 0), 1u);
        EXPECT_EQ(std::vector<LONG>(Slot(CLIENT_ASIO, 0, 0).Samples, Slot(CLIENT_ASIO, 0, 0).Samples + N), Silence)
            << "a slot is zeroed once read";

        Capture([](ULONG, ULONG) { return 0x7000; });
        EXPECT_EQ(AsioIn.Take(N), Silence) << "nothing more was sent";
    }
}

TEST_F(EngineMixTest, TwoSendsIntoOneSlotAreCopiedThenAddedAndMoveWOnce)
{
    StreamRing WaveRt(64);
    AsioRing Asio;
    WaveRt.Push(N, [](ULONG, ULONG) { return 0x60000000; });
    Asio.Push(std::vector<LONG>(N, 0x30000000));
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
    PlayAsio(0, Asio);
    Send(CLIENT_WAVERT, 0, CLIENT_WAVERT, 1);
    Send(CLIENT_ASIO, 0, CLIENT_WAVERT, 1);
    std::fill(Slot(CLIENT_WAVERT, 1, 0).Samples, Slot(CLIENT_WAVERT, 1, 0).Samples + N, 99);

    MixBlock();
    LOOPBACK_SLOT &Written = Slot(CLIENT_WAVERT, 1, 0);
    EXPECT_EQ(std::vector<LONG>(Written.Samples, Written.Samples + N), std::vector<LONG>(N, 0x7FFFFFFF));
    EXPECT_EQ(W(CLIENT_WAVERT, 1), 1u);
}

/* Device input routed to the ASIO client's recording channel 1, with and
 * without render blocks running in step, both input channels into the one
 * target, and with no route at all. */
TEST_F(EngineMixTest, RoutedDeviceInputArrivesOneBlockLate)
{
    struct Case {
        bool Routed, RenderInStep, BothInputs;
    };
    for (const Case &C : {Case{true, true, false}, Case{true, false, false}, Case{true, true, true},
                          Case{false, true, false}}) {
        Fresh();
        AsioRing AsioIn;
        RecordAsio(1, AsioIn);
        Route(CLIENT_ASIO, 1).InputFromLoopback = 1;
        if (C.Routed) {
            Send(CLIENT_INPUT, 1, CLIENT_ASIO, 1);
        }
        if (C.BothInputs) {
            Send(CLIENT_INPUT, 0, CLIENT_ASIO, 1); /* the second writer adds */
        }

        for (ULONG Block = 0; Block < 4; Block++) {
            if (C.RenderInStep) {
                MixBlock();
            }
            Capture([&](ULONG i, ULONG ch) { return ch == 1 ? LONG(((Block + 1) << 20) + i) : 5; });
            std::vector<LONG> Expected = Silence;
            if (C.Routed && Block > 0) {
                Expected = Samples(N, [&](ULONG i) { return LONG((Block << 20) + i + (C.BothInputs ? 5 : 0)); });
            }
            EXPECT_EQ(AsioIn.Take(N), Expected) << "routed " << C.Routed << " in step " << C.RenderInStep
                                                << " both " << C.BothInputs << " block " << Block;
        }
    }
}

TEST_F(EngineMixTest, PeakBytes)
{
    struct Case {
        std::vector<LONG> In;
        CHAR Peak;
    };
    const Case Cases[] = {
        {{static_cast<LONG>(0x80000000)}, 127},
        {{0x7FFFFFFF, 3}, 127},
        {{0x00FFFFFF, static_cast<LONG>(0xFF000000)}, 0},
        {{0x40000000, -5}, 64},
        {{static_cast<LONG>(0xC0000000)}, 63},
        {{}, 0},
    };
    for (const Case &C : Cases) {
        std::vector<LONG> Interleaved;
        for (LONG Sample : C.In) {
            Interleaved.push_back(Sample);
            Interleaved.push_back(0x7FFFFFFF); /* the other channel must not count */
        }
        SAMPLE_SPAN Span = {Interleaved.data(), 2};
        Meter.PeakIn[1] = 0x55;
        MeterPeak(Engine.get(), &Span, ENGINE_DIRECTION_CAPTURE, 1, ULONG(C.In.size()));
        EXPECT_EQ(Meter.PeakIn[1], C.Peak);
    }

    LONG Loud = 0x7FFFFFFF;
    SAMPLE_SPAN Span = {&Loud, 1};
    Meter.MeterEnable = 0;
    MeterPeak(Engine.get(), &Span, ENGINE_DIRECTION_RENDER, 0, 1);
    EXPECT_EQ(Meter.PeakOut[0], 0) << "meters off: not written";

    Meter.MeterEnable = 1;
    Meter.PeakOut[0] = 0x55;
    Engine->RenderStream = nullptr;
    MeterPeak(Engine.get(), &Span, ENGINE_DIRECTION_RENDER, 0, 1);
    EXPECT_EQ(Meter.PeakOut[0], 0) << "no stream: 0";
}

TEST_F(EngineMixTest, RecordingRingsReceiveWhatTheirFirstWritableRegionHolds)
{
    auto Input = [](ULONG i, ULONG ch) { return LONG((ch + 1) * 0x1000 + i); };
    struct Case {
        ULONG Write, Read, Delivered;
    };
    /* A stereo WaveRT ring of 64 frames registered for both channels:
     * published after the block, once. */
    for (const Case &C : {Case{0, 0, N}, Case{44, 0, 20}, Case{60, 30, 4}, Case{64, 0, 0}}) {
        Fresh();
        StreamRing WaveRt(64);
        WaveRt.SetIndices(C.Write, C.Read);
        Record(CLIENT_WAVERT, 0, &WaveRt.Ring);
        Record(CLIENT_WAVERT, 1, &WaveRt.Ring);

        Capture(Input);
        EXPECT_EQ(WaveRt.Ring.WriteIndex, (C.Write + C.Delivered) & 127) << C.Write << "/" << C.Read;
        EXPECT_EQ(WaveRt.Ring.PendingWrite, 0u);
        for (ULONG ch = 0; ch < 2; ch++) {
            EXPECT_EQ(WaveRt.Channel(C.Write, C.Delivered, ch),
                      Samples(C.Delivered, [&](ULONG i) { return Input(i, ch); }));
        }
    }

    /* ASIO input rings move their write index at once. */
    for (const Case &C : {Case{0, 0, N}, Case{8190, 8190, 2}, Case{8192, 0, 0}}) {
        Fresh();
        AsioRing AsioIn;
        AsioIn.SetIndices(C.Write, C.Read);
        RecordAsio(0, AsioIn);

        Capture(Input);
        EXPECT_EQ(AsioIn.Ring->WriteIndex, C.Write + C.Delivered);
        AsioIn.Ring->ReadIndex = C.Write;
        EXPECT_EQ(AsioIn.Take(C.Delivered), Samples(C.Delivered, [&](ULONG i) { return Input(i, 0); }));
    }
}

TEST_F(EngineMixTest, ExtraMixChannelsReadOnlyWhatARingHolds)
{
    /* Client 0's render channels 4 and 5 reach the table entries of client
     * 1's render channels 0 and 1. */
    StreamRing Extra(64);
    Engine->RingTable[4] = &Extra.Ring;
    Engine->RingTable[5] = &Extra.Ring;
    Engine->ChannelMask[CLIENT_WAVERT_EXTRA][ENGINE_DIRECTION_RENDER] = 0x30;
    Engine->MixerState.MixChannels56 = 1;

    Extra.Push(N - 1, [](ULONG, ULONG ch) { return ch == 0 ? 7 : 9; });
    std::vector<LONG> Block = MixBlock();
    EXPECT_EQ(Block, std::vector<LONG>(N * 2, 0)) << "short of a block: nothing read";
    EXPECT_EQ(Extra.Ring.ReadIndex, 0u);

    Extra.Push(1, [](ULONG, ULONG ch) { return ch == 0 ? 7 : 9; });
    Block = MixBlock();
    EXPECT_EQ(Channel(Block, 0), std::vector<LONG>(N, 7));
    EXPECT_EQ(Channel(Block, 1), std::vector<LONG>(N, 9));
    EXPECT_EQ(Extra.Ring.ReadIndex, N) << "released once";
}

/* The MeterBlock is writable from user mode; the block size the mix and
 * distribution use is the one the block rings were prepared for. */
TEST_F(EngineMixTest, ScribbledMeterBufferSizeChangesNothing)
{
    StreamRing WaveRt(64);
    AsioRing AsioIn;
    WaveRt.Push(N, [](ULONG, ULONG) { return 3; });
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
    RecordAsio(0, AsioIn);
    Send(CLIENT_INPUT, 0, CLIENT_ASIO, 1);
    Meter.BufferSize = 0x00100000;

    EXPECT_EQ(Channel(MixBlock(), 0), std::vector<LONG>(N, 3));
    EXPECT_EQ(WaveRt.Ring.ReadIndex, N);
    Capture([](ULONG, ULONG) { return 4; });
    EXPECT_EQ(AsioIn.Fill(), N);
}

TEST_F(EngineMixTest, LoopbackPoolIsCutIntoSlotsInOrder)
{
    PUCHAR Pool = static_cast<PUCHAR>(Engine->LoopbackPool);
    ASSERT_NE(Pool, nullptr);
    EXPECT_EQ(Engine->LoopbackPoolBytes, 327680u);
    for (ULONG c = 0; c < ENGINE_CLIENT_COUNT; c++) {
        for (ULONG ch = 0; ch < 2; ch++) {
            for (ULONG i = 0; i < LOOPBACK_SLOTS_PER_CHANNEL; i++) {
                EXPECT_EQ(reinterpret_cast<PUCHAR>(Slot(c, ch, i).Samples), Pool + ((c * 2 + ch) * 10 + i) * 4096);
                EXPECT_EQ(Slot(c, ch, i).StrideSamples, 1);
            }
        }
    }
    EXPECT_EQ(EngineAllocateLoopback(Engine.get()), STATUS_SUCCESS);
    EXPECT_EQ(Engine->LoopbackPool, Pool) << "allocated once";

    KH_POOL_TAG_STATS Stats = KhPoolTagStats(POOL_TAG_USB);
    EXPECT_EQ(Stats.Blocks, 1u) << "one nonpaged block, tag Zel5";
    EXPECT_EQ(Stats.Bytes, 327680u);
    EXPECT_TRUE(KhPoolIsNonPaged(Pool));
}

TEST_F(EngineMixTest, LoopbackPoolFailureIsNoMemoryAndRoutingStaysSafe)
{
    EngineFreeLoopback(Engine.get());
    KH_FAULT_PLAN Plan;
    Plan.FailTag = POOL_TAG_USB;
    KhFaultArm(Plan);
    EXPECT_EQ(EngineAllocateLoopback(Engine.get()), STATUS_NO_MEMORY);
    KhFaultDisarm();
    EXPECT_EQ(Engine->LoopbackPool, nullptr);

    /* Routes configured before any pool exists route nothing. */
    StreamRing WaveRt(64);
    AsioRing AsioIn;
    WaveRt.Push(N, [](ULONG, ULONG) { return 3; });
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
    Send(CLIENT_WAVERT, 0, CLIENT_ASIO, 0);
    Send(CLIENT_INPUT, 1, CLIENT_ASIO, 0);
    RecordAsio(0, AsioIn);
    Route(CLIENT_ASIO, 0).InputFromLoopback = 1;
    EXPECT_EQ(Channel(MixBlock(), 0), std::vector<LONG>(N, 3));
    Capture([](ULONG, ULONG) { return 4; });
    EXPECT_EQ(AsioIn.Fill(), 0u);
}

} // namespace
