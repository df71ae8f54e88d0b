/*
 * WdmRoundTripTests.cpp - both of TavikWDM's endpoints at once, as the
 * audio engine uses them: the engine plays a counter through "WaveSpeaker1"
 * while it records "WaveMic1", both in notification mode, and the
 * instrument sends its OUT stream back on its IN stream. The pattern must
 * reach the instrument whole and come back to the engine whole.
 *
 * Host test code on the stand-in kernel; the bus is stepped one frame
 * (1 ms) at a time and the engine runs every cycle that is due.
 */
#include "WdmMachine.h"

#include <AudioEngine/AudioEngine.h>

namespace {

using tavik::audio::EngineStream;
using tavik::instrument::Expectation;

/* The engine's endpoints are the wave filters, whose bridge pins lead to the
 * topology filters. */
TEST_F(WdmMachineTest, EngineFindsTheWaveFiltersAsItsEndpoints)
{
    std::vector<tavik::audio::Endpoint> Endpoints = tavik::audio::findEndpoints(Client());
    ASSERT_EQ(Endpoints.size(), 2u);
    for (const tavik::audio::Endpoint &Endpoint : Endpoints) {
        EXPECT_EQ(Endpoint.filterName, Endpoint.capture ? u"WaveMic1" : u"WaveSpeaker1");
        EXPECT_EQ(Endpoint.pin, Endpoint.capture ? 1u : 0u);
        EXPECT_NE(Endpoint.bridgePath.find(Endpoint.capture ? u"TopologyMic1" : u"TopologySpeaker1"),
                  std::u16string::npos);
        EXPECT_EQ(Endpoint.bridgePin, Endpoint.capture ? 1u : 0u);
    }
}

class WdmRoundTripTest : public WdmMachineTest {};

TEST_F(WdmRoundTripTest, CounterPlayedComesBackRecordedWhole)
{
    constexpr uint32_t LoopbackFrames = 480;
    Device->setSource(tavik::instrument::makeLoopbackSource(LoopbackFrames));
    Device->expect(Expectation{Expectation::Kind::Counter});
    Device->resetAnalysis();

    EngineStream *Render = OpenEngineStream(false);
    EngineStream *Capture = OpenEngineStream(true);
    ASSERT_NE(Render, nullptr);
    ASSERT_NE(Capture, nullptr);
    /* The negotiated device format: 24 valid bits in 32, stereo, the rate
     * TavikDRV runs at. */
    for (EngineStream *Stream : {Render, Capture}) {
        EXPECT_EQ(Stream->layout().rateHz, 48000u);
        EXPECT_EQ(Stream->layout().channels, 2u);
        EXPECT_EQ(Stream->layout().containerBytes, 4u);
        EXPECT_FALSE(Stream->layout().isFloat);
    }
    Render->setSource(tavik::instrument::makeCounterSource());
    auto Recorded = std::make_shared<tavik::instrument::Analyser>();
    Recorded->expect(Expectation{Expectation::Kind::Counter});
    Capture->setSink(Recorded);
    ASSERT_EQ(Capture->start(), STATUS_SUCCESS);
    ASSERT_EQ(Render->start(), STATUS_SUCCESS);

    /* Each millisecond: the bus moves a frame, then every cycle that is due
     * runs (service returns STATUS_TIMEOUT once none is). */
    constexpr ULONG RunFrames = 1000;
    for (ULONG Frame = 0; Frame < RunFrames; ++Frame) {
        Bus->step(1);
        for (EngineStream *Stream : {Render, Capture})
            while (Stream->service(0) == STATUS_SUCCESS) {
            }
    }

    tavik::instrument::AnalyserReport Played = Device->analysis();
    EXPECT_TRUE(Played.locked);
    EXPECT_EQ(Played.discontinuities, 0u);
    EXPECT_EQ(Played.mismatchedFrames, 0u);
    EXPECT_GT(Played.frames - Played.silentFrames, (RunFrames - 100) * 48u);

    tavik::instrument::AnalyserReport Back = Recorded->report();
    EXPECT_TRUE(Back.locked);
    EXPECT_EQ(Back.discontinuities, 0u);
    EXPECT_EQ(Back.mismatchedFrames, 0u);
    EXPECT_GT(Back.frames - Back.silentFrames, (RunFrames - 100) * 48u - LoopbackFrames);

    for (EngineStream *Stream : {Render, Capture}) {
        tavik::audio::StreamStats Stats = Stream->stats();
        EXPECT_EQ(Stats.lastError, STATUS_SUCCESS);
        EXPECT_EQ(Stats.lateErrors + Stats.overrunErrors, 0u);
        EXPECT_EQ(Stream->stop(), STATUS_SUCCESS);
    }
}

} // namespace
