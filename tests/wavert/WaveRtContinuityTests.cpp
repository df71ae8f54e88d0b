/*
 * WaveRtContinuityTests.cpp - a counter played through "WaveSpeaker1" and
 * recorded from "WaveMic1" (the instrument loops its OUT stream back) must
 * arrive whole at both ends, session by session, in either buffer mode, at
 * every buffer size the engine may ask for and across rate changes. The bus
 * is stepped one frame at a time and the engine serviced after each frame
 * (notification mode) or once per polling period, so nothing here depends
 * on timing.
 *
 * A session is what the engine plays between opening its streams and
 * closing them; the analysers at the instrument and in the recording look
 * at one session at a time, as the machine's engine does.
 *
 * Host test code on the stand-in kernel.
 */
#include "WdmMachine.h"

#include <TavikControl.h>

#include <AudioEngine/AudioEngine.h>

namespace {

using tavik::audio::BufferMode;
using tavik::audio::EngineStream;
using tavik::audio::StreamOptions;
using tavik::instrument::AnalyserReport;
using tavik::instrument::Expectation;

/* An analyser that only listens while a session is open. */
class SessionAnalyser final : public tavik::instrument::AudioSink {
public:
    void consume(std::span<const int32_t> Samples, const tavik::instrument::StreamFormat &Format) override
    {
        if (Open)
            Analyser.consume(Samples, Format);
    }
    void Begin()
    {
        Analyser.reset();
        Expectation Counter{Expectation::Kind::Counter};
        Counter.fromFirstFrame = true;
        Analyser.expect(Counter);
        Open = true;
    }
    AnalyserReport End()
    {
        Open = false;
        Analyser.endOfStream();
        return Analyser.report();
    }

private:
    tavik::instrument::Analyser Analyser;
    bool Open = false;
};

/* The instrument's loopback, with every OUT frame shown to an analyser. */
class ObservedLoopback final : public tavik::instrument::AudioSource {
public:
    explicit ObservedLoopback(std::shared_ptr<SessionAnalyser> Monitor)
        : Inner(tavik::instrument::makeLoopbackSource(480)), Monitor(std::move(Monitor))
    {
    }
    void produce(std::span<int32_t> Samples, const tavik::instrument::StreamFormat &Format) override
    {
        Inner->produce(Samples, Format);
    }
    void observeOut(std::span<const int32_t> Samples, const tavik::instrument::StreamFormat &Format) override
    {
        Inner->observeOut(Samples, Format);
        Monitor->consume(Samples, Format);
    }

private:
    std::unique_ptr<tavik::instrument::AudioSource> Inner;
    std::shared_ptr<SessionAnalyser> Monitor;
};

struct PathCase {
    BufferMode Mode;
    ULONG BufferMs;
    ULONG RateHz;
};

std::string CaseName(const PathCase &Case)
{
    return std::string(Case.Mode == BufferMode::Notification ? "notification " : "polling ") +
           std::to_string(Case.BufferMs) + " ms at " + std::to_string(Case.RateHz) + " Hz";
}

class WaveRtContinuityTest : public WdmMachineTest {
protected:
    void SetUp() override
    {
        WdmMachineTest::SetUp();
        Device->setSource(std::make_unique<ObservedLoopback>(AtInstrument));
    }

    void TearDown() override
    {
        Render = Capture = nullptr;
        EngineStreams.clear();
        WdmMachineTest::TearDown();
    }

    /* TavikDRV's rate, announced to TavikWDM before and after as the panel
     * and TavikAsio do. */
    void ChangeRate(ULONG RateHz)
    {
        if (Wdm == nullptr) {
            Wdm = OpenControl();
            ASSERT_NE(Wdm, nullptr);
        }
        CONTROL_REQUEST Changing = RateNotice(1, WAVERT_CONTROL_RATE_CHANGING, RateHz, CurrentRateHz);
        ASSERT_EQ(SendRateNotice(Wdm, &Changing), STATUS_SUCCESS);
        ASSERT_EQ(SetDeviceRate(RateHz), STATUS_SUCCESS);
        /* The sender's next request may come a good while later: nothing of
         * the old stream plays meanwhile, and it is not asked for more. */
        Run(30);
        CONTROL_REQUEST Changed = RateNotice(1, WAVERT_CONTROL_RATE_CHANGED, RateHz, 0);
        ASSERT_EQ(SendRateNotice(Wdm, &Changed), STATUS_SUCCESS);
        CurrentRateHz = RateHz;
    }

