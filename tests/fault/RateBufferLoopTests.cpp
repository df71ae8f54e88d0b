/*
 * RateBufferLoopTests.cpp - sample-rate and buffer-size changes in a tight
 * loop while every client streams, with no frame or a few between two
 * changes: each change stops and restarts both streams under the clients'
 * feet. The device ends at the last rate, the MeterBlock at the last rate
 * and size, and both streams run in full.
 */
#include "FaultFixture.h"

namespace {

class RateBufferLoopTest : public FaultTest {};

TEST_F(RateBufferLoopTest, ChangesInATightLoopWhileStreaming)
{
    const ULONG RatesHz[] = {44100, 192000, 48000, 88200, 176400, 96000};
    const ULONG BufferFrames[] = {32, 1024, 100, 256, 48, 512, 33};
    M->Boot();
    ASSERT_NO_FATAL_FAILURE(StartClients());
    Run(10);

    ULONG LastRateHz = 0, LastFrames = 0;
    for (ULONG Turn = 0; Turn < 42; Turn++) {
        SCOPED_TRACE(Turn);
        if (Turn % 2 == 0) {
            CONTROL_REQUEST Rate = MakeRequest(CONTROL_CATEGORY_ASIO, CONTROL_ASIO_SET_SAMPLE_RATE);
            Rate.SampleRate = LastRateHz = RatesHz[(Turn / 2) % std::size(RatesHz)];
            ASSERT_EQ(Asio->Send(Rate), STATUS_SUCCESS);
        } else {
            CONTROL_REQUEST Size = MakeRequest(CONTROL_CATEGORY_PANEL, CONTROL_PANEL_SET_BUFFER_SIZE);
            Size.BufferFrames = LastFrames = BufferFrames[(Turn / 2) % std::size(BufferFrames)];
            ASSERT_EQ(Panel->Send(Size), STATUS_SUCCESS);
        }
        Run(Turn % 3);
    }

    EXPECT_EQ(Device().sampleRate(tavik::instrument::kInEndpoint), LastRateHz);
    EXPECT_EQ(Device().sampleRate(tavik::instrument::kOutEndpoint), LastRateHz);
    EXPECT_EQ(PanelView->SampleRate, LastRateHz);
    EXPECT_EQ(PanelView->BufferSize, LastFrames);
    ExpectStreaming("after the loop");
    EXPECT_EQ(TakeViolationText(), "");
}

} // namespace
