/*
 * Render mix, capture distribution and loopback routing on an engine record
 * set up the way bring-up and buffer preparation leave it (block rings of
 * N-frame blocks, loopback pool, meters on). Clients are played by rings the
 * tests register directly in the ring tables.
 */
#include <KernelTestFixture.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "EngineMix.h"
#include "PoolTags.h"
#include "Ring.h"

namespace {

// Block size for most tests. Fresh() can prepare another size, so helpers use the fixture's Frames
// rather than N.
constexpr ULONG N = 32; /* frames per block, unless a test prepares another size */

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
    // Channel reads Storage directly, so these tests rely on RingInit keeping this vector as the
    // ring's data area.
    SHARED_RING Ring;

    explicit StreamRing(ULONG CapacityFrames, ULONG Channels = 2) : Storage(CapacityFrames * Channels)
    {
        // Each frame holds Channels four-byte samples; 0 means the header was set up.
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
        // A short write fails the test, so callers push no more than the ring has room for.
        ASSERT_EQ(RingWrite(&Ring, In.data(), Frames), Frames);
    }
    // Places both indices directly, so a test can start data anywhere, including just before the
    // wrap; equal values give an empty ring at that position.
    void SetIndices(ULONG Write, ULONG Read)
    {
        Ring.WriteIndex = Write;
        Ring.ReadIndex = Read;
    }
    std::vector<LONG> Channel(ULONG FirstFrame, ULONG Frames, ULONG Channel) const
    {
        std::vector<LONG> Out;
        for (ULONG i = 0; i < Frames; i++) {
            // The frame number is masked with SlotMask, so a span wraps as the ring does. For
            // example, with 64 frames, FirstFrame 60 and 8 frames read slots 60 to 63, then 0 to
            // 3.
            Out.push_back(Storage[((FirstFrame + i) & Ring.SlotMask) * Ring.Channels + Channel]);
        }
        return Out;
    }
};

/* A mono ASIO ring as TavikAsio initialises it. */
struct AsioRing {
    // The engine's table keeps Ring.get(), which stays valid for the AsioRing's life even if the
    // AsioRing object moves.
    std::unique_ptr<ASIO_CHANNEL_RING> Ring{new ASIO_CHANNEL_RING{}};

    AsioRing()
    {
        Ring->Capacity = ASIO_RING_CAPACITY;
        // Indices count modulo twice the capacity, while slots count modulo the capacity. A full
        // ring then has WriteIndex - ReadIndex equal to the capacity, which differs from the empty
        // case where both are equal.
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
            // Push writes without checking room, so callers keep counts within the capacity.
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
    // The masked difference survives the index wrap. For example, Write 2 and Read 16380 give (2 -
    // 16380) & 16383 = 6.
    ULONG Fill() const { return (Ring->WriteIndex - Ring->ReadIndex) & Ring->IndexMask; }
};

class EngineMixTest : public KernelTest {
protected:
    std::unique_ptr<USB_AUDIO_ENGINE> Engine{new USB_AUDIO_ENGINE()};
    METER_BLOCK Meter{};
    ULONG Frames = N;
    std::vector<LONG> RenderBlocks, CaptureBlocks;
    // Only its address is used, as a non-null RenderStream; the meter tests show peaks are written
    // as 0 when RenderStream is null.
    int StreamStandIn = 0;

