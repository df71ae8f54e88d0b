// tavik-machine - the simulated PC as a program.
//
// Host program. "tavik-machine [run]" boots the machine (state folder with
// the registry, the instrument plugged into a paced USB bus, TavikDRV and
// the other drivers bound to their devices) and serves user programs over
// the Unix socket in its runtime folder until it is interrupted, stopped or
// --seconds have passed, showing a live status line; the kernel's debug
// output goes to its log with timestamps. With --play or --record it also
// runs the audio engine on TavikWDM's endpoints (EngineJob.h). The other
// commands talk to the running machine: status [--json], plug, unplug,
// sleep, wake, stop.
#include "EngineJob.h"
#include "KernelLog.h"
#include "MachineHost.h"

#include <HostScheduling.h>
#include <KernelHost.h>
#include <Utf16.h>
#include <Machine/UserSocketServer.h>
#include <MachineCommand.h>
#include <MachineWire.h>
#include <UsbBus.h>

#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavik::daemon::EngineJob;
using tavik::daemon::EngineJobOptions;
using tavik::daemon::HostOptions;
using tavik::daemon::MachineHost;
using tavik::daemon::SourceSpec;
using tavik::daemon::StatusSnapshot;
using tavik::machine::UserSocketServer;
namespace wire = tavik::wire;

const char kUsage[] =
    "usage: tavik-machine [run] [options]      boot the machine and serve programs (foreground)\n"
    "       tavik-machine status [--json]       state of the running machine\n"
    "       tavik-machine plug | unplug [--instrument N]\n"
    "                                            plug instrument N (default 1) in, or pull\n"
    "                                            its cable\n"
    "       tavik-machine sleep | wake           system sleep (S3) and wake\n"
    "       tavik-machine stop                   stop the running machine\n"
    "options (all commands):\n"
    "  --runtime DIR        runtime folder with the socket (default $TAVIK_MACHINE_RUNTIME,\n"
    "                       $XDG_RUNTIME_DIR/tavik-machine or /tmp/tavik-machine-UID)\n"
    "options of the other commands:\n"
    "  --timeout N          give up when the machine has not answered within N seconds\n"
    "                       (default 30)\n"
    "options of run:\n"
    "  --state DIR          state folder: registry and log (default $TAVIK_MACHINE_STATE,\n"
    "                       $XDG_STATE_HOME/tavik-machine or ~/.local/state/tavik-machine)\n"
    "  --log FILE           the kernel's log (default STATE/machine.log)\n"
    "  --seconds N          stop after N seconds and print a summary\n"
    "  --speed X            bus pace, 1 = real time (default 1), at most 1000000\n"
    "  --instruments N      instruments plugged in, 1 or 2, each on a USB bus of its own\n"
    "                       (default 1); the audio engine uses the first one's endpoints\n"
    "  --modules DIR        where TavikDRV.so and TavikWDM.so are (default BIN/../modules)\n"
    "  --driver ID=MODULE   also bind a driver module to a hardware ID\n"
    "  --root-device ID=MODULE  the same, and add a root device with that ID\n"
    "  --quiet              no live status line\n"
    "  --no-realtime        leave the bus and engine threads at normal priority\n"
    "  --clock-ppm N        the instrument's clock runs N ppm fast (negative: slow)\n"
    "                       against the host's, -1000 to 1000 (default 0)\n"
    "  --play SOURCE        the audio engine plays SOURCE on \"WaveSpeaker1\" and records\n"
    "                       \"WaveMic1\": sine[:HZ[:DBFS]] (1000 Hz, -6 dBFS), counter,\n"
    "                       silence, FILE.wav, or none (the default: no engine)\n"
    "  --record FILE.wav    the audio engine records \"WaveMic1\" into FILE.wav\n"
    "  --engine-mode MODE   notification (default) or polling buffers\n"
    "  --engine-buffer-ms N the engine's cyclic buffer, 2 to 200 ms (default 20: two\n"
    "                       10 ms packets in notification mode)\n"
    "  --engine-period-ms N how often the engine looks at the position in polling\n"
    "                       mode, 1 to 10 ms (default 10, as Windows' engine; at most\n"
    "                       half the buffer)\n"
    "  --instrument-source SOURCE  what the instrument sends back: loopback[:FRAMES]\n"
    "                       (the default with the engine), silence, sine[:HZ[:DBFS]],\n"
    "                       counter or FILE.wav; every instrument sends it\n";

