// EngineJob.h - the audio engine tavik-machine runs on its own machine: it
// plays a source through the "WaveSpeaker1" endpoint and records
// "WaveMic1" the way the Windows audio engine uses TavikWDM's WaveRT
// endpoints, opening the streams when the endpoints appear and closing them
// when the endpoints go (unplug), the pin's format changes or the system
// sleeps, and opening them again afterwards. The instrument sends back what
// it is given (its loopback by default), so the recording shows the path
// both ways. Analysers check the played pattern where it arrives at the
// instrument and where the engine records it.
//
// Host code in the daemon. The engine is a user process of the machine
// ("audiodg", over the in-process transport); a worker thread of its own
// opens and closes streams, each stream is paced by its own thread.
#pragma once

#include "Breaks.h"
#include "Status.h"

#include <AudioEngine/AudioEngine.h>
#include <Instrument/Instrument.h>
#include <Machine/Machine.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavik::daemon {

// An audio source given on the command line.
struct SourceSpec {
    enum class Kind { Silence, Sine, Counter, Wav, Loopback };
    Kind kind = Kind::Silence;
    double sineHz = 1000.0;
    double sineDbfs = -6.0;
    uint32_t loopbackFrames = 480;  // the instrument's internal delay
    std::string path;               // Wav
};

// "silence", "sine[:HZ[:DBFS]]", "counter", "loopback[:FRAMES]" (only the
// instrument can loop back) or the path of a PCM WAV file; false with a
// reason when the text names none of them or the file cannot be played.
bool ParseSourceSpec(const std::string &text, bool allowLoopback, SourceSpec *spec, std::string *error);
std::unique_ptr<instrument::AudioSource> MakeSource(const SourceSpec &spec);
std::string DescribeSource(const SourceSpec &spec);

struct EngineJobOptions {
    std::optional<SourceSpec> play;  // played on WaveSpeaker1; none: nothing played
    std::string recordPath;          // WAV file of what WaveMic1 records, "" for none
    SourceSpec instrumentSource{SourceSpec::Kind::Loopback};
    audio::BufferMode mode = audio::BufferMode::Notification;
    uint32_t bufferMs = 20;          // cyclic buffer the engine asks for: two 10 ms packets
    uint32_t pollPeriodMs = 10;      // polling mode: Windows' engine period
    double speed = 1.0;              // bus pace, for the polling period
    BreakJournal *journal = nullptr; // where breaks and late wakes are told
};

class PatternMonitor;

class EngineJob {
public:
    EngineJob(machine::Machine &machine, instrument::Instrument &instrument, EngineJobOptions options);
    ~EngineJob();
    EngineJob(const EngineJob &) = delete;
    EngineJob &operator=(const EngineJob &) = delete;

    // Gives the instrument its source, creates the recording and starts
    // the worker, which opens the streams once the endpoints are there.
    bool start(std::string *error);
    // Closes the streams and the recording; the engine process ends.
    void stop();
    // PBT_xxx of WM_POWERBROADCAST: a suspend returns once the streams are
    // closed, a resume lets them open again.
    void powerNotice(uint32_t event);
    // sampleLevel: take the recorded peak since the last sample as the level.
    EngineStatus status(bool sampleLevel);

private:
    struct Role;

    void run();
    void tick(bool rescan);
    void openRole(Role &role, const audio::Endpoint &endpoint);
    void closeSession(const char *reason);
    EngineStreamStatus roleStatus(const Role &role) const;

    machine::Machine &machine_;
    instrument::Instrument &instrument_;
    const EngineJobOptions options_;
    std::unique_ptr<machine::DirectUserPort> port_;
    uint64_t subscription_ = 0;
    std::shared_ptr<PatternMonitor> played_;    // the OUT stream at the instrument
    std::shared_ptr<PatternMonitor> recorded_;  // what the engine records
    std::unique_ptr<Role> render_;
    std::unique_ptr<Role> capture_;

    // The worker's wake-ups: interface changes, power notices, stop.
    std::mutex wakeLock_;
    std::condition_variable wakeSignal_;
    bool changed_ = true;   // scan the endpoints again
    bool asleep_ = false;
    bool sleepReady_ = false;
    bool quit_ = false;
    std::thread worker_;

    mutable std::mutex stateLock_;  // the roles' streams and totals, for status()
    double recordedLevelDb_[2] = {-144.0, -144.0};
};

}  // namespace tavik::daemon
