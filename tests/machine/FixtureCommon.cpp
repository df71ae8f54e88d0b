/*
 * FixtureCommon.cpp - the log, the configuration and the helpers the two
 * fixture drivers share. Test code running on the stand-in kernel.
 */
#include "FixtureDrivers.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

// Test code sets these fields before the fixtures run, and FixtureReset sets them back to the
// defaults in FIXTURE_CONFIG.
FIXTURE_CONFIG FixtureConfig;

namespace {

// One mutex guards Log, so drivers running on different threads can append lines while a test
// reads them.
std::mutex LogLock;
std::vector<std::string> Log;

} // namespace

// Clears the log and resets the configuration to its member defaults (two children, no failures)
// under the one lock.
void FixtureReset()
{
    std::lock_guard<std::mutex> Guard(LogLock);
    Log.clear();
    FixtureConfig = FIXTURE_CONFIG{};
}

void FixtureLog(const char *Format, ...)
{
    // vsnprintf cuts a longer message to 255 characters plus the terminator, so a log line is
    // never longer than that.
    char Line[256];
    va_list Args;
    va_start(Args, Format);
    vsnprintf(Line, sizeof(Line), Format, Args);
    va_end(Args);
    // The text is formatted before the lock is taken, so the lock is held only for the append.
    std::lock_guard<std::mutex> Guard(LogLock);
    Log.push_back(Line);
}

std::vector<std::string> FixtureLogLines()
{
    std::lock_guard<std::mutex> Guard(LogLock);
    // Returns a copy, so a caller can walk the lines while the drivers keep logging.
    return Log;
}

std::vector<std::string> FixtureLogFor(const std::string &Prefix)
{
    std::vector<std::string> Out;
    // Filters the snapshot taken by FixtureLogLines. An empty Prefix matches every line, and a
    // line shorter than Prefix never matches.
    for (const std::string &Line : FixtureLogLines())
        if (Line.compare(0, Prefix.size(), Prefix) == 0)
            Out.push_back(Line);
    return Out;
}

const char *FixtureMinorName(UCHAR MinorFunction)
{
    static const char *const Names[] = {"START", "QUERY_REMOVE", "REMOVE", "CANCEL_REMOVE", "STOP", "QUERY_STOP",
                                        "CANCEL_STOP", "QUERY_RELATIONS", "QUERY_INTERFACE", "QUERY_CAPABILITIES",
                                        "QUERY_RESOURCES", "QUERY_REQUIREMENTS", "QUERY_TEXT", "FILTER_REQUIREMENTS",
                                        "0E", "READ_CONFIG", "WRITE_CONFIG", "EJECT", "SET_LOCK", "QUERY_ID",
                                        "QUERY_STATE", "QUERY_BUS_INFO", "USAGE", "SURPRISE_REMOVAL"};
    // The table is indexed by the minor code, so any code past SURPRISE_REMOVAL comes back as
    // "OTHER".
    return MinorFunction < ARRAYSIZE(Names) ? Names[MinorFunction] : "OTHER";
}

std::string FixturePowerText(PIO_STACK_LOCATION Stack)
{
    char Text[32];
    const char *Minor = Stack->MinorFunction == IRP_MN_SET_POWER     ? "SET_POWER"
                        : Stack->MinorFunction == IRP_MN_QUERY_POWER ? "QUERY_POWER"
                                                                     : "POWER";
    // The state enums start with an unspecified value, so subtracting one turns
    // PowerSystemSleeping3 into "S3" and PowerDeviceD0 into "D0".
    if (Stack->Parameters.Power.Type == SystemPowerState)
        snprintf(Text, sizeof(Text), "%s S%d", Minor, (int)Stack->Parameters.Power.State.SystemState - 1);
    else
        snprintf(Text, sizeof(Text), "%s D%d", Minor, (int)Stack->Parameters.Power.State.DeviceState - 1);
    return Text;
}