    /* Capture first, as the machine's engine opens them; both analysers
     * start before either stream does. */
    void OpenSession(BufferMode Mode, ULONG SessionBufferMs)
    {
        BufferMs = SessionBufferMs;
        ASSERT_NE(WdmFdo(), nullptr);
        StreamOptions Options;
        Options.mode = Mode;
        Options.bufferMs = SessionBufferMs;
        Options.notificationCount = 2;
        Options.watchFormatChange = true;
        Capture = OpenEngineStream(true, Options);
        Render = OpenEngineStream(false, Options);
        ASSERT_NE(Capture, nullptr);
        ASSERT_NE(Render, nullptr);
        ASSERT_EQ(Render->bufferMode(), Mode);
        Render->setSource(tavik::instrument::makeCounterSource());
        Capture->setSink(InRecording);
        /* An engine takes its time between setting a stream up and running
         * it; TavikDRV's notification periods must still start with it. */
        Run(7);
        AtInstrument->Begin();
        InRecording->Begin();
        ASSERT_EQ(Capture->start(), STATUS_SUCCESS);
        ASSERT_EQ(Render->start(), STATUS_SUCCESS);
    }

    /* The bus moves a frame; the engine then runs what is due: a cycle per
     * notification, or a look at the position once per period, 10 ms as
     * Windows' engine or half the buffer when that is shorter. */
    void Run(ULONG Frames)
    {
        ULONG PollMs = std::max<ULONG>(1, std::min<ULONG>(10, BufferMs / 2));
        for (ULONG Frame = 0; Frame < Frames; Frame++) {
            Bus->step(1);
            EngineFrames++;
            for (EngineStream *Stream : {Capture, Render}) {
                if (Stream == nullptr)
                    continue;
                if (Stream->bufferMode() == BufferMode::Notification) {
                    if (EngineFrames % EngineWakeFrames != 0)
                        continue;
                    while (Stream->service(0) == STATUS_SUCCESS) {
                    }
                } else if (Frame % PollMs == 0) {
                    Stream->service(0);
                }
            }
        }
    }

    /* Both analyses end before either stream stops, as in the machine's
     * engine: a stopping render is a gap in what capture hears. */
    void CloseSession(const std::string &Name)
    {
        AnalyserReport Played = AtInstrument->End();
        AnalyserReport Recorded = InRecording->End();
        ExpectWhole(Played, Name + ", at the instrument");
        ExpectWhole(Recorded, Name + ", in the recording");
        for (EngineStream *Stream : {Render, Capture}) {
            tavik::audio::StreamStats Stats = Stream->stats();
            EXPECT_EQ(Stats.lastError, STATUS_SUCCESS) << Name << (Stream == Render ? ", render" : ", capture");
            EXPECT_EQ(Stats.lateErrors + Stats.overrunErrors, 0u) << Name;
            EXPECT_EQ(Stats.glitches, 0u) << Name;
            EXPECT_EQ(Stats.contractErrors, 0u) << Name << ": " << (Stats.lastBreach ? Stats.lastBreach : "");
            EXPECT_EQ(Stream->stop(), STATUS_SUCCESS);
            EXPECT_EQ(Stream->stats().contractErrors, 0u) << Name << ": the way down to STOP";
        }
        Render = Capture = nullptr;
        EngineStreams.clear();
    }

    static void ExpectWhole(const AnalyserReport &Report, const std::string &Where)
    {
        EXPECT_TRUE(Report.locked) << Where;
        EXPECT_EQ(Report.discontinuities, 0u) << Where;
        EXPECT_EQ(Report.mismatchedFrames, 0u) << Where;
        EXPECT_GT(Report.frames - Report.silentFrames, 0u) << Where;
    }

