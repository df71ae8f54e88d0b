/*
 * WdmTimingTests.cpp - the audio engine's counter through TavikWDM and
 * TavikDRV when the engine does not run the moment its event is set: its
 * thread wakes late, or the bus runs several frames back to back after a
 * late wake of its own. A real machine does both now and then. With the
 * engine's usual buffer (two 10 ms packets) the audio must stay whole for
 * wakes up to 6 ms late and bus batches of 8 frames; beyond that a block
 * of silence is what a late thread costs, which is why the bus and the
 * audio threads run real-time where the host allows it.
 *
 * Host test code on the stand-in kernel; the bus is stepped.
 */
#include "WdmMachine.h"

#include <AudioEngine/AudioEngine.h>
#include <Breaks.h>
#include <TavikAudio.h>
#include <TavikEvents.h>

namespace {

using tavik::audio::EngineStream;
using tavik::instrument::Expectation;

struct Lateness {
    ULONG WakeEveryFrames; /* the engine runs only every this many frames */
    ULONG BusBatchFrames;  /* frames the bus runs back to back */
};

class WdmTimingTest : public WdmMachineTest, public ::testing::WithParamInterface<Lateness> {};

TEST_P(WdmTimingTest, LateEngineOrBusKeepsTheCounterWhole)
{
    const Lateness Late = GetParam();
    Device->setSource(tavik::instrument::makeLoopbackSource(480));
    Device->expect(Expectation{Expectation::Kind::Counter});
    Device->resetAnalysis();

    tavik::audio::StreamOptions Options;
    Options.bufferMs = 20;
    EngineStream *Render = OpenEngineStream(false, Options);
    EngineStream *Capture = OpenEngineStream(true, Options);
    ASSERT_NE(Render, nullptr);
    ASSERT_NE(Capture, nullptr);
    Render->setSource(tavik::instrument::makeCounterSource());
    auto Recorded = std::make_shared<tavik::instrument::Analyser>();
    Recorded->expect(Expectation{Expectation::Kind::Counter});
    Capture->setSink(Recorded);
    ASSERT_EQ(Capture->start(), STATUS_SUCCESS);
    ASSERT_EQ(Render->start(), STATUS_SUCCESS);

    constexpr ULONG RunFrames = 3000;
    for (ULONG Frame = 0; Frame < RunFrames; Frame += Late.BusBatchFrames) {
        Bus->step(Late.BusBatchFrames);
        if (Frame % Late.WakeEveryFrames >= Late.BusBatchFrames)
            continue;
        for (EngineStream *Stream : {Render, Capture})
            while (Stream->service(0) == STATUS_SUCCESS) {
            }
    }

    tavik::instrument::AnalyserReport Played = Device->analysis();
    EXPECT_TRUE(Played.locked);
    EXPECT_EQ(Played.discontinuities, 0u);
    EXPECT_EQ(Played.mismatchedFrames, 0u);
    tavik::instrument::AnalyserReport Back = Recorded->report();
    EXPECT_TRUE(Back.locked);
    EXPECT_EQ(Back.discontinuities, 0u);
    EXPECT_EQ(Back.mismatchedFrames, 0u);
    for (EngineStream *Stream : {Render, Capture})
        EXPECT_EQ(Stream->stop(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Delays, WdmTimingTest,
                         ::testing::Values(Lateness{1, 1}, Lateness{3, 1}, Lateness{7, 1}, Lateness{1, 4},
                                           Lateness{1, 8}, Lateness{4, 4}),
                         [](const ::testing::TestParamInfo<Lateness> &Info) {
                             return "wake" + std::to_string(Info.param.WakeEveryFrames) + "batch" +
                                    std::to_string(Info.param.BusBatchFrames);
                         });

} // namespace

namespace {

/* Beyond that, the break is TavikDRV's to name: the ring that ran short,
 * by client, direction and channel, once per break, in its trace for a
 * person and in its events for the machine's journal, which reads no word
 * of the trace. */
TEST_F(WdmMachineTest, AnEngineTooLateLeavesItsRenderRingShortAndTavikDrvSaysWhich)
{
    tavik::daemon::BreakJournal Journal(0);
    KhEtwSetObserver([](const KH_ETW_EVENT &Event, void *Context) {
        static_cast<tavik::daemon::BreakJournal *>(Context)->observeEvent(Event);
    }, &Journal);
    Device->setSource(tavik::instrument::makeLoopbackSource(480));
    Device->expect(Expectation{Expectation::Kind::Counter});
    Device->resetAnalysis();
    tavik::audio::StreamOptions Options;
    Options.bufferMs = 20;
    EngineStream *Render = OpenEngineStream(false, Options);
    ASSERT_NE(Render, nullptr);
    Render->setSource(tavik::instrument::makeCounterSource());
    ASSERT_EQ(Render->start(), STATUS_SUCCESS);

    /* On time for a while, then one wake 30 ms late, then on time again. */
    for (ULONG Frame = 0; Frame < 1000; ++Frame) {
        Bus->step(1);
        if (Frame >= 500 && Frame < 530)
            continue;
        while (Render->service(0) == STATUS_SUCCESS) {
        }
    }

    tavik::instrument::AnalyserReport Played = Device->analysis();
    EXPECT_EQ(Played.discontinuities, 1u);
    std::vector<std::string> Breaks;
    for (const KH_LOG_LINE &Line : KhLogLines())
        if (Line.Text.find("TavikDRV: client ") == 0)
            Breaks.push_back(Line.Text);
    ASSERT_EQ(Breaks.size(), 2u);
    EXPECT_EQ(Breaks[0].rfind("TavikDRV: client 1 render ring channel 0 empty: ", 0), 0u) << Breaks[0];
    EXPECT_EQ(Breaks[1].rfind("TavikDRV: client 1 render ring channel 1 empty: ", 0), 0u) << Breaks[1];
    EXPECT_EQ(Render->stop(), STATUS_SUCCESS);
    KhEtwSetObserver(nullptr, nullptr);

    const tavik::daemon::BreakStatus Seen = Journal.status(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(Seen.ringBreaks, 2u);
    EXPECT_EQ(Seen.byEnd.count("client 1 render channel 0"), 1u);
    EXPECT_EQ(Seen.byEnd.count("client 1 render channel 1"), 1u);
    ULONG Started = 0;
    for (const KH_ETW_EVENT &Event : KhEtwEvents()) {
        ULONG Direction = ~0u;
        if (Event.Provider == TAVIK_DRV_EVENT_PROVIDER && Event.Descriptor.Id == TAVIK_EVENT_STREAM_STARTED &&
            KhEtwField(Event, 0, &Direction) && Direction == ENGINE_DIRECTION_RENDER)
            ++Started;
    }
    EXPECT_EQ(Started, 1u) << "the render stream's start, once";
}

} // namespace