    void SetUp() override
    {
        KernelTest::SetUp();
        Engine->MixRenderChannels = 2;
        Engine->MixCaptureChannels = 2;
        Engine->MeterBlock = &Meter;
        // Set to match Frames, though ScribbledMeterBufferSizeChangesNothing shows the engine
        // takes the block size from the block rings instead.
        Meter.BufferSize = Frames;
        Meter.MeterEnable = 1;
        /* The meters read 0 unless a stream exists. */
        Engine->RenderStream = reinterpret_cast<PISO_STREAM>(&StreamStandIn);
        // Four stereo blocks per ring. Render storage is prefilled with 0x11111111, so a silent
        // mix can be told apart from untouched storage.
        RenderBlocks.assign(4 * Frames * 2, 0x11111111);
        CaptureBlocks.assign(4 * Frames * 2, 0);
        // One element is a whole block of Frames stereo four-byte samples, for example 32 * 8 =
        // 256 bytes, and each ring holds four elements.
        ASSERT_EQ(RingInit(&Engine->RenderBlockRing, Frames * 8, 4, RenderBlocks.data(), 1, 1, FALSE), 0);
        ASSERT_EQ(RingInit(&Engine->CaptureBlockRing, Frames * 8, 4, CaptureBlocks.data(), 1, 1, TRUE), 0);
        // Every engine gets its own loopback pool; TearDown frees it, and
        // LoopbackPoolIsCutIntoSlotsInOrder checks its layout.
        ASSERT_EQ(EngineAllocateLoopback(Engine.get()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EngineFreeLoopback(Engine.get());
        KernelTest::TearDown();
    }

    /* A new engine for the next case of a table, with blocks of BlockFrames. */
    void Fresh(ULONG BlockFrames = N)
    {
        // TearDown runs before the engine is replaced, so the old pool is freed first. Meter is a
        // member reused across cases, so it is reset as well.
        TearDown();
        Engine.reset(new USB_AUDIO_ENGINE());
        Meter = METER_BLOCK{};
        Frames = BlockFrames;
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
        // Both the table entry and the mask bit are set, because a client channel is only used
        // when the engine can find its ring and also sees the channel started.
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
    // Returns a reference into the engine's MixerState, so the tests edit routing in place.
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
        // Mixes at DISPATCH_LEVEL as the completion path does, then reads back the appended block,
        // so each call returns the ring to its previous fill.
        KhRunAtIrql(DISPATCH_LEVEL, [this] { EXPECT_EQ(RenderMix(Engine.get()), STATUS_SUCCESS); });
        std::vector<LONG> Block(Frames * 2);
        EXPECT_EQ(RingRead(&Engine->RenderBlockRing, Block.data(), 1), 1u);
        return Block;
    }
    // De-interleaves one channel of a stereo block.
    static std::vector<LONG> Channel(const std::vector<LONG> &Block, ULONG Channel)
    {
        std::vector<LONG> Out;
        for (ULONG i = 0; i < Block.size() / 2; i++) {
            Out.push_back(Block[2 * i + Channel]);
        }
        return Out;
    }
    /* Distributes one captured block whose frame i carries Value(i, channel). */
    void Capture(const std::function<LONG(ULONG, ULONG)> &Value)
    {
        std::vector<LONG> Block(Frames * 2);
        for (ULONG i = 0; i < Frames; i++) {
            Block[2 * i] = Value(i, 0);
            Block[2 * i + 1] = Value(i, 1);
        }
        // A stride of 2 marks the samples as interleaved; MeterPeak's checks use stride 1 for a
        // single mono sample.
        SAMPLE_SPAN Captured = {Block.data(), 2};
        KhRunAtIrql(DISPATCH_LEVEL, [&] { EXPECT_EQ(CaptureDistribute(Engine.get(), &Captured), STATUS_SUCCESS); });
    }
    LOOPBACK_SLOT &Slot(ULONG Client, ULONG Channel, ULONG Index)
    {
        return Engine->LoopbackSlots[Client][Channel][Index];
    }
    // W and R are a target channel's loopback write and read positions among its ten slots. Sends
    // move W, and a capture that takes from the loopback moves R.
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
    // Preset to 0x55, so an unwritten meter can be told apart from a written 0.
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
    // Sums and clamps are traced as follows. 0x60000000 + 0x30000000 = 0x90000000 clamps to
    // 0x7FFFFFFF. -0x60000000 + -0x30000000 clamps to 0x80000000. 0x7FFFFFFF + 0x80000000 = -1.
    // 0x01000000 - 0x03000000 = -0x02000000, whose peak is 1.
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
        // Each ring gives up exactly one block, no matter how many clients share the channel.
        EXPECT_EQ(WaveRt.Ring.ReadIndex, N);
        EXPECT_EQ(Asio.Ring->ReadIndex, N);
    }
}

TEST_F(EngineMixTest, StereoRingFeedsBothChannelsAndIsReleasedOnce)
{
    StreamRing WaveRt(64);
    WaveRt.Push(N, [](ULONG i, ULONG ch) { return ch == 0 ? LONG(i << 8) : -LONG(i << 8); });
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
    // The same ring is registered for both channels. ReadIndex N and PendingRead 0 show it was
    // consumed once, not once per channel.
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
    // A WaveRT ring with N - 1 frames is short of a block. After five more frames it holds 36; 32
    // are mixed, leaving 4.
    WaveRt.Push(N - 1, Ramp);
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);

    EXPECT_EQ(Channel(MixBlock(), 0), Silence);
    EXPECT_EQ(WaveRt.Ring.ReadIndex, 0u) << "its frames are kept";

