// DefaultsStress.cpp - panel_defaults_stress: factory defaults over and
// over while the machine's audio engine plays and records, each after a
// random device state, watching for a stream that stops.
//
// Run by scripts/panel-defaults-stress, which starts tavik-machine with its
// audio engine and a TavikPan on an X server. Each cycle sets a random
// state the way the panel does (rate with the WaveRT notices, USB buffers,
// latency, mute, volumes; now and then an unplug and plug), then restores
// the factory defaults the way a user does: a relayed "/defaults" start or
// a click on Settings > Factory Defaults (xdotool). It then waits for the
// defaults and checks that the engine's recording, its playback and both
// isochronous streams move on. A stall prints the cycle, the state before
// it and the machine's status, and the program exits 1.
//
// Test tool (a user program of the machine); not run by CI.
#include <PanelDevice.h>

#include <DeviceLink.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string machinePath;
std::string panelPath;

std::string run(const std::string &command)
{
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t bytes;
        while ((bytes = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, bytes);
        pclose(pipe);
    }
    return output;
}

json status()
{
    const std::string text = run(machinePath + " status --json 2>/dev/null");
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
}

bool isDefaults(const json &s)
{
    const json &m = s["mixerState"];
    return !m.is_null() && m["sampleRate"] == 48000 && m["mute"][0] == 0 && m["attenuation"][0] == 0 &&
           m["attenuation"][1] == 0 && m["usbBufferCount"] == 5 && m["bufferSize"] == 256;
}

template <typename Predicate> bool waitFor(Predicate predicate, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

uint64_t counter(const json &s, const char *a, const char *b, const char *c = nullptr)
{
    const json *node = &s[a];
    if (node->is_null())
        return 0;
    node = &(*node)[b];
    if (node->is_null())
        return 0;
    if (c != nullptr)
        node = &(*node)[c];
    return node->is_number() ? node->get<uint64_t>() : 0;
}

// Every stream moves on within the limit: engine capture and render
// packets, isochronous IN and OUT completions.
std::string stalledStreams(std::chrono::milliseconds limit)
{
    const json first = status();
    std::string stalled;
    waitFor(
        [&] {
            const json now = status();
            stalled.clear();
            const struct {
                const char *name;
                uint64_t before, after;
            } moved[] = {
                {"engine capture", counter(first, "engine", "capture", "packets"),
                 counter(now, "engine", "capture", "packets")},
                {"engine render", counter(first, "engine", "render", "packets"),
                 counter(now, "engine", "render", "packets")},
                {"iso in", counter(first, "usb", "isoInCompleted"), counter(now, "usb", "isoInCompleted")},
                {"iso out", counter(first, "usb", "isoOutCompleted"), counter(now, "usb", "isoOutCompleted")},
            };
            for (const auto &m : moved)
                if (m.after <= m.before + 2)
                    stalled += std::string(stalled.empty() ? "" : ", ") + m.name;
            return stalled.empty();
        },
        limit);
    return stalled;
}

bool clickFactoryDefaults()
{
    // The menu bar's "Settings" and the first item of its menu, from the
    // panel window's top-left corner.
    const std::string window = run("xdotool search --name '^Tavik v2.0.0.0$' 2>/dev/null | head -1");
    if (window.empty())
        return false;
    const std::string id = window.substr(0, window.find('\n'));
    run("xdotool mousemove --window " + id + " 70 12 click 1");
    std::this_thread::sleep_for(300ms);
    run("xdotool mousemove --window " + id + " 90 38 click 1");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: panel_defaults_stress TAVIK-MACHINE TAVIKPAN [CYCLES [SEED]]\n");
        return 2;
    }
    machinePath = argv[1];
    panelPath = argv[2];
    const int cycles = argc > 3 ? atoi(argv[3]) : 200;
    const unsigned seed = argc > 4 ? unsigned(atoi(argv[4])) : std::random_device()();
    std::mt19937 random(seed);
    printf("seed %u, %d cycles\n", seed, cycles);

    startDeviceListener(nullptr, [](void *, DeviceLink *, int) {});
    if (panelLink == nullptr) {
        fprintf(stderr, "no device\n");
        return 2;
    }
    const int rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    const int latencies[] = {32, 64, 128, 256, 512, 1024};
    int stalls = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const int rate = rates[random() % 6];
        const int latency = latencies[random() % 6];
        const int buffers = 2 + int(random() % 6);
        const int mute = int(random() % 2);
        const int attenuation = 6 * int(random() % 8);
        const bool replug = random() % 20 == 0;
        const bool relay = random() % 2 == 0;
        char state[160];
        snprintf(state, sizeof(state), "rate %d latency %d buffers %d mute %d attenuation %d%s, %s", rate, latency,
                 buffers, mute, attenuation, replug ? ", unplug and plug" : "",
                 relay ? "relayed /defaults" : "menu Factory Defaults");

        if (replug) {
            // This program pumps no window messages: it lets go of the device
            // itself, so that the removal can finish.
            stopDeviceListener();
            run(machinePath + " unplug");
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
            // The plug is refused while the removal is still going on.
            waitFor([] { return system((machinePath + " plug >/dev/null 2>&1").c_str()) == 0; }, 20s);
            if (!waitFor([] { return !status()["mixerState"].is_null(); }, 20s))
                printf("cycle %d: the device did not start again after the plug\n", cycle);
            startDeviceListener(nullptr, [](void *, DeviceLink *, int) {});
        }
        changeSampleRate(rate);
        setUsbBuffers(buffers);
        setUsbLatency(latency);
        setVolume(0, attenuation);
        setVolume(1, attenuation / 2);
        if (panelLink != nullptr && panelLink->queryMixerState(&mixerStateCache)) {
            mixerStateCache.Mute[0] = ULONG(mute);
            setMixerState(&mixerStateCache);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));

        if (relay)
            run(panelPath + " /defaults");
        else if (!clickFactoryDefaults())
            fprintf(stderr, "cycle %d: no panel window to click\n", cycle);
        if (!waitFor([] { return isDefaults(status()); }, 15s)) {
            printf("cycle %d (%s): the defaults did not arrive: %s\n", cycle, state, status()["mixerState"].dump().c_str());
            ++stalls;
            continue;
        }
        const std::string stalled = stalledStreams(6s);
        if (!stalled.empty()) {
            ++stalls;
            printf("cycle %d (%s): STALL of %s\n%s\n", cycle, state, stalled.c_str(), status().dump().c_str());
            fflush(stdout);
            if (getenv("STRESS_STOP_AT_STALL") != nullptr)
                break;
        } else {
            printf("cycle %d ok (%s)\n", cycle, state);
        }
        fflush(stdout);
    }
    stopDeviceListener();
    printf("%d stalls in %d cycles\n", stalls, cycles);
    return stalls == 0 ? 0 : 1;
}