    /* Long enough for the buffer to have turned over a few times. */
    static ULONG SessionMs(ULONG BufferMs) { return std::max<ULONG>(300, 4 * BufferMs); }

    std::shared_ptr<SessionAnalyser> AtInstrument = std::make_shared<SessionAnalyser>();
    std::shared_ptr<SessionAnalyser> InRecording = std::make_shared<SessionAnalyser>();
    EngineStream *Render = nullptr;
    EngineStream *Capture = nullptr;
    HANDLE Wdm = nullptr;
    ULONG CurrentRateHz = 48000;
    ULONG BufferMs = 10;
    /* The engine's thread runs its notification cycles only every this many
     * frames: a wake up to that much late, as a real thread's often is. */
    ULONG EngineWakeFrames = 1;
    ULONG EngineFrames = 0;
};

/*
 * Every buffer size the machine's engine may ask for, in both modes, at
 * each rate, each session whole from its first frame; each session once
 * with the engine's first cycle after the start in the next frame, and
 * once in the frame after: a start just before a frame boundary, and a
 * 1 ms poll that spans two boundaries. The large buffers at the high rates
 * ask for packets of more than 4096 and more than 8192 frames, which the
 * stream's ring (8192 frames) could not hold twice; a polling step of the
 * short buffers at the high rates holds less than TavikDRV takes ahead of
 * playing.
 */
class WaveRtBufferTableTest : public WaveRtContinuityTest, public testing::WithParamInterface<ULONG> {
};

TEST_P(WaveRtBufferTableTest, CounterArrivesWholeAtEveryBufferSize)
{
    const ULONG RateHz = GetParam();
    if (RateHz != CurrentRateHz)
        ChangeRate(RateHz);
    for (BufferMode Mode : {BufferMode::Notification, BufferMode::Polling}) {
        for (ULONG BufferMs : {2u, 3u, 5u, 10u, 20u, 50u, 100u, 200u}) {
            for (ULONG LateFrames : {0u, 1u}) {
                const std::string Name = CaseName(PathCase{Mode, BufferMs, RateHz}) + ", first cycle " +
                                         std::to_string(LateFrames) + " frame(s) late";
                SCOPED_TRACE(Name);
                OpenSession(Mode, BufferMs);
                if (HasFatalFailure())
                    return;
                Bus->step(LateFrames);
                Run(SessionMs(BufferMs));
                CloseSession(Name);
                Run(20);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRate, WaveRtBufferTableTest,
                         testing::Values(44100u, 48000u, 88200u, 96000u, 176400u, 192000u),
                         [](const testing::TestParamInfo<ULONG> &Info) { return std::to_string(Info.param); });

/*
 * A rate walk through all six rates while the streams play: the engine
 * hears the pin's format change, closes its streams and opens them again
 * at the new rate, as the machine's engine does, after a while of playing
 * on (its worker looks every 50 ms). Every session arrives whole; nothing
 * of an old session plays into the next one.
 */
TEST_F(WaveRtContinuityTest, CounterArrivesWholeThroughARateWalk)
{
    const std::pair<BufferMode, ULONG> Walks[] = {{BufferMode::Notification, 100}, {BufferMode::Notification, 10},
                                                  {BufferMode::Polling, 20}};
    for (const auto &[Mode, BufferMs] : Walks) {
        OpenSession(Mode, BufferMs);
        if (HasFatalFailure())
            return;
        for (ULONG RateHz : {44100u, 96000u, 88200u, 192000u, 176400u, 48000u}) {
            PathCase Case{Mode, BufferMs, CurrentRateHz};
            SCOPED_TRACE(CaseName(Case));
            Run(SessionMs(BufferMs));
            ChangeRate(RateHz);
            Run(30);
            EXPECT_TRUE(Render->formatChanged() || Capture->formatChanged()) << "the format change was announced";
            CloseSession(CaseName(Case));
            OpenSession(Mode, BufferMs);
            if (HasFatalFailure())
                return;
        }
        Run(SessionMs(BufferMs));
        CloseSession(CaseName(PathCase{Mode, BufferMs, CurrentRateHz}));
    }
}

/*
 * Rate walks in notification mode with the sessions opened at several
 * offsets to TavikDRV's blocks, and the engine's thread up to 2 ms late at
 * each notification, as a real one often is without anything noting it
 * late: a packet must outlast what TavikDRV takes ahead of playing by a
 * block, or the ring runs dry before the engine's next packet.
 */
TEST_F(WaveRtContinuityTest, RateWalkSessionsStayWholeWithTheEngineUpTo2msLate)
{
    EngineWakeFrames = 3;
    for (ULONG BufferMs : {3u, 10u, 20u}) {
        for (ULONG OffsetFrames = 0; OffsetFrames < 4; OffsetFrames++) {
            for (ULONG RateHz : {44100u, 96000u, 88200u, 192000u, 176400u, 48000u}) {
                PathCase Case{BufferMode::Notification, BufferMs, RateHz};
                const std::string Name = CaseName(Case) + ", opened " + std::to_string(OffsetFrames) + " ms later";
                SCOPED_TRACE(Name);
                ChangeRate(RateHz);
                Run(OffsetFrames);
                OpenSession(BufferMode::Notification, BufferMs);
                if (HasFatalFailure())
                    return;
                Run(60);
                CloseSession(Name);
            }
        }
    }
}

/*
 * Notices for the rate already in effect, as a panel sends them when the
 * user picks the same rate again: the engine is not told of a format
 * change, so its streams play on in one session, whole.
 */
TEST_F(WaveRtContinuityTest, SameRateNoticesKeepOneSession)
{
    for (BufferMode Mode : {BufferMode::Notification, BufferMode::Polling}) {
        PathCase Case{Mode, 10, CurrentRateHz};
        SCOPED_TRACE(CaseName(Case));
        OpenSession(Mode, 10);
        if (HasFatalFailure())
            return;
        if (Wdm == nullptr)
            Wdm = OpenControl();
        for (int Notice = 0; Notice < 3; Notice++) {
            Run(100);
            CONTROL_REQUEST Changing = RateNotice(1, WAVERT_CONTROL_RATE_CHANGING, CurrentRateHz, CurrentRateHz);
            ASSERT_EQ(SendRateNotice(Wdm, &Changing), STATUS_SUCCESS);
            Run(30);
            CONTROL_REQUEST Changed = RateNotice(1, WAVERT_CONTROL_RATE_CHANGED, CurrentRateHz, 0);
            ASSERT_EQ(SendRateNotice(Wdm, &Changed), STATUS_SUCCESS);
        }
        Run(100);
        EXPECT_FALSE(Render->formatChanged() || Capture->formatChanged()) << "no format change was announced";
        CloseSession(CaseName(Case));
        Run(20);
    }
}

/*
 * The instrument's clock off the host's by +/-500 ppm, at every rate, in
 * both buffer modes: the engine follows the device (its packets are the
 * device's, its polls read the device's position), so no ring slowly runs
 * dry or over and the counter stays whole at both ends. CI runs a few
 * seconds of each; TAVIK_DRIFT_SECONDS runs longer (3600: the hour).
 */
TEST_F(WaveRtContinuityTest, CounterArrivesWholeWithTheInstrumentsClockOff)
{
    const char *Seconds = getenv("TAVIK_DRIFT_SECONDS");
    const ULONG SessionFrames = Seconds != nullptr ? ULONG(atof(Seconds) * 1000) : 1500;
    for (double Ppm : {500.0, -500.0}) {
        Device->setDriftPpm(Ppm);
        for (ULONG RateHz : {48000u, 44100u, 88200u, 96000u, 176400u, 192000u}) {
            for (BufferMode Mode : {BufferMode::Notification, BufferMode::Polling}) {
                PathCase Case{Mode, 20, RateHz};
                const std::string Name = CaseName(Case) + (Ppm > 0 ? ", clock +500 ppm" : ", clock -500 ppm");
                SCOPED_TRACE(Name);
                if (RateHz != CurrentRateHz)
                    ChangeRate(RateHz);
                OpenSession(Mode, 20);
                if (HasFatalFailure())
                    return;
                Run(SessionFrames);
                CloseSession(Name);
                Run(20);
            }
        }
    }
}

} // namespace
