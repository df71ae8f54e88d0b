// Breaks.cpp - the daemon's journal of breaks and their causes (Breaks.h).
#include "Breaks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavik::daemon {

namespace {

// A cause explains a break that follows it within this time: the render
// pipeline (a block, the URBs in flight, the engine's packets) and the
// loopback back to the recording lie between the two.
constexpr auto kCauseWindow = std::chrono::milliseconds(250);
constexpr auto kCauseMemory = std::chrono::seconds(2);
constexpr size_t kRecentBreaks = 32;
constexpr unsigned kAsioClient = 2; // TavikDRV's CLIENT_ASIO

std::string Format(const char *format, double value)
{
    char text[96];
    snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

void BreakJournal::observeLogLine(const KH_LOG_LINE &line)
{
    const std::string &text = line.Text;
    Cause cause;
    cause.at = Clock::now();
    if (line.Component == KH_COMPONENT_PLATFORM) {
        static const char kBusLate[] = "usb: paced bus frame late ";
        if (text.compare(0, sizeof(kBusLate) - 1, kBusLate) != 0)
            return;
        cause.kind = Cause::Kind::BusLate;
        cause.lateMs = atof(text.c_str() + sizeof(kBusLate) - 1);
        noteCause(std::move(cause));
        return;
    }
    // "TavikDRV: client C render|capture ring channel K empty|full: F of N frames"
    unsigned client = 0, channel = 0, frames = 0, wanted = 0;
    char direction[16] = {}, state[16] = {};
    if (sscanf(text.c_str(), "TavikDRV: client %u %15s ring channel %u %15[a-z]: %u of %u frames", &client, direction,
               &channel, state, &frames, &wanted) != 6)
        return;
    cause.kind = strcmp(state, "empty") == 0 ? Cause::Kind::RingEmpty : Cause::Kind::RingFull;
    cause.client = client;
    char described[96];
    snprintf(described, sizeof(described), "client %u %s ring channel %u %s", client, direction, channel, state);
    cause.text = described;
    const Clock::time_point at = cause.at;
    noteCause(cause);
    // A client ring that ran dry or over is a break at that end of its own,
    // whatever the content (the ASIO client's audio has no analyser in this
    // process), explained like the others.
    std::string why, kind;
    {
        std::lock_guard<std::mutex> guard(lock_);
        explain(at, &why, &kind);
    }
    noteBreak("client " + std::to_string(client) + " " + direction + " channel " + std::to_string(channel), why, kind);
}

void BreakJournal::engineLate(bool capture, double lateMs)
{
    Cause cause;
    cause.at = Clock::now();
    cause.kind = Cause::Kind::EngineLate;
    cause.lateMs = lateMs;
    cause.text = capture ? "capture" : "render";
    noteCause(std::move(cause));
}

void BreakJournal::patternBreak(const char *end)
{
    std::string why, kind;
    {
        std::lock_guard<std::mutex> guard(lock_);
        explain(Clock::now(), &why, &kind);
    }
    noteBreak(end, why, kind);
}

void BreakJournal::noteCause(Cause cause)
{
    std::lock_guard<std::mutex> guard(lock_);
    switch (cause.kind) {
    case Cause::Kind::BusLate:
        status_.busLateWakes++;
        status_.maxBusLateMs = std::max(status_.maxBusLateMs, cause.lateMs);
        break;
    case Cause::Kind::EngineLate:
        status_.engineLateWakes++;
        status_.maxEngineLateMs = std::max(status_.maxEngineLateMs, cause.lateMs);
        break;
    case Cause::Kind::RingEmpty:
    case Cause::Kind::RingFull: status_.ringBreaks++; break;
    }
    while (!causes_.empty() && cause.at - causes_.front().at > kCauseMemory)
        causes_.pop_front();
    causes_.push_back(std::move(cause));
}

void BreakJournal::explain(Clock::time_point at, std::string *cause, std::string *kind) const
{
    const Cause *late = nullptr;
    const Cause *ring = nullptr;
    for (const Cause &c : causes_) {
        if (c.at > at || at - c.at > kCauseWindow)
            continue;
        if (c.kind == Cause::Kind::BusLate || c.kind == Cause::Kind::EngineLate) {
            if (late == nullptr || c.lateMs >= late->lateMs)
                late = &c;
        } else {
            ring = &c;
        }
    }
    if (late != nullptr) {
        *kind = late->kind == Cause::Kind::BusLate ? "bus" : "engine";
        *cause = late->kind == Cause::Kind::BusLate ? Format("bus frame late %.1f ms", late->lateMs)
                                                    : Format("engine wake late %.1f ms", late->lateMs) + " (" +
                                                          late->text + ")";
        if (ring != nullptr)
            *cause += ": " + ring->text;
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

void BreakJournal::noteBreak(const std::string &end, const std::string &cause, const std::string &kind)
{
    std::lock_guard<std::mutex> guard(lock_);
    status_.total++;
    status_.byEnd[end]++;
    if (kind == "bus")
        status_.busFrameLate++;
    else if (kind == "engine")
        status_.engineWakeLate++;
    else if (kind == "ring")
        status_.clientRing++;
    else if (kind == "clock")
        status_.instrumentClock++;
    else
        status_.unexplained++;
    BreakRecord record;
    record.atSeconds = std::chrono::duration<double>(Clock::now() - started_).count();
    record.end = end;
    record.cause = cause;
    if (status_.recent.size() == kRecentBreaks)
        status_.recent.erase(status_.recent.begin());
    status_.recent.push_back(std::move(record));
}

BreakStatus BreakJournal::status() const
{
    std::lock_guard<std::mutex> guard(lock_);
    BreakStatus status = status_;
    status.instrumentClockPpm = clockPpm_;
    return status;
}

}  // namespace tavik::daemon
