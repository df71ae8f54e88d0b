// Status.h - what tavik-machine reports about the running machine: one
// snapshot of the device tree, the device interfaces, the kernel's pool and
// verifier, the USB bus, the instrument, TavikDRV's MixerState and the
// attached programs and, when it runs, the daemon's audio engine, rendered
// as JSON (status --json), as a readable table (status) or as the live
// status line of the foreground run.
//
// Host code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavik::daemon {

struct RouteStatus {
    uint32_t send = 0;
    uint32_t inputFromLoopback = 0;
    uint32_t targetClient = 0;
    uint32_t targetChannel = 0;
    uint32_t exclusive = 0;
};

// The fields of the MixerState as CONTROL_PANEL_GET_MIXER_STATE returns them.
struct MixerStatus {
    uint32_t sampleRate = 0;
    uint32_t bufferSize = 0;
    uint32_t usbBufferCount = 0;
    uint32_t unit14Select = 0;
    int32_t mute[2] = {0, 0};
    int32_t attenuation[2] = {0, 0};
    uint32_t meterEnable = 0;
    uint32_t mixChannels34 = 0;
    uint32_t mixChannels56 = 0;
    RouteStatus routes[4][2];
};

// What an analyser made of a stream over the sessions of the engine: the
// pattern it expected and how the stream kept to it.
struct PatternStatus {
    std::string expected;         // "counter", "sine 1000 Hz"; "" when there is none to check
    uint64_t sessions = 0;        // engine sessions the stream was analysed in
    uint64_t lockedSessions = 0;  // of those, the ones where the pattern was seen
    uint64_t frames = 0;
    uint64_t silentFrames = 0;
    uint64_t discontinuities = 0; // gaps, repeats and jumps once locked
    uint64_t mismatchedFrames = 0;// frames off the pattern once locked
    // The pattern was seen in every session and never broken.
    bool clean() const
    {
        return sessions != 0 && lockedSessions == sessions && discontinuities == 0 && mismatchedFrames == 0;
    }
};

// One endpoint the engine streams through, totals over its sessions.
struct EngineStreamStatus {
    std::string endpoint;      // the wave filter's subdevice name
    std::string audio;         // what it plays, or where the recording goes
    bool open = false;         // a stream runs now
    uint64_t sessions = 0;     // streams opened so far
    std::string format;        // of the latest stream, "" before the first
    uint64_t packets = 0;      // written (render) or read (capture); notification mode
    uint64_t frames = 0;
    uint64_t lateErrors = 0;
    uint64_t overrunErrors = 0;
    uint64_t notReady = 0;
    uint64_t openFailures = 0;
    uint64_t glitches = 0;         // packets missed, as Windows' engine counts them
    uint64_t contractErrors = 0;   // breaches of Windows' WaveRT contract by the driver
    std::string lastBreach;        // the latest of them, "" when none
    std::string lastError;     // the running stream's latest failed request, "" when none
    PatternStatus check;       // render: at the instrument; capture: in the engine
};

struct EngineStatus {
    std::string mode;          // "notification" or "polling"
    uint32_t bufferMs = 0;     // cyclic buffer asked for
    bool asleep = false;       // streams closed for a system sleep
    std::optional<EngineStreamStatus> render;
    std::optional<EngineStreamStatus> capture;
    double recordedLevelDb[2] = {-144.0, -144.0}; // capture peak since the last look, dBFS
};

// One break in the audio and what caused it.
struct BreakRecord {
    double atSeconds = 0;   // since the machine booted
    std::string end;        // "instrument", "recording", "client 2 render" ...
    std::string cause;      // "engine wake late 9.3 ms (client 1 render ring channel 0 empty)"
};

// How late the computer itself woke the stall probe, a real-time thread
// that does nothing else on each processor (StallProbe.h).
struct ProbeStatus {
    bool running = false;
    bool realTime = false;     // every probing thread runs at its real-time priority
    unsigned processors = 0;   // probed, one thread each
    uint64_t wakes = 0;        // of all of them
    double maxLateMs = 0;      // since the probe started, on any processor
    uint64_t over2Ms = 0;      // wakes at least this much later than their deadline
    uint64_t over5Ms = 0;
    uint64_t over10Ms = 0;
};

// One stall of the computer the probe saw, or one late wake of the bus or
// the engine.
struct StallRecord {
    double atSeconds = 0; // since the machine booted
    double lateMs = 0;
    std::string what;     // "computer", "bus", "engine render", "engine capture"
    int processor = -1;   // where the probe stalled, or where the late thread woke; -1 unknown
};

