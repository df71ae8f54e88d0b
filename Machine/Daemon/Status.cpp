// Status.cpp - tavik-machine's renderings of a status snapshot (see
// Status.h). Host code.
#include "Status.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tavik::daemon {

namespace {

// Keys stay in the order they are written, as readers of the old output saw them.
using Json = nlohmann::ordered_json;

// Levels and times with one decimal, rounded as printf rounds them for the
// table; the shortest form of the result is that decimal.
double OneDecimal(double value)
{
    // Rounds through printf's own "%.1f" and reads the text back, so the double is the one nearest
    // that decimal and the JSON writer prints it in that short form. For example, 12.345 becomes
    // the text "12.3" and then 12.3, so the JSON shows 12.3 and not 12.345000000000001. The table
    // uses the same "%.1f", so both outputs agree.
    char text[32];
    snprintf(text, sizeof(text), "%.1f", value);
    return strtod(text, nullptr);
}

// The moments of breaks and stalls to the millisecond: scripts/soak lines
// them up with the ASIO host's breaks within a few tens of milliseconds,
// which a tenth of a second would move across.
double Milliseconds(double seconds)
{
    // Works like OneDecimal, but with three decimals. For example, 12.34567 s prints as "12.346"
    // and is read back as 12.346.
    char text[32];
    snprintf(text, sizeof(text), "%.3f", seconds);
    return strtod(text, nullptr);
}

// An empty string stands for "none" in the snapshot, and it becomes JSON null so that readers need
// not compare against "".
Json TextOrNull(const std::string &text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

// Flattens the 4-by-2 route grid into one array of 8 objects in client-major order (client 0
// channel 0, client 0 channel 1, client 1 channel 0, …). Each object carries its own client and
// channel numbers, so readers need not rely on array positions.
Json MixerJson(const MixerStatus &m)
{
    Json routes = Json::array();
    for (int client = 0; client < 4; ++client)
        for (int channel = 0; channel < 2; ++channel) {
            const RouteStatus &r = m.routes[client][channel];
            routes.push_back({{"client", client},
                              {"channel", channel},
                              {"send", r.send},
                              {"inputFromLoopback", r.inputFromLoopback},
                              {"targetClient", r.targetClient},
                              {"targetChannel", r.targetChannel},
                              {"exclusive", r.exclusive}});
        }
    // Mute and attenuation are written as two-element arrays, one element per channel.
    return {{"sampleRate", m.sampleRate},
            {"bufferSize", m.bufferSize},
            {"usbBufferCount", m.usbBufferCount},
            {"unit14Select", m.unit14Select},
            {"mute", {m.mute[0], m.mute[1]}},
            {"attenuation", {m.attenuation[0], m.attenuation[1]}},
            {"meterEnable", m.meterEnable},
            {"mixChannels34", m.mixChannels34},
            {"mixChannels56", m.mixChannels56},
            {"routes", routes}};
}

// "expected" is null when no pattern was set. "clean" is computed by PatternStatus::clean() at
// render time, not stored.
Json PatternJson(const PatternStatus &c)
{
    return {{"expected", TextOrNull(c.expected)},
            {"clean", c.clean()},
            {"sessions", c.sessions},
            {"lockedSessions", c.lockedSessions},
            {"frames", c.frames},
            {"silentFrames", c.silentFrames},
            {"discontinuities", c.discontinuities},
            {"mismatchedFrames", c.mismatchedFrames}};
}

// A stream the engine does not run (render or capture absent) is written as null instead of an
// object of zeros.
Json EngineStreamJson(const std::optional<EngineStreamStatus> &stream)
{
    if (!stream)
        return nullptr;
    const EngineStreamStatus &e = *stream;
    return {{"endpoint", e.endpoint},
            {"audio", e.audio},
            {"open", e.open},
            {"sessions", e.sessions},
            {"format", e.format},
            {"packets", e.packets},
            {"frames", e.frames},
            {"lateErrors", e.lateErrors},
            {"overrunErrors", e.overrunErrors},
            {"notReady", e.notReady},
            {"openFailures", e.openFailures},
            {"glitches", e.glitches},
            {"contractErrors", e.contractErrors},
            {"lastBreach", TextOrNull(e.lastBreach)},
            {"lastError", TextOrNull(e.lastError)},
            {"check", PatternJson(e.check)}};
}

// Only the recorded levels are rounded to one decimal. bufferMs goes out as the engine holds it.
Json EngineJson(const EngineStatus &engine)
{
    return {{"mode", engine.mode},
            {"bufferMs", engine.bufferMs},
            {"asleep", engine.asleep},
            {"recordedLevelDb", {OneDecimal(engine.recordedLevelDb[0]), OneDecimal(engine.recordedLevelDb[1])}},
            {"render", EngineStreamJson(engine.render)},
            {"capture", EngineStreamJson(engine.capture)}};
}

// The breaks: counts by cause, the late moments, the latest breaks.
Json BreaksJson(const BreakStatus &b)
{
    // One key per end name, in the order b.byEnd yields them. ordered_json keeps that insertion
    // order.
    Json byEnd = Json::object();
    for (const auto &[end, count] : b.byEnd)
        byEnd[end] = count;
    // Each recent break carries its moment to the millisecond, its end and its cause as text.
    Json recent = Json::array();
    for (const BreakRecord &r : b.recent)
        recent.push_back({{"atSeconds", Milliseconds(r.atSeconds)}, {"end", r.end}, {"cause", r.cause}});
    Json stalls = Json::array();
    for (const StallRecord &r : b.stalls)
        stalls.push_back({{"atSeconds", Milliseconds(r.atSeconds)},
                          {"lateMs", OneDecimal(r.lateMs)},
                          {"what", r.what},
                          {"processor", r.processor}});
    // When the stall probe is not running, the whole probe entry is null rather than a set of zero
    // counters, so "no probe" and "probe saw nothing" stay apart.
    Json probe = Json(nullptr);
    if (b.probe.running)
        probe = {{"realTime", b.probe.realTime},
                 {"processors", b.probe.processors},
                 {"wakes", b.probe.wakes},
                 {"maxLateMs", OneDecimal(b.probe.maxLateMs)},
                 {"over2Ms", b.probe.over2Ms},
                 {"over5Ms", b.probe.over5Ms},
                 {"over10Ms", b.probe.over10Ms}};
    // The seven byCause counts are grouped under one object. total is written on its own and is
    // not recomputed from them here.
    return {{"total", b.total},
            {"byCause",
             {{"busFrameLate", b.busFrameLate},
              {"engineWakeLate", b.engineWakeLate},
              {"clientRing", b.clientRing},
              {"instrumentClock", b.instrumentClock},
              {"machineStall", b.machineStall},
              {"streamsRestarted", b.streamsRestarted},
              {"unexplained", b.unexplained}}},
            {"endsOfRun", b.endsOfRun},
            {"byEnd", byEnd},
            {"busLateWakes", b.busLateWakes},
            {"maxBusLateMs", OneDecimal(b.maxBusLateMs)},
            {"engineLateWakes", b.engineLateWakes},
            {"maxEngineLateMs", OneDecimal(b.maxEngineLateMs)},
            {"lateBeyondComputer", b.lateBeyondComputer},
            {"maxBeyondComputerMs", OneDecimal(b.maxBeyondComputerMs)},
            {"lateOverRestart", b.lateOverRestart},
            {"ringBreaks", b.ringBreaks},
            {"instrumentClockPpm", OneDecimal(b.instrumentClockPpm)},
            {"realtime",
             {{"requested", b.realTimeRequested},
              {"granted", b.realTimeGranted},
              {"refusal", TextOrNull(b.realTimeRefusal)},
              {"memoryLocked", b.memoryLocked}}},
            {"probe", probe},
            {"stalls", stalls},
            {"bootMonotonicSeconds", b.bootMonotonicSeconds},
            {"recent", recent}};
}

// What an analyser made of a stream, in words.
std::string PatternText(const PatternStatus &c)
{
    // The counts are formatted once up front, but only the verdict branch below uses them. The
    // no-pattern branch reports just the frame count.
    char counts[160];
    snprintf(counts, sizeof(counts), "%llu frames, %llu gaps/repeats, %llu frames off the pattern, locked in %llu of %llu sessions",
             (unsigned long long)c.frames, (unsigned long long)c.discontinuities,
             (unsigned long long)c.mismatchedFrames, (unsigned long long)c.lockedSessions,
             (unsigned long long)c.sessions);
    // With no expected pattern there is nothing to judge, so only the frame count is given.
    // Example: "no pattern to check (48000 frames)".
    if (c.expected.empty())
        return "no pattern to check (" + std::to_string(c.frames) + " frames)";
    // Any expected pattern other than "counter" is worded as a tone.
    const bool counter = c.expected == "counter";
    std::string verdict;
    // The verdicts are tried in order: clean, then no sessions yet, then no session locked, then
    // broken. For example, sessions 3 with lockedSessions 0 and not clean gives "tone not seen",
    // while sessions 3 with lockedSessions 1 gives "tone broken".
    if (c.clean())
        verdict = counter ? "counter intact" : "clean tone";
    else if (c.sessions == 0)
        verdict = "not analysed yet";
    else if (c.lockedSessions == 0)
        verdict = counter ? "counter not seen" : "tone not seen";
    else
        verdict = counter ? "counter broken" : "tone broken";
    // Example result: "counter broken (counter; 96000 frames, 2 gaps/repeats, 10 frames off the
    // pattern, locked in 1 of 1 sessions)".
    return verdict + " (" + c.expected + "; " + counts + ")";
}

// The engine's part of the table and of the summary.
std::string EngineText(const EngineStatus &engine)
{
    // Writes one header line for the engine, then up to three lines per stream: the movement line,
    // an optional contract-breach line and the pattern verdict. Absent streams are skipped.
    std::ostringstream out;
    out << "engine      " << engine.mode << " mode, " << engine.bufferMs << " ms buffer"
        << (engine.asleep ? ", streams closed for sleep" : "") << "\n";
    // Only the mode string "notification" counts packets. Every other mode is reported in frames
    // alone.
    const bool packets = engine.mode == "notification";
    // Iterates over pointers to the two optionals so one body serves both streams. The render
    // stream is recognised by comparing the pointer's address.
    for (const auto *stream : {&engine.render, &engine.capture}) {
        if (!*stream)
            continue;
        const EngineStreamStatus &e = **stream;
        const bool render = stream == &engine.render;
        // Packets are the notification mode's unit; polling moves frames.
        const std::string moved = packets ? std::to_string(e.packets) + " packets, " + std::to_string(e.frames) + " frames"
                                          : std::to_string(e.frames) + " frames";
        char counts[200];
        snprintf(counts, sizeof(counts), "%llu late, %llu overrun, %llu not ready, %llu failed opens, %llu glitches",
                 (unsigned long long)e.lateErrors, (unsigned long long)e.overrunErrors,
                 (unsigned long long)e.notReady, (unsigned long long)e.openFailures, (unsigned long long)e.glitches);
        // The ", " before the format is written only when a format is known, so an empty format
        // leaves no stray comma.
        out << (render ? "  play      " : "  record    ") << e.endpoint << " (" << e.audio << ")"
            << (e.open ? " open" : "") << ": " << (render ? "wrote " : "read ") << moved << " in " << e.sessions
            << (e.sessions == 1 ? " session" : " sessions") << (e.format.empty() ? "" : ", ") << e.format << "; "
            << counts << "\n";
        // The breach line appears only when at least one WaveRT contract breach was counted, and
        // it shows the last breach's text.
        if (e.contractErrors != 0)
            out << "            error: " << e.contractErrors << " breaches of the WaveRT contract, the last: "
                << e.lastBreach << "\n";
        out << "            " << (render ? "at the instrument: " : "recorded by the engine: ")
            << PatternText(e.check) << "\n";
    }
    return out.str();
}

} // namespace

// Converts a sample peak to dBFS against 24-bit full scale. A peak of 0 or a negative peak gives
// the -144 dB floor instead of log10(0). For example, 8388607 gives 0.0 dB and 4194304 gives about
// -6.0 dB.
double PeakDb(int32_t peak)
{
    // 24-bit full scale, as the instrument's samples are measured.
    constexpr double kFullScale = 8388607.0;
    return peak <= 0 ? -144.0 : 20.0 * std::log10(peak / kFullScale);
}

// The breaks in a few lines: the count by cause, then each recent break.
std::string BreaksText(const BreakStatus &b, size_t recentShown)
{
    // Builds the break report shared by the table and the summary. recentShown caps how many of
    // the latest break records are listed.
    std::ostringstream out;
    char line[512];
    snprintf(line, sizeof(line),
             "breaks      %llu: %llu bus frame late, %llu engine wake late, %llu client ring, %llu instrument clock, "
             "%llu computer stalled, %llu streams restarted, %llu without a cause\n",
             (unsigned long long)b.total, (unsigned long long)b.busFrameLate, (unsigned long long)b.engineWakeLate,
             (unsigned long long)b.clientRing, (unsigned long long)b.instrumentClock,
             (unsigned long long)b.machineStall, (unsigned long long)b.streamsRestarted,
             (unsigned long long)b.unexplained);
    // The cause line always appears, even when every count is zero.
    out << line;
    // The probe line is written only while the stall probe runs. It shows the worst wake lateness
    // and the wakes at 2, 5 and 10 ms or more out of all wakes.
    if (b.probe.running) {
        snprintf(line, sizeof(line),
                 "            the computer: %s threads that do nothing, one on each of %u processors, woke up to "
                 "%.1f ms late (%llu wakes 2 ms or more late, %llu 5 ms, %llu 10 ms, of %llu)\n",
                 b.probe.realTime ? "real-time" : "normal-priority", b.probe.processors, b.probe.maxLateMs,
                 (unsigned long long)b.probe.over2Ms, (unsigned long long)b.probe.over5Ms,
                 (unsigned long long)b.probe.over10Ms, (unsigned long long)b.probe.wakes);
        out << line;
    }
    // Client rings that ran dry as their client stopped are reported on their own line, and only
    // when there was at least one. The line labels them as not breaks.
    if (b.endsOfRun != 0) {
        snprintf(line, sizeof(line), "            %llu client rings ran dry as their client stopped (not breaks)\n",
                 (unsigned long long)b.endsOfRun);
        out << line;
    }
    // The scheduling note at the end has three cases: real-time not requested; requested and
    // granted (with or without locked memory); or requested and refused, which prints the refusal
    // text.
    snprintf(line, sizeof(line),
             "            late: bus %llu (max %.1f ms), engine %llu (max %.1f ms), beyond the computer's stalls %llu "
             "(up to %.1f ms), over a restart of the streams %llu; client-ring breaks %llu; instrument clock %+.0f ppm; "
             "%s\n",
             (unsigned long long)b.busLateWakes, b.maxBusLateMs, (unsigned long long)b.engineLateWakes,
             b.maxEngineLateMs, (unsigned long long)b.lateBeyondComputer, b.maxBeyondComputerMs,
             (unsigned long long)b.lateOverRestart,
             (unsigned long long)b.ringBreaks, b.instrumentClockPpm,
             !b.realTimeRequested ? "normal priority (real-time not asked for)"
             : b.realTimeGranted  ? (b.memoryLocked ? "real-time scheduling, memory locked" : "real-time scheduling")
                                  : b.realTimeRefusal.c_str());
    out << line;
    // Lists only the newest recentShown records, which sit at the end of b.recent. For example,
    // with 25 records and recentShown 10, first is 15 and records 15 to 24 print. With 10 or fewer
    // records, all of them print.
    const size_t first = b.recent.size() > recentShown ? b.recent.size() - recentShown : 0;
    for (size_t i = first; i < b.recent.size(); ++i) {
        // The moment here has two decimals. The JSON form keeps three.
        snprintf(line, sizeof(line), "            at %.2f s, %s: %s\n", b.recent[i].atSeconds, b.recent[i].end.c_str(),
                 b.recent[i].cause.c_str());
        out << line;
    }
    return out.str();
}

// Renders the whole snapshot as one compact JSON line ending in a newline. Fields appear in the
// order written below.
std::string StatusJson(const StatusSnapshot &s)
{
    Json devices = Json::array();
    for (const auto &d : s.devices)
        devices.push_back(
            {{"instanceId", d.instanceId}, {"hardwareId", d.hardwareId}, {"driver", d.driver}, {"state", d.state}});
    Json interfaces = Json::array();
    for (const auto &f : s.interfaces)
        interfaces.push_back({{"class", f.classGuid}, {"path", f.path}, {"enabled", f.enabled}});
    Json pool = Json::array();
    for (const auto &p : s.pool)
        pool.push_back({{"tag", p.tag},
                        {"allocations", p.allocations},
                        {"bytes", p.bytes},
                        {"allocationsTotal", p.allocationsTotal},
                        {"failures", p.failures}});
    Json programs = Json::array();
    for (const auto &p : s.programs)
        programs.push_back({{"name", p.name}, {"pid", p.pid}, {"handles", p.handles}, {"mappings", p.mappings}});
    Json instruments = Json::array();
    for (const InstrumentStatus &i : s.instruments)
        instruments.push_back({{"number", i.number},
                               {"serialNumber", TextOrNull(i.serialNumber)},
                               {"instanceId", TextOrNull(i.instanceId)},
                               {"state", TextOrNull(i.state)},
                               {"attached", i.attached},
                               {"usbFrames", i.usbFrames},
                               {"sampleRate", i.sampleRate},
                               {"mute", i.mute},
                               {"volume", {i.volume[0], i.volume[1]}},
                               {"framesReceived", i.framesReceived},
                               {"xruns", i.xruns},
                               {"levelDb", {OneDecimal(i.levelDb[0]), OneDecimal(i.levelDb[1])}},
                               {"mixerState", i.mixerState ? MixerJson(*i.mixerState) : Json(nullptr)}});

    // Instrument fields appear twice: the top-level "instrument" object and "mixerState" hold the
    // single-instrument view, and "instruments" lists every instrument with its own mixer state.
    const Json status = {
        {"uptimeSeconds", OneDecimal(s.uptimeSeconds)},
        {"busSpeed", OneDecimal(s.busSpeed)},
        {"devices", devices},
        {"interfaces", interfaces},
        {"pool", pool},
        {"verifier", {{"violations", s.violations}, {"last", TextOrNull(s.lastViolation)}, {"kernelErrors", s.kernelErrors}}},
        {"usb",
         {{"frames", s.usbFrames},
          {"isoInCompleted", s.isoInCompleted},
          {"isoOutCompleted", s.isoOutCompleted},
          {"controlRequests", s.controlRequests},
          {"urbsFailed", s.urbsFailed},
          {"urbsCancelled", s.urbsCancelled}}},
        {"instrument",
         {{"attached", s.attached},
          {"sampleRate", s.sampleRate},
          {"mute", s.mute},
          {"volume", {s.volume[0], s.volume[1]}},
          {"framesReceived", s.framesReceived},
          {"xruns", s.xruns},
          {"levelDb", {OneDecimal(s.levelDb[0]), OneDecimal(s.levelDb[1])}}}},
        {"mixerState", s.mixerState ? MixerJson(*s.mixerState) : Json(nullptr)},
        {"instruments", instruments},
        {"engine", s.engine ? EngineJson(*s.engine) : Json(nullptr)},
        {"breaks", BreaksJson(s.breaks)},
        {"programs", programs}};
    // Names come from drivers and programs; a byte that is not UTF-8 becomes
    // U+FFFD rather than an exception or invalid JSON.
    return status.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Builds the multi-line human table: machine, devices, interfaces, pool, verifier, usb,
// instruments, engine, breaks, programs. Every line is formatted into one 512-byte buffer that is
// reused.
std::string StatusTable(const StatusSnapshot &s)
{
    std::ostringstream out;
    char line[512];
    snprintf(line, sizeof(line), "machine     up %.1f s, bus at %.2fx real time\n", s.uptimeSeconds, s.busSpeed);
    out << line << "devices\n";
    for (const auto &d : s.devices) {
        // Fixed-width columns for state, driver and hardware ID. A device with no driver bound
        // shows "-".
        snprintf(line, sizeof(line), "  %-15s %-10s %-36s %s\n", d.state.c_str(),
                 d.driver.empty() ? "-" : d.driver.c_str(), d.hardwareId.c_str(), d.instanceId.c_str());
        out << line;
    }
    out << "interfaces\n";
    for (const auto &f : s.interfaces) {
        snprintf(line, sizeof(line), "  %-8s %s %s\n", f.enabled ? "enabled" : "disabled", f.classGuid.c_str(),
                 f.path.c_str());
        out << line;
    }
    // Pool failures appear only in the JSON. The table lists current allocations, bytes and total
    // allocations.
    out << "pool        tag    allocations        bytes        total\n";
    for (const auto &p : s.pool) {
        snprintf(line, sizeof(line), "            %-6s %11llu %12llu %12llu\n", p.tag.c_str(),
                 (unsigned long long)p.allocations, (unsigned long long)p.bytes,
                 (unsigned long long)p.allocationsTotal);
        out << line;
    }
    snprintf(line, sizeof(line), "verifier    %llu violations%s%s, %llu kernel errors\n",
             (unsigned long long)s.violations, s.lastViolation.empty() ? "" : ", last: ", s.lastViolation.c_str(),
             (unsigned long long)s.kernelErrors);
    out << line;
    snprintf(line, sizeof(line), "usb         %llu frames, iso IN %llu OUT %llu URBs, %llu control, %llu failed, %llu cancelled\n",
             (unsigned long long)s.usbFrames, (unsigned long long)s.isoInCompleted,
             (unsigned long long)s.isoOutCompleted, (unsigned long long)s.controlRequests,
             (unsigned long long)s.urbsFailed, (unsigned long long)s.urbsCancelled);
    out << line;
    // One lambda prints the instrument and mixer-state lines, so the single-instrument view and
    // each entry of the per-instrument list look the same. A missing mixer state prints "mixer
    // state -".
    const auto instrumentLines = [&](const char *title, bool attached, uint32_t rate, bool mute, const int *volume,
                                     uint64_t frames, uint64_t xruns, const double *level,
                                     const std::optional<MixerStatus> &mixer) {
        snprintf(line, sizeof(line),
                 "%-11s %s, %u Hz, mute %s, volume %d/%d, %llu frames received, %llu xruns, level %.1f/%.1f dBFS\n",
                 title, attached ? "attached" : "detached", rate, mute ? "on" : "off", volume[0], volume[1],
                 (unsigned long long)frames, (unsigned long long)xruns, level[0], level[1]);
        out << line;
        if (mixer) {
            const MixerStatus &m = *mixer;
            snprintf(line, sizeof(line),
                     "mixer state %u Hz, %u frames, %u USB buffers, mute %d/%d, attenuation %d/%d dB, meters %s\n",
                     m.sampleRate, m.bufferSize, m.usbBufferCount, m.mute[0], m.mute[1], m.attenuation[0],
                     m.attenuation[1], m.meterEnable ? "on" : "off");
            out << line;
        } else {
            out << "mixer state -\n";
        }
    };
    // With more than one instrument, each gets its own block plus a serial/device line. With one
    // or none, the top-level instrument fields are shown under the plain title "instrument".
    if (s.instruments.size() > 1) {
        for (const InstrumentStatus &i : s.instruments) {
            const std::string title = "instrument " + std::to_string(i.number);
            instrumentLines(title.c_str(), i.attached, i.sampleRate, i.mute, i.volume, i.framesReceived, i.xruns,
                            i.levelDb, i.mixerState);
            // A missing serial shows "-". A missing device state shows "no device", and the
            // instance ID is then empty.
            snprintf(line, sizeof(line), "            serial %s, %s %s, %llu USB frames\n",
                     i.serialNumber.empty() ? "-" : i.serialNumber.c_str(), i.state.empty() ? "no device" : i.state.c_str(),
                     i.instanceId.c_str(), (unsigned long long)i.usbFrames);
            out << line;
        }
    } else {
        instrumentLines("instrument", s.attached, s.sampleRate, s.mute, s.volume, s.framesReceived, s.xruns, s.levelDb,
                        s.mixerState);
    }
    if (s.engine)
        out << EngineText(*s.engine);
    // The table lists at most the 10 newest breaks.
    out << BreaksText(s.breaks, 10);
    out << "programs\n";
    for (const auto &p : s.programs) {
        // Each attached program shows its name, pid, open handles and mappings.
        snprintf(line, sizeof(line), "  %-20s pid %-7d %zu handles, %zu mappings\n", p.name.c_str(), p.pid, p.handles,
                 p.mappings);
        out << line;
    }
    return out.str();
}

// A single line without a trailing newline, for the live status display that is redrawn on each
// refresh.
std::string StatusLine(const StatusSnapshot &s)
{
    char line[384];
    // Prefers the rate from the driver's mixer state. It falls back to the instrument's own rate
    // when no mixer state was read, and the buffer size then shows "-".
    const uint32_t rate = s.mixerState ? s.mixerState->sampleRate : s.sampleRate;
    const std::string buffer = s.mixerState ? std::to_string(s.mixerState->bufferSize) : std::string("-");
    snprintf(line, sizeof(line), "%6u Hz  buffer %4s  URBs in %llu out %llu  received %llu frames  level %5.1f %5.1f dBFS%s",
             rate, buffer.c_str(), (unsigned long long)s.isoInCompleted, (unsigned long long)s.isoOutCompleted,
             (unsigned long long)s.framesReceived, s.levelDb[0], s.levelDb[1], s.attached ? "" : "  (unplugged)");
    // Without an engine the line ends after the instrument part.
    if (!s.engine)
        return line;
    // The engine: packets in notification mode, frames when it polls.
    const EngineStatus &e = *s.engine;
    const bool packets = e.mode == "notification";
    // An absent stream prints "-". The unit suffix after both numbers follows the mode: " pkts"
    // for notification, " frames" otherwise.
    auto moved = [packets](const std::optional<EngineStreamStatus> &stream) {
        return stream ? std::to_string(packets ? stream->packets : stream->frames) : std::string("-");
    };
    std::string engine = "  engine out " + moved(e.render) + " in " + moved(e.capture) + (packets ? " pkts" : " frames");
    char level[64];
    snprintf(level, sizeof(level), "  rec %5.1f %5.1f dBFS", e.recordedLevelDb[0], e.recordedLevelDb[1]);
    // While the engine is asleep, "(asleep)" takes the place of the recorded level, since the
    // streams are closed.
    return line + engine + (e.asleep ? "  (asleep)" : level);
}

// Reports a run from two snapshots. Uptime, USB frames and iso URB counts are differences between
// last and first, while verifier counts and the engine come from last alone.
std::string StatusSummary(const StatusSnapshot &first, const StatusSnapshot &last)
{
    // The instrument's stream counters start again when a stream is set up
    // anew (a rate change, a replug), so they are shown as they stand.
    std::ostringstream out;
    char line[256];
    // The unsigned differences assume the counters in last are not below those in first.
    snprintf(line, sizeof(line),
             "ran %.1f s: %llu USB frames, iso IN %llu OUT %llu URBs; instrument: %llu frames received, %llu xruns\n",
             last.uptimeSeconds - first.uptimeSeconds, (unsigned long long)(last.usbFrames - first.usbFrames),
             (unsigned long long)(last.isoInCompleted - first.isoInCompleted),
             (unsigned long long)(last.isoOutCompleted - first.isoOutCompleted),
             (unsigned long long)last.framesReceived, (unsigned long long)last.xruns);
    out << line;
    snprintf(line, sizeof(line), "verifier: %llu violations, %llu kernel errors\n", (unsigned long long)last.violations,
             (unsigned long long)last.kernelErrors);
    out << line;
    if (!last.lastViolation.empty())
        out << "last violation: " << last.lastViolation << "\n";
    if (last.engine)
        out << EngineText(*last.engine);
    // The summary lists up to the 20 newest breaks, twice as many as the table.
    out << BreaksText(last.breaks, 20);
    return out.str();
}

}  // namespace tavik::daemon