struct Arguments {
    std::string command = "run";
    std::vector<std::string> commandArguments; // what goes to a running machine
    std::string runtimeFolder;
    std::string stateFolder;
    std::string logPath;
    std::string modulesFolder;
    double seconds = 0;
    double speed = 1.0;
    double timeoutSeconds = 30;
    bool quiet = false;
    bool realTime = true;
    double clockPpm = 0;
    double instruments = 1;
    double instrument = 1; // of plug and unplug
    std::vector<HostOptions::ExtraDriver> extraDrivers;
    std::string play = "none";
    std::string recordPath;
    std::string instrumentSource;
    std::string engineMode = "notification";
    std::string engineBufferMs = "20";
    std::string enginePeriodMs = "10";
};

const std::vector<std::string> kCommands = {"run", "status", "plug", "unplug", "sleep", "wake", "stop"};

// ID=MODULE of --driver and --root-device, as the binding it adds.
bool ParseDriver(const std::string &text, bool rootDevice, Arguments &arguments)
{
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        return false;
    const std::string id = text.substr(0, equals);
    arguments.extraDrivers.push_back({Utf8ToUtf16(id), text.substr(equals + 1), rootDevice});
    return true;
}

// A number as strtod reads the whole text, from lower (above it when
// aboveLower) to upper; never NaN. Every occurrence is checked, the last
// one counts.
void AddNumber(CLI::App &app, const char *name, double *into, double lower, bool aboveLower, double upper)
{
    const auto inRange = [=](const std::string &text) {
        char *end = nullptr;
        const double number = strtod(text.c_str(), &end);
        return end != text.c_str() && *end == '\0' && (aboveLower ? number > lower : number >= lower) &&
               number <= upper;
    };
    app.add_option_function<std::string>(name, [into](const std::string &text) { *into = strtod(text.c_str(), nullptr); })
        ->check(CLI::Validator([inRange](std::string &text) { return inRange(text) ? std::string() : "out of range"; },
                               "", ""));
}

// False for a command line that kUsage does not describe.
bool Parse(int argc, char **argv, Arguments &arguments)
{
    CLI::App app("", "tavik-machine");
    // No --help: every mistake, an unknown option included, shows kUsage.
    app.set_help_flag();
    // An option may come again; the last one counts (--driver and
    // --root-device add one binding each).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    CLI::Option *command = app.add_option("command", arguments.command)->check(CLI::IsMember(kCommands));
    CLI::Option *json = app.add_flag("--json");
    // Text checked where it is used.
    app.add_option("--runtime", arguments.runtimeFolder);
    app.add_option("--state", arguments.stateFolder);
    app.add_option("--log", arguments.logPath);
    app.add_option("--modules", arguments.modulesFolder);
    app.add_option("--play", arguments.play);
    app.add_option("--record", arguments.recordPath);
    app.add_option("--instrument-source", arguments.instrumentSource);
    app.add_option("--engine-mode", arguments.engineMode);
    app.add_option("--engine-buffer-ms", arguments.engineBufferMs);
    app.add_option("--engine-period-ms", arguments.enginePeriodMs);
    constexpr double kUnbounded = std::numeric_limits<double>::infinity();
    AddNumber(app, "--seconds", &arguments.seconds, 0, false, kUnbounded);
    AddNumber(app, "--speed", &arguments.speed, 0, true, tavik::usb::UsbBus::kMaxPacedSpeed);
    AddNumber(app, "--timeout", &arguments.timeoutSeconds, 0, true, kUnbounded);
    AddNumber(app, "--clock-ppm", &arguments.clockPpm, -1000, false, 1000);
    CLI::Option *instruments = app.add_option("--instruments", arguments.instruments)->check(CLI::Range(1, 2));
    CLI::Option *instrument = app.add_option("--instrument", arguments.instrument)->check(CLI::Range(1, 2));
    // The bindings keep the order of the command line.
    for (const bool rootDevice : {false, true})
        app.add_option_function<std::string>(rootDevice ? "--root-device" : "--driver",
                                             [rootDevice, &arguments](const std::string &text) {
                                                 if (!ParseDriver(text, rootDevice, arguments))
                                                     throw CLI::ValidationError(text, "not ID=MODULE");
                                             })
            ->trigger_on_parse();
    app.add_flag("--quiet", arguments.quiet);
    CLI::Option *noRealTime = app.add_flag("--no-realtime");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &) {
        return false;
    }
    // --json belongs to status and comes after it.
    if (json->count() != 0) {
        const std::vector<CLI::Option *> order = app.parse_order();
        if (arguments.command != "status" ||
            std::find(order.begin(), order.end(), command) > std::find(order.begin(), order.end(), json))
            return false;
    }
    // --instruments belongs to run, --instrument to plug and unplug; both
    // are whole numbers.
    if ((instruments->count() != 0 && arguments.command != "run") ||
        (instrument->count() != 0 && arguments.command != "plug" && arguments.command != "unplug") ||
        arguments.instruments != static_cast<int>(arguments.instruments) ||
        arguments.instrument != static_cast<int>(arguments.instrument))
        return false;
    arguments.realTime = noRealTime->count() == 0;
    arguments.commandArguments.push_back(arguments.command);
    arguments.commandArguments.insert(arguments.commandArguments.end(), json->count(), "--json");
    if (instrument->count() != 0)
        arguments.commandArguments.push_back(std::to_string(static_cast<int>(arguments.instrument)));
    return true;
}

