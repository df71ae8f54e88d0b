/*
 * EngineControlTests.cpp - the engine's control operations and the core's
 * notifications on the live core of a started device: channel start and
 * stop, the sample rate and the buffer size with their restarts, the
 * queries, the ASIO buffer switch and its watchdog, the period
 * notifications and the return to D0.
 */
#include "ControlFixture.h"

#include <algorithm>

namespace {

constexpr const char *kRateToOut48k = "22 01 0100 0003 | 80 bb 00";
constexpr const char *kRateToIn48k = "22 01 0100 0082 | 80 bb 00";

size_t Count(const std::vector<std::string> &Lines, const std::string &Line)
{
    return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Line));
}

size_t RateRequests(const std::vector<std::string> &Lines)
{
    return static_cast<size_t>(std::count_if(Lines.begin(), Lines.end(), [](const std::string &Line) {
        return Line.rfind("22 01 0100", 0) == 0;
    }));
}

class EngineControlTest : public ControlTest {};

TEST_F(EngineControlTest, FirstChannelStartRestartsStoppedStreamingAtTheCurrentRate)
{
    PUSB_AUDIO_ENGINE E = Engine();
    CoreStopStreaming(Core());
    ASSERT_EQ(E->Streaming, 0u);

    Device->clearControlLog();
    EXPECT_EQ(EngineSetChannelState(E, CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, TRUE), 0u);
    std::vector<std::string> Log = ControlLog();
    EXPECT_EQ(Count(Log, kRateToOut48k), 1u);
    EXPECT_EQ(Count(Log, kRateToIn48k), 1u);
    EXPECT_EQ(E->Streaming, 1u);
    EXPECT_EQ(E->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER], 0x1u);

    /* A second start finds a channel running and sends nothing. */
    Device->clearControlLog();
    EngineSetChannelState(E, CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 1, TRUE);
    EXPECT_TRUE(ControlLog().empty());
    EXPECT_EQ(E->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_CAPTURE], 0x2u);

    /* The ASIO client's start sets no bit; it zeroes AsioFrames. */
    Meter()->AsioFrames = 99;
    EngineSetChannelState(E, CLIENT_ASIO, ENGINE_DIRECTION_RENDER, 1, TRUE);
    EXPECT_EQ(E->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0u);
    EXPECT_EQ(Meter()->AsioFrames, 0u);

    /* Stopping the last channel clears the routed audio and the peaks; the
     * streams and the alternate settings stay. */
    Bus->step(20);
    E->LoopbackWriteIndex[CLIENT_WAVERT][ENGINE_DIRECTION_CAPTURE][1] = 4;
    static_cast<PUCHAR>(E->LoopbackPool)[100] = 0x7F;
    Meter()->PeakOut[0] = 50;
    EngineSetChannelState(E, CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, FALSE);
    EXPECT_EQ(static_cast<PUCHAR>(E->LoopbackPool)[100], 0x7F) << "a channel still runs";
    EngineSetChannelState(E, CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 1, FALSE);
    EXPECT_FALSE(EngineAnyChannelActive(E));
    EXPECT_EQ(static_cast<PUCHAR>(E->LoopbackPool)[100], 0);
    EXPECT_EQ(Meter()->PeakOut[0], 0);
    EXPECT_EQ(E->LoopbackWriteIndex[CLIENT_WAVERT][ENGINE_DIRECTION_CAPTURE][1], 0u);
    EXPECT_EQ(E->Streaming, 1u);
    EXPECT_EQ(Device->alternateSetting(2), 2);
    EXPECT_EQ(Device->alternateSetting(3), 2);
}

