// Breaks.cpp - the daemon's journal of breaks and their causes (Breaks.h).
#include "Breaks.h"

#include <TavikAudio.h>
#include <TavikEvents.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavik::daemon {

namespace {

// A cause explains a break that follows it within this time: the render
// pipeline (a block, the URBs in flight, the engine's packets) and the
// loopback back to the recording lie between the two.
constexpr auto kCauseWindow = std::chrono::milliseconds(250);
// A stall ends for every thread at once; the probe, woken at the same
// moment, may tell of it just after the thread that traced the break.
constexpr auto kCauseLag = std::chrono::milliseconds(20);
constexpr auto kCauseMemory = std::chrono::seconds(2);
// A client stops its channels this soon after its rings ran dry when it
// ends its run (its thread stops writing, then it stops the channels).
constexpr auto kEndOfRunWindow = std::chrono::milliseconds(250);
constexpr size_t kRecentBreaks = 32;
constexpr size_t kStallsKept = 4096;
constexpr double kStallListedMs = StallProbe::kStallMs;
// A late wake of ours at most this much later than a stall of the computer
// that came with it is the stall's.
constexpr double kStallToleranceMs = 2.0;
constexpr unsigned kAsioClient = 2; // TavikDRV's CLIENT_ASIO
// The rings of a restarted stream start empty, and its clients need a
// block or two to fill them: breaks this soon after the start are the
// restart's.
constexpr auto kRestartWindow = std::chrono::milliseconds(50);

std::string Format(const char *format, double value)
{
    char text[96];
    snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

BreakJournal::~BreakJournal()
{
    probe_.reset();
}

void BreakJournal::startStallProbe()
{
    if (probe_ == nullptr)
        probe_ = std::make_unique<StallProbe>([this](double lateMs, int processor) { machineStall(lateMs, processor); });
}

void BreakJournal::observeEvent(const KH_ETW_EVENT &event, Clock::time_point at)
{
    if (event.Provider != TAVIK_DRV_EVENT_PROVIDER)
        return;
    ULONG fields[TAVIK_EVENT_RING_BREAK_FIELDS] = {};
    const auto read = [&](ULONG count) {
        for (ULONG i = 0; i < count; ++i)
            if (!KhEtwField(event, i, &fields[i]))
                return false;
        return true;
    };
    switch (event.Descriptor.Id) {
    case TAVIK_EVENT_RING_BREAK:
        if (read(TAVIK_EVENT_RING_BREAK_FIELDS))
            ringBreak(fields[0], fields[1] == ENGINE_DIRECTION_CAPTURE, fields[2], at);
        break;
    case TAVIK_EVENT_CHANNELS_STOPPED:
        if (read(TAVIK_EVENT_CHANNELS_STOPPED_FIELDS))
            clientStopped(fields[0], at);
        break;
    case TAVIK_EVENT_STREAM_STARTED:
        if (read(TAVIK_EVENT_STREAM_STARTED_FIELDS))
            streamStarted(fields[0] == ENGINE_DIRECTION_CAPTURE, at);
        break;
    default: break;
    }
}

void BreakJournal::busLate(double lateMs, int processor, int sleptOn, Clock::time_point at)
{
    Cause cause;
    cause.at = at;
    cause.kind = Cause::Kind::BusLate;
    cause.lateMs = lateMs;
    cause.processor = processor;
    cause.sleptOn = sleptOn;
    noteCause(std::move(cause));
}

void BreakJournal::streamStarted(bool capture, Clock::time_point at)
{
    Cause cause;
    cause.at = at;
    cause.kind = Cause::Kind::StreamsStarted;
    cause.text = capture ? "capture" : "render";
    noteCause(std::move(cause));
}

void BreakJournal::ringBreak(unsigned client, bool capture, unsigned channel, Clock::time_point at)
{
    const char *direction = capture ? "capture" : "render";
    Cause cause;
    cause.at = at;
    cause.kind = capture ? Cause::Kind::RingFull : Cause::Kind::RingEmpty;
    cause.client = client;
    char described[96];
    snprintf(described, sizeof(described), "client %u %s ring channel %u %s", client, direction, channel,
             capture ? "full" : "empty");
    cause.text = described;
    noteCause(cause);
    // A client ring that ran dry or over is a break at that end of its own,
    // whatever the content (the ASIO client's audio has no analyser in this
    // process), explained like the others once it is known not to be the
    // end of the client's run.
    std::lock_guard<std::mutex> guard(lock_);
    settlePending(at);
    pending_.push_back({at, client,
                        "client " + std::to_string(client) + " " + direction + " channel " + std::to_string(channel)});
}

void BreakJournal::engineLate(bool capture, double lateMs, int processor, int sleptOn, Clock::time_point at)
{
    Cause cause;
    cause.at = at;
    cause.kind = Cause::Kind::EngineLate;
    cause.lateMs = lateMs;
    cause.processor = processor;
    cause.sleptOn = sleptOn;
    cause.text = capture ? "capture" : "render";
    noteCause(std::move(cause));
}

void BreakJournal::machineStall(double lateMs, int processor, Clock::time_point at)
{
    Cause cause;
    cause.at = at;
    cause.kind = Cause::Kind::MachineStall;
    cause.lateMs = lateMs;
    cause.processor = processor;
    noteCause(std::move(cause));
}

void BreakJournal::patternBreak(const char *end, Clock::time_point at)
{
    std::string why, kind;
    std::lock_guard<std::mutex> guard(lock_);
    settlePending(at);
    explain(at, &why, &kind);
    noteBreak(at, end, why, kind);
}

void BreakJournal::noteCause(Cause cause)
{
    std::lock_guard<std::mutex> guard(lock_);
    const char *what = nullptr;
    switch (cause.kind) {
    case Cause::Kind::BusLate:
        status_.busLateWakes++;
        status_.maxBusLateMs = std::max(status_.maxBusLateMs, cause.lateMs);
        what = "bus";
        break;
    case Cause::Kind::EngineLate:
        status_.engineLateWakes++;
        status_.maxEngineLateMs = std::max(status_.maxEngineLateMs, cause.lateMs);
        what = cause.text == "capture" ? "engine capture" : "engine render";
        break;
    case Cause::Kind::MachineStall: what = "computer"; break;
    case Cause::Kind::RingEmpty:
    case Cause::Kind::RingFull: status_.ringBreaks++; break;
    case Cause::Kind::StreamsStarted: break;
    }
    if (what != nullptr && cause.lateMs >= kStallListedMs) {
        if (status_.stalls.size() == kStallsKept)
            status_.stalls.erase(status_.stalls.begin());
        status_.stalls.push_back(
            {std::chrono::duration<double>(cause.at - started_).count(), cause.lateMs, what, cause.processor});
    }
    settlePending(cause.at);
    weighLateWakes(cause.at);
    while (!causes_.empty() && cause.at - causes_.front().at > kCauseMemory)
        causes_.pop_front();
    causes_.push_back(std::move(cause));
}

void BreakJournal::clientStopped(unsigned client, Clock::time_point at)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->client == client && at - it->at <= kEndOfRunWindow) {
            status_.endsOfRun++;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    settlePending(at);
}

void BreakJournal::settlePending(Clock::time_point now)
{
    while (!pending_.empty() && now - pending_.front().at > kEndOfRunWindow) {
        const PendingBreak held = std::move(pending_.front());
        pending_.pop_front();
        std::string why, kind;
        explain(held.at, &why, &kind);
        noteBreak(held.at, held.end, why, kind);
    }
}

/*
 * How long the computer kept the processors of our late threads from running
 * while the late wake 'late' waited: the stalls the probes of those
 * processors saw, as far as they fall into the wait. A wait may span several
 * stalls in a row (the probe counts each wake anew, a late thread's schedule
 * does not), so they add up. The processors are those every late wake of
 * ours before the break slept and woke on (a thread's timer, or the wake a
 * waking thread sends it, lands where it slept; it may run elsewhere): the
 * engine wakes when the bus's frame sets its event, so a late bus's
 * processors count for the engine's late wake too. Of several processors,
 * the one that stalled longest.
 */
double BreakJournal::stalledDuring(const Cause &late, Clock::time_point breakAt) const
{
    using Ms = std::chrono::duration<double, std::milli>;
    const Clock::time_point waitEnd = late.at + kCauseLag;
    const Clock::time_point waitStart =
        late.at - std::chrono::duration_cast<Clock::duration>(Ms(late.lateMs));
    std::vector<int> processors;
    bool anywhere = false;
    for (const Cause &c : causes_) {
        if (!lateWakeAt(c, breakAt))
            continue;
        if (c.processor < 0)
            anywhere = true;
        else
            processors.push_back(c.processor);
        if (c.sleptOn >= 0)
            processors.push_back(c.sleptOn);
    }
    if (anywhere)
        for (const Cause &c : causes_)
            if (c.kind == Cause::Kind::MachineStall)
                processors.push_back(c.processor);
    double longest = 0;
    for (int processor : processors) {
        double stalled = 0;
        for (const Cause &c : causes_) {
            if (c.kind != Cause::Kind::MachineStall || (c.processor >= 0 && c.processor != processor))
                continue;
            const Clock::time_point from =
                std::max(waitStart, c.at - std::chrono::duration_cast<Clock::duration>(Ms(c.lateMs)));
            const Clock::time_point to = std::min(waitEnd, c.at);
            if (to > from)
                stalled += Ms(to - from).count();
        }
        longest = std::max(longest, stalled);
    }
    return longest;
}

/* Whether a late wake or a stall c can explain a break at 'at': it came in
   the window before the break, or it was still going on when the break came
   (a late thread's or a stalled probe's lateness is known when it wakes at
   last, after the ring it was to fill ran dry). */
bool BreakJournal::lateThrough(const Cause &c, Clock::time_point at)
{
    if (c.at <= at)
        return at - c.at <= kCauseWindow;
    const auto waited = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(c.lateMs));
    // A stall ends for every thread at once: the probe may tell of it just
    // after the thread that traced the break.
    return c.at - at <= kCauseWindow &&
           (c.at - waited <= at || (c.kind == Cause::Kind::MachineStall && c.at - at <= kCauseLag));
}

