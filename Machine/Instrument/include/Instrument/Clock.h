// Clock.h - the instrument's sample clock, counted per 125 us microframe of
// the host's bus.
//
// Host-side simulation code. The device clock runs at rate x (1 + drift) in
// host time; each microframe it has produced a whole number of new frames and
// keeps the fraction for later, so at 44100 Hz the packets are 5 or 6 frames
// with the 6s spread evenly (44100 frames in every 8000 microframes), and at
// 48000 Hz every packet is 6 frames until drift adds or drops one now and then.
#pragma once

#include <cstdint>

namespace tavik::instrument {

class DeviceClock {
public:
    void setRate(uint32_t rateHz);
    void setDriftPpm(double ppm);
    uint32_t rateHz() const { return rateHz_; }
    double driftPpm() const { return static_cast<double>(driftPpb_) / 1000.0; }

    // Frames that became due in the microframe that just ended.
    uint32_t nextMicroframeFrames();
    // Restarts the fraction (a new stream or rate starts on a frame boundary).
    void restart() { fraction_ = 0; }

private:
    // The fraction is counted in units of 1 / (8000 x 10^9) frame, so rate and
    // drift in parts per billion stay integers: one microframe adds
    // rate x (10^9 + ppb) units. 192 kHz at +-10^6 ppb stays below 2^48.
    static constexpr uint64_t kUnitsPerFrame = 8000ull * 1000000000ull;
    uint32_t rateHz_ = 48000;
    int64_t driftPpb_ = 0;
    uint64_t fraction_ = 0;
};

}  // namespace tavik::instrument
