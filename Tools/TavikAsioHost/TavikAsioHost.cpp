/*
 * tavik-asio-host - an ASIO host program on the Win32 stand-in: it finds an
 * installed ASIO driver, loads its module, initialises it, streams a
 * counter pattern through its buffers for a while (pumping its window
 * messages, as a host's main thread does) and reports what it saw, one
 * line per fact (the counter's round trip beside the latency the driver
 * reports), then stops, disposes and unloads; it fails when the counter
 * did not come back whole. Each break is lined up with the stalls of this
 * computer that the machine's probes saw over the run (MachineStalls.h):
 * a break just after the computer stalled is the computer's, not a fault,
 * and does not fail the check. With --panel-command it is instead a panel's
 * pipe client that sends one PanelCommand.
 *
 * Host program. It attaches to the tavik-machine of $TAVIK_MACHINE_RUNTIME
 * (or the default runtime folder) like any program of the machine.
 */
#include "AsioHost.h"
#include "MachineStalls.h"

#include <MachineWire.h>
#include <TavikPanelCommand.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tavik::asio::AsioHost;
using tavik::asio::HostRecord;
using tavik::asio::InstalledDriver;

const char kUsage[] =
    "usage: tavik-asio-host [options]                stream through an installed ASIO driver\n"
    "       tavik-asio-host --panel-command TEXT     send one PanelCommand (e.g. sr48000) to the driver's pipe\n"
    "options:\n"
    "  --modules DIR     where AsioDrivers.txt and the driver modules are (default BIN/../modules)\n"
    "  --driver NAME     the installed driver to load (default the first)\n"
    "  --rate HZ         setSampleRate before the buffers are made\n"
    "  --buffer FRAMES   buffer size (default the driver's preferred size)\n"
    "  --inputs N        input buffers, channels 0..N-1 (default 2)\n"
    "  --outputs N       output buffers, channels 0..N-1 (default 2)\n"
    "  --seconds S       how long to stream (default 2)\n"
    "  --until-reset     stop streaming as soon as the driver asks for a reset\n"
    "  --control-panel   call controlPanel after init\n"
    "  --idle            make no buffers: stay initialised for --seconds, then unload\n"
    "  --no-timeinfo     refuse kAsioSupportsTimeInfo (plain bufferSwitch)\n"
    "  --no-check        report what came back without judging it\n"
    "  --no-realtime     leave the driver's time-critical thread at normal priority\n"
    "  --start-after F   with the buffers made, wait until file F exists, then start\n"
    "The counter played on the outputs must come back whole on the inputs (the\n"
    "instrument looping back). Each break is lined up with the stalls of this\n"
    "computer that the machine saw: a break just after one is the computer's.\n"
    "The exit code is 3 when the counter broke without such a stall or no buffer\n"
    "switch came, 1 when the driver refused, 2 for bad arguments.\n";

struct Options {
    std::string modules;
    std::string driver;
    double rate = 0;
    long buffer = 0;
    long inputs = 2;
    long outputs = 2;
    double seconds = 2;
    bool untilReset = false;
    bool controlPanel = false;
    bool idle = false;
    bool timeInfo = true;
    bool realTime = true;
    bool check = true;
    std::string startAfter;
    std::string panelCommand;
};

// False for a command line that kUsage does not describe (a number that
// does not read as one included).
bool Parse(int argc, char **argv, Options &o)
{
    CLI::App app("", "tavik-asio-host");
    // No --help: every mistake, an unknown option included, shows kUsage.
    app.set_help_flag();
    // An option given again: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--modules", o.modules);
    app.add_option("--driver", o.driver);
    app.add_option("--rate", o.rate);
    app.add_option("--buffer", o.buffer);
    app.add_option("--inputs", o.inputs);
    app.add_option("--outputs", o.outputs);
    app.add_option("--seconds", o.seconds);
    app.add_option("--start-after", o.startAfter);
    app.add_option("--panel-command", o.panelCommand);
    app.add_flag("--until-reset", o.untilReset);
    app.add_flag("--control-panel", o.controlPanel);
    app.add_flag("--idle", o.idle);
    CLI::Option *noRealTime = app.add_flag("--no-realtime");
    CLI::Option *noTimeInfo = app.add_flag("--no-timeinfo");
    CLI::Option *noCheck = app.add_flag("--no-check");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &) {
        return false;
    }
    o.realTime = noRealTime->count() == 0;
    o.timeInfo = noTimeInfo->count() == 0;
    o.check = noCheck->count() == 0;
    return true;
}

void Say(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    putchar('\n');
    fflush(stdout);
}

