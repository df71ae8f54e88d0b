// The ASIO host's check of the counter that comes back: a gap of silence or
// a jump is a break, and the round trip is measured on the counter alone;
// each break is put down to a late buffer switch or a drop of the driver's
// in its round trip, on times made up here.
#include <AsioHost.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using tavik::asio::AnalyseInput;
using tavik::asio::BreakCause;
using tavik::asio::ExplainBreak;
using tavik::asio::SwitchLateness;
using tavik::asio::SwitchMoment;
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

// 128-frame switches at 48 kHz as a driver makes them: due every 2.667 ms,
// each up to 0.9 ms after its period (the USB frame that ends it), one
// thread wake 'lateMs' late (the switches it missed come with it, at once),
// a drop of 'dropped' frames at switch 'dropAt' (a switch that came that
// much after the one before), the device's clock 'ppm' off the host's. The
// break comes a round trip after the late wake's switch.
struct LateCase {
    const char *name;
    double ppm;
    double lateMs;
    int dropAt;
    uint64_t dropped;
    const char *text;
    double expectLateMs; // of the latest switch in the break's round trip
};

TEST(HostAnalysis, ABreakIsPutDownToALateSwitchOrADropInItsRoundTrip)
{
    constexpr double kRate = 48000;
    constexpr LONG kFrames = 128;
    constexpr int64_t kRoundTrip = 800;
    constexpr int kSwitches = 1500, kLateAt = 1000;
    const LateCase cases[] = {
        {"on time", 0, 0, -1, 0, "no late switch or drop seen", 0},
        {"a wake 3 ms late", 0, 3, -1, 0, "asio thread late ", 3},
        {"a wake 6 ms late, the clock 500 ppm fast", 500, 6, -1, 0, "asio thread late ", 6},
        {"a wake 12 ms late, the clock 500 ppm slow", -500, 12, -1, 0, "asio thread late ", 12},
        {"a drop at a wake 30 ms late", 0, 30, kLateAt, 1152, "asio thread late ", 30},
        {"a drop in the round trip", 0, 0, kLateAt + 2, 384, "ms, the driver dropped 384 frames (resync)", 8},
        {"a drop long before", 0, 0, kLateAt - 100, 384, "no late switch or drop seen", 0},
    };
    for (const LateCase &c : cases) {
        SCOPED_TRACE(c.name);
        SwitchLateness lateness;
        lateness.reset(kRate);
        std::deque<SwitchMoment> switches;
        double device = 0;
        uint32_t jitter = 1;
        const double frameSeconds = 1 / (kRate * (1 + c.ppm * 1e-6));
        // The late wake: lateMs after the late switch's period was there.
        const double wake = 1000.0 + double(kLateAt + 1) * kFrames * frameSeconds + c.lateMs / 1000.0;
        for (int n = 0; n < kSwitches; ++n) {
            SwitchMoment s;
            s.position = uint64_t(n) * kFrames;
            if (n == c.dropAt) {
                s.droppedFrames = c.dropped;
                device += double(c.dropped);
            }
            device += kFrames;
            jitter = jitter * 1103515245u + 12345u;
            const double due = 1000.0 + device * frameSeconds;
            s.atSeconds = due + double(jitter >> 16 & 1023) / 1023.0 * 0.0009;
            // The switches the late wake found waiting come with it.
            if (n >= kLateAt && s.atSeconds < wake)
                s.atSeconds = wake;
            s.lateMs = lateness.lateMs(s.atSeconds, device - double(s.droppedFrames));
            switches.push_back(s);
        }
        const BreakCause cause =
            ExplainBreak(switches, uint64_t(kLateAt) * kFrames + uint64_t(kRoundTrip), kRoundTrip, kFrames);
        EXPECT_NE(cause.text.find(c.text), std::string::npos) << cause.text;
        // A late wake is measured to within the switches' jitter.
        EXPECT_NEAR(cause.lateMs, c.expectLateMs, 1.0);
        EXPECT_EQ(cause.droppedFrames, std::string(c.text).find("dropped") != std::string::npos || c.dropAt == kLateAt
                                           ? c.dropped
                                           : 0);
    }
}

}  // namespace