bool BreakJournal::lateWakeAt(const Cause &c, Clock::time_point at)
{
    return isLateWake(c) && lateThrough(c, at);
}

const BreakJournal::Cause *BreakJournal::restartDuring(const Cause &late) const
{
    if (late.kind != Cause::Kind::EngineLate)
        return nullptr;
    const Clock::time_point waitStart =
        late.at - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(late.lateMs)) -
        kCauseLag;
    // The restarting thread may tell of the start just after the first
    // completion has woken the engine.
    const Clock::time_point waitEnd = late.at + kCauseLag;
    for (const Cause &c : causes_)
        if (c.kind == Cause::Kind::StreamsStarted && waitStart <= c.at && c.at <= waitEnd)
            return &c;
    return nullptr;
}

void BreakJournal::weighLateWakes(Clock::time_point now)
{
    for (Cause &c : causes_) {
        if (c.weighed || !isLateWake(c) || now - c.at <= kCauseLag)
            continue;
        c.weighed = true;
        if (restartDuring(c) != nullptr) {
            status_.lateOverRestart++;
            continue;
        }
        const double beyond = c.lateMs - stalledDuring(c, c.at);
        if (beyond >= kStallListedMs) {
            status_.lateBeyondComputer++;
            status_.maxBeyondComputerMs = std::max(status_.maxBeyondComputerMs, beyond);
        }
    }
}

