// EngineJob.cpp - the daemon's audio engine (see EngineJob.h): command-line
// sources, the analysers on both ends and the worker that follows the
// endpoints.
//
// Host code. Lock order: stateLock_, then a stream's own lock; the
// instrument's lock, then a PatternMonitor's. The worker alone opens and
// closes streams; status() only reads them under stateLock_.
#include "EngineJob.h"

#include "MachineHost.h"

#include <KernelHost.h>
#include <Utf16.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tavik::daemon {

using namespace std::chrono_literals;

namespace {

constexpr const char16_t *kRenderEndpoint = u"WaveSpeaker1";
constexpr const char16_t *kCaptureEndpoint = u"WaveMic1";
// Interface notices come in bursts (four subdevices per start); the
// endpoints are looked at once the burst is over.
constexpr auto kSettle = 100ms;
constexpr auto kRetry = 1s;
constexpr auto kSuspendLimit = 10s;
// Packets per cyclic buffer in notification mode, as the Windows engine asks.
constexpr uint32_t kNotificationCount = 2;

bool ParseNumber(const std::string &text, double *value)
{
    char *end = nullptr;
    *value = strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(*value);
}

// fromFirstFrame: every session plays the pattern from its first frame, as
// the engine's own source does; the instrument's generator runs on instead.
std::optional<instrument::Expectation> ExpectationOf(const std::optional<SourceSpec> &spec, bool fromFirstFrame)
{
    using instrument::Expectation;
    if (!spec)
        return std::nullopt;
    if (spec->kind == SourceSpec::Kind::Counter) {
        Expectation expectation{Expectation::Kind::Counter};
        expectation.fromFirstFrame = fromFirstFrame;
        return expectation;
    }
    if (spec->kind == SourceSpec::Kind::Sine)
        return Expectation{Expectation::Kind::Sine, spec->sineHz};
    return std::nullopt;
}

std::string ExpectationName(const instrument::Expectation &expectation)
{
    if (expectation.kind == instrument::Expectation::Kind::Counter)
        return "counter";
    char text[32];
    snprintf(text, sizeof(text), "sine %g Hz", expectation.sineHz);
    return text;
}

std::string FormatText(const audio::SampleLayout &layout)
{
    char text[64];
    snprintf(text, sizeof(text), "%u Hz, %u ch, %u-bit %s", layout.rateHz, unsigned(layout.channels),
             unsigned(layout.containerBytes) * 8, layout.isFloat ? "float" : "PCM");
    return text;
}

}  // namespace

// ---- sources ------------------------------------------------------------------

bool ParseSourceSpec(const std::string &text, bool allowLoopback, SourceSpec *spec, std::string *error)
{
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    const std::string &word = fields.front();
    *spec = SourceSpec{};
    if (text == "silence") {
        spec->kind = SourceSpec::Kind::Silence;
        return true;
    }
    if (text == "counter") {
        spec->kind = SourceSpec::Kind::Counter;
        return true;
    }
    if (word == "sine" && fields.size() <= 3) {
        spec->kind = SourceSpec::Kind::Sine;
        // Below half the lowest sample rate, at or below full scale.
        if (fields.size() > 1 && (!ParseNumber(fields[1], &spec->sineHz) || spec->sineHz <= 0 || spec->sineHz >= 22050)) {
            *error = "sine frequency must be above 0 and below 22050 Hz: " + text;
            return false;
        }
        if (fields.size() > 2 && (!ParseNumber(fields[2], &spec->sineDbfs) || spec->sineDbfs > 0 || spec->sineDbfs < -144)) {
            *error = "sine level must be between -144 and 0 dBFS: " + text;
            return false;
        }
        return true;
    }
    if (word == "loopback" && fields.size() <= 2) {
        double frames = spec->loopbackFrames;
        if (!allowLoopback) {
            *error = "only the instrument loops back";
            return false;
        }
        if (fields.size() > 1 && (!ParseNumber(fields[1], &frames) || frames < 0 || frames > 192000 ||
                                  frames != std::floor(frames))) {
            *error = "loopback delay must be 0 to 192000 frames: " + text;
            return false;
        }
        spec->kind = SourceSpec::Kind::Loopback;
        spec->loopbackFrames = static_cast<uint32_t>(frames);
        return true;
    }
    // Anything else names a WAV file; it is read once here so that a bad
    // file is refused before the machine boots.
    spec->kind = SourceSpec::Kind::Wav;
    spec->path = text;
    try {
        MakeSource(*spec);
    } catch (const std::exception &failure) {
        *error = failure.what();
        return false;
    }
    return true;
}