    WaveRt.Push(5, Ramp, N - 1);
    EXPECT_EQ(Channel(MixBlock(), 0), Samples(N, [](ULONG i) { return LONG(1000 + i); }));
    EXPECT_EQ(RingFill(&WaveRt.Ring), 4u);
}

TEST_F(EngineMixTest, AsioRingContributesWhatItHoldsUpToABlock)
{
    struct Case {
        ULONG StartIndex, Available, Mixed;
    };
    const Case Cases[] = {
        {0, 10, 10},     /* short ring: the rest of the channel stays silent */
        {8180, 40, N},   /* a block across the end of the storage: 12 + 20 */
        {8185, 20, 20},  /* short and wrapping: 7 + 13 */
        {16380, 32, N},  /* the index itself wraps at 2N */
        {100, 0, 0},
    };
    for (const Case &C : Cases) {
        Fresh();
        AsioRing Asio;
        // Both indices start at StartIndex, so Push places data there and the mix sees exactly
        // Available samples.
        Asio.SetIndices(C.StartIndex, C.StartIndex);
        Asio.Push(Samples(C.Available, [](ULONG i) { return LONG(7 + i); }));
        PlayAsio(1, Asio);

        std::vector<LONG> Expected(N, 0);
        for (ULONG i = 0; i < C.Mixed; i++) {
            Expected[i] = LONG(7 + i);
        }
        EXPECT_EQ(Channel(MixBlock(), 1), Expected) << C.StartIndex << "/" << C.Available;
        // The index counts modulo 16384. In the last-but-one case, 16380 + 32 wraps to 28, while
        // the slots run 8188 to 8191 and then 0 to 27.
        EXPECT_EQ(Asio.Ring->ReadIndex, (C.StartIndex + C.Mixed) & (2 * ASIO_RING_CAPACITY - 1));
        EXPECT_EQ(Asio.Fill(), C.Available - C.Mixed);
        EXPECT_EQ(Asio.Ring->PendingRead, 0u);
    }
}

/* N = 100 does not divide the 8192 frames of a WaveRT ring, so every 82nd
 * block runs over the end of the ring's storage: it is played, and sent,
 * whole, and the stream stays continuous. */
TEST_F(EngineMixTest, WaveRtBlocksAcrossTheRingsEndArePlayedWhole)
{
    const ULONG Frames100 = 100;
    // 8192 / 100 = 81.92, so block 81 covers frames 8100 to 8199: it uses slots 8100 to 8191, then
    // 0 to 7.
    Fresh(Frames100);
    StreamRing WaveRt(STREAM_RING_CAPACITY_FRAMES);
    // The value changes with both frame and channel, and 24 bits sit shifted up by 8, so any
    // misplaced frame or swapped channel shows.
    auto Counter = [](ULONG i, ULONG ch) { return LONG(((2 * i + ch) & 0xFFFFFF) << 8); };
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);
    Play(CLIENT_WAVERT, 1, &WaveRt.Ring);
    Send(CLIENT_WAVERT, 1, CLIENT_ASIO, 0);

    ULONG Pushed = 0;
    for (ULONG Block = 0; Block < 90; Block++) {
        // Up to 300 frames are pushed per block but never more than the room, since Push asserts a
        // full write. The ring soon fills and then refills only what each block consumed.
        ULONG Room = STREAM_RING_CAPACITY_FRAMES - RingFill(&WaveRt.Ring);
        WaveRt.Push(Room < 300 ? Room : 300, Counter, Pushed);
        Pushed += Room < 300 ? Room : 300;

        std::vector<LONG> Mixed = MixBlock();
        ULONG First = Block * Frames100;
        for (ULONG ch = 0; ch < 2; ch++) {
            ASSERT_EQ(Channel(Mixed, ch), Samples(Frames100, [&](ULONG i) { return Counter(First + i, ch); }))
                << "block " << Block << " channel " << ch;
        }
        // Frame 1 is sent to ASIO channel 0, and (W + 9) % 10 is the slot just written, W - 1
        // among the channel's ten slots.
        LOOPBACK_SLOT &Sent = Slot(CLIENT_ASIO, 0, (W(CLIENT_ASIO, 0) + 9) % 10);
        ASSERT_EQ(std::vector<LONG>(Sent.Samples, Sent.Samples + Frames100), Channel(Mixed, 1)) << "block " << Block;
        // ReadIndex moves exactly 100 per block, modulo IndexMask, even across the storage end.
        ASSERT_EQ(WaveRt.Ring.ReadIndex, (First + Frames100) & WaveRt.Ring.IndexMask);
    }
}

/*
 * The mix and the distribution take vector paths by layout: both channels
 * of a client in one pass (an interleaved ring, two mono rings, a block
 * split into two mono rings), four-sample groups with a scalar tail, lanes
 * that copy, add or silence. Here they are held against a plain model that
 * handles one sample at a time: odd counts, strides 1, 2 and 4, sums that
 * saturate in the both-channels add, one ASIO ring for both channels, and
 * rings that wrap.
 */
