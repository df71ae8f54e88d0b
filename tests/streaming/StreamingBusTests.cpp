/*
 * Both isochronous streams against the instrument on the stepped bus:
 * every rate with audio intact both ways, render following the device's
 * clock, stop and restart with URBs in flight, a device pulled out in
 * mid-stream, and a block-size change while streaming.
 */
#include "BusFixture.h"

#include <Instrument/Audio.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using tavik::instrument::Expectation;
using tavik::instrument::kInEndpoint;
using tavik::instrument::kOutEndpoint;

class StreamingBusTest : public BusTest {
protected:
    ClientRing Playback;
    ClientRing Recording;
    ULONG64 PlayedFrames = 0;
    std::vector<LONG> Recorded;

    /* Runs the bus for Milliseconds, keeping the playback ring topped up
     * with the counter and collecting what the recording ring received. */
    void Run(ULONG Milliseconds)
    {
        for (ULONG ms = 0; ms < Milliseconds; ms += 5) {
            PlayedFrames += Playback.Push(RingFreeFrames(), CounterSample24, PlayedFrames);
            Bus->step(5);
            std::vector<LONG> Taken = Recording.Take();
            Recorded.insert(Recorded.end(), Taken.begin(), Taken.end());
        }
    }
    ULONG RingFreeFrames() { return Playback.Ring.Capacity - RingFill(&Playback.Ring); }

    /* The recording is one unbroken counter from its first frame on. */
    void ExpectRecordedCounter()
    {
        ASSERT_FALSE(Recorded.empty());
        ULONG64 First = (static_cast<ULONG>(Recorded[0]) >> 8) / 2;
        for (size_t f = 0; f < Recorded.size() / 2; f++) {
            ASSERT_EQ(Recorded[2 * f], CounterSample24(First + f, 0)) << "frame " << f;
            ASSERT_EQ(Recorded[2 * f + 1], CounterSample24(First + f, 1)) << "frame " << f;
        }
    }
};

TEST_F(StreamingBusTest, EveryRateStreamsWithAudioIntactBothWays)
{
    /* Block sizes that divide the client rings' 8192 frames: the mix and
     * the distribution pass over the frames of a block that would wrap
     * round a client ring. */
    struct {
        ULONG RateHz, BlockFrames, Blocks;
    } Cases[] = {{44100, 256, 4}, {48000, 32, 8}, {88200, 512, 4}, {96000, 128, 4}, {176400, 64, 8}, {192000, 128, 8}};
    for (auto Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.RateHz << " Hz, N = " << Case.BlockFrames);
        TearDown();
        SetUp();
        Plug();
        Device->setSource(tavik::instrument::makeCounterSource());
        Device->expect({Expectation::Kind::Counter});
        H->Attach(CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, Playback);
        H->Attach(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, Recording);
        PlayedFrames = 0;
        Recorded.clear();
        BringUp(Case.RateHz, Case.BlockFrames);
        EXPECT_EQ(E()->RenderBlockRing.Capacity, Case.Blocks);
        EXPECT_EQ(Device->alternateSetting(2), 2);
        EXPECT_EQ(Device->alternateSetting(3), 2);
        EXPECT_EQ(Device->sampleRate(kInEndpoint), Case.RateHz);

        Run(300);

        auto In = Device->streamStats(kInEndpoint);
        auto Out = Device->streamStats(kOutEndpoint);
        auto Analysis = Device->analysis();
        EXPECT_EQ(In.packets, 8u * 300);
        EXPECT_EQ(Out.packets, 8u * 300);
        EXPECT_EQ(In.missedMicroframes + Out.missedMicroframes, 0u);
        EXPECT_EQ(In.failedPackets + Out.failedPackets + Out.oversizedPackets + Out.partialFrameBytes, 0u);
        /* Render sends what capture received, a schedule and the URBs in
         * flight later: within 30 ms of frames. */
        EXPECT_NEAR(static_cast<double>(Out.frames), static_cast<double>(In.frames), Case.RateHz * 0.030);
        EXPECT_TRUE(Analysis.locked);
        EXPECT_EQ(Analysis.discontinuities, 0u);
        EXPECT_GT(Analysis.frames - Analysis.silentFrames, Case.RateHz / 4) << "audio, not silence, after the start";
        ExpectRecordedCounter();
        EXPECT_GT(Recorded.size() / 2, Case.RateHz / 4);

        EngineStopStreaming(E());
        EXPECT_EQ(Device->alternateSetting(2), 0);
        EXPECT_EQ(Device->alternateSetting(3), 0);
        H->Detach(CLIENT_WAVERT, ENGINE_DIRECTION_RENDER);
        H->Detach(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE);
        RingReset(&Playback.Ring);
        RingReset(&Recording.Ring);
    }
    EXPECT_EQ(DriverErrors(), "");
}