std::unique_ptr<instrument::AudioSource> MakeSource(const SourceSpec &spec)
{
    switch (spec.kind) {
    case SourceSpec::Kind::Sine: return instrument::makeSineSource(spec.sineHz, std::pow(10.0, spec.sineDbfs / 20.0));
    case SourceSpec::Kind::Counter: return instrument::makeCounterSource();
    case SourceSpec::Kind::Wav: return instrument::makeWavSource(spec.path);
    case SourceSpec::Kind::Loopback: return instrument::makeLoopbackSource(spec.loopbackFrames);
    case SourceSpec::Kind::Silence: break;
    }
    return instrument::makeSilenceSource();
}

std::string DescribeSource(const SourceSpec &spec)
{
    char text[64];
    switch (spec.kind) {
    case SourceSpec::Kind::Sine:
        snprintf(text, sizeof(text), "sine %g Hz %.1f dBFS", spec.sineHz, spec.sineDbfs);
        return text;
    case SourceSpec::Kind::Counter: return "counter";
    case SourceSpec::Kind::Wav: return spec.path;
    case SourceSpec::Kind::Loopback:
        snprintf(text, sizeof(text), "loopback (%u frames)", spec.loopbackFrames);
        return text;
    case SourceSpec::Kind::Silence: break;
    }
    return "silence";
}

// ---- analysis -----------------------------------------------------------------

// One end of the path: an analyser that checks the expected pattern during
// the engine's sessions only (before a stream starts and after it stops the
// audio is silence, which is no fault), the peak for the level display, and
// optionally a WAV recording of the session audio.
class PatternMonitor final : public instrument::AudioSink {
public:
    // end: where the pattern is checked, for the journal of breaks.
    PatternMonitor(std::optional<instrument::Expectation> expectation, BreakJournal *journal, const char *end)
        : journal_(journal), end_(end)
    {
        if (expectation) {
            analyser_.expect(*expectation);
            totals_.expected = ExpectationName(*expectation);
        }
    }

    void record(std::unique_ptr<instrument::WavRecorder> recorder)
    {
        std::lock_guard<std::mutex> guard(lock_);
        recorder_ = std::move(recorder);
    }