namespace model {

LONG SaturatingAdd(LONG A, LONG B)
{
    LONG64 Sum = LONG64(A) + B;
    // The sum is widened to 64 bits, then clamped to the 32-bit range, as the engine's add is
    // expected to do.
    return Sum > 0x7FFFFFFF ? 0x7FFFFFFF : Sum < -0x80000000LL ? LONG(0x80000000) : LONG(Sum);
}

/* One client of a case: WaveRT (RingChannels samples a frame, a 64-frame
 * ring) or ASIO (one ring per channel, or one for both). Count[k] is what
 * channel k's ring holds (render) or has room for (capture); Start the
 * index the ring's data starts at. */
struct Client {
    // Mask bit k registers the client on output channel k. RingChannels is the WaveRT ring's
    // channel count and is 0 for ASIO.
    ULONG Id, Mask, RingChannels;
    // WaveRT clients use only Count[0]. A shared ASIO ring also uses only Count[0].
    ULONG Count[2];
    ULONG Start;
    bool SharedAsio = false;
    bool ExclusiveSend = false; /* channel 0 only routed, to client 0's channel 1 */
};

struct Case {
    const char *Name;
    ULONG Frames;
    std::vector<Client> Clients;
};

} // namespace model

TEST_F(EngineMixTest, VectorPathsMatchAPlainModel)
{
    const ULONG WaveRtCapacity = 64;
    // A fixed seed makes failures repeat. Loud clears the low byte, like samples shifted up from
    // 24 bits.
    std::mt19937 Random(11);
    auto Loud = [&] { return static_cast<LONG>(Random()) & ~0xFF; };

    // Each client reads as {Id, Mask, RingChannels, {Count}, Start, SharedAsio, ExclusiveSend},
    // and each case lists the order in which clients are registered and added.
    const model::Case RenderCases[] = {
        {"stereo ring copied, odd N", 37, {{CLIENT_WAVERT, 3, 2, {37}, 0}}},
        {"two stereo rings added, saturating", 37,
         {{CLIENT_WAVERT_EXTRA, 3, 2, {37}, 0}, {CLIENT_WAVERT, 3, 2, {40}, 5}}},
        {"two stereo rings added, whole groups, one wrapping", 32,
         {{CLIENT_WAVERT_EXTRA, 3, 2, {32}, 50}, {CLIENT_WAVERT, 3, 2, {32}, 0}}},
        {"ASIO pair added, odd unequal counts, wrapping", 37,
         {{CLIENT_WAVERT, 3, 2, {37}, 0}, {CLIENT_ASIO, 3, 0, {13, 29}, 8180}}},
        {"one ASIO ring for both channels", 37, {{CLIENT_WAVERT_EXTRA, 3, 2, {37}, 0}, {CLIENT_ASIO, 3, 0, {37}, 90, true}}},
        {"added on one channel, copied on the other", 33, {{CLIENT_WAVERT, 1, 2, {33}, 0}, {CLIENT_ASIO, 3, 0, {33, 31}, 0}}},
        {"one-channel ring for both channels", 35, {{CLIENT_WAVERT, 3, 1, {35}, 40}, {CLIENT_ASIO, 3, 0, {20, 35}, 7}}},
        {"four-channel ring", 37, {{CLIENT_WAVERT_EXTRA, 3, 4, {37}, 0}, {CLIENT_WAVERT, 3, 2, {37}, 60}}},
        {"exclusive send silences its span", 37,
         {{CLIENT_WAVERT_EXTRA, 3, 2, {37}, 0}, {CLIENT_ASIO, 3, 0, {21, 37}, 0, false, true}}},
    };
    for (const model::Case &C : RenderCases) {
        Fresh(C.Frames);
        std::vector<std::unique_ptr<StreamRing>> Rings;
        std::vector<std::unique_ptr<AsioRing>> Asio;
        std::vector<LONG> Expected(2 * C.Frames, 0), Sent;
        std::vector<ULONG> Leftover; /* per ring, what stays after the block */
        ULONG Contributors[2] = {};

        for (const model::Client &P : C.Clients) {
            /* The client's rings, filled with random samples. */
            PSHARED_RING WaveRt = nullptr;
            AsioRing *AsioRings[2] = {};
            if (P.Id == CLIENT_ASIO) {
                for (ULONG k = 0; k < 2; k++) {
                    if (k == 1 && P.SharedAsio) {
                        // A shared ring is one AsioRing seen by both channels, so it produces only
                        // one Leftover entry.
                        AsioRings[1] = AsioRings[0];
                        break;
                    }
                    Asio.emplace_back(new AsioRing());
                    AsioRings[k] = Asio.back().get();
                    AsioRings[k]->SetIndices(P.Start, P.Start);
                    AsioRings[k]->Push(Samples(P.Count[k], [&](ULONG) { return Loud(); }));
                    // An ASIO ring gives what it holds, up to a block. For example, 13 held with
                    // 37 frames leaves 0, and 40 held would leave 3.
                    Leftover.push_back(P.Count[k] - std::min(P.Count[k], C.Frames));
                }
            } else {
                Rings.emplace_back(new StreamRing(WaveRtCapacity, P.RingChannels));
                WaveRt = &Rings.back()->Ring;
                Rings.back()->SetIndices(P.Start, P.Start);
                Rings.back()->Push(P.Count[0], [&](ULONG, ULONG) { return Loud(); });
            }
            if (P.Id != CLIENT_ASIO) {
                // A WaveRT ring gives a whole block or nothing. In the second case, 40 frames with
                // a block of 37 leave 3; a ring shorter than a block keeps everything.
                Leftover.push_back(P.Count[0] >= C.Frames ? P.Count[0] - C.Frames : P.Count[0]);
            }
            if (P.ExclusiveSend) {
                Send(P.Id, 0, CLIENT_WAVERT_EXTRA, 1);
                Route(P.Id, 0).Exclusive = 1;
            }

            /* The model, one sample at a time. */
            for (ULONG k = 0; k < 2; k++) {
                if ((P.Mask >> k & 1) == 0) {
                    continue;
                }
                // Registration happens inside the model's loop, so the engine's client order
                // matches the model's count of contributors per channel.
                P.Id == CLIENT_ASIO ? PlayAsio(k, *AsioRings[k]) : Play(P.Id, k, WaveRt);
                Contributors[k]++;
                std::vector<LONG> Source;
                if (P.Id == CLIENT_ASIO) {
                    // A shared ring feeds both channels from the same samples at Start, and is
                    // consumed only once.
                    ULONG Held = P.Count[P.SharedAsio ? 0 : k];
                    for (ULONG i = 0; i < std::min(Held, C.Frames); i++) {
                        Source.push_back(AsioRings[k]->Ring->Samples[(P.Start + i) % ASIO_RING_CAPACITY]);
                    }
                } else if (P.Count[0] >= C.Frames) {
                    // k % RingChannels maps channel 1 of a one-channel ring to that ring's only
                    // channel. A four-channel ring feeds only its channels 0 and 1.
                    Source = Rings.back()->Channel(P.Start, C.Frames, k % P.RingChannels);
                }
                for (ULONG i = 0; i < Source.size(); i++) {
                    LONG &Out = Expected[2 * i + k];
                    // The first contributor copies, and later contributors add with saturation. An
                    // exclusive send zeroes channel 0 only over the span its client supplied: in
                    // the last case, 21 samples, with the rest keeping the first client's audio.
                    Out = P.ExclusiveSend && k == 0 ? 0
                          : Contributors[k] == 1    ? Source[i]
                                                    : model::SaturatingAdd(Out, Source[i]);
                }
                if (P.ExclusiveSend && k == 0) {
                    // Kept to compare against the target's first loopback slot after the mix.
                    Sent = Source;
                }
            }
        }

        EXPECT_EQ(MixBlock(), Expected) << C.Name;
        std::vector<ULONG> Left;
        for (auto &R : Rings) {
            Left.push_back(RingFill(&R->Ring));
        }
        for (auto &R : Asio) {
            Left.push_back(R->Fill());
        }
        // Sorting makes the check independent of which container a ring sits in; only the multiset
        // of leftovers must match.
        std::sort(Left.begin(), Left.end());
        std::sort(Leftover.begin(), Leftover.end());
        EXPECT_EQ(Left, Leftover) << C.Name << ": frames left in the rings";
        if (!Sent.empty()) {
            // The engine is fresh and one block was mixed, so the send lands in slot 0 of
            // CLIENT_WAVERT_EXTRA's channel 1.
            EXPECT_EQ(std::vector<LONG>(Slot(CLIENT_WAVERT_EXTRA, 1, 0).Samples,
                                        Slot(CLIENT_WAVERT_EXTRA, 1, 0).Samples + Sent.size()),
                      Sent)
                << C.Name;
        }
    }

    /* The distribution: Count is each ring's room. */
    const model::Case CaptureCases[] = {
        {"block split into two ASIO rings, odd unequal room", 37, {{CLIENT_ASIO, 3, 0, {13, 29}, 0}}},
        {"block split into two ASIO rings, wrapping", 37, {{CLIENT_ASIO, 3, 0, {13, 29}, 8185}}},
        {"one ASIO ring for both channels, wrapping", 37, {{CLIENT_ASIO, 3, 0, {60}, 8170, true}}},
        {"stereo ring, odd N, wrapping", 37, {{CLIENT_WAVERT, 3, 2, {64}, 50}}},
        {"four-channel and one-channel rings", 33,
         {{CLIENT_WAVERT_EXTRA, 3, 4, {20}, 10}, {CLIENT_WAVERT, 3, 1, {64}, 0}}},
    };
    for (const model::Case &C : CaptureCases) {
        Fresh(C.Frames);
        std::vector<std::unique_ptr<StreamRing>> Rings;
        std::vector<std::unique_ptr<AsioRing>> Asio;
        std::vector<std::vector<LONG>> ExpectedRings, ExpectedAsio;
        std::vector<LONG> Captured(2 * C.Frames);
        for (LONG &Sample : Captured) {
            Sample = Loud();
        }

        for (const model::Client &P : C.Clients) {
            if (P.Id == CLIENT_ASIO) {
                AsioRing *AsioRings[2] = {};
                for (ULONG k = 0; k < 2 && !(k == 1 && P.SharedAsio); k++) {
                    Asio.emplace_back(new AsioRing());
                    AsioRings[k] = Asio.back().get();
                    // The read index is placed so the room equals Count. For Start 8185 and Count
                    // 13, Read = 6 and the fill is 8179, leaving 13 slots.
                    AsioRings[k]->SetIndices(P.Start, (P.Start + P.Count[k] - ASIO_RING_CAPACITY) & 16383);
                    ExpectedAsio.emplace_back(AsioRings[k]->Ring->Samples, AsioRings[k]->Ring->Samples + 8192);
                }
                // With a shared ring, channel 1's samples go right behind channel 0's, in whatever
                // room channel 0 left.
                ULONG Written = 0; /* into a shared ring, channel 1 behind channel 0 */
                for (ULONG k = 0; k < 2; k++) {
                    AsioRing *Ring = P.SharedAsio ? AsioRings[0] : AsioRings[k];
                    RecordAsio(k, *Ring);
                    // Picks this client's model: the last entry for a shared ring, otherwise the
                    // last two, by channel.
                    std::vector<LONG> &Model = ExpectedAsio[ExpectedAsio.size() - (P.SharedAsio ? 1 : 2 - k)];
                    ULONG Room = P.SharedAsio ? P.Count[0] - Written : P.Count[k];
                    ULONG Start = P.Start + (P.SharedAsio ? Written : 0);
                    for (ULONG i = 0; i < std::min(Room, C.Frames); i++) {
                        Model[(Start + i) % ASIO_RING_CAPACITY] = Captured[2 * i + k];
                    }
                    Written += std::min(Room, C.Frames);
                }
                continue;
            }
            Rings.emplace_back(new StreamRing(WaveRtCapacity, P.RingChannels));
            // The same placement for a 64-frame WaveRT ring, modulo 128. Start 50 with Count 64
            // gives an empty ring at frame 50.
            Rings.back()->SetIndices(P.Start, (P.Start + P.Count[0] - WaveRtCapacity) & 127);
            ExpectedRings.push_back(Rings.back()->Storage);
            for (ULONG k = 0; k < 2; k++) {
                Record(P.Id, k, &Rings.back()->Ring);
                // Both channels write into the same ring. On a one-channel ring, channel 1 writes
                // last into the same slot, so the model keeps channel 1's samples; a four-channel
                // ring's channels 2 and 3 stay untouched.
                for (ULONG i = 0; i < std::min(P.Count[0], C.Frames); i++) {
                    ExpectedRings.back()[((P.Start + i) % WaveRtCapacity) * P.RingChannels + k % P.RingChannels] =
                        Captured[2 * i + k];
                }
            }
        }

        Capture([&](ULONG i, ULONG ch) { return Captured[2 * i + ch]; });
        for (ULONG r = 0; r < Rings.size(); r++) {
            EXPECT_EQ(Rings[r]->Storage, ExpectedRings[r]) << C.Name << ", ring " << r;
        }
        for (ULONG r = 0; r < Asio.size(); r++) {
            EXPECT_EQ(std::vector<LONG>(Asio[r]->Ring->Samples, Asio[r]->Ring->Samples + 8192), ExpectedAsio[r])
                << C.Name << ", ASIO ring " << r;
        }
    }
}

