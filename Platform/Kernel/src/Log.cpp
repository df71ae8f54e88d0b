/*
 * Log.cpp - the kernel debug log: DbgPrintEx, the platform trace macro and
 * the capture buffer that tests read. Host code.
 *
 * Every print becomes one captured line with its component and level, and is
 * echoed to the sink when one is set (TAVIK_KERNEL_LOG=stderr or =<path>).
 * The buffer keeps the newest lines only, so a soak run cannot grow it
 * without bound.
 *
 * As on Windows, a print never waits for the disk: DbgPrintEx is called from
 * completions and real-time threads, and a write to a file can block for
 * tens of milliseconds (the page cache throttling a busy disk's writers).
 * Lines for the sink are queued, stamped with the moment they were printed,
 * and written by a writer thread of normal priority; the lock a printer
 * takes is held only to append.
 */
#include "KernelPrivate.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

/* Lines the capture keeps unless the host asks for fewer. */
constexpr size_t DefaultCapturedLines = 200000;
/* A sink that cannot keep up loses lines beyond these (and says how many). */
constexpr size_t MaxPendingLines = 100000;

struct PendingLine {
    timeval At;
    std::string Text; /* as the sink gets it, ending in a newline */
};

struct LogState {
    std::mutex Lock;
    std::deque<KH_LOG_LINE> Lines;
    size_t CaptureLimit = DefaultCapturedLines;
    /* ERROR lines since the last clear by component, those the capture has
       let go included. */
    std::unordered_map<ULONG, size_t> ErrorLines;
    size_t ErrorLinesTotal = 0;
    FILE *Sink = nullptr;
    bool SinkFromEnvironment = false;
    KH_LOG_OBSERVER Observer = nullptr;
    void *ObserverContext = nullptr;
    /* The sink's queue and its writer. */
    std::vector<PendingLine> Pending;
    size_t DroppedLines = 0;
    bool Writing = false;
    bool WriterStarted = false;
    std::condition_variable WriterWake;
    std::condition_variable Drained;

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

/* The moment of the line the writer thread is writing, for a sink that
   stamps its lines (KhLogLineTime). */
thread_local const timeval *WritingLineTime = nullptr;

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

void WriterMain()
{
    /* Normal priority whoever started it: it is the one that may wait. */
    sched_param Normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &Normal);
    LogState &L = Log();
    std::unique_lock<std::mutex> Guard(L.Lock);
    for (;;) {
        L.WriterWake.wait(Guard, [&] { return !L.Pending.empty(); });
        std::vector<PendingLine> Batch;
        Batch.swap(L.Pending);
        const size_t Dropped = L.DroppedLines;
        L.DroppedLines = 0;
        FILE *Sink = L.Sink;
        L.Writing = true;
        Guard.unlock();
        if (Sink != nullptr) {
            for (const PendingLine &Line : Batch) {
                WritingLineTime = &Line.At;
                fputs(Line.Text.c_str(), Sink);
            }
            if (Dropped != 0)
                fprintf(Sink, "[kernel warning] log: %zu lines lost (the log could not keep up)\n", Dropped);
            WritingLineTime = nullptr;
            fflush(Sink);
        }
        Guard.lock();
        L.Writing = false;
        L.Drained.notify_all();
    }
}

/* Under L.Lock. */
void QueueForSink(LogState &L, ULONG Component, ULONG Level, const std::string &Text)
{
    if (!L.WriterStarted) {
        L.WriterStarted = true;
        std::thread(WriterMain).detach();
        /* What was printed before a normal exit still reaches the sink. */
        atexit([] {
            LogState &State = Log();
            std::unique_lock<std::mutex> Guard(State.Lock);
            State.Drained.wait_for(Guard, std::chrono::seconds(2),
                                   [&] { return State.Pending.empty() && !State.Writing; });
        });
    }
    if (L.Pending.size() >= MaxPendingLines) {
        ++L.DroppedLines;
        return;
    }
    PendingLine Line;
    gettimeofday(&Line.At, nullptr);
    char Prefix[64];
    if (Component == KH_COMPONENT_PLATFORM)
        snprintf(Prefix, sizeof(Prefix), "[kernel %s] ", LevelName(Level));
    else
        snprintf(Prefix, sizeof(Prefix), "[dbg %u/%s] ", Component, LevelName(Level));
    Line.Text.reserve(strlen(Prefix) + Text.size() + 1);
    Line.Text = Prefix;
    Line.Text += Text;
    if (Text.empty() || Text.back() != '\n')
        Line.Text += '\n';
    L.Pending.push_back(std::move(Line));
    if (L.Pending.size() == 1)
        L.WriterWake.notify_one();
}

/* Under L.Lock: until every queued line is in the sink. */
void DrainSink(LogState &L, std::unique_lock<std::mutex> &Guard)
{
    L.Drained.wait(Guard, [&] { return L.Pending.empty() && !L.Writing; });
}

void CountLine(LogState &L, const KH_LOG_LINE &Line)
{
    if (Line.Level != DPFLTR_ERROR_LEVEL)
        return;
    L.ErrorLines[Line.Component] += 1;
    L.ErrorLinesTotal += 1;
}

} // namespace

void LogAppend(ULONG Component, ULONG Level, const std::string &Text)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    while (!L.Lines.empty() && L.Lines.size() >= L.CaptureLimit)
        L.Lines.pop_front();
    L.Lines.push_back(KH_LOG_LINE{Component, Level, Text});
    CountLine(L, L.Lines.back());
    if (L.Sink != nullptr)
        QueueForSink(L, Component, Level, Text);
    if (L.Observer != nullptr)
        L.Observer(L.Lines.back(), L.ObserverContext);
}

bool KhLogLineTime(timeval *At)
{
    if (WritingLineTime == nullptr)
        return false;
    *At = *WritingLineTime;
    return true;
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
    L.ErrorLines.clear();
    L.ErrorLinesTotal = 0;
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

void KhLogSetCaptureLimit(size_t Lines)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    L.CaptureLimit = Lines > 0 ? Lines : 1;
    while (L.Lines.size() > L.CaptureLimit)
        L.Lines.pop_front();
    L.Lines.shrink_to_fit();
}

size_t KhLogErrorCount(ULONG Component)
{
    LogState &L = Log();
    std::lock_guard<std::mutex> Guard(L.Lock);
    if (Component == ~0u)
        return L.ErrorLinesTotal;
    auto Found = L.ErrorLines.find(Component);
    return Found != L.ErrorLines.end() ? Found->second : 0;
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
    std::unique_lock<std::mutex> Guard(L.Lock);
    /* Lines printed before the change go where they were printed to. */
    DrainSink(L, Guard);
    if (L.SinkFromEnvironment && L.Sink != nullptr && L.Sink != Sink) {
        fclose(L.Sink);
        L.SinkFromEnvironment = false;
    }
    L.Sink = Sink;
}
