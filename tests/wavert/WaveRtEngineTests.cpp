/*
 * WaveRtEngineTests.cpp - the audio engine streaming through TavikWDM's
 * endpoints into TavikDRV and the instrument, on the machine of
 * WdmMachine.h with the bus stepped one frame at a time: the engine's
 * counter pattern reaches the instrument's OUT stream whole, and the
 * instrument's reaches the engine's capture buffer whole.
 *
 * Host test code on the stand-in kernel.
 */
#include "WdmMachine.h"

#include <AudioEngine/AudioEngine.h>

namespace {

using tavik::audio::BufferMode;
using tavik::audio::EngineStream;
using tavik::audio::StreamOptions;
using tavik::instrument::Expectation;

class WaveRtEngineTest : public WdmMachineTest {
protected:
    /* The streams close before the log is checked. */
    void TearDown() override
    {
        EngineStreams.clear();
        WdmMachineTest::TearDown();
    }

    /* A 10 ms buffer in two packets; the machine keeps the stream. */
    EngineStream *Open(bool Capture, BufferMode Mode)
    {
        StreamOptions Options;
        Options.mode = Mode;
        Options.bufferMs = 10;
        Options.notificationCount = 2;
        return OpenEngineStream(Capture, Options);
    }

    /* The bus moves a frame, then the engine runs the cycle that is due:
     * at a notification, or at every frame in polling mode. */
    void Run(EngineStream &Stream, ULONG Frames)
    {
        for (ULONG Frame = 0; Frame < Frames; Frame++) {
            Bus->step(1);
            while (Stream.service(0) == STATUS_SUCCESS && Stream.bufferMode() == BufferMode::Notification) {
            }
        }
    }

    /* The pattern was seen and never broke afterwards. */
    static void ExpectWhole(const tavik::instrument::AnalyserReport &Report)
    {
        EXPECT_TRUE(Report.locked);
        EXPECT_EQ(Report.discontinuities, 0u);
        EXPECT_EQ(Report.mismatchedFrames, 0u);
    }

    void ExpectRenderWhole(BufferMode Mode);
    void ExpectCaptureWhole(BufferMode Mode);
};

/*
 * The engine primes packet 0 in PAUSE and then writes packet count + 1 at
 * each notification (or keeps the buffer full ahead of the position in
 * polling mode). Every frame it writes is played once and in order: the
 * instrument's analyser locks onto the counter pattern and never sees it
 * break. One stream per machine: TavikDRV starts each stream afresh.
 */
void WaveRtEngineTest::ExpectRenderWhole(BufferMode Mode)
{
    ASSERT_NE(WdmFdo(), nullptr);
    EngineStream *Opened = Open(false, Mode);
    ASSERT_NE(Opened, nullptr);
    EngineStream &Stream = *Opened;
    ASSERT_EQ(Stream.bufferMode(), Mode);
    Stream.setSource(tavik::instrument::makeCounterSource());
    Device->expect(Expectation{Expectation::Kind::Counter});
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    Run(Stream, 500);

    tavik::instrument::AnalyserReport Report = Device->analysis();
    ExpectWhole(Report);
    EXPECT_GT(Report.frames - Report.silentFrames, 400u * 48) << "the pattern played for most of the run";
    tavik::audio::StreamStats Stats = Stream.stats();
    EXPECT_EQ(Stats.lastError, STATUS_SUCCESS);
    EXPECT_EQ(Stats.lateErrors + Stats.overrunErrors, 0u);
    EXPECT_EQ(Stream.stop(), STATUS_SUCCESS);
}

void WaveRtEngineTest::ExpectCaptureWhole(BufferMode Mode)
{
    ASSERT_NE(WdmFdo(), nullptr);
    Device->setSource(tavik::instrument::makeCounterSource());
    EngineStream *Opened = Open(true, Mode);
    ASSERT_NE(Opened, nullptr);
    EngineStream &Stream = *Opened;
    ASSERT_EQ(Stream.bufferMode(), Mode);
    auto Sink = std::make_shared<tavik::instrument::Analyser>();
    Sink->expect(Expectation{Expectation::Kind::Counter});
    Stream.setSink(Sink);
    ASSERT_EQ(Stream.start(), STATUS_SUCCESS);
    Run(Stream, 500);

    ExpectWhole(Sink->report());
    EXPECT_GT(Sink->report().frames, 400u * 48);
    EXPECT_EQ(Stream.stats().lastError, STATUS_SUCCESS);
    EXPECT_EQ(Stream.stop(), STATUS_SUCCESS);
}

TEST_F(WaveRtEngineTest, NotificationRenderReachesTheInstrumentWhole)
{
    ExpectRenderWhole(BufferMode::Notification);
}

/* A 10 ms buffer is shorter than a polling step at 48 kHz (768 frames). */
TEST_F(WaveRtEngineTest, PollingRenderReachesTheInstrumentWhole)
{
    ExpectRenderWhole(BufferMode::Polling);
}

TEST_F(WaveRtEngineTest, NotificationCaptureReachesTheEngineWhole)
{
    ExpectCaptureWhole(BufferMode::Notification);
}

TEST_F(WaveRtEngineTest, PollingCaptureReachesTheEngineWhole)
{
    ExpectCaptureWhole(BufferMode::Polling);
}

} // namespace