TEST_F(EngineMixTest, FullRenderRingTakesTheMixOverItsOldestBlock)
{
    std::vector<LONG> Queued(N * 2, 0x1234);
    for (int i = 0; i < 4; i++) {
        // Four writes fill the four-block ring. Reading one and writing one more leaves it full
        // again, with the oldest block at slot 1.
        ASSERT_EQ(RingWrite(&Engine->RenderBlockRing, Queued.data(), 1), 1u);
    }
    RingAdvanceRead(&Engine->RenderBlockRing, 1);
    ASSERT_EQ(RingWrite(&Engine->RenderBlockRing, Queued.data(), 1), 1u); /* full, oldest block at slot 1 */
    StreamRing WaveRt(64);
    WaveRt.Push(N, [](ULONG, ULONG) { return 0x100; });
    Play(CLIENT_WAVERT, 0, &WaveRt.Ring);

    ULONG WriteBefore = Engine->RenderBlockRing.WriteIndex;
    ASSERT_EQ(RenderMix(Engine.get()), STATUS_SUCCESS);
    // When the block ring is full, the mix overwrites the oldest block in place instead of
    // appending, so WriteIndex does not move.
    EXPECT_EQ(Engine->RenderBlockRing.WriteIndex, WriteBefore) << "nothing appended";
    EXPECT_EQ(WaveRt.Ring.ReadIndex, N) << "the client's frames are consumed as usual";

    std::vector<LONG> Oldest(N * 2);
    ASSERT_EQ(RingRead(&Engine->RenderBlockRing, Oldest.data(), 1), 1u);
    EXPECT_EQ(Channel(Oldest, 0), std::vector<LONG>(N, 0x100));
    EXPECT_EQ(Channel(Oldest, 1), Silence);
}

