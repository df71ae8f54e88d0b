// Audio.cpp - sources and sinks of the instrument's audio, and WAV files.
// Host-side simulation code.
#include <Instrument/Audio.h>
#include <Instrument/Wire.h>

#include <sndfile.h>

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
        : delaySamples_(static_cast<size_t>(delayFrames) * kChannels),
          limitSamples_((static_cast<size_t>(delayFrames) + 192000) * kChannels)
    {
        fifo_.assign(delaySamples_, 0);
    }

    // The loop is analog: a new stream hears the output delayFrames late
    // again, not after what an earlier stream left on its way.
    void restart() override { fifo_.assign(delaySamples_, 0); }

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
        keepLastSecond();
    }

    // The loop is a time, not a count of samples: an output that starts
    // late, or misses a microframe, is heard that much later, so the silence
    // it left goes round the loop too.
    void observeSilentOut(size_t frames) override
    {
        fifo_.insert(fifo_.end(), frames * kChannels, 0);
        keepLastSecond();
    }

private:
    // With no IN stream reading, keep only the most recent second.
    void keepLastSecond()
    {
        if (fifo_.size() > limitSamples_)
            fifo_.erase(fifo_.begin(),
                        fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_.size() - limitSamples_));
    }

    size_t delaySamples_;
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
        report.pendingSilentFrames = pendingSilence_;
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
//
// libsndfile reads and writes the files. It hands out samples as full-scale
// 32-bit integers whatever the file holds (16/24/32-bit, float), so the
// instrument's 24-bit samples go in shifted up by 8 bits and come out
// shifted down by 8.

namespace {

constexpr int kFileShift = 8;

struct SndfileCloser {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// A 24-bit stereo PCM WAV for writing; null with the reason on failure.
SndfileHandle createWav(const std::string &path, uint32_t rateHz, std::string *error)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(rateHz);
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SndfileHandle file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file)
        *error = sf_strerror(nullptr);
    return file;
}

}  // namespace

WavRecorder::WavRecorder(std::string path) : path_(std::move(path))
{
    // The rate is known with the first samples; until then the file is an
    // empty one at the stream's default rate, so a recording that never
    // starts still leaves a valid file.
    std::string error;
    file_ = createWav(path_, StreamFormat{}.rateHz, &error).release();
    if (!file_)
        throw std::runtime_error("cannot create " + path_ + ": " + error);
    rateHz_ = StreamFormat{}.rateHz;
}

WavRecorder::~WavRecorder() { close(); }

void WavRecorder::consume(std::span<const int32_t> samples, const StreamFormat &format)
{
    if (!file_)
        return;
    if (!started_) {
        started_ = true;
        if (format.rateHz != rateHz_) {
            // Nothing is written yet: make the file again at the stream's rate.
            sf_close(file_);
            std::string error;
            file_ = createWav(path_, format.rateHz, &error).release();
            if (!file_)
                return;
            rateHz_ = format.rateHz;
        }
    }
    std::vector<int> scaled(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        scaled[i] = static_cast<int>(static_cast<uint32_t>(samples[i]) << kFileShift);
    sf_writef_int(file_, scaled.data(), static_cast<sf_count_t>(samples.size() / kChannels));
}

void WavRecorder::close()
{
    if (!file_)
        return;
    // Closing completes the header's sizes.
    sf_close(file_);
    file_ = nullptr;
}

void writeWav(const std::string &path, uint32_t rateHz, std::span<const int32_t> stereoSamples)
{
    WavRecorder recorder(path);
    recorder.consume(stereoSamples, StreamFormat{rateHz, 3});
}

WavData readWav(const std::string &path)
{
    SF_INFO info{};
    SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file)
        throw std::runtime_error("cannot open " + path + ": " + sf_strerror(nullptr));
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64)
        throw std::runtime_error(path + ": not a WAV file");
    if (info.channels < 1)
        throw std::runtime_error(path + ": no audio channels");
    // A float sample past full scale clips rather than wrapping around.
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    WavData wav;
    wav.rateHz = static_cast<uint32_t>(info.samplerate);
    const size_t channels = static_cast<size_t>(info.channels);
    std::vector<int> block(4096 * channels);
    for (;;) {
        const sf_count_t frames = sf_readf_int(file.get(), block.data(), 4096);
        if (frames <= 0)
            break;
        for (sf_count_t f = 0; f < frames; ++f)
            for (size_t c = 0; c < static_cast<size_t>(kChannels); ++c) {
                // Mono plays on both channels; channels past the second are dropped.
                const int sample = block[static_cast<size_t>(f) * channels + std::min(c, channels - 1)];
                wav.samples.push_back(sample >> kFileShift);
            }
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR)
        throw std::runtime_error(path + ": " + sf_strerror(file.get()));
    return wav;
}

}  // namespace tavik::instrument
