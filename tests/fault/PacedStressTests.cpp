/*
 * PacedStressTests.cpp - the bus paced in real time, so that the
 * isochronous completions run on the bus thread while, at the same time,
 * the clients do what they do on their own threads: the panel polls its
 * MeterBlock view, TavikWDM's streams feed and drain their rings, the ASIO
 * host's streaming thread works its rings in the AsioSharedBuffer, and the
 * control requests change rate, buffer size and MixerState. Built for
 * ThreadSanitizer (label tsan); in the other builds it is a short soak.
 */
#include "FaultFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

class PacedStressTest : public FaultTest {
protected:
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Threads;

    void TearDown() override
    {
        StopThreads();
        FaultTest::TearDown();
    }

    void StopThreads()
    {
        Stop = true;
        for (std::thread &T : Threads) {
            T.join();
        }
        Threads.clear();
    }

    /* The panel's meter timer, without its 60 ms pause: one byte or word
     * at a time through the view, as the panel reads them. */
    void PollMeters()
    {
        volatile PMETER_BLOCK View = PanelView;
        ULONG Sum = 0;
        while (!Stop) {
            Sum += static_cast<UCHAR>(View->PeakOut[0]) + static_cast<UCHAR>(View->PeakIn[1]);
            Sum += View->SampleRate + View->BufferSize + View->AsioFrames;
            std::this_thread::yield();
        }
        (void)Sum;
    }

    /* TavikWDM's side of its two rings. */
    void RunWaveStreams()
    {
        std::vector<LONG> Block(2 * 256);
        while (!Stop) {
            RingWrite(&Playback.Ring, Block.data(), 256);
            RingRead(&Recording.Ring, Block.data(), 256);
            std::this_thread::sleep_for(1ms);
        }
    }

    /* The ASIO host's streaming thread: woken by the buffer switch, it
     * reads its capture rings and writes its render rings in its view of
     * the AsioSharedBuffer. */
    void RunAsioStream(HANDLE Switch)
    {
        while (!Stop) {
            Asio->Signalled(Switch); /* takes the auto-reset switch as the host's wait does */
            for (ULONG k = 0; k < 4; k++) {
                auto *Ring = reinterpret_cast<PASIO_CHANNEL_RING>(AsioBuffer + k * ASIO_RING_BYTES);
                PVOID First, Second;
                ULONG FirstCount, SecondCount;
                if (k < 2) {
                    RingAdvanceWrite(Ring, RingWriteRegionsRel(Ring, 128, &First, &FirstCount, &Second, &SecondCount));
                } else {
                    RingAdvanceRead(Ring, RingReadRegionsRel(Ring, 128, &First, &FirstCount, &Second, &SecondCount));
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_F(PacedStressTest, CompletionsRaceTheClientsAndTheControlRequests)
{
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    HANDLE Switch = RegisterAsioSwitchEvent();

    M->Bus().runPaced(2.0);
    Threads.emplace_back([this] { PollMeters(); });
    Threads.emplace_back([this] { RunWaveStreams(); });
    Threads.emplace_back([this, Switch] { RunAsioStream(Switch); });

    /* The control side, for about a second of wall time. */
    const ULONG RatesHz[] = {96000, 44100, 48000};
    const ULONG BufferFrames[] = {64, 512, 256};
    MIXER_STATE State = Panel->GetMixerState();
    auto End = std::chrono::steady_clock::now() + 1s;
    for (ULONG Turn = 0; std::chrono::steady_clock::now() < End; Turn++) {
        switch (Turn % 4) {
        case 0: {
            CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
            Rate.SampleRate = RatesHz[Turn / 4 % std::size(RatesHz)];
            EXPECT_EQ(Asio->Send(Rate), STATUS_SUCCESS);
            break;
        }
        case 1: {
            CONTROL_REQUEST Size = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
            Size.BufferFrames = BufferFrames[Turn / 4 % std::size(BufferFrames)];
            EXPECT_EQ(Panel->Send(Size), STATUS_SUCCESS);
            break;
        }
        case 2:
            State.Attenuation[Turn / 4 % 2] = static_cast<LONG>(Turn % 40);
            State.Routes[CLIENT_WAVERT][0].InputFromLoopback = Turn / 4 % 2;
            State.MixChannels34 = Turn / 4 % 2;
            EXPECT_EQ(Panel->SetMixerState(State), STATUS_SUCCESS);
            break;
        case 3:
            std::this_thread::sleep_for(5ms);
            break;
        }
    }
    StopThreads();
    M->Bus().stopPaced();
    EXPECT_EQ(TakeViolationText(), "");
    ExpectStreaming("after the stress");
}

} // namespace
