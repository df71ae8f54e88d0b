// Audio.cpp - sources and sinks of the instrument's audio, and WAV files.
// Host-side simulation code.
#include <Instrument/Audio.h>
#include <Instrument/Wire.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <stdexcept>

namespace tavik::instrument {

int32_t counterSample(uint64_t frame, int channel, uint8_t bytesPerSample)
{
    const unsigned bits = 8u * bytesPerSample;
    const uint32_t wire = static_cast<uint32_t>(frame * 2 + channel) & ((1u << bits) - 1);
    // Sign-extend the wire value, then place it in 24-bit units.
    const int32_t value = static_cast<int32_t>(wire << (32 - bits)) >> (32 - bits);
    return bytesPerSample == 2 ? value * 256 : value;
}

namespace {

class SilenceSource final : public AudioSource {
public:
    void produce(std::span<int32_t> samples, const StreamFormat &) override
    {
        std::fill(samples.begin(), samples.end(), 0);
    }
};

class SineSource final : public AudioSource {
public:
    SineSource(double frequencyHz, double level)
        : frequencyHz_(frequencyHz), amplitude_(std::clamp(level, 0.0, 1.0) * kFullScale24) {}

    void produce(std::span<int32_t> samples, const StreamFormat &format) override
    {
        const double step = 2.0 * std::numbers::pi * frequencyHz_ / format.rateHz;
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            const int32_t value = static_cast<int32_t>(std::lround(amplitude_ * std::sin(phase_)));
            samples[i] = samples[i + 1] = value;
            phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
        }
    }

private:
    double frequencyHz_;
    double amplitude_;
    double phase_ = 0.0;
};

class CounterSource final : public AudioSource {
public:
    void produce(std::span<int32_t> samples, const StreamFormat &format) override
    {
        for (size_t i = 0; i + 1 < samples.size(); i += 2, ++frame_) {
            samples[i] = counterSample(frame_, 0, format.bytesPerSample);
            samples[i + 1] = counterSample(frame_, 1, format.bytesPerSample);
        }
    }

private:
    uint64_t frame_ = 0;
};

class LoopbackSource final : public AudioSource {
public:
    explicit LoopbackSource(uint32_t delayFrames)
        : limitSamples_((static_cast<size_t>(delayFrames) + 192000) * kChannels)
    {
        fifo_.assign(static_cast<size_t>(delayFrames) * kChannels, 0);
    }

    void produce(std::span<int32_t> samples, const StreamFormat &) override
    {
        const size_t available = std::min(samples.size(), fifo_.size());
        std::copy_n(fifo_.begin(), available, samples.begin());
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(available));
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(available), samples.end(), 0);
    }

    void observeOut(std::span<const int32_t> samples, const StreamFormat &) override
    {
        fifo_.insert(fifo_.end(), samples.begin(), samples.end());
        // With no IN stream reading, keep only the most recent second.
        if (fifo_.size() > limitSamples_)
            fifo_.erase(fifo_.begin(),
                        fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_.size() - limitSamples_));
    }

private:
    size_t limitSamples_;
    std::deque<int32_t> fifo_;
};

class WavSource final : public AudioSource {
public:
    explicit WavSource(const std::string &path) : wav_(readWav(path))
    {
        if (wav_.samples.empty())
            throw std::runtime_error("WAV file has no audio: " + path);
    }

    void produce(std::span<int32_t> samples, const StreamFormat &) override
    {
        for (int32_t &sample : samples) {
            sample = wav_.samples[position_];
            position_ = (position_ + 1) % wav_.samples.size();
        }
    }

private:
    WavData wav_;
    size_t position_ = 0;
};

}  // namespace

std::unique_ptr<AudioSource> makeSilenceSource() { return std::make_unique<SilenceSource>(); }
std::unique_ptr<AudioSource> makeSineSource(double frequencyHz, double level)
{
    return std::make_unique<SineSource>(frequencyHz, level);
}
std::unique_ptr<AudioSource> makeCounterSource() { return std::make_unique<CounterSource>(); }
std::unique_ptr<AudioSource> makeLoopbackSource(uint32_t delayFrames)
{
    return std::make_unique<LoopbackSource>(delayFrames);
}
std::unique_ptr<AudioSource> makeWavSource(const std::string &path)
{
    return std::make_unique<WavSource>(path);
}

// ---- Analyser ---------------------------------------------------------------

void Analyser::expect(const Expectation &expectation)
{
    expectation_ = expectation;
    inStep_ = false;
    started_ = false;
    pendingSilence_ = 0;
    historyFrames_ = 0;
}

void Analyser::keepFrames(size_t limitFrames)
{
    keepLimitFrames_ = limitFrames;
    kept_.clear();
}

void Analyser::reset()
{
    report_ = {};
    kept_.clear();
    inStep_ = false;
    started_ = false;
    pendingSilence_ = 0;
    historyFrames_ = 0;
}