    void closeRecording()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (recorder_ != nullptr)
            recorder_->close();
    }

    void consume(std::span<const int32_t> samples, const instrument::StreamFormat &format) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i + 1 < samples.size(); i += 2)
            for (int c = 0; c < 2; ++c)
                peak_[c] = std::max(peak_[c], std::abs(samples[i + c]));
        if (!inSession_)
            return;
        // The journal hears of a break once audio follows it: silence the
        // stream ends in is where its session ended (a format change, the
        // engine stopping), which the session's own count forgives too. A
        // silence that audio follows broke the pattern where it began.
        const auto now = BreakJournal::Clock::now();
        const instrument::AnalyserReport before = analyser_.report();
        if (before.pendingSilentFrames == 0)
            silenceBegan_ = now;
        analyser_.consume(samples, format);
        const instrument::AnalyserReport after = analyser_.report();
        if (journal_ != nullptr)
            for (uint64_t breaks = after.confirmedDiscontinuities(); breaks > before.confirmedDiscontinuities();
                 --breaks)
                journal_->patternBreak(end_, before.pendingSilentFrames != 0 ? silenceBegan_ : now);
        if (recorder_ != nullptr)
            recorder_->consume(samples, format);
    }

    void beginSession()
    {
        std::lock_guard<std::mutex> guard(lock_);
        analyser_.reset();
        inSession_ = true;
    }

    // keep: false for a session whose stream never ran. The session's
    // stream ends here: silence it ended in is where it stopped (a format
    // change stops the old stream at the change), not a gap.
    void endSession(bool keep = true)
    {
        std::lock_guard<std::mutex> guard(lock_);
        analyser_.endOfStream();
        if (inSession_ && keep)
            fold(&totals_);
        inSession_ = false;
    }

    PatternStatus status() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        PatternStatus status = totals_;
        if (inSession_)
            fold(&status);
        return status;
    }

    void takeLevelDb(double levelDb[2])
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int c = 0; c < 2; ++c) {
            levelDb[c] = PeakDb(peak_[c]);
            peak_[c] = 0;
        }
    }

private:
    void fold(PatternStatus *into) const
    {
        const instrument::AnalyserReport report = analyser_.report();
        into->sessions++;
        into->lockedSessions += report.locked ? 1 : 0;
        into->frames += report.frames;
        into->silentFrames += report.silentFrames;
        into->discontinuities += report.discontinuities;
        into->mismatchedFrames += report.mismatchedFrames;
    }

    BreakJournal *const journal_;
    const char *const end_;
    mutable std::mutex lock_;
    instrument::Analyser analyser_;
    PatternStatus totals_;
    bool inSession_ = false;
    BreakJournal::Clock::time_point silenceBegan_; // of the silence held back, if one is
    int32_t peak_[2] = {0, 0};
    std::unique_ptr<instrument::WavRecorder> recorder_;
};

namespace {

// The instrument's source, with every OUT frame it receives shown to a
// monitor as well.
class ObservedSource final : public instrument::AudioSource {
public:
    ObservedSource(std::unique_ptr<instrument::AudioSource> inner, std::shared_ptr<PatternMonitor> monitor)
        : inner_(std::move(inner)), monitor_(std::move(monitor))
    {
    }

    void produce(std::span<int32_t> samples, const instrument::StreamFormat &format) override
    {
        inner_->produce(samples, format);
    }

    void observeOut(std::span<const int32_t> samples, const instrument::StreamFormat &format) override
    {
        inner_->observeOut(samples, format);
        monitor_->consume(samples, format);
    }

private:
    std::unique_ptr<instrument::AudioSource> inner_;
    std::shared_ptr<PatternMonitor> monitor_;
};

}  // namespace

// ---- the job ------------------------------------------------------------------

struct EngineJob::Role {
    const char16_t *endpointName;
    bool capture;
    std::shared_ptr<PatternMonitor> monitor;
    std::unique_ptr<audio::EngineStream> stream;  // worker writes under stateLock_
    std::u16string filterPath;                    // of the open stream
    std::optional<std::chrono::steady_clock::time_point> retryAt;  // after a failed open
    EngineStreamStatus totals;                    // closed streams' counters
};

EngineJob::EngineJob(machine::Machine &machine, instrument::Instrument &instrument, EngineJobOptions options)
    : machine_(machine), instrument_(instrument), options_(std::move(options))
{
}

EngineJob::~EngineJob()
{
    stop();
}