TEST_F(EngineMixTest, RenderSendIsHeardInTheTargetsNextCaptureBlock)
{
    // Runs the same scenario with the send shared and then exclusive.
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
        // No block has been sent yet, so the ASIO input gets silence and R stays at W, which is 0.
        EXPECT_EQ(AsioIn.Take(N), Silence);
        EXPECT_EQ(R(CLIENT_ASIO, 0), 0u);

        std::vector<LONG> Block = MixBlock();
        EXPECT_EQ(Channel(Block, 0), Exclusive ? Silence : Sent) << "Exclusive " << Exclusive;
        // The tone's last sample is 0x01000000 * 32 = 0x20000000, whose top byte gives a peak of
        // 32. An exclusive send leaves the output silent, so the peak is 0.
        EXPECT_EQ(Meter.PeakOut[0], Exclusive ? 0 : 32) << "the meter shows the output";
        EXPECT_EQ(W(CLIENT_ASIO, 0), 1u);

        Capture([](ULONG, ULONG) { return 0x7000; });
        // The sent block arrives at the next capture, and R follows W to 1.
        EXPECT_EQ(AsioIn.Take(N), Sent) << "Exclusive " << Exclusive;
        EXPECT_EQ(R(CLIENT_ASIO, 0), 1u);
        EXPECT_EQ(std::vector<LONG>(Slot(CLIENT_ASIO, 0, 0).Samples, Slot(CLIENT_ASIO, 0, 0).Samples + N), Silence)
            << "a slot is zeroed once read";

        Capture([](ULONG, ULONG) { return 0x7000; });
        // The third capture gets silence, since R has caught up with W and the read slot was
        // zeroed.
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
    // Prefilling with 99 shows that the first send copies rather than adds. 0x60000000 +
    // 0x30000000 then saturates to 0x7FFFFFFF.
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
            // Channel 1 carries ((Block + 1) << 20) + i and channel 0 carries 5. Block b then
            // expects (b << 20) + i, plus 5 when both inputs are sent, whether or not render runs.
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
    // The peaks fit the top byte of the largest sample, with negative samples one's-complemented
    // first. For example, 0xC0000000 becomes 0x3FFFFFFF, giving 63, and 0xFF000000 gives 0.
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
        // Measures capture channel 1 over the listed sample count. An empty span writes a peak of
        // 0.
        MeterPeak(Engine.get(), &Span, ENGINE_DIRECTION_CAPTURE, 1, ULONG(C.In.size()));
        EXPECT_EQ(Meter.PeakIn[1], C.Peak);
    }

    LONG Loud = 0x7FFFFFFF;
    SAMPLE_SPAN Span = {&Loud, 1};
    Meter.MeterEnable = 0;
    // PeakOut[0] is still 0 from the fresh meter, so a write with metering off would have shown
    // 127.
    MeterPeak(Engine.get(), &Span, ENGINE_DIRECTION_RENDER, 0, 1);
    EXPECT_EQ(Meter.PeakOut[0], 0) << "meters off: not written";

    Meter.MeterEnable = 1;
    Meter.PeakOut[0] = 0x55;
    Engine->RenderStream = nullptr;
    MeterPeak(Engine.get(), &Span, ENGINE_DIRECTION_RENDER, 0, 1);
    EXPECT_EQ(Meter.PeakOut[0], 0) << "no stream: 0";
}