std::string EnvironmentOr(const char *name, const std::string &fallback)
{
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string DefaultStateFolder()
{
    if (const char *state = getenv("TAVIK_MACHINE_STATE"); state != nullptr && *state != '\0')
        return state;
    if (const char *xdg = getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/tavik-machine";
    return EnvironmentOr("HOME", "/tmp") + "/.local/state/tavik-machine";
}

std::filesystem::path ProgramFolder()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

// ---- commands to a running machine ------------------------------------------

using wire::kNoAnswer;
using wire::kNoMachine;

// The command's exit code and answer (MachineCommand.h), with a path too
// long for a socket said here.
int SendCommand(const std::string &socketPath, const std::vector<std::string> &words,
                std::chrono::steady_clock::time_point deadline, std::string *answer)
{
    sockaddr_un address;
    if (!wire::UnixAddress(socketPath, &address)) {
        fprintf(stderr, "tavik-machine: socket path too long: %s\n", socketPath.c_str());
        return 2;
    }
    return wire::SendCommand(socketPath, words, deadline, answer);
}

// A command to the running machine. SIGINT and SIGTERM end it as they end
// any program; a machine that does not answer within --timeout ends it too.
int RunCommand(const Arguments &arguments, const std::string &socketPath)
{
    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(arguments.timeoutSeconds));
    std::string answer;
    const int exitCode = SendCommand(socketPath, arguments.commandArguments, Clock::now() + limit, &answer);
    if (exitCode == kNoAnswer) {
        fprintf(stderr, "tavik-machine: the machine at %s did not answer within %g s\n", socketPath.c_str(),
                arguments.timeoutSeconds);
        return 1;
    }
    if (exitCode < 0) {
        fprintf(stderr, "tavik-machine: no machine is running at %s\n", socketPath.c_str());
        return 1;
    }
    fputs(answer.c_str(), stdout);
    if (arguments.command == "stop" && exitCode == 0) {
        // Back only when the machine has shut down (its socket is gone).
        for (int waited = 0; waited < 600; ++waited) {
            std::string ignored;
            if (SendCommand(socketPath, {"status"}, Clock::now() + limit, &ignored) == kNoMachine)
                return 0;
            usleep(100000);
        }
        fprintf(stderr, "tavik-machine: the machine did not stop within 60 s\n");
        return 1;
    }
    return exitCode;
}

// ---- the foreground run ---------------------------------------------------------

// The audio engine's options from the command line: none when it does not
// run. False, with the reason, for a source or value it cannot use.
bool EngineOptions(const Arguments &arguments, double speed, std::optional<EngineJobOptions> *engine,
                   std::optional<SourceSpec> *instrumentSource, std::string *error)
{
    EngineJobOptions options;
    options.speed = speed;
    if (arguments.engineMode != "notification" && arguments.engineMode != "polling") {
        *error = "--engine-mode: notification or polling";
        return false;
    }
    options.mode = arguments.engineMode == "polling" ? tavik::audio::BufferMode::Polling
                                                     : tavik::audio::BufferMode::Notification;
    char *end = nullptr;
    const unsigned long bufferMs = strtoul(arguments.engineBufferMs.c_str(), &end, 10);
    if (end == arguments.engineBufferMs.c_str() || *end != '\0' || bufferMs < 2 || bufferMs > 200) {
        *error = "--engine-buffer-ms: 2 to 200 ms";
        return false;
    }
    options.bufferMs = static_cast<uint32_t>(bufferMs);
    const unsigned long periodMs = strtoul(arguments.enginePeriodMs.c_str(), &end, 10);
    if (end == arguments.enginePeriodMs.c_str() || *end != '\0' || periodMs < 1 || periodMs > 10) {
        *error = "--engine-period-ms: 1 to 10 ms";
        return false;
    }
    options.pollPeriodMs = static_cast<uint32_t>(periodMs);
    SourceSpec spec;
    if (arguments.play != "none") {
        if (!tavik::daemon::ParseSourceSpec(arguments.play, false, &spec, error)) {
            *error = "--play: " + *error;
            return false;
        }
        options.play = spec;
    }
    if (!arguments.instrumentSource.empty()) {
        if (!tavik::daemon::ParseSourceSpec(arguments.instrumentSource, true, &spec, error)) {
            *error = "--instrument-source: " + *error;
            return false;
        }
        *instrumentSource = spec;
        options.instrumentSource = spec;
    }
    options.recordPath = arguments.recordPath;
    if (options.play || !options.recordPath.empty())
        *engine = options;
    return true;
}

// A line for a terminal no wider than it, so that rewriting it in place
// never wraps.
std::string FitTerminal(const std::string &line)
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2 || line.size() < size.ws_col)
        return line;
    return line.substr(0, size.ws_col - 1);
}