void BreakJournal::explain(Clock::time_point at, std::string *cause, std::string *kind) const
{
    const Cause *late = nullptr;
    const Cause *stall = nullptr;
    const Cause *ring = nullptr;
    const Cause *restart = nullptr;
    for (const Cause &c : causes_) {
        if (c.kind == Cause::Kind::StreamsStarted) {
            if (c.at <= at + kCauseLag && at - c.at <= kRestartWindow)
                restart = &c;
            continue;
        }
        if (!lateThrough(c, at))
            continue;
        if (isLateWake(c)) {
            if (late == nullptr || c.lateMs >= late->lateMs)
                late = &c;
        } else if (c.kind == Cause::Kind::MachineStall) {
            if (stall == nullptr || c.lateMs >= stall->lateMs)
                stall = &c;
        } else if (c.at <= at) {
            ring = &c;
        }
    }
    const std::string ringText = ring != nullptr ? ": " + ring->text : std::string();
    if (late != nullptr && restart == nullptr)
        restart = restartDuring(*late);
    if (late != nullptr) {
        const std::string lateText = late->kind == Cause::Kind::BusLate
                                         ? Format("bus frame late %.1f ms", late->lateMs)
                                         : Format("engine wake late %.1f ms", late->lateMs) + " (" + late->text + ")";
        if (restart != nullptr) {
            *kind = "restart";
            *cause = "streams restarted, " + lateText + ringText;
            return;
        }
        const double stalled = stalledDuring(*late, at);
        const std::string stallText = stalled > 0 ? Format("the computer stalled %.1f ms", stalled) : "";
        if (stalled > 0 && late->lateMs <= stalled + kStallToleranceMs) {
            *kind = "machine";
            *cause = stallText + ", " + lateText + ringText;
            return;
        }
        *kind = late->kind == Cause::Kind::BusLate ? "bus" : "engine";
        *cause = lateText + (stalled > 0 ? " (" + stallText + ")" : "") + ringText;
        return;
    }
    if (restart != nullptr) {
        *kind = "restart";
        *cause = "streams restarted" + ringText;
        return;
    }
    const std::string stallText = stall != nullptr ? Format("the computer stalled %.1f ms", stall->lateMs) : "";
    if (stall != nullptr) {
        *kind = "machine";
        *cause = stallText + ringText;
        return;
    }
    if (ring != nullptr) {
        *kind = "ring";
        *cause = ring->text;
        if (ring->client == kAsioClient)
            *cause += " (the ASIO thread was late)";
        return;
    }
    if (clockPpm_ != 0) {
        *kind = "clock";
        *cause = Format(clockPpm_ > 0 ? "instrument clock ahead %.0f ppm" : "instrument clock behind %.0f ppm",
                        std::abs(clockPpm_));
        return;
    }
    *kind = "none";
    *cause = "no cause seen";
}

