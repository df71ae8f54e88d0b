/*
 * ConcurrentControlTests.cpp - two clients changing the streams at the
 * same time: each pair of requests below runs in a loop on two threads (two
 * processes, or a process against TavikWDM's direct calls) while a third
 * thread runs the stepped bus and keeps the WaveRT rings moving. Every
 * change stops, prepares and starts the streams or replaces a buffer under
 * the other's feet; afterwards the verifier has seen nothing, the streams
 * run in full and the device, the MeterBlock and the MixerState agree.
 *
 * Host test code on the stand-in kernel. The loops are short for CI; with
 * TAVIK_STRESS_SECONDS set each pair runs about that long instead (the
 * soak by hand under asan and tsan).
 */
#include "FaultFixture.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

namespace {

constexpr ULONG kTurnsPerThread = 24;

/* One side of a pair: what a thread does in its turn Turn. */
using PairSide = std::function<void(ULONG Turn)>;

class ConcurrentControlTest : public FaultTest {
protected:
    std::unique_ptr<ControlClient> SecondPanel;
    std::unique_ptr<ControlClient> SecondAsio;

    void SetUp() override
    {
        FaultTest::SetUp();
        M->Boot();
        ASSERT_NO_FATAL_FAILURE(StartClients());
        SecondPanel = std::make_unique<ControlClient>(M->Machine(), "TavikPan2");
        SecondAsio = std::make_unique<ControlClient>(M->Machine(), "AsioHost2");
        ASSERT_TRUE(SecondPanel->Opened());
        ASSERT_TRUE(SecondAsio->Opened());
        Run(10);
    }

    void TearDown() override
    {
        SecondPanel.reset();
        SecondAsio.reset();
        FaultTest::TearDown();
    }

    static double StressSeconds()
    {
        const char *Text = std::getenv("TAVIK_STRESS_SECONDS");
        return Text != nullptr ? std::atof(Text) : 0.0;
    }

    /* Both sides on their own threads while a third runs the bus; each side
     * takes kTurnsPerThread turns (or loops for TAVIK_STRESS_SECONDS). */
    void RunPair(const PairSide &First, const PairSide &Second)
    {
        std::atomic<bool> Done{false};
        std::thread Bus([&] {
            while (!Done) {
                Run(2);
                std::this_thread::yield();
            }
        });
        /* Both sides take the same number of turns (a side that meets the
         * other at a barrier needs it); a soak takes about 50 ms a turn. */
        const double Seconds = StressSeconds();
        const ULONG Turns = Seconds > 0 ? static_cast<ULONG>(Seconds * 20) : kTurnsPerThread;
        auto Loop = [&](const PairSide &Side, ULONG Seed) {
            std::minstd_rand Offsets(Seed);
            for (ULONG Turn = 0; Turn < Turns; Turn++) {
                /* A short pause of its own between turns, so that the two
                 * loops keep meeting in other phases of their changes. */
                std::this_thread::sleep_for(std::chrono::microseconds(Offsets() % 3000));
                Side(Turn);
            }
        };
        std::thread A([&] { Loop(First, 1); });
        std::thread B([&] { Loop(Second, 2); });
        A.join();
        B.join();
        Done = true;
        Bus.join();
    }

    static NTSTATUS SetBufferSize(ControlClient &Client, ULONG Frames)
    {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
        Request.BufferFrames = Frames;
        return Client.Send(Request);
    }

    static NTSTATUS SetSampleRate(ControlClient &Client, ULONG RateHz)
    {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
        Request.SampleRate = RateHz;
        return Client.Send(Request);
    }

    static NTSTATUS RunAsio(ControlClient &Client, ULONG On)
    {
        CONTROL_REQUEST Request = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RUN);
        Request.RenderBits = Request.CaptureBits = 0x3;
        Request.OnOff = On;
        return Client.Send(Request);
    }

    /* Stops the streams (3/21), then starts them again (2/8). */
    static void StopAndRestart(ControlClient &Client)
    {
        CONTROL_REQUEST Stop = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_STOP_STREAMING);
        EXPECT_EQ(Client.Send(Stop), STATUS_SUCCESS);
        CONTROL_REQUEST Restart = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RESTART);
        Restart.OnOff = 1;
        EXPECT_EQ(Client.Send(Restart), STATUS_SUCCESS);
    }

    void ExpectConsistent()
    {
        ExpectStreaming("after the pair");
        const ULONG RateHz = PanelView->SampleRate;
        EXPECT_EQ(Device().sampleRate(tavik::instrument::kInEndpoint), RateHz);
        EXPECT_EQ(Device().sampleRate(tavik::instrument::kOutEndpoint), RateHz);
        EXPECT_EQ(Panel->GetMixerState().SampleRate, RateHz);
        EXPECT_EQ(Panel->GetMixerState().BufferSize, PanelView->BufferSize);
        EXPECT_EQ(TakeViolationText(), "");
    }
};