bool EngineJob::start(std::string *error)
{
    // What comes back through the instrument: the played pattern when it
    // loops back, its own generator's otherwise.
    const std::optional<SourceSpec> returned =
        options_.instrumentSource.kind == SourceSpec::Kind::Loopback ? options_.play
                                                                     : std::optional(options_.instrumentSource);
    const bool loopback = options_.instrumentSource.kind == SourceSpec::Kind::Loopback;
    played_ = std::make_shared<PatternMonitor>(ExpectationOf(options_.play, true), options_.journal, "instrument");
    recorded_ = std::make_shared<PatternMonitor>(ExpectationOf(returned, loopback), options_.journal, "recording");
    if (!options_.recordPath.empty()) {
        try {
            recorded_->record(std::make_unique<instrument::WavRecorder>(options_.recordPath));
        } catch (const std::exception &failure) {
            *error = failure.what();
            return false;
        }
    }
    instrument_.setSource(std::make_unique<ObservedSource>(MakeSource(options_.instrumentSource), played_));

    port_ = machine_.connectProcess("audiodg");
    if (port_ == nullptr) {
        *error = "the audio engine's process was refused";
        return false;
    }
    subscription_ = port_->subscribeInterfaceChanges(KSCATEGORY_AUDIO, [this](bool, const std::u16string &) {
        std::lock_guard<std::mutex> guard(wakeLock_);
        changed_ = true;
        wakeSignal_.notify_all();
    });

    if (options_.play) {
        render_ = std::make_unique<Role>(Role{kRenderEndpoint, false, played_});
        render_->totals.audio = DescribeSource(*options_.play);
    }
    capture_ = std::make_unique<Role>(Role{kCaptureEndpoint, true, recorded_});
    capture_->totals.audio = options_.recordPath.empty() ? "analyser" : "analyser, " + options_.recordPath;
    for (Role *role : {render_.get(), capture_.get()})
        if (role != nullptr)
            role->totals.endpoint = Utf16ToUtf8(role->endpointName);

    KH_TRACE(DPFLTR_INFO_LEVEL, "engine", "audio engine: play %s, record %s, instrument source %s, %s mode, %u ms\n",
             options_.play ? DescribeSource(*options_.play).c_str() : "nothing", capture_->totals.audio.c_str(),
             DescribeSource(options_.instrumentSource).c_str(),
             options_.mode == audio::BufferMode::Notification ? "notification" : "polling", options_.bufferMs);
    worker_ = std::thread([this] { run(); });
    return true;
}

void EngineJob::stop()
{
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(wakeLock_);
            quit_ = true;
            wakeSignal_.notify_all();
        }
        worker_.join();
    }
    if (port_ != nullptr) {
        // Returns once no notice is being delivered to this job any more.
        port_->unsubscribe(subscription_);
        port_.reset();
    }
    if (recorded_ != nullptr)
        recorded_->closeRecording();
}

void EngineJob::powerNotice(uint32_t event)
{
    std::unique_lock<std::mutex> wake(wakeLock_);
    if (event == kPbtApmSuspend) {
        // The streams stop before the devices power down.
        asleep_ = true;
        sleepReady_ = false;
        wakeSignal_.notify_all();
        if (!wakeSignal_.wait_for(wake, kSuspendLimit, [this] { return sleepReady_ || quit_; }))
            KH_TRACE(DPFLTR_ERROR_LEVEL, "engine", "audio engine: streams still open at the suspend\n");
    } else if ((event == kPbtApmResumeAutomatic || event == kPbtApmResumeSuspend) && asleep_) {
        asleep_ = false;
        changed_ = true;
        wakeSignal_.notify_all();
    }
}

void EngineJob::run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point changedAt{};
    bool pending = false;
    std::unique_lock<std::mutex> wake(wakeLock_);
    while (!quit_) {
        if (changed_) {
            changed_ = false;
            pending = true;
            changedAt = Clock::now();
        }
        const bool asleep = asleep_;
        const bool rescan = !asleep && pending && Clock::now() - changedAt >= kSettle;
        pending = pending && !rescan;
        wake.unlock();
        if (asleep)
            closeSession("system sleep");
        else
            tick(rescan);
        wake.lock();
        if (asleep && asleep_) {
            sleepReady_ = true;
            wakeSignal_.notify_all();
        }
        wakeSignal_.wait_for(wake, 50ms, [&] { return quit_ || changed_ || asleep_ != asleep; });
    }
    wake.unlock();
    closeSession("engine stopped");
}