TEST_F(EngineControlTest, SampleRateChangesAndTheirRestarts)
{
    PUSB_AUDIO_ENGINE E = Engine();

    /* Nothing running, not forced: the device request alone, which records
     * the rate and re-prepares the streams. */
    Device->clearControlLog();
    EngineSetSampleRate(E, 96000, 0, FALSE);
    EXPECT_EQ(RateRequests(ControlLog()), 2u);
    EXPECT_EQ(Meter()->SampleRate, 96000u);
    EXPECT_EQ(E->MixerState.SampleRate, 96000u);
    EXPECT_EQ(Device->sampleRate(kInEndpoint), 96000u);
    EXPECT_EQ(E->Streaming, 1u);

    Device->clearControlLog();
    EngineSetSampleRate(E, 96000, 0, FALSE);
    EXPECT_TRUE(ControlLog().empty()) << "the same rate unforced is nothing";

    /* Forced at the current rate: stop and restart, no rate request. */
    PISO_STREAM RenderBefore = E->RenderStream;
    EngineSetSampleRate(E, 96000, 7, TRUE);
    EXPECT_EQ(RateRequests(ControlLog()), 0u);
    EXPECT_FALSE(ControlLog().empty()) << "alternate settings 0 and back";
    EXPECT_NE(E->RenderStream, nullptr);
    EXPECT_NE(E->RenderStream, RenderBefore);
    EXPECT_EQ(E->StoredFormatValue, 7u);

    /* With a channel running a device that refuses keeps its rate, and so
     * do the engine and its clients: no rate the device never ran is
     * recorded or saved, and the WaveRT stream plays on. Once the device
     * takes the rate, a WaveRT channel stops with the rate its stream was
     * made for. */
    EngineSetChannelState(E, CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, TRUE);
    KEVENT Period;
    KeInitializeEvent(&Period, SynchronizationEvent, FALSE);
    CoreRegisterPeriodNotification(E->ControlCore, ENGINE_DIRECTION_RENDER, 0, &Period, 480);
    tavik::instrument::ControlFault Stall;
    Stall.match = tavik::instrument::ControlMatch::setCur(0x22, 0x0100, kInEndpoint);
    Device->addControlFault(Stall);
    EngineSetSampleRate(E, 44100, 0, FALSE);
    Device->clearFaults();
    EXPECT_EQ(Device->sampleRate(kInEndpoint), 96000u);
    EXPECT_EQ(Meter()->SampleRate, 96000u);
    EXPECT_EQ(E->MixerState.SampleRate, 96000u);
    EXPECT_EQ(E->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER], 0x1u) << "the channel runs on";
    EXPECT_NE(E->ControlCore->PeriodNotifications[ENGINE_DIRECTION_RENDER][0].Event, nullptr);
    EngineSetSampleRate(E, 44100, 0, FALSE);
    EXPECT_EQ(Device->sampleRate(kInEndpoint), 44100u);
    EXPECT_EQ(Meter()->SampleRate, 44100u);
    EXPECT_EQ(E->MixerState.SampleRate, 44100u);
    EXPECT_EQ(E->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER], 0u) << "the old rate's stream plays no more";
    EXPECT_EQ(E->ControlCore->PeriodNotifications[ENGINE_DIRECTION_RENDER][0].Event, nullptr)
        << "nor is it asked for more";
    EXPECT_EQ(E->Streaming, 1u);
}

TEST_F(EngineControlTest, QueriesAndBufferSizeClamp)
{
    PUSB_AUDIO_ENGINE E = Engine();
    struct RATE_CASE {
        ULONG Asked;
        bool ChannelRunning;
        ULONG Answer;
    } Rates[] = {
        {0, false, 48000}, {48000, false, 48000}, {88200, false, 88200},
        {12345, false, 48000}, {88200, true, 48000},
    };
    for (const RATE_CASE &Case : Rates) {
        if (Case.ChannelRunning) {
            EngineSetChannelState(E, CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 0, TRUE);
        }
        EXPECT_EQ(EngineQuerySampleRate(E, Case.Asked), Case.Answer) << Case.Asked;
    }
    EXPECT_EQ(EngineChannelActive(E, CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 0), 0x1u);
    EXPECT_EQ(EngineChannelCount(E, ENGINE_DIRECTION_CAPTURE), 2u);
    EXPECT_EQ(EngineChannelCount(E, ENGINE_DIRECTION_RENDER), 2u);
    EXPECT_EQ(CoreQuerySampleRate(Core()), 48000u);

    struct SIZE_CASE {
        ULONG Asked;
        ULONG Frames;
    } Sizes[] = {{20, 32}, {32, 32}, {300, 300}, {1024, 1024}, {5000, 1024}};
    for (const SIZE_CASE &Case : Sizes) {
        EXPECT_EQ(EngineSetBufferSize(E, Case.Asked), 0u);
        EXPECT_EQ(EngineBufferSize(E), Case.Frames) << Case.Asked;
        EXPECT_EQ(E->MixerState.BufferSize, Case.Frames);
        EXPECT_EQ(BlockRingFrames(E->RenderBlockRing), Case.Frames);
        EXPECT_EQ(E->Streaming, 1u);
    }
    EXPECT_EQ(CoreSetBufferSize(Core(), 64, 1), 0u) << "refused: a channel runs";
    EXPECT_EQ(CoreSetBufferSize(Core(), 64, 2), 1u) << "only a flag of exactly 1 refuses";

    /* The ring tables: index client x 4 + direction x 2 + channel, bounded. */
    ClientRingStorage Ring;
    EngineRegisterRing(E, CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 1, &Ring.Header);
    EXPECT_EQ(E->RingTable[7], &Ring.Header);
    EngineRegisterRing(E, CLIENT_INPUT, ENGINE_DIRECTION_CAPTURE, 2, &Ring.Header);
    EngineRegisterRing(E, CLIENT_WAVERT, ENGINE_DIRECTION_CAPTURE, 1, nullptr);
    for (PSHARED_RING Entry : E->RingTable) {
        EXPECT_EQ(Entry, nullptr);
    }

    CoreStopStreaming(Core());
    EXPECT_EQ(EngineClearLoopback(E), STATUS_INVALID_PARAMETER) << "no render stream";
}

