/*
 * Log.cpp - the kernel debug log: DbgPrintEx, the platform trace macro and
 * the capture buffer that tests read. Host code.
 *
 * Every print becomes one captured line with its component and level, and is
 * echoed to the sink when one is set (TAVIK_KERNEL_LOG=stderr or =<path>).
 * The buffer keeps the newest lines only, so a soak run cannot grow it
 * without bound.
 */
#include "KernelPrivate.h"

#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <mutex>

namespace {

constexpr size_t MaxCapturedLines = 200000;

struct LogState {
    std::mutex Lock;
    std::deque<KH_LOG_LINE> Lines;
    FILE *Sink = nullptr;
    bool SinkFromEnvironment = false;
    KH_LOG_OBSERVER Observer = nullptr;
    void *ObserverContext = nullptr;

    LogState()
    {
        const char *Env = getenv("TAVIK_KERNEL_LOG");
        if (Env == nullptr || *Env == 0)
            return;
        if (std::string(Env) == "stderr") {
            Sink = stderr;
        } else {
            Sink = fopen(Env, "a");
            SinkFromEnvironment = Sink != nullptr;
        }
    }
};

LogState &Log()
{
    static LogState *State = new LogState; /* outlives static destructors */
    return *State;
}

const char *LevelName(ULONG Level)
{
    switch (Level) {
    case DPFLTR_ERROR_LEVEL: return "error";
    case DPFLTR_WARNING_LEVEL: return "warning";
    case DPFLTR_TRACE_LEVEL: return "trace";
    case DPFLTR_INFO_LEVEL: return "info";
    default: return "level";
    }
}

} // namespace

void LogAppend(ULONG Component, ULONG Level, const std::string &Text)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    if (L.Lines.size() >= MaxCapturedLines)
        L.Lines.pop_front();
    L.Lines.push_back(KH_LOG_LINE{Component, Level, Text});
    if (L.Sink != nullptr) {
        if (Component == KH_COMPONENT_PLATFORM)
            fprintf(L.Sink, "[kernel %s] %s", LevelName(Level), Text.c_str());
        else
            fprintf(L.Sink, "[dbg %u/%s] %s", Component, LevelName(Level), Text.c_str());
        if (Text.empty() || Text.back() != '\n')
            fputc('\n', L.Sink);
        fflush(L.Sink);
    }
    if (L.Observer != nullptr)
        L.Observer(L.Lines.back(), L.ObserverContext);
}

void KhLogSetObserver(KH_LOG_OBSERVER Observer, void *Context)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    L.Observer = Observer;
    L.ObserverContext = Context;
}

void LogReset()
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    L.Lines.clear();
}

extern "C" ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list Args)
{
    if (Format == nullptr)
        return STATUS_INVALID_PARAMETER;
    LogAppend(ComponentId, Level, FormatNarrow(Format, Args));
    return STATUS_SUCCESS;
}

extern "C" ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    ULONG Status = vDbgPrintEx(ComponentId, Level, Format, Args);
    va_end(Args);
    return Status;
}

extern "C" ULONG __cdecl DbgPrint(PCSTR Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    ULONG Status = vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, Format, Args);
    va_end(Args);
    return Status;
}

void KhTracePrint(ULONG Level, const char *Area, const char *Format, ...)
{
    char Buffer[1024];
    va_list Args;
    va_start(Args, Format);
    vsnprintf(Buffer, sizeof(Buffer), Format, Args);
    va_end(Args);
    std::string Text = std::string(Area) + ": " + Buffer;
    LogAppend(KH_COMPONENT_PLATFORM, Level, Text);
}

std::vector<KH_LOG_LINE> KhLogLines()
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    return std::vector<KH_LOG_LINE>(L.Lines.begin(), L.Lines.end());
}

void KhLogClear()
{
    LogReset();
}

size_t KhLogErrorCount(ULONG Component)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    size_t Count = 0;
    for (const KH_LOG_LINE &Line : L.Lines)
        if (Line.Level == DPFLTR_ERROR_LEVEL && (Component == ~0u || Line.Component == Component))
            ++Count;
    return Count;
}

bool KhLogContains(const std::string &Text)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    for (const KH_LOG_LINE &Line : L.Lines)
        if (Line.Text.find(Text) != std::string::npos)
            return true;
    return false;
}

void KhLogSetSink(FILE *Sink)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    if (L.SinkFromEnvironment && L.Sink != nullptr && L.Sink != Sink) {
        fclose(L.Sink);
        L.SinkFromEnvironment = false;
    }
    L.Sink = Sink;
}