void EngineJob::tick(bool rescan)
{
    const auto now = std::chrono::steady_clock::now();
    Role *roles[] = {capture_.get(), render_.get()};  // capture first: it hears the render start
    for (Role *role : roles) {
        if (role != nullptr && role->stream != nullptr && role->stream->formatChanged()) {
            // The engine takes the new device format by opening anew.
            closeSession("format change");
            rescan = true;
            break;
        }
    }
    for (Role *role : roles)
        rescan = rescan || (role != nullptr && role->retryAt && now >= *role->retryAt);
    if (!rescan)
        return;

    const std::vector<audio::Endpoint> endpoints = audio::findEndpoints(*port_);
    for (Role *role : roles) {
        if (role == nullptr || role->stream == nullptr)
            continue;
        const bool present = std::any_of(endpoints.begin(), endpoints.end(), [role](const audio::Endpoint &e) {
            return e.filterPath == role->filterPath;
        });
        if (!present) {
            closeSession("endpoint removed");
            break;
        }
    }
    for (Role *role : roles) {
        if (role == nullptr || role->stream != nullptr)
            continue;
        const auto found = std::find_if(endpoints.begin(), endpoints.end(), [role](const audio::Endpoint &e) {
            return e.filterName == role->endpointName && e.capture == role->capture;
        });
        if (found == endpoints.end())
            role->retryAt.reset();  // until it appears
        else if (!role->retryAt || now >= *role->retryAt)
            openRole(*role, *found);
    }
}

void EngineJob::openRole(Role &role, const audio::Endpoint &endpoint)
{
    audio::StreamOptions streamOptions;
    streamOptions.mode = options_.mode;
    streamOptions.bufferMs = options_.bufferMs;
    streamOptions.notificationCount = kNotificationCount;
    streamOptions.watchFormatChange = true;
    streamOptions.busSpeed = options_.speed;
    // The engine is paced in real time; the bus, and so the device, runs at
    // its speed.
    streamOptions.clock = [speed = options_.speed > 0 ? options_.speed : 1.0] {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return int64_t(double(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) * speed / 100.0);
    };
    if (options_.journal != nullptr)
        streamOptions.onLateWake = [journal = options_.journal](bool capture, double lateMs, int sleptOn) {
            // Called on the engine's thread, just woken: the processor it woke on.
            journal->engineLate(capture, lateMs, sched_getcpu(), sleptOn);
        };
    std::unique_ptr<audio::EngineStream> stream;
    NTSTATUS status = audio::EngineStream::open(*port_, endpoint, streamOptions, &stream);
    if (NT_SUCCESS(status)) {
        if (role.capture)
            stream->setSink(role.monitor);
        else
            stream->setSource(MakeSource(*options_.play));
        role.monitor->beginSession();
        status = stream->start();
        if (!NT_SUCCESS(status))
            role.monitor->endSession(false);
    }
    const std::string name = Utf16ToUtf8(role.endpointName);
    if (!NT_SUCCESS(status)) {
        // Logged once per try-again period; the endpoint may be going.
        KH_TRACE(DPFLTR_WARNING_LEVEL, "engine", "audio engine: %s does not open: %08X, trying again\n", name.c_str(),
                 unsigned(status));
        std::lock_guard<std::mutex> guard(stateLock_);
        role.totals.openFailures++;
        role.retryAt = std::chrono::steady_clock::now() + kRetry;
        return;
    }
    // Polling: the engine looks once per period, Windows' 10 ms unless asked
    // for less; a buffer shorter than two periods is looked at twice per
    // buffer, as an engine whose period fits its buffer would.
    const double pollMs = std::min<double>(options_.pollPeriodMs, options_.bufferMs / 2.0) / options_.speed;
    stream->startPaced(static_cast<uint32_t>(std::max(1.0, pollMs)));
    KH_TRACE(DPFLTR_INFO_LEVEL, "engine", "audio engine: %s streaming: %s, %s buffer of %u bytes, %u-byte packets\n",
             name.c_str(), FormatText(stream->layout()).c_str(),
             stream->bufferMode() == audio::BufferMode::Notification ? "notification" : "polling",
             unsigned(stream->bufferBytes()), unsigned(stream->packetBytes()));
    std::lock_guard<std::mutex> guard(stateLock_);
    role.totals.sessions++;
    role.totals.format = FormatText(stream->layout());
    role.filterPath = endpoint.filterPath;
    role.retryAt.reset();
    role.stream = std::move(stream);
}