TEST_F(ConcurrentControlTest, TwoProcessesSetTheBufferSize)
{
    RunPair([&](ULONG) { EXPECT_EQ(SetBufferSize(*Panel, 64), STATUS_SUCCESS); },
            [&](ULONG) { EXPECT_EQ(SetBufferSize(*SecondPanel, 128), STATUS_SUCCESS); });
    ExpectConsistent();
}

TEST_F(ConcurrentControlTest, TwoProcessesSetTheSampleRate)
{
    RunPair([&](ULONG) { EXPECT_EQ(SetSampleRate(*Asio, 44100), STATUS_SUCCESS); },
            [&](ULONG) { EXPECT_EQ(SetSampleRate(*SecondAsio, 48000), STATUS_SUCCESS); });
    ExpectConsistent();
}

TEST_F(ConcurrentControlTest, ThePanelsBufferSizeAgainstTheAsioChannelStart)
{
    RunPair([&](ULONG Turn) { EXPECT_EQ(SetBufferSize(*Panel, Turn % 2 == 0 ? 64 : 128), STATUS_SUCCESS); },
            [&](ULONG) {
                EXPECT_EQ(RunAsio(*Asio, 0), STATUS_SUCCESS);
                EXPECT_EQ(RunAsio(*Asio, 1), STATUS_SUCCESS);
            });
    ExpectConsistent();
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], 0x3u);
}

/* Two stops at once, turn after turn: neither returns before the streams
 * are down (nothing starts them until both have returned). */
TEST_F(ConcurrentControlTest, OverlappingStopsBothReturnWithTheStreamsDown)
{
    std::barrier Turn(2);
    auto StopSide = [&](ControlClient &Client, bool Restarts) {
        return [&, Restarts](ULONG) {
            if (Restarts) {
                CONTROL_REQUEST Restart = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_RESTART);
                Restart.OnOff = 1;
                EXPECT_EQ(Client.Send(Restart), STATUS_SUCCESS);
            }
            Turn.arrive_and_wait();
            CONTROL_REQUEST Stop = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_STOP_STREAMING);
            EXPECT_EQ(Client.Send(Stop), STATUS_SUCCESS);
            EXPECT_EQ(Engine()->RenderStream, nullptr);
            EXPECT_EQ(Engine()->CaptureStream, nullptr);
            Turn.arrive_and_wait();
        };
    };
    RunPair(StopSide(*Panel, true), StopSide(*SecondPanel, false));
    StopAndRestart(*Panel);
    ExpectConsistent();
}

/* The apply empties the ASIO client's recording rings when their loopback
 * input goes off, while the client's buffer is replaced (its rings freed
 * and made anew) from its own process. */
TEST_F(ConcurrentControlTest, TheMixerStateApplyAgainstTheAsioBufferReplacement)
{
    MIXER_STATE State = Panel->GetMixerState();
    RunPair(
        [&](ULONG Turn) {
            State.Routes[CLIENT_ASIO][0].InputFromLoopback = Turn % 2;
            State.Routes[CLIENT_ASIO][1].InputFromLoopback = Turn % 2;
            EXPECT_EQ(Panel->SetMixerState(State), STATUS_SUCCESS);
        },
        [&](ULONG) {
            ULONG64 Key = 0, Buffer = 0;
            EXPECT_EQ(tavik::fault::StartAsioStream(*Asio, &Key, &Buffer), STATUS_SUCCESS);
        });
    ExpectConsistent();
}

/* TavikWDM's streams start and stop their channels while the ASIO client
 * forces rates and the panel changes the buffer size. */
TEST_F(ConcurrentControlTest, TheWaveChannelsAgainstTheRateAndTheBufferSize)
{
    RunPair(
        [&](ULONG Turn) {
            CTLMSG_VALUE_PAIR Rate = {Turn % 2 == 0 ? 96000u : 48000u, 0};
            Direct.MessageDisPatch(Direct.Core, CTLMSG_FORCE_SAMPLE_RATE, &Rate);
            EXPECT_EQ(SetBufferSize(*Panel, Turn % 2 == 0 ? 128 : 256), STATUS_SUCCESS);
        },
        [&](ULONG) {
            SendWaveChannels(CTLMSG_STOP_CHANNELS);
            SendWaveChannels(CTLMSG_START_CHANNELS);
        });
    /* A rate change stops the WaveRT channels made for the old rate; the
     * stream made for the new one starts them again. */
    SendWaveChannels(CTLMSG_START_CHANNELS);
    ExpectConsistent();
    EXPECT_EQ(Engine()->ChannelMask[CLIENT_WAVERT][ENGINE_DIRECTION_RENDER], 0x3u);
}

} // namespace