TEST_F(EngineControlTest, AsioBufferSwitchCountsFramesAndRunsTheWatchdogDown)
{
    PUSB_AUDIO_ENGINE E = Engine();
    E->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER] = 0x3;
    Meter()->AsioFrames = 0;
    Meter()->AsioWatchdog = 20;
    EXPECT_EQ(EngineAsioPending(E), 20);
    for (ULONG Switch = 1; Switch <= 21; Switch++) {
        EngineAsioBufferSwitch(E, 256);
        EXPECT_EQ(Meter()->AsioFrames, 256u * Switch);
        EXPECT_EQ(Meter()->AsioWatchdog, Switch < 20 ? static_cast<LONG>(20 - Switch) : 0);
    }
    EXPECT_EQ(EngineAsioPending(E), 0);

    /* With an ASIO input running the frames stay 0. */
    E->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE] = 0x1;
    EngineAsioBufferSwitch(E, 256);
    EXPECT_EQ(Meter()->AsioFrames, 0u);

    /* Without ASIO channels nothing counts, the watchdog still runs down. */
    E->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER] = 0;
    E->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE] = 0;
    Meter()->AsioWatchdog = 2;
    EXPECT_EQ(EngineAsioPending(E), 0);
    EngineAsioBufferSwitch(E, 256);
    EXPECT_EQ(Meter()->AsioWatchdog, 1);
    EXPECT_EQ(Meter()->AsioFrames, 0u);

    /* The client writes the view: a count below zero is none (and the
     * lowest one must not overflow). */
    for (LONG Written : {static_cast<LONG>(-1), MINLONG}) {
        Meter()->AsioWatchdog = Written;
        EngineAsioBufferSwitch(E, 256);
        EXPECT_EQ(Meter()->AsioWatchdog, 0) << Written;
    }
}

TEST_F(EngineControlTest, PeriodNotificationSignalsOncePerPeriod)
{
    KEVENT Period;
    KeInitializeEvent(&Period, SynchronizationEvent, FALSE);
    CoreRegisterPeriodNotification(Core(), ENGINE_DIRECTION_RENDER, 0, &Period, 480);
    for (ULONG Urb = 1; Urb <= 5; Urb++) {
        CoreNotifyRenderPeriod(Core(), 100);
        EXPECT_EQ(KeReadStateEvent(&Period), Urb == 5 ? 1 : 0) << "URB " << Urb;
    }
    EXPECT_EQ(Core()->PeriodNotifications[ENGINE_DIRECTION_RENDER][0].FramesAccumulated, 20u);

    /* A backlog drains one signal per call. */
    KeClearEvent(&Period);
    CoreNotifyRenderPeriod(Core(), 1000);
    EXPECT_EQ(KeReadStateEvent(&Period), 1);
    EXPECT_EQ(Core()->PeriodNotifications[ENGINE_DIRECTION_RENDER][0].FramesAccumulated, 540u);
    CoreRegisterPeriodNotification(Core(), ENGINE_DIRECTION_RENDER, 0, nullptr, 0);
    EXPECT_EQ(Core()->RestartFlag, 1u);
}

TEST_F(EngineControlTest, ResumeBringsTheEngineUpWithItsChannels)
{
    PUSB_AUDIO_ENGINE E = Engine();
    EngineSetChannelState(E, CLIENT_WAVERT, ENGINE_DIRECTION_RENDER, 0, TRUE);
    MIXER_STATE Before = E->MixerState;
    Device->clearControlLog();

    ASSERT_EQ(CorePowerResume(Core()), STATUS_SUCCESS);
    std::vector<std::string> Log = ControlLog();
    EXPECT_EQ(Count(Log, "21 01 0100 0e01 | 01"), 1u) << "the MixerState is applied again";
    EXPECT_EQ(RateRequests(Log), 0u) << "no descriptors, no rate of a first bring-up";
    EXPECT_EQ(E->Streaming, 1u);
    EXPECT_EQ(E->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER], 0x1u);
    EXPECT_EQ(memcmp(&Before, &E->MixerState, sizeof(Before)), 0);
    Bus->step(10);
    EXPECT_GT(Device->streamStats(kInEndpoint).frames, 0u);
}

} // namespace