// Breaks in the audio since boot, counted by kind of cause, and the moments
// that can cause them.
struct BreakStatus {
    uint64_t total = 0;
    uint64_t busFrameLate = 0;    // of the breaks, the ones each cause explains
    uint64_t engineWakeLate = 0;
    uint64_t clientRing = 0;      // a client ring ran dry or over with no late wake before it
    uint64_t instrumentClock = 0;
    uint64_t machineStall = 0;    // the computer stalled the machine's threads about as long
    uint64_t streamsRestarted = 0; // TavikDRV restarted its streams (a new buffer size, rate or URB count)
    uint64_t unexplained = 0;
    uint64_t endsOfRun = 0;       // client rings that ran dry as their client stopped: not breaks
    std::map<std::string, uint64_t> byEnd; // breaks where each end saw them
    std::vector<BreakRecord> recent; // the latest ones, oldest first
    uint64_t busLateWakes = 0;       // late moments seen, whether or not they broke anything
    double maxBusLateMs = 0;
    uint64_t engineLateWakes = 0;
    double maxEngineLateMs = 0;
    // Late wakes of the bus and the engine 2 ms or more later than the
    // computer's stalls on their processors explain (ours), and the largest
    // such excess.
    uint64_t lateBeyondComputer = 0;
    double maxBeyondComputerMs = 0;
    // Late wakes of the engine that waited out a restart of TavikDRV's
    // streams (no completion sets its event until they run again): the
    // restart's, not counted above.
    uint64_t lateOverRestart = 0;
    uint64_t ringBreaks = 0;         // TavikDRV's client-ring breaks (any client)
    double instrumentClockPpm = 0;   // the offset the instrument's clock runs at
    ProbeStatus probe;
    double bootMonotonicSeconds = 0; // CLOCK_MONOTONIC when the journal started, for lining up other programs' times
    // Stalls of the computer and late wakes of the bus and the engine of
    // 2 ms or more, oldest first (the latest ones), side by side.
    std::vector<StallRecord> stalls;
    // Real-time scheduling of the bus and audio threads.
    bool realTimeRequested = false;
    bool realTimeGranted = false;
    std::string realTimeRefusal;
    bool memoryLocked = false; // the daemon's memory is resident (real-time runs)
};

// One instrument of the machine, on its own bus.
struct InstrumentStatus {
    unsigned number = 1;          // as the plug and unplug commands take it, from 1
    std::string serialNumber;     // "" when it has none
    std::string instanceId;       // its device node, "" while it has none
    std::string state;            // of that node
    bool attached = false;
    uint64_t usbFrames = 0;       // of its bus
    uint32_t sampleRate = 0;      // of its OUT endpoint, 0 when idle
    bool mute = false;
    int volume[2] = {0, 0};
    uint64_t framesReceived = 0;
    uint64_t xruns = 0;
    double levelDb[2] = {-144.0, -144.0};
    std::optional<MixerStatus> mixerState; // its TavikDRV's, none without one started
};

struct StatusSnapshot {
    struct Device {
        std::string instanceId;
        std::string hardwareId;
        std::string driver; // service name, "" without a driver
        std::string state;
    };
    struct Interface {
        std::string classGuid; // braced
        std::string path;      // as programs open it
        bool enabled = false;
    };
    struct PoolTag {
        std::string tag;
        uint64_t allocations = 0; // blocks allocated now
        uint64_t bytes = 0;       // bytes allocated now
        uint64_t allocationsTotal = 0;
        uint64_t failures = 0;
    };
    struct Program {
        std::string name;
        int pid = 0;
        size_t handles = 0;
        size_t mappings = 0;
    };

    double uptimeSeconds = 0;
    double busSpeed = 1.0;
    std::vector<Device> devices;
    std::vector<Interface> interfaces;
    std::vector<PoolTag> pool;
    uint64_t violations = 0;
    std::string lastViolation; // "" when none
    uint64_t kernelErrors = 0; // log lines at error level

    uint64_t usbFrames = 0;
    uint64_t isoInCompleted = 0;
    uint64_t isoOutCompleted = 0;
    uint64_t controlRequests = 0;
    uint64_t urbsFailed = 0;
    uint64_t urbsCancelled = 0;

    bool attached = false;
    uint32_t sampleRate = 0; // of the instrument's OUT endpoint, 0 when idle
    bool mute = false;
    int volume[2] = {0, 0};
    uint64_t framesReceived = 0; // OUT frames the instrument took
    uint64_t xruns = 0;          // streaming microframes without a packet, both ways
    double levelDb[2] = {-144.0, -144.0}; // OUT peak since the last look, dBFS

    std::optional<MixerStatus> mixerState; // none without a started TavikDRV
    // Every instrument; the fields above are the first one's.
    std::vector<InstrumentStatus> instruments;
    std::vector<Program> programs;
    std::optional<EngineStatus> engine;    // none when tavik-machine runs no audio engine
    BreakStatus breaks;
};

// A 24-bit peak as dBFS; -144 for silence.
double PeakDb(int32_t peak);

std::string StatusJson(const StatusSnapshot &status);
std::string StatusTable(const StatusSnapshot &status);
// One line of the foreground run: rate, buffer size, URB counts, the
// instrument's received frames and level, and the engine's packets and
// recorded level when it runs.
std::string StatusLine(const StatusSnapshot &status);
// What the foreground run prints when it ends.
std::string StatusSummary(const StatusSnapshot &first, const StatusSnapshot &last);

}  // namespace tavik::daemon