void EngineJob::closeSession(const char *reason)
{
    std::vector<Role *> open;
    for (Role *role : {render_.get(), capture_.get()})
        if (role != nullptr && role->stream != nullptr)
            open.push_back(role);
    if (open.empty())
        return;
    // Every analysis ends before any stream stops: a stopping render is a
    // gap in what the capture hears, not a fault of the path.
    for (Role *role : open)
        role->monitor->endSession();
    for (Role *role : open) {
        role->stream->stopPaced();
        role->stream->stop();
    }
    std::vector<std::unique_ptr<audio::EngineStream>> closed;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        for (Role *role : open) {
            const audio::StreamStats stats = role->stream->stats();
            role->totals.packets += stats.packets;
            role->totals.frames += stats.frames;
            role->totals.lateErrors += stats.lateErrors;
            role->totals.overrunErrors += stats.overrunErrors;
            role->totals.notReady += stats.notReady;
            role->totals.glitches += stats.glitches;
            role->totals.contractErrors += stats.contractErrors;
            if (stats.lastBreach != nullptr)
                role->totals.lastBreach = stats.lastBreach;
            closed.push_back(std::move(role->stream));
            role->filterPath.clear();
        }
    }
    closed.clear();  // handles closed, buffers unmapped
    KH_TRACE(DPFLTR_INFO_LEVEL, "engine", "audio engine: streams closed (%s)\n", reason);
}

EngineStreamStatus EngineJob::roleStatus(const Role &role) const
{
    EngineStreamStatus status = role.totals;
    if (role.stream != nullptr) {
        const audio::StreamStats stats = role.stream->stats();
        status.open = true;
        status.packets += stats.packets;
        status.frames += stats.frames;
        status.lateErrors += stats.lateErrors;
        status.overrunErrors += stats.overrunErrors;
        status.notReady += stats.notReady;
        status.glitches += stats.glitches;
        status.contractErrors += stats.contractErrors;
        if (stats.lastBreach != nullptr)
            status.lastBreach = stats.lastBreach;
        if (stats.lastError != STATUS_SUCCESS) {
            char text[16];
            snprintf(text, sizeof(text), "0x%08X", unsigned(stats.lastError));
            status.lastError = text;
        }
    }
    status.check = role.monitor->status();
    return status;
}

EngineStatus EngineJob::status(bool sampleLevel)
{
    EngineStatus status;
    status.mode = options_.mode == audio::BufferMode::Notification ? "notification" : "polling";
    status.bufferMs = options_.bufferMs;
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        status.asleep = asleep_;
    }
    std::lock_guard<std::mutex> guard(stateLock_);
    if (render_ != nullptr)
        status.render = roleStatus(*render_);
    if (capture_ != nullptr)
        status.capture = roleStatus(*capture_);
    if (recorded_ != nullptr && sampleLevel)
        recorded_->takeLevelDb(recordedLevelDb_);
    status.recordedLevelDb[0] = recordedLevelDb_[0];
    status.recordedLevelDb[1] = recordedLevelDb_[1];
    return status;
}

}  // namespace tavik::daemon
