// The ASIO host's check of the counter that comes back: a gap of silence or
// a jump is a break, and the round trip is measured on the counter alone.
#include <AsioHost.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using tavik::asio::AnalyseInput;
using tavik::asio::CounterSample;
using tavik::asio::InputAnalysis;

// What one input channel saw: the counter written out 'delay' frames
// before, with frames [gapAt, gapAt + gapFrames) replaced by silence
// (gapFill 0) or by the counter 'jump' frames further on.
struct Case {
    const char *name;
    long gapAt, gapFrames;
    bool silence;
    long jump;
    uint64_t discontinuities;
};

TEST(HostAnalysis, GapsBreakTheCountButNotTheRoundTrip)
{
    constexpr long kFrames = 4096, kBlock = 128, kDelay = 886;
    const Case cases[] = {
        {"whole", 0, 0, true, 0, 0},
        {"a block of silence", 2000, 128, true, 0, 129},
        {"a block lost", 2000, 128, false, 128, 1},
    };
    for (const Case &c : cases) {
        for (int channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(std::string(c.name) + ", channel " + std::to_string(channel));
            std::vector<int32_t> in(kFrames, 0);
            for (long n = kDelay; n < kFrames; ++n) {
                long frame = n - kDelay;
                if (n >= c.gapAt && n < c.gapAt + c.gapFrames && c.silence)
                    continue;
                if (c.gapFrames != 0 && !c.silence && n >= c.gapAt)
                    frame += c.jump;
                in[size_t(n)] = CounterSample(uint64_t(frame), channel);
            }
            InputAnalysis input;
            for (long at = 0; at < kFrames; at += kBlock)
                AnalyseInput(input, channel, in.data() + at, kBlock, uint64_t(at));
            EXPECT_TRUE(input.locked);
            EXPECT_EQ(input.discontinuities, c.discontinuities);
            // A lost block shortens the round trip by its length; silence
            // (read as counter frame 0 or its neighbour) must not count.
            EXPECT_EQ(input.roundTripMax, kDelay);
            EXPECT_EQ(input.roundTripMin, c.silence ? kDelay : kDelay - c.jump);
        }
    }
}

}  // namespace