/* A recording ring receives as much of the block as it has room for, in
 * one piece or across the end of its storage; the rest is dropped. */
TEST_F(EngineMixTest, RecordingRingsReceiveWhatTheyHaveRoomFor)
{
    auto Input = [](ULONG i, ULONG ch) { return LONG((ch + 1) * 0x1000 + i); };
    struct Case {
        ULONG Write, Read, Delivered;
    };
    /* A stereo WaveRT ring of 64 frames registered for both channels:
     * published after the block, once. */
    for (const Case &C : {Case{0, 0, N}, Case{44, 0, 20}, Case{60, 30, N}, Case{60, 16, 20}, Case{64, 0, 0}}) {
        Fresh();
        StreamRing WaveRt(64);
        WaveRt.SetIndices(C.Write, C.Read);
        Record(CLIENT_WAVERT, 0, &WaveRt.Ring);
        Record(CLIENT_WAVERT, 1, &WaveRt.Ring);

        Capture(Input);
        // Both channels publish together, so the write index moves once by the delivered count,
        // modulo 128.
        EXPECT_EQ(WaveRt.Ring.WriteIndex, (C.Write + C.Delivered) & 127) << C.Write << "/" << C.Read;
        EXPECT_EQ(WaveRt.Ring.PendingWrite, 0u);
        for (ULONG ch = 0; ch < 2; ch++) {
            EXPECT_EQ(WaveRt.Channel(C.Write, C.Delivered, ch),
                      Samples(C.Delivered, [&](ULONG i) { return Input(i, ch); }))
                << C.Write << "/" << C.Read;
        }
    }

    /* ASIO input rings move their write index at once. */
    for (const Case &C : {Case{0, 0, N}, Case{8190, 8190, N}, Case{8190, 18, 20}, Case{8192, 0, 0}}) {
        Fresh();
        AsioRing AsioIn;
        AsioIn.SetIndices(C.Write, C.Read);
        RecordAsio(0, AsioIn);

        Capture(Input);
        EXPECT_EQ(AsioIn.Ring->WriteIndex, (C.Write + C.Delivered) & (2 * ASIO_RING_CAPACITY - 1));
        // Rewinding the read index to the old write index makes Take return exactly what was
        // delivered.
        AsioIn.Ring->ReadIndex = C.Write;
        EXPECT_EQ(AsioIn.Take(C.Delivered), Samples(C.Delivered, [&](ULONG i) { return Input(i, 0); }))
            << C.Write << "/" << C.Read;
    }

    /* One ASIO ring for both channels takes channel 0's block, then
     * channel 1's behind it, each across the wrap as far as there is room. */
    struct SharedCase {
        ULONG Write, Read, Left, Right;
    };
    // 8180/28 holds 8152 samples, leaving room for 40: channel 0 gets 32 and channel 1 the
    // remaining 8.
    for (const SharedCase &C : {SharedCase{8180, 8180, N, N}, SharedCase{8180, 28, N, 8}}) {
        Fresh();
        AsioRing AsioIn;
        AsioIn.SetIndices(C.Write, C.Read);
        RecordAsio(0, AsioIn);
        RecordAsio(1, AsioIn);

        Capture(Input);
        AsioIn.Ring->ReadIndex = C.Write;
        EXPECT_EQ(AsioIn.Take(C.Left), Samples(C.Left, [&](ULONG i) { return Input(i, 0); }));
        EXPECT_EQ(AsioIn.Take(C.Right), Samples(C.Right, [&](ULONG i) { return Input(i, 1); }));
        EXPECT_EQ(AsioIn.Fill(), 0u) << C.Write << "/" << C.Read;
    }
}