// A silent frame the pattern itself may hold: a sine crossing zero on both
// channels at once. The counter never is silent.
bool Analyser::silenceFits(const StreamFormat &format) const
{
    if (expectation_.kind != Expectation::Kind::Sine || historyFrames_ < 2)
        return false;
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * expectation_.sineHz / format.rateHz);
    const double tolerance = static_cast<double>(expectation_.toleranceLsb) * (format.bytesPerSample == 2 ? 256 : 1);
    for (int c = 0; c < kChannels; ++c)
        if (std::fabs(k * history_[1][c] - history_[0][c]) > tolerance)
            return false;
    return true;
}

void Analyser::endOfStream()
{
    pendingSilence_ = 0;
    inStep_ = false;
}

AnalyserReport Analyser::report() const
{
    AnalyserReport report = report_;
    if (pendingSilence_ != 0) {
        report.discontinuities++;
        report.mismatchedFrames += pendingSilence_;
    }
    return report;
}

void Analyser::offPattern()
{
    if (inStep_)
        ++report_.discontinuities;
    if (report_.locked)
        ++report_.mismatchedFrames;
    inStep_ = false;
}

// A counter frame is (2f, 2f + 1) in wire units; in step, f follows the
// previous frame's. Out of step, the first counter frame seen locks again, so
// a gap counts as one discontinuity however long it lasts.
void Analyser::checkCounter(const int32_t *frame, uint8_t bytesPerSample)
{
    const unsigned bits = 8u * bytesPerSample;
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t scale = bytesPerSample == 2 ? 256 : 1;
    const uint32_t left = static_cast<uint32_t>(frame[0] / static_cast<int32_t>(scale)) & mask;
    const uint32_t right = static_cast<uint32_t>(frame[1] / static_cast<int32_t>(scale)) & mask;
    const bool counterFrame = (left & 1) == 0 && right == ((left + 1) & mask);

    if (expectation_.fromFirstFrame && !started_) {
        if (!counterFrame || left != 0)
            return;
        started_ = true;
    }
    if (inStep_ && counterFrame && left == nextCounter_) {
        nextCounter_ = (left + 2) & mask;
        return;
    }
    if (inStep_ || report_.locked)
        offPattern();
    if (counterFrame) {
        report_.locked = true;
        inStep_ = true;
        nextCounter_ = (left + 2) & mask;
    }
}

// A sampled sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2]; quantisation keeps
// the error within a few wire LSBs, a dropout or jump breaks it by far more.
void Analyser::checkSine(const int32_t *frame, const StreamFormat &format)
{
    if (historyFrames_ == 2) {
        const double k = 2.0 * std::cos(2.0 * std::numbers::pi * expectation_.sineHz / format.rateHz);
        const double tolerance =
            static_cast<double>(expectation_.toleranceLsb) * (format.bytesPerSample == 2 ? 256 : 1);
        bool onSine = true;
        for (int c = 0; c < kChannels; ++c) {
            const double predicted = k * history_[1][c] - history_[0][c];
            onSine = onSine && std::fabs(frame[c] - predicted) <= tolerance;
        }
        const bool silent = frame[0] == 0 && frame[1] == 0;
        if (onSine && (inStep_ || !silent)) {
            report_.locked = true;
            inStep_ = true;
        } else if (!onSine) {
            offPattern();
        }
    }
    history_[0][0] = history_[1][0];
    history_[0][1] = history_[1][1];
    history_[1][0] = frame[0];
    history_[1][1] = frame[1];
    historyFrames_ = std::min(historyFrames_ + 1, 2);
}

void Analyser::consume(std::span<const int32_t> samples, const StreamFormat &format)
{
    for (size_t i = 0; i + 1 < samples.size(); i += kChannels) {
        const int32_t *frame = &samples[i];
        ++report_.frames;
        for (int c = 0; c < kChannels; ++c)
            report_.peak[c] = std::max(report_.peak[c], std::abs(frame[c]));
        const bool silent = frame[0] == 0 && frame[1] == 0;
        if (silent)
            ++report_.silentFrames;
        if (kept_.size() < keepLimitFrames_ * kChannels)
            kept_.insert(kept_.end(), frame, frame + kChannels);
        // Silence after the pattern is held back: it is a gap only if
        // something follows it before the stream ends.
        if (expectation_.kind != Expectation::Kind::None && inStep_ && silent && !silenceFits(format)) {
            ++pendingSilence_;
            continue;
        }
        if (pendingSilence_ != 0) {
            ++report_.discontinuities;
            report_.mismatchedFrames += pendingSilence_;
            pendingSilence_ = 0;
            inStep_ = false;
            historyFrames_ = 0;
        }
        switch (expectation_.kind) {
        case Expectation::Kind::None: break;
        case Expectation::Kind::Counter: checkCounter(frame, format.bytesPerSample); break;
        case Expectation::Kind::Sine: checkSine(frame, format); break;
        }
    }
}