TEST_F(StreamingBusTest, RenderFollowsTheDeviceClock)
{
    /* A device clock 1 % fast: without feedback render would fall behind
     * by 441 frames a second. */
    tavik::instrument::InstrumentConfig Config;
    Config.clockDriftPpm = 10000;
    Plug(Config);
    BringUp(44100, 256);

    Bus->step(1000);
    LONG64 LagAtOne = static_cast<LONG64>(Device->streamStats(kInEndpoint).frames) -
                      static_cast<LONG64>(Device->streamStats(kOutEndpoint).frames);
    Bus->step(3000);
    LONG64 LagAtFour = static_cast<LONG64>(Device->streamStats(kInEndpoint).frames) -
                       static_cast<LONG64>(Device->streamStats(kOutEndpoint).frames);
    EXPECT_NEAR(static_cast<double>(LagAtFour), static_cast<double>(LagAtOne), 26.0);
    EXPECT_NEAR(static_cast<double>(Device->streamStats(kInEndpoint).frames), 4 * 44100 * 1.01, 30.0);
}

TEST_F(StreamingBusTest, StopWithUrbsInFlightAndStartAgain)
{
    Plug();
    Device->setSource(tavik::instrument::makeCounterSource());
    H->Attach(CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, Recording);
    BringUp(48000, 256);
    Run(20);
    PIRP FirstCaptureIrp = E()->IrpTable[ENGINE_DIRECTION_CAPTURE][0];

    auto Begin = std::chrono::steady_clock::now();
    EngineStopStreaming(E());
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, 1000ms);
    EXPECT_EQ(E()->CaptureStream, nullptr);
    EXPECT_EQ(E()->RenderStream, nullptr);
    EXPECT_EQ(Bus->counters().urbsCancelled, 10u + 4);
    Bus->step(5);
    EXPECT_EQ(Device->streamStats(kInEndpoint).packets, 8u * 20) << "nothing is read after the stop";

    EngineStartStreaming(E());
    EXPECT_EQ(E()->IrpTable[ENGINE_DIRECTION_CAPTURE][0], FirstCaptureIrp) << "the IRPs are kept for reuse";
    Recorded.clear();
    Run(50);
    EXPECT_EQ(E()->CaptureStream->InFlightCount, 10);
    EXPECT_EQ(E()->RenderStream->InFlightCount, 4);
    ExpectRecordedCounter();
    EXPECT_EQ(DriverErrors(), "");
}

TEST_F(StreamingBusTest, ADevicePulledOutEndsEveryUrb)
{
    Plug();
    BringUp(96000, 256);
    Bus->step(10);
    Bus->unplug();
    Bus->step(3);

    EXPECT_EQ(E()->CaptureStream->InFlightCount, 0);
    EXPECT_EQ(E()->RenderStream->InFlightCount, 0);
    EXPECT_EQ(E()->CaptureRunning, 0u);
    EXPECT_EQ(E()->RenderRunning, 0u);
    ULONG64 Completed = Bus->counters().isoInUrbsCompleted + Bus->counters().isoOutUrbsCompleted;
    Bus->step(10);
    EXPECT_EQ(Bus->counters().isoInUrbsCompleted + Bus->counters().isoOutUrbsCompleted, Completed)
        << "an ended URB is not sent again";

    auto Begin = std::chrono::steady_clock::now();
    EngineStopStreaming(E());
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, 1000ms);
}

TEST_F(StreamingBusTest, ACorruptedInPacketEndsItsCaptureUrbOnly)
{
    Plug();
    BringUp(48000, 256);
    Bus->step(5);
    Device->addPacketFault({kInEndpoint, tavik::instrument::UsbResult::TransactionError, 1});
    Bus->step(20);

    /* The URB that carried the packet ends for good; the stream runs on
     * with the others and render is untouched. */
    EXPECT_EQ(E()->CaptureStream->InFlightCount, 9);
    EXPECT_EQ(E()->RenderStream->InFlightCount, 4);
    EXPECT_EQ(E()->CaptureRunning, 1u);
    auto In = Device->streamStats(kInEndpoint);
    EXPECT_EQ(In.failedPackets, 1u);
    EXPECT_EQ(In.missedMicroframes, 0u) << "the other URBs are queued back to back";
}

TEST_F(StreamingBusTest, BlockSizeChangeRestartsTheStreams)
{
    Plug();
    H->Attach(CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, Playback);
    BringUp(48000, 256);
    Run(10);
    ASSERT_GT(Playback.Ring.ReadIndex, 0u);

    struct {
        ULONG Asked, Set, Blocks;
    } Cases[] = {{20, 32, 8}, {300, 300, 4}, {5000, 1024, 4}};
    for (auto Case : Cases) {
        SCOPED_TRACE(Case.Asked);
        EXPECT_EQ(EngineSetBufferSize(E(), Case.Asked), 0u);
        EXPECT_EQ(H->Meter->BufferSize, Case.Set);
        EXPECT_EQ(E()->MixerState.BufferSize, Case.Set);
        EXPECT_EQ(E()->RenderBlockRing.ElementBytes, Case.Set * 8);
        EXPECT_EQ(E()->RenderBlockRing.Capacity, Case.Blocks);
        EXPECT_EQ(E()->Streaming, 1u);
        EXPECT_EQ(Playback.Ring.ReadIndex, 0u) << "the running channel's ring starts over";
        EXPECT_EQ(E()->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER], 3u);
        Run(10);
    }
}

} // namespace