TEST_F(EngineMixTest, ExtraMixChannelsReadOnlyWhatARingHolds)
{
    /* Client 0's render channels 4 and 5 reach the table entries of client
     * 1's render channels 0 and 1. */
    StreamRing Extra(64);
    Engine->RingTable[4] = &Extra.Ring;
    Engine->RingTable[5] = &Extra.Ring;
    // Bits 4 and 5 start client 0's extra channels, and MixChannels56 turns their mixing on.
    Engine->ChannelMask[CLIENT_WAVERT_EXTRA][ENGINE_DIRECTION_RENDER] = 0x30;
    Engine->MixerState.MixChannels56 = 1;

    Extra.Push(N - 1, [](ULONG, ULONG ch) { return ch == 0 ? 7 : 9; });
    std::vector<LONG> Block = MixBlock();
    // A ring short of a block contributes nothing and keeps its frames.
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
    // This value is far larger than the block rings hold, yet the mix and the capture below still
    // move exactly N frames.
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
    // 327680 = 4 clients * 2 channels * 10 slots * 4096 bytes.
    EXPECT_EQ(Engine->LoopbackPoolBytes, 327680u);
    for (ULONG c = 0; c < ENGINE_CLIENT_COUNT; c++) {
        for (ULONG ch = 0; ch < 2; ch++) {
            for (ULONG i = 0; i < LOOPBACK_SLOTS_PER_CHANNEL; i++) {
                // Slot (c, ch, i) starts ((c * 2 + ch) * 10 + i) * 4096 bytes in. For example,
                // client 1, channel 0, slot 3 starts at 23 * 4096 = 94208.
                EXPECT_EQ(reinterpret_cast<PUCHAR>(Slot(c, ch, i).Samples), Pool + ((c * 2 + ch) * 10 + i) * 4096);
                EXPECT_EQ(Slot(c, ch, i).StrideSamples, 1);
            }
        }
    }
    // A second call succeeds without allocating again, so the pool pointer stays the same.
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
    // Failing every allocation with this tag makes the allocation report STATUS_NO_MEMORY and
    // leaves the pool null.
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
    // Without a pool, the mix still plays the client's frames. The sends write nothing, so the
    // loopback-fed ASIO input stays empty.
    EXPECT_EQ(Channel(MixBlock(), 0), std::vector<LONG>(N, 3));
    Capture([](ULONG, ULONG) { return 4; });
    EXPECT_EQ(AsioIn.Fill(), 0u);
}

} // namespace
