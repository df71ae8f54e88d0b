// Clock.cpp - the instrument's sample clock. Host-side simulation code.
#include <Instrument/Clock.h>

#include <algorithm>
#include <cmath>

namespace tavik::instrument {

void DeviceClock::setRate(uint32_t rateHz)
{
    rateHz_ = rateHz;
    fraction_ = 0;
}

void DeviceClock::setDriftPpm(double ppm)
{
    // A clock that runs backwards or more than twice as fast is no crystal;
    // the clamp also keeps the unit arithmetic in range.
    const double clamped = std::clamp(ppm, -999999.0, 1000000.0);
    driftPpb_ = static_cast<int64_t>(std::llround(clamped * 1000.0));
}

uint32_t DeviceClock::nextMicroframeFrames()
{
    fraction_ += static_cast<uint64_t>(rateHz_) *
                 static_cast<uint64_t>(1000000000ll + driftPpb_);
    const uint64_t frames = fraction_ / kUnitsPerFrame;
    fraction_ -= frames * kUnitsPerFrame;
    return static_cast<uint32_t>(frames);
}

}  // namespace tavik::instrument