int Run(const Arguments &arguments, const std::string &runtimeFolder)
{
    HostOptions options;
    options.stateFolder = arguments.stateFolder.empty() ? DefaultStateFolder() : arguments.stateFolder;
    options.modulesFolder =
        arguments.modulesFolder.empty() ? ProgramFolder().parent_path() / "modules" : std::filesystem::path(arguments.modulesFolder);
    options.speed = arguments.speed;
    options.clockPpm = arguments.clockPpm;
    options.instruments = static_cast<unsigned>(arguments.instruments);
    options.extraDrivers = arguments.extraDrivers;
    std::optional<EngineJobOptions> engineOptions;
    std::optional<SourceSpec> instrumentSource;
    std::string optionError;
    if (!EngineOptions(arguments, options.speed, &engineOptions, &instrumentSource, &optionError)) {
        fprintf(stderr, "tavik-machine: %s\n", optionError.c_str());
        return 2;
    }
    std::filesystem::create_directories(options.stateFolder);
    const std::string logPath =
        arguments.logPath.empty() ? (options.stateFolder / "machine.log").string() : arguments.logPath;
    FILE *log = tavik::daemon::OpenTimestampedLog(logPath);
    if (log == nullptr) {
        fprintf(stderr, "tavik-machine: cannot open the log %s: %s\n", logPath.c_str(), strerror(errno));
        return 1;
    }
    KhLogSetSink(log);
    // Every line reaches the log file: the kernel's capture keeps only the
    // latest, so that a machine serving programs for days holds no more for
    // it than after its first hour.
    KhLogSetCaptureLimit(10000);
    // A violation is reported (status, summary, exit code) instead of
    // ending the machine under the programs attached to it.
    KhVerifierSetMode(KH_VERIFIER_MODE::Record);
    KH_TRACE(DPFLTR_INFO_LEVEL, "machine", "tavik-machine %d starting: state %s, runtime %s\n", int(getpid()),
             options.stateFolder.c_str(), runtimeFolder.c_str());

    std::atomic<bool> stopRequested{false};
    std::atomic<UserSocketServer *> server{nullptr};
    std::atomic<EngineJob *> engine{nullptr};
    int exitCode = 0;
    {
        MachineHost host(options, [&server, &engine](uint32_t event) {
            if (UserSocketServer *s = server.load())
                s->broadcastPower(event);
            // Programs hear of a suspend first, then the engine closes its
            // streams; on resume the other way round.
            if (EngineJob *e = engine.load())
                e->powerNotice(event);
        });
        std::string error;
        // Until the run loop takes the stop signals, one ends the boot where
        // it is (a driver that hangs, a registry the user gives up on): the
        // registry file is replaced only whole or appended to in one write,
        // so nothing is left half written.
        std::atomic<bool> booting{true};
        std::thread bootWatch([&booting, &stopRequested, log] {
            sigset_t stopSignals;
            sigemptyset(&stopSignals);
            sigaddset(&stopSignals, SIGINT);
            sigaddset(&stopSignals, SIGTERM);
            while (booting) {
                const timespec tick{0, 50 * 1000 * 1000};
                const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
                if (signal <= 0)
                    continue;
                if (!booting) {
                    stopRequested = true;
                    return;
                }
                KH_TRACE(DPFLTR_WARNING_LEVEL, "machine", "boot ended by %s\n", strsignal(signal));
                fprintf(stderr, "tavik-machine: boot ended by %s\n", strsignal(signal));
                KhLogSetSink(nullptr); // what the log holds is written first
                fflush(log);
                _exit(128 + signal);
            }
        });
        const bool booted = host.boot(&error);
        booting = false;
        bootWatch.join();
        if (!booted) {
            fprintf(stderr, "tavik-machine: %s\n", error.c_str());
            exitCode = 1;
        }
        // The engine starts before any command can come (a sleep it would
        // not hear of).
        std::unique_ptr<EngineJob> job;
        if (exitCode == 0 && engineOptions) {
            engineOptions->journal = &host.journal();
            job = std::make_unique<EngineJob>(host.machine(), host.instrument(), *engineOptions);
            // The other instruments send what the first one does; a
            // loopback (the default) returns what each one is sent.
            for (unsigned index = 1; index < host.instrumentCount(); ++index)
                host.instrument(index).setSource(tavik::daemon::MakeSource(engineOptions->instrumentSource));
            if (job->start(&error)) {
                engine = job.get();
            } else {
                fprintf(stderr, "tavik-machine: the audio engine: %s\n", error.c_str());
                exitCode = 1;
            }
        } else if (exitCode == 0 && instrumentSource) {
            for (unsigned index = 0; index < host.instrumentCount(); ++index)
                host.instrument(index).setSource(tavik::daemon::MakeSource(*instrumentSource));
        }
        auto snapshot = [&](bool sampleLevel) {
            StatusSnapshot taken = host.snapshot(sampleLevel);
            if (EngineJob *e = engine.load())
                taken.engine = e->status(sampleLevel);
            return taken;
        };
        auto handler = [&](const std::vector<std::string> &words) -> UserSocketServer::CommandResult {
            const std::string command = words.empty() ? std::string() : words.front();
            KH_TRACE(DPFLTR_INFO_LEVEL, "machine", "command: %s\n", command.c_str());
            if (command == "status") {
                StatusSnapshot taken = snapshot(false);
                if (UserSocketServer *s = server.load())
                    for (const auto &p : s->processes())
                        taken.programs.push_back({p.name, p.pid, p.handles, p.mappings});
                const bool json = words.size() > 1 && words[1] == "--json";
                return {0, json ? tavik::daemon::StatusJson(taken) : tavik::daemon::StatusTable(taken)};
            }
            if (command == "stop") {
                // The machine goes down only once the caller has its answer;
                // shutting the server down closes every connection.
                return {0, "stopping\n", [&stopRequested] {
                            stopRequested = true;
                            kill(getpid(), SIGTERM);
                        }};
            }
            MachineHost::Result result;
            // The instrument of plug and unplug, counted from 1.
            const unsigned index = words.size() > 1 ? static_cast<unsigned>(std::max(1, atoi(words[1].c_str())) - 1) : 0;
            if (command == "plug")
                result = host.plug(index);
            else if (command == "unplug")
                result = host.unplug(index);
            else if (command == "sleep")
                result = host.sleep();
            else if (command == "wake")
                result = host.wake();
            else
                result = {2, "unknown command: " + command + "\n"};
            return {result.exitCode, result.text, {}};
        };
        std::unique_ptr<UserSocketServer> serving;
        if (exitCode == 0) {
            serving = std::make_unique<UserSocketServer>(wire::SocketPath(runtimeFolder), handler);
            if (!serving->start(&error)) {
                fprintf(stderr, "tavik-machine: %s\n", error.c_str());
                exitCode = 1;
                serving.reset();
            }
            server = serving.get();
        }
        if (exitCode == 0) {
            printf("tavik-machine: running (pid %d)\n  socket  %s\n  state   %s\n  log     %s\n", int(getpid()),
                   wire::SocketPath(runtimeFolder).c_str(), options.stateFolder.c_str(), logPath.c_str());
            for (const std::string &binding : host.bindings())
                printf("  driver  %s\n", binding.c_str());
            {
                // Said once, here and in the log; status reports it too.
                const tavik::host::RealTimeState realTime = tavik::host::RealTimeStatus();
                const std::string scheduling =
                    !realTime.requested ? std::string("normal priority (--no-realtime)")
                    : realTime.granted  ? "real-time: bus SCHED_FIFO " + std::to_string(tavik::host::kUsbBusPriority) +
                                             ", audio threads " +
                                             std::to_string(tavik::host::kMultimediaTaskPriority)
                                        : realTime.refusal;
                printf("  sched   %s\n", scheduling.c_str());
                KH_TRACE(realTime.requested && !realTime.granted ? DPFLTR_WARNING_LEVEL : DPFLTR_INFO_LEVEL, "machine",
                         "scheduling: %s\n", scheduling.c_str());
                if (arguments.clockPpm != 0)
                    printf("  clock   the instrument runs %+g ppm against the host\n", arguments.clockPpm);
            }
            if (engineOptions)
                printf("  engine  plays %s, records WaveMic1%s%s; the instrument sends back %s\n",
                       engineOptions->play ? (tavik::daemon::DescribeSource(*engineOptions->play) + " on WaveSpeaker1").c_str()
                                           : "nothing",
                       engineOptions->recordPath.empty() ? "" : " into ", engineOptions->recordPath.c_str(),
                       tavik::daemon::DescribeSource(engineOptions->instrumentSource).c_str());
            fflush(stdout);

            const StatusSnapshot first = snapshot(true);
            const bool terminal = isatty(STDOUT_FILENO) != 0;
            const auto started = std::chrono::steady_clock::now();
            sigset_t stopSignals;
            sigemptyset(&stopSignals);
            sigaddset(&stopSignals, SIGINT);
            sigaddset(&stopSignals, SIGTERM);
            unsigned ticks = 0;
            for (;;) {
                const timespec tick{0, 250 * 1000 * 1000};
                if (sigtimedwait(&stopSignals, nullptr, &tick) > 0 || stopRequested)
                    break;
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                if (arguments.seconds > 0 && elapsed >= arguments.seconds)
                    break;
                ++ticks;
                // A terminal gets the line rewritten four times a second;
                // a log or a pipe (CI) one line a second.
                if (arguments.quiet || (!terminal && ticks % 4 != 0))
                    continue;
                const std::string line = tavik::daemon::StatusLine(snapshot(true));
                if (terminal)
                    printf("\r%s\x1b[K", FitTerminal(line).c_str());
                else
                    printf("[%6.1f s] %s\n", elapsed, line.c_str());
                fflush(stdout);
            }
            // The engine's streams close first, so that its totals are final.
            if (job != nullptr)
                job->stop();
            const StatusSnapshot last = snapshot(true);
            if (!arguments.quiet && terminal)
                printf("\n");
            printf("%s\n%s", tavik::daemon::StatusLine(last).c_str(), tavik::daemon::StatusSummary(first, last).c_str());
            fflush(stdout);
        }
        // Programs first (no command runs after this), then the engine,
        // then the devices and drivers (each unload is leak-checked), then
        // the bus.
        server = nullptr;
        serving.reset();
        engine = nullptr;
        job.reset();
    }
    const size_t violations = KhVerifierViolationCount();
    if (violations != 0) {
        fprintf(stderr, "tavik-machine: %zu verifier violations:\n", violations);
        for (const KH_VIOLATION_RECORD &record : KhVerifierViolations())
            fprintf(stderr, "%s\n", record.Report.c_str());
        exitCode = exitCode != 0 ? exitCode : 1;
    }
    KH_TRACE(DPFLTR_INFO_LEVEL, "machine", "tavik-machine stopped\n");
    KhLogSetSink(nullptr);
    fclose(log);
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Arguments arguments;
    if (!Parse(argc, argv, arguments)) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string runtimeFolder =
        arguments.runtimeFolder.empty() ? wire::DefaultRuntimeFolder() : arguments.runtimeFolder;
    if (arguments.command != "run")
        return RunCommand(arguments, wire::SocketPath(runtimeFolder));

    // The machine takes interrupts in its run loop alone (sigtimedwait):
    // every thread it starts inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The bus thread and the engine's threads run real-time where the host
    // allows it (HostScheduling.h); TAVIK_REALTIME in the environment wins.
    setenv("TAVIK_REALTIME", arguments.realTime ? "on" : "off", 0);
    return Run(arguments, runtimeFolder);
}
