// Audio.h - the instrument's audio ends: sources that feed its IN endpoint
// (silence, sine or counter generator, loopback of its OUT stream, WAV file)
// and sinks that take its OUT endpoint (the analyser, a WAV recorder).
//
// Host-side simulation code. Samples are interleaved stereo int32 values
// holding signed 24-bit audio (see Wire.h); every call happens with the
// instrument's lock held, so sources and sinks need no locking of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// libsndfile's file handle (sndfile.h).
struct sf_private_tag;
typedef struct sf_private_tag SNDFILE;

namespace tavik::instrument {

struct StreamFormat {
    uint32_t rateHz = 48000;
    uint8_t bytesPerSample = 3;  // 2 at alternate 1, 3 at alternate 2
};

// ---- Sources --------------------------------------------------------------

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fills the next samples.size() / 2 frames of the IN stream.
    virtual void produce(std::span<int32_t> samples, const StreamFormat &format) = 0;
    // Sees every OUT frame the device receives (the loopback keeps them).
    virtual void observeOut(std::span<const int32_t> samples, const StreamFormat &format) {}
    // A microframe of the IN stream in which no OUT packet arrived: the
    // output was silent for that long (frames at the IN stream's clock).
    virtual void observeSilentOut(size_t frames) {}
    // The IN stream starts again (its interface took a streaming alternate).
    virtual void restart() {}
};

// The counter pattern for bit-exact checks: frame f carries 2f on the left and
// 2f + 1 on the right, counted in units of the wire sample and wrapping at
// its width, so it survives 16-bit as well as 24-bit packing unchanged.
int32_t counterSample(uint64_t frame, int channel, uint8_t bytesPerSample);

std::unique_ptr<AudioSource> makeSilenceSource();
// level: peak amplitude as a fraction of full scale (0..1).
std::unique_ptr<AudioSource> makeSineSource(double frequencyHz, double level);
std::unique_ptr<AudioSource> makeCounterSource();
// The OUT stream comes back delayed by delayFrames (the device's internal
// path). The IN packet of a microframe is made before that microframe's OUT
// packet arrives, so a delay shorter than one packet cannot be kept: the IN
// stream then carries silence where the OUT stream has not arrived yet.
std::unique_ptr<AudioSource> makeLoopbackSource(uint32_t delayFrames);
// Plays a WAV file (16/24/32-bit integer or float, mono or stereo; channels
// past the second are dropped) in a loop, whatever its rate. Throws
// std::runtime_error with the reason when the file is unusable.
std::unique_ptr<AudioSource> makeWavSource(const std::string &path);

// ---- Sinks ----------------------------------------------------------------

class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void consume(std::span<const int32_t> samples, const StreamFormat &format) = 0;
};

// What the analyser compares the OUT stream with.
struct Expectation {
    enum class Kind { None, Counter, Sine };
    Kind kind = Kind::None;
    double sineHz = 0.0;          // Sine: frequency at the OUT rate
    int32_t toleranceLsb = 8;     // Sine: allowed error in wire LSBs
    // Counter: the pattern starts at frame 0 here (a stream's first frame);
    // what comes before it belongs to an earlier stream and is not checked.
    bool fromFirstFrame = false;
};

struct AnalyserReport {
    uint64_t frames = 0;
    int32_t peak[2] = {0, 0};     // largest |sample|, 24-bit units
    uint64_t silentFrames = 0;    // both samples 0
    bool locked = false;          // the expected pattern has been seen
    uint64_t discontinuities = 0; // breaks of the pattern after it locked
    uint64_t mismatchedFrames = 0;// frames off the pattern while locked or relocking
    // Silence after the pattern, held back: counted above as a break, which
    // it stays only if something follows it before the stream ends.
    uint64_t pendingSilentFrames = 0;
    // The breaks that stay whatever follows: not the silence held back,
    // which is where the stream ended if nothing follows it.
    uint64_t confirmedDiscontinuities() const { return discontinuities - (pendingSilentFrames != 0 ? 1 : 0); }
};

// Counts, measures and checks the OUT stream; optionally keeps its first
// frames for byte-exact comparisons.
class Analyser final : public AudioSink {
public:
    void consume(std::span<const int32_t> samples, const StreamFormat &format) override;
    void expect(const Expectation &expectation);
    void keepFrames(size_t limitFrames);
    void reset();
    // The stream ended: silence since the pattern last played is where it
    // stopped, not a gap in it. A gap counts once the pattern (or anything
    // else) comes back after it; until then report() shows it as one.
    void endOfStream();
    AnalyserReport report() const;
    const std::vector<int32_t> &keptSamples() const { return kept_; }

private:
    void checkCounter(const int32_t *frame, uint8_t bytesPerSample);
    void checkSine(const int32_t *frame, const StreamFormat &format);
    void offPattern();
    bool silenceFits(const StreamFormat &format) const;

    Expectation expectation_;
    AnalyserReport report_;
    size_t keepLimitFrames_ = 0;
    std::vector<int32_t> kept_;
    // Pattern state: in step with the pattern, the next counter value (left
    // sample, wire units) and, for the sine, the two previous frames.
    bool inStep_ = false;
    bool started_ = false;          // fromFirstFrame: frame 0 was seen
    uint64_t pendingSilence_ = 0;   // silent frames since the pattern stopped
    uint32_t nextCounter_ = 0;
    int historyFrames_ = 0;
    int32_t history_[2][2] = {};
};

// Streams the OUT stream into a 24-bit stereo PCM WAV at the rate of the
// first samples it sees; the header is completed on close or destruction.
// Throws std::runtime_error when the file cannot be created.
class WavRecorder final : public AudioSink {
public:
    explicit WavRecorder(std::string path);
    ~WavRecorder() override;
    void consume(std::span<const int32_t> samples, const StreamFormat &format) override;
    void close();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    SNDFILE *file_ = nullptr;
    uint32_t rateHz_ = 0;
    bool started_ = false;
};

// ---- WAV files ------------------------------------------------------------

struct WavData {
    uint32_t rateHz = 0;
    std::vector<int32_t> samples;  // stereo interleaved, 24-bit
};
// Throws std::runtime_error with the reason on a file it cannot read as WAV.
WavData readWav(const std::string &path);
void writeWav(const std::string &path, uint32_t rateHz, std::span<const int32_t> stereoSamples);

}  // namespace tavik::instrument