// ---- WAV --------------------------------------------------------------------

namespace {

void putLe(uint8_t *at, uint32_t value, int bytes)
{
    for (int b = 0; b < bytes; ++b)
        at[b] = static_cast<uint8_t>(value >> (8 * b));
}

uint32_t getLe(const uint8_t *at, int bytes)
{
    uint32_t value = 0;
    for (int b = 0; b < bytes; ++b)
        value |= static_cast<uint32_t>(at[b]) << (8 * b);
    return value;
}

// RIFF header of a 24-bit stereo PCM file with dataBytes of samples.
std::array<uint8_t, 44> wavHeader(uint32_t rateHz, uint32_t dataBytes)
{
    std::array<uint8_t, 44> h{};
    std::memcpy(&h[0], "RIFF", 4);
    putLe(&h[4], 36 + dataBytes, 4);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    putLe(&h[16], 16, 4);
    putLe(&h[20], 1, 2);                    // PCM
    putLe(&h[22], kChannels, 2);
    putLe(&h[24], rateHz, 4);
    putLe(&h[28], rateHz * frameBytes(3), 4);
    putLe(&h[32], frameBytes(3), 2);
    putLe(&h[34], 24, 2);
    std::memcpy(&h[36], "data", 4);
    putLe(&h[40], dataBytes, 4);
    return h;
}

}  // namespace

WavRecorder::WavRecorder(std::string path) : path_(std::move(path))
{
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_)
        throw std::runtime_error("cannot create " + path_);
    const auto header = wavHeader(0, 0);
    std::fwrite(header.data(), 1, header.size(), file_);
}

WavRecorder::~WavRecorder() { close(); }

void WavRecorder::consume(std::span<const int32_t> samples, const StreamFormat &format)
{
    if (!file_)
        return;
    if (rateHz_ == 0)
        rateHz_ = format.rateHz;
    std::vector<uint8_t> bytes(samples.size() * 3);
    packSamples(samples, 3, bytes.data());
    dataBytes_ += std::fwrite(bytes.data(), 1, bytes.size(), file_);
}

void WavRecorder::close()
{
    if (!file_)
        return;
    // A RIFF size field is 32 bits; a longer recording keeps what fits.
    const auto header = wavHeader(rateHz_, static_cast<uint32_t>(std::min<uint64_t>(dataBytes_, 0xFFFFFF00u)));
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header.data(), 1, header.size(), file_);
    std::fclose(file_);
    file_ = nullptr;
}

void writeWav(const std::string &path, uint32_t rateHz, std::span<const int32_t> stereoSamples)
{
    WavRecorder recorder(path);
    recorder.consume(stereoSamples, StreamFormat{rateHz, 3});
}

WavData readWav(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);

    const auto fail = [&](const char *why) { return std::runtime_error(path + ": " + why); };
    if (bytes.size() < 12 || std::memcmp(&bytes[0], "RIFF", 4) || std::memcmp(&bytes[8], "WAVE", 4))
        throw fail("not a RIFF WAVE file");

    WavData wav;
    unsigned channels = 0, bits = 0;
    const uint8_t *data = nullptr;
    size_t dataBytes = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = getLe(&bytes[at + 4], 4);
        const size_t body = at + 8;
        if (size > bytes.size() - body)
            throw fail("chunk runs past the end of the file");
        if (!std::memcmp(&bytes[at], "fmt ", 4) && size >= 16) {
            const uint32_t tag = getLe(&bytes[body], 2);
            // WAVE_FORMAT_EXTENSIBLE names its real format in the sub-format GUID.
            const uint32_t format = tag == 0xFFFE && size >= 26 ? getLe(&bytes[body + 24], 2) : tag;
            if (format != 1)
                throw fail("not integer PCM");
            channels = getLe(&bytes[body + 2], 2);
            wav.rateHz = getLe(&bytes[body + 4], 4);
            bits = getLe(&bytes[body + 14], 2);
        } else if (!std::memcmp(&bytes[at], "data", 4)) {
            data = &bytes[body];
            dataBytes = size;
        }
        at = body + size + (size & 1);  // chunks are word aligned
    }
    if (!data || channels == 0 || (bits != 16 && bits != 24 && bits != 32))
        throw fail("no 16/24/32-bit PCM data");

    const unsigned sampleBytes = bits / 8;
    const size_t frames = dataBytes / (sampleBytes * channels);
    wav.samples.resize(frames * kChannels);
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < kChannels; ++c) {
            // Mono plays on both channels; channels past the second are dropped.
            const unsigned source = std::min(c, channels - 1);
            const uint8_t *at = data + (f * channels + source) * sampleBytes;
            const uint32_t raw = getLe(at, static_cast<int>(sampleBytes)) << (32 - bits);
            wav.samples[f * kChannels + c] = static_cast<int32_t>(raw) >> 8;  // to 24 bits
        }
    }
    return wav;
}

}  // namespace tavik::instrument
