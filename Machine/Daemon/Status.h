// Status.h - what tavik-machine reports about the running machine: one
// snapshot of the device tree, the device interfaces, the kernel's pool and
// verifier, the USB bus, the instrument, TavikDRV's MixerState and the
// attached programs, rendered as JSON (status --json), as a readable table
// (status) or as the live status line of the foreground run.
//
// Host code.
#pragma once

#include <cstdint>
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
    std::vector<Program> programs;
};

std::string StatusJson(const StatusSnapshot &status);
std::string StatusTable(const StatusSnapshot &status);
// One line of the foreground run: rate, buffer size, URB counts, the
// instrument's received frames and level.
std::string StatusLine(const StatusSnapshot &status);
// What the foreground run prints when it ends.
std::string StatusSummary(const StatusSnapshot &first, const StatusSnapshot &last);

}  // namespace tavik::daemon