int SendPanelCommand(const std::string &text)
{
    if (text.size() > PANEL_COMMAND_MAX_TEXT) {
        Say("error the command is longer than %u characters", PANEL_COMMAND_MAX_TEXT);
        return 2;
    }
    HANDLE pipe =
        CreateFileA(PANEL_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        Say("error no pipe server, error %lu", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    /* The 20-byte message, as the panel writes it. */
    char message[PANEL_COMMAND_BYTES] = {};
    memcpy(message, text.data(), text.size());
    DWORD written = 0;
    const BOOL sent = WriteFile(pipe, message, sizeof(message), &written, nullptr);
    CloseHandle(pipe);
    Say(sent ? "sent %s" : "error %s not written", text.c_str());
    return sent ? 0 : 1;
}

void PumpMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
}

// One line per input, with the counter's round trip beside the latency the
// driver reports, then each break with the cause the host sees and whether
// the computer stalled just before it. *whole: every input brought the
// counter back whole; *computers: it broke, but only just after stalls of
// the computer.
void ReportInputs(const HostRecord &record, long reportedRoundTrip, const tavik::tools::MachineStalls &stalls,
                  double startedAt, bool *whole, bool *computers)
{
    bool locked = true;
    *whole = true;
    for (size_t i = 0; i < record.inputs.size(); ++i) {
        const tavik::asio::InputAnalysis &in = record.inputs[i];
        Say("input %zu locked %d frames %llu discontinuities %llu", i, in.locked ? 1 : 0,
            static_cast<unsigned long long>(in.frames), static_cast<unsigned long long>(in.discontinuities));
        if (in.roundTripKnown)
            Say("input %zu round-trip %lld..%lld last %lld reported %ld", i, static_cast<long long>(in.roundTripMin),
                static_cast<long long>(in.roundTripMax), static_cast<long long>(in.roundTripLast), reportedRoundTrip);
        *whole = *whole && in.locked && in.discontinuities == 0;
        locked = locked && in.locked;
    }
    // When it broke (CLOCK_MONOTONIC), to line up with the machine.
    if (!record.breakTimes.empty()) {
        std::string times;
        for (double at : record.breakTimes)
            times += " " + std::to_string(at);
        Say("breaks at%s", times.c_str());
    }
    // Each with its cause, as far as the host sees one (a buffer switch of
    // the broken frames' round trip that came late, or frames the driver
    // dropped there), and whether the computer stalled just before.
    if (stalls.known) {
        size_t computer = 0;
        double longest = 0;
        for (const tavik::tools::MachineStall &stall : stalls.stalls) {
            if (stall.what == "computer" && stall.atSeconds >= startedAt) {
                ++computer;
                longest = std::max(longest, stall.lateMs);
            }
        }
        Say("computer-stalls %zu of 2 ms or more over the run, max %.1f ms", computer, longest);
    } else {
        Say("computer-stalls unknown: %s", stalls.unknown.c_str());
    }
    size_t afterStalls = 0;
    for (const tavik::asio::BreakCause &cause : record.breakCauses) {
        const tavik::tools::BreakJudgement judgement = tavik::tools::JudgeBreak(stalls, cause.atSeconds);
        afterStalls += judgement.computer ? 1 : 0;
        Say("break at %f: %s; %s", cause.atSeconds, cause.text.c_str(), judgement.text.c_str());
    }
    if (!record.breakCauses.empty())
        Say("breaks %zu: %zu just after the computer stalled (the computer's), %zu without (look into these)",
            record.breakCauses.size(), afterStalls, record.breakCauses.size() - afterStalls);
    *computers = !*whole && locked && !record.breakCauses.empty() && record.breakCauses.size() < tavik::asio::kBreakTimesKept &&
                 afterStalls == record.breakCauses.size();
}

int Stream(const Options &o)
{
    const std::string modules = o.modules.empty() ? tavik::asio::DefaultModulesFolder() : o.modules;
    const InstalledDriver *chosen = nullptr;
    const std::vector<InstalledDriver> drivers = tavik::asio::InstalledDrivers(modules);
    for (const InstalledDriver &driver : drivers)
        if (chosen == nullptr && (o.driver.empty() || driver.name == o.driver))
            chosen = &driver;
    if (chosen == nullptr) {
        Say("error no installed ASIO driver%s%s in %s", o.driver.empty() ? "" : " named ", o.driver.c_str(),
            modules.c_str());
        return 2;
    }
    CoInitialize(nullptr);
    AsioHost host;
    std::string error;
    if (!host.load(*chosen, &error)) {
        Say("error %s", error.c_str());
        return 1;
    }
    IASIO *driver = host.driver();
    char name[32] = {};
    driver->getDriverName(name);
    Say("driver %s version %ld", name, long(driver->getDriverVersion()));
    if (!driver->init(nullptr)) {
        char text[124] = {};
        driver->getErrorMessage(text);
        Say("init-failed %s", text);
        return 1;
    }
    LONG inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    Say("channels %ld %ld", long(inputs), long(outputs));
    LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    Say("buffer-size %ld %ld %ld %ld", long(minSize), long(maxSize), long(preferred), long(granularity));
    if (o.rate != 0) {
        if (driver->canSampleRate(o.rate) != ASE_OK || driver->setSampleRate(o.rate) != ASE_OK) {
            Say("error rate %.0f refused", o.rate);
            return 1;
        }
    }
    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    Say("rate %.0f", rate);
    if (o.controlPanel)
        Say("control-panel %ld", long(driver->controlPanel()));
    if (o.idle) {
        // A host that has the driver open and streams nothing (another
        // program of the machine may).
        Say("idle");
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
        while (std::chrono::steady_clock::now() < end) {
            PumpMessages();
            std::this_thread::sleep_for(5ms);
        }
        Say("unloaded %ld", long(host.unload()));
        CoUninitialize();
        return 0;
    }

    const LONG frames = o.buffer != 0 ? LONG(o.buffer) : preferred;
    const ASIOError created = host.createBuffers(LONG(o.inputs), LONG(o.outputs), frames, o.timeInfo);
    if (created != ASE_OK) {
        char text[124] = {};
        driver->getErrorMessage(text);
        Say("error createBuffers %ld: %s", long(created), text);
        return 1;
    }
    LONG inputLatency = 0, outputLatency = 0;
    driver->getLatencies(&inputLatency, &outputLatency);
    Say("buffers %ld latency %ld %ld", long(frames), long(inputLatency), long(outputLatency));
    if (!o.startAfter.empty()) {
        Say("waiting %s", o.startAfter.c_str());
        while (access(o.startAfter.c_str(), F_OK) != 0) {
            PumpMessages();
            std::this_thread::sleep_for(5ms);
        }
    }
    const ASIOError started = driver->start();
    if (started != ASE_OK) {
        char text[124] = {};
        driver->getErrorMessage(text);
        Say("error start %ld: %s", long(started), text);
        Say("stop %ld", long(driver->stop()));
        Say("dispose %ld", long(host.disposeBuffers()));
        Say("unloaded %ld", long(host.unload()));
        CoUninitialize();
        return 1;
    }
    Say("started");
    // On the clock of the host's breaks and the machine's stalls.
    const double startedAt = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    auto nextReport = std::chrono::steady_clock::now() + 1s;
    uint64_t resetsSeen = 0;
    while (std::chrono::steady_clock::now() < end) {
        PumpMessages();
        const tavik::asio::HostProgress progress = host.progress();
        for (; resetsSeen < progress.resetRequests; ++resetsSeen)
            Say("reset-request");
        if (o.untilReset && resetsSeen > 0)
            break;
        if (std::chrono::steady_clock::now() >= nextReport) {
            Say("switches %llu", static_cast<unsigned long long>(progress.bufferSwitches));
            nextReport += 1s;
        }
        std::this_thread::sleep_for(5ms);
    }
    const HostRecord record = host.record();
    Say("switches %llu", static_cast<unsigned long long>(record.bufferSwitches));
    for (LONG change : record.bufferSizeChanges)
        Say("buffer-size-change %ld", long(change));
    for (double change : record.sampleRateChanges)
        Say("rate-change %.0f", change);
    if (record.resyncRequests != 0)
        Say("resync-requests %llu", static_cast<unsigned long long>(record.resyncRequests));
    // How late the switches came (on this computer's clock, against the
    // earliest of the last half second) and what the driver dropped.
    Say("late-switches %llu max %.1f ms", static_cast<unsigned long long>(record.lateSwitches),
        record.maxSwitchLateMs);
    Say("lock-waits %llu max %.1f ms", static_cast<unsigned long long>(record.lockWaits), record.maxLockWaitMs);
    if (record.drops != 0)
        Say("dropped-frames %llu in %llu drops", static_cast<unsigned long long>(record.droppedFrames),
            static_cast<unsigned long long>(record.drops));
    if (record.latencyChanges != 0)
        Say("latency-changes %llu", static_cast<unsigned long long>(record.latencyChanges));
    // The counter played on the outputs comes back through the instrument's
    // loopback: with both directions, every input must bring it back whole,
    // or break only where this computer stalled.
    const tavik::tools::MachineStalls stalls =
        tavik::tools::AskMachineForStalls(tavik::wire::SocketPath(tavik::wire::DefaultRuntimeFolder()));
    bool whole = false, computers = false;
    ReportInputs(record, long(inputLatency) + long(outputLatency), stalls, startedAt, &whole, &computers);
    const bool checked = !o.check || o.inputs == 0 || o.outputs == 0 || o.untilReset || whole || computers;
    const bool switched = !o.check || record.bufferSwitches > 0;
    Say("stop %ld", long(driver->stop()));
    Say("dispose %ld", long(host.disposeBuffers()));
    Say("unloaded %ld", long(host.unload()));
    CoUninitialize();
    if (!switched)
        Say("check-failed no buffer switch");
    else if (!checked)
        Say("check-failed the counter did not come back whole (is the instrument looping back?)");
    else if (o.check && computers)
        Say("check-passed the counter broke only just after this computer stalled (not a fault of the drivers)");
    return switched && checked ? 0 : 3;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!Parse(argc, argv, options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!options.panelCommand.empty())
        return SendPanelCommand(options.panelCommand);
    // The driver's time-critical and MMCSS threads run real-time where the
    // host allows it; TAVIK_REALTIME in the environment wins.
    setenv("TAVIK_REALTIME", options.realTime ? "on" : "off", 0);
    return Stream(options);
}