void BreakJournal::noteBreak(Clock::time_point at, const std::string &end, const std::string &cause,
                             const std::string &kind)
{
    status_.total++;
    status_.byEnd[end]++;
    if (kind == "bus")
        status_.busFrameLate++;
    else if (kind == "engine")
        status_.engineWakeLate++;
    else if (kind == "machine")
        status_.machineStall++;
    else if (kind == "ring")
        status_.clientRing++;
    else if (kind == "clock")
        status_.instrumentClock++;
    else if (kind == "restart")
        status_.streamsRestarted++;
    else
        status_.unexplained++;
    BreakRecord record;
    record.atSeconds = std::chrono::duration<double>(at - started_).count();
    record.end = end;
    record.cause = cause;
    if (status_.recent.size() == kRecentBreaks)
        status_.recent.erase(status_.recent.begin());
    status_.recent.push_back(std::move(record));
}

BreakStatus BreakJournal::status(Clock::time_point now)
{
    BreakStatus status;
    {
        std::lock_guard<std::mutex> guard(lock_);
        settlePending(now);
        weighLateWakes(now);
        status = status_;
    }
    status.instrumentClockPpm = clockPpm_;
    status.bootMonotonicSeconds = std::chrono::duration<double>(started_.time_since_epoch()).count();
    if (probe_ != nullptr)
        status.probe = probe_->status();
    return status;
}

}  // namespace tavik::daemon
