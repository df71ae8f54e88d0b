/*
 * AsioStream.cpp - the streaming thread (see AsioStream.h). User mode: the
 * thread itself, and the host's and pipe threads that start and stop it.
 */
#include "AsioStream.h"

#include "AsioDirectSound.h"
#include "AsioHardware.h"
#include "AsioRing.h"
#include "AsioTrace.h"
#include "TavikAsio.h"

#include <avrt.h>

#include <new>
#include <stdlib.h>

HANDLE volatile streamThread = nullptr;
HANDLE volatile streamEvent = nullptr;
thread_local HANDLE mmcssHandle = nullptr;
STREAM_CHANNELS streamChannels = {};
STREAM_TIMING streamTiming = {};

namespace {

/* The process-wide event, read and written by several threads. */
HANDLE CurrentStreamEvent()
{
    return ReadPointerAcquire(&streamEvent);
}

void PublishStreamEvent(HANDLE event)
{
    WritePointerRelease(&streamEvent, event);
}

/* What the thread asks for at creation; the stand-in gives at least the
   host's default stack. */
constexpr SIZE_T kStreamThreadStackBytes = 4096;
constexpr DWORD kStartWaitMs = 3000;
/* Wakes without 'started' after which a thread that never saw it ends. */
constexpr LONG kIdleWakesBeforeEnd = 200;

/* The event the streaming thread was started with; null on other threads. */
thread_local HANDLE tStreamEvent = nullptr;

/* A streaming thread that stop could not wait for (stuck in the host's
   callback, or stop ran on it), with its event: both handles stay open
   until the thread is seen to have ended, and are then closed once. */
struct ABANDONED_THREAD {
    HANDLE thread;
    HANDLE event;
    ABANDONED_THREAD *next;
};
ABANDONED_THREAD *abandonedThreads = nullptr;

/* Host buffer blocks released while a given-up thread lived: the host's
   callback on that thread may still write into them. Freed once every
   given-up thread has left. */
struct KEPT_BLOCK {
    LONG *block;
    KEPT_BLOCK *next;
};
KEPT_BLOCK *keptBlocks = nullptr;

/* The id of the streaming thread that is inside one of the host's
   callbacks, 0 when none is: stop gives a thread up only there (anywhere
   else it runs this module's code, which always comes to its exit). */
LONG volatile threadInHost = 0;

/* A call into the host from the streaming thread. Interlocked both ways: a
   stop that withdrew the event and then finds the thread still inside may
   give it up, and a thread that has come out looks at its event after it
   cleared the mark, so it sees the withdrawal then. */
class HOST_CALL {
public:
    HOST_CALL() : id_(LONG(GetCurrentThreadId())) { InterlockedExchange(&threadInHost, id_); }
    ~HOST_CALL() { InterlockedCompareExchange(&threadInHost, 0, id_); }
    HOST_CALL(const HOST_CALL &) = delete;
    HOST_CALL &operator=(const HOST_CALL &) = delete;

private:
    LONG id_;
};

bool InHost(HANDLE thread)
{
    return InterlockedCompareExchange(&threadInHost, 0, 0) == LONG(GetThreadId(thread));
}

/* Whether this thread may still work on the stream: the streaming thread
   only while its event is the process-wide one (stop withdraws it before
   it waits, and a new start replaces it); any other thread (the tests')
   always. */
bool OwnsStream()
{
    return tStreamEvent == nullptr || CurrentStreamEvent() == tStreamEvent;
}

void Abandon(HANDLE thread, HANDLE event)
{
    auto *entry = new (std::nothrow) ABANDONED_THREAD{thread, event, abandonedThreads};
    if (entry == nullptr) {
        /* Nowhere to keep it: then the handles cannot be closed before
           the thread has ended. */
        WaitForSingleObject(thread, INFINITE);
        if (event != nullptr)
            CloseHandle(event);
        CloseHandle(thread);
        return;
    }
    abandonedThreads = entry;
}

void FreeKeptBlocks()
{
    while (KEPT_BLOCK *entry = keptBlocks) {
        keptBlocks = entry->next;
        free(entry->block);
        delete entry;
    }
}

/* The frames a buffer switch moves: the period, never more than a half of
   the host buffers that exist. */
LONG SwitchFrames(const AsioDirectSound *d)
{
    return currentBufferSize < d->blockFrames ? currentBufferSize : d->blockFrames;
}

void ResetRings(PASIO_CHANNEL_RING *rings, LONG count)
{
    for (LONG i = 0; i < count; ++i)
        sharedRingReset(rings[i]);
}

/* The system text of the last error is looked up and dropped: the failures
   of the class registration go nowhere. */
void formatLastError()
{
    LPSTR text = nullptr;
    if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, GetLastError(), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&text), 0, nullptr) != 0)
        LocalFree(text);
}

/* The frames a pre-roll leaves in the output rings: the spare block, then
   periodsPerWake periods of the host's output. */
LONG PreRollFrames(const AsioDirectSound *d)
{
    const LONG spare = d->preRollSpareBlock ? (currentBufferSize < LONG(ASIO_BUFFER_MAX_FRAMES)
                                                   ? currentBufferSize
                                                   : LONG(ASIO_BUFFER_MAX_FRAMES))
                                            : 0;
    return spare + d->periodsPerWake * currentBufferSize;
}

LONG SmallerFill(PASIO_CHANNEL_RING *rings, LONG count)
{
    const LONG first = rings[0] != nullptr ? sharedRingFill(rings[0]) : 0;
    const LONG last = rings[count - 1] != nullptr ? sharedRingFill(rings[count - 1]) : 0;
    return first < last ? first : last;
}

/* Frames of silence into every output ring, as far as each has room. */
void WriteSilence(PASIO_CHANNEL_RING *rings, LONG count, ULONG frames)
{
    static const LONG kSilence[ASIO_BUFFER_MAX_FRAMES] = {};
    for (LONG i = 0; i < count; ++i) {
        if (rings[i] == nullptr)
            continue;
        for (ULONG left = frames; left > 0;) {
            const ULONG chunk = left < ULONG(ASIO_BUFFER_MAX_FRAMES) ? left : ULONG(ASIO_BUFFER_MAX_FRAMES);
            if (ULONG(sharedRingWrite(rings[i], kSilence, chunk)) < chunk)
                break;
            left -= chunk;
        }
    }
}

LONG SmallestRoom(PASIO_CHANNEL_RING *rings, LONG count)
{
    LONG room = LONG(ASIO_RING_SLOTS);
    for (LONG i = 0; i < count; ++i) {
        if (rings[i] == nullptr)
            continue;
        const LONG free = LONG(ASIO_RING_SLOTS) - sharedRingFill(rings[i]);
        room = free < room ? free : room;
    }
    return room;
}

/*
 * How many of the periods a wake found were lost to a stall: the thread was
 * kept from running longer than a late wake's catch-up covers. Switching
 * all of them would leave the stream that much behind the device for good;
 * all but one millisecond's periods are dropped instead. A stream that
 * records and plays drops them on both sides alike (the caller writes as
 * much silence to the outputs as it skips of the inputs), so that TavikDRV,
 * which places the output by the input, plays the next switch's output at
 * the same distance as before. A stream without inputs has its output
 * played as it comes: each wake hands TavikDRV as much output as it
 * consumed since the last one, which keeps the output rings at the
 * pre-roll's fill; when the thread was kept from running longer than that
 * fill lasts, TavikDRV played silence instead, and only the periods beyond
 * what refills the rings are dropped.
 */
LONG StalledPeriods(const AsioDirectSound *d, LONG periods)
{
    const LONG period = currentBufferSize;
    if (d->activeOutputs > 0 && d->activeInputs == 0) {
        /* TavikDRV takes output a block ahead, so a wake a little late
           may find the rings empty without a gap: only an excess beyond
           the pre-roll's fill is taken for a stall. */
        const LONG preRoll = PreRollFrames(d);
        const LONG excess =
            SmallerFill(const_cast<PASIO_CHANNEL_RING *>(d->outRing), d->activeOutputs) + periods * period - preRoll;
        return excess > preRoll ? (excess / period < periods ? excess / period : periods) : 0;
    }
    if (periods <= 2 * d->periodsPerWake)
        return 0;
    LONG dropped = periods - d->periodsPerWake;
    if (d->activeOutputs > 0) {
        /* The silence, this wake's switches and two more must fit the
           output rings before TavikDRV's next mix takes what of the silence
           came too late away again: an output a ring cannot take would
           move the output against the input for good. The periods kept
           drain over the next wakes. */
        const LONG room = SmallestRoom(const_cast<PASIO_CHANNEL_RING *>(d->outRing), d->activeOutputs) / period -
                          2 * d->periodsPerWake - 2;
        dropped = dropped < room ? dropped : room;
    }
    return dropped > 0 ? dropped : 0;
}

/* The streaming thread's timing of its last run, for whoever reads the
   diagnostics (it ended: nothing writes it any more). */
void TraceStreamTiming()
{
    const STREAM_TIMING &t = streamTiming;
    if (t.wakes == 0 || t.rateHz <= 0)
        return;
    ASIO_TRACE("the streaming thread was behind the device at %ld of %ld wakes (up to %.1f ms) and dropped %ld "
               "periods in %ld resyncs\n",
               long(t.behindWakes), long(t.wakes), double(t.maxBehindFrames) * 1000.0 / t.rateHz, long(t.droppedPeriods),
               long(t.drops));
}

/* The first signalled wake: every ring starts empty, and the host's first
   buffers (silence), behind a spare block where the rate needs one, go out
   ahead of the device's first inputs. */
void PreRoll(AsioDirectSound *d)
{
    streamTiming = STREAM_TIMING{};
    streamTiming.rateHz = d->sampleRate;
    markClientActive();
    ResetRings(d->inRing, d->activeInputs);
    ResetRings(d->outRing, d->activeOutputs);
    /* TavikDRV's period never exceeds the largest buffer. */
    if (d->preRollSpareBlock)
        WriteSilence(d->outRing, d->activeOutputs,
                     currentBufferSize < LONG(ASIO_BUFFER_MAX_FRAMES) ? ULONG(currentBufferSize)
                                                                      : ASIO_BUFFER_MAX_FRAMES);
    const ASIOBool direct = ASIOTrue;
    for (LONG i = 0; i < d->periodsPerWake && OwnsStream(); ++i) {
        processOnePeriod(d, &direct);
        ResetRings(d->inRing, d->activeInputs);
    }
    if (OwnsStream() && d->buffersCreated)
        serviceStreamEvent(d);
}

} // namespace

/* One block of silence ahead of the host's output of a stream without
   inputs. TavikDRV plays such a stream's output as it comes: the thread
   hands it a block for every period TavikDRV counted, and TavikDRV reads
   the next block from the render completion. Where the device's packets
   vary in size - at 44100, 88200 and 176400 Hz, and at any rate once the
   device's clock is a little off the host's - a period now and then ends
   in the very frame whose render completion reads the block it pays for;
   without the spare block that read would find the ring a block short.
   A stream that records has its output placed by its input instead
   (TavikAudio.h) and needs none. */
bool NeedsSpareBlock(LONG inputCount)
{
    return inputCount == 0;
}

void StreamLatencies(ULONG rateHz, ULONG periodFrames, ULONG urbs, LONG *inputLatency, LONG *outputLatency)
{
    const ULONG roundTrip = AsioRoundTripFrames(rateHz, periodFrames, urbs);
    const ULONG input = AsioInputLatencyFrames(rateHz, periodFrames);
    *inputLatency = LONG(input);
    *outputLatency = LONG(roundTrip - input);
}

HANDLE startStreamThread()
{
    if (deviceLink == nullptr)
        return nullptr;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr)
        return nullptr;
    /* The event is registered first: a device that refuses it (another
       ASIO client owns the stream now) gets no thread. */
    deviceLink->selectDevice(0);
    if (!deviceLink->registerStreamEvent(event)) {
        const DWORD error = GetLastError();
        ASIO_TRACE("the buffer-switch event was not registered, error %lu\n", static_cast<unsigned long>(error));
        CloseHandle(event);
        SetLastError(error);
        return nullptr;
    }
    /* Published before the thread runs: the thread lives while the
       process-wide event is its own. */
    PublishStreamEvent(event);
    HANDLE thread = CreateThread(nullptr, kStreamThreadStackBytes, streamThreadProc, event, 0, nullptr);
    if (thread == nullptr) {
        const DWORD error = GetLastError();
        PublishStreamEvent(nullptr);
        deviceLink->selectDevice(0);
        deviceLink->registerStreamEvent(nullptr);
        CloseHandle(event);
        SetLastError(error);
        return nullptr;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    return thread;
}

BOOL stopStreamThread(HANDLE thread)
{
    SetLastError(0);
    HANDLE event = InterlockedExchangePointer(const_cast<PVOID volatile *>(&streamEvent), nullptr);
    if (event != nullptr)
        SetEvent(event);
    if (deviceLink != nullptr) {
        deviceLink->selectDevice(0);
        deviceLink->registerStreamEvent(nullptr);
    }
    if (thread == nullptr) {
        if (event != nullptr)
            CloseHandle(event);
        return TRUE;
    }
    if (GetThreadId(thread) == GetCurrentThreadId()) {
        /* stop from the host's callback on the thread itself: it leaves at
           its exit rule right after, and its handles are closed then. */
        Abandon(thread, event);
        return TRUE;
    }
    for (;;) {
        if (WaitForSingleObject(thread, STREAM_THREAD_END_WAIT_MS) == WAIT_OBJECT_0) {
            if (event != nullptr)
                CloseHandle(event);
            CloseHandle(thread);
            TraceStreamTiming();
            return TRUE;
        }
        /* Outside the host the thread runs this module's code, which
           comes to its exit: it is waited for. */
        if (InHost(thread))
            break;
    }
    /* Stuck in the host's callback: it leaves when that returns, seeing
       its event withdrawn. Until then its event stays open and the module
       stays loaded (DllCanUnloadNow). */
    ASIO_TRACE("the streaming thread did not end within %u ms\n", unsigned(STREAM_THREAD_END_WAIT_MS));
    Abandon(thread, event);
    return TRUE;
}

BOOL reapStreamThreads()
{
    ABANDONED_THREAD **link = &abandonedThreads;
    while (ABANDONED_THREAD *entry = *link) {
        if (WaitForSingleObject(entry->thread, 0) != WAIT_OBJECT_0) {
            link = &entry->next;
            continue;
        }
        if (entry->event != nullptr)
            CloseHandle(entry->event);
        CloseHandle(entry->thread);
        *link = entry->next;
        delete entry;
    }
    if (abandonedThreads == nullptr)
        FreeKeptBlocks();
    HANDLE current = streamThread;
    return abandonedThreads == nullptr && (current == nullptr || WaitForSingleObject(current, 0) == WAIT_OBJECT_0);
}

BOOL waitForGivenUpThreads(DWORD ms)
{
    const DWORD self = GetCurrentThreadId();
    const DWORD begin = timeGetTime();
    for (ABANDONED_THREAD *entry = abandonedThreads; entry != nullptr; entry = entry->next) {
        if (GetThreadId(entry->thread) == self)
            continue;
        const DWORD spent = timeGetTime() - begin;
        WaitForSingleObject(entry->thread, spent < ms ? ms - spent : 0);
    }
    reapStreamThreads();
    for (ABANDONED_THREAD *entry = abandonedThreads; entry != nullptr; entry = entry->next)
        if (GetThreadId(entry->thread) != self)
            return FALSE;
    return TRUE;
}

void releaseHostBlock(LONG *block)
{
    if (block == nullptr)
        return;
    reapStreamThreads();
    if (abandonedThreads == nullptr) {
        free(block);
        return;
    }
    /* Nowhere to keep it: it is left allocated rather than freed under a
       callback that may still write into it. */
    if (auto *entry = new (std::nothrow) KEPT_BLOCK{block, keptBlocks})
        keptBlocks = entry;
}

void endStreamThread()
{
    HANDLE thread = InterlockedExchangePointer(const_cast<PVOID volatile *>(&streamThread), nullptr);
    if (thread != nullptr)
        stopStreamThread(thread);
}

void signalStreamEvent()
{
    SetLastError(0);
    HANDLE event = CurrentStreamEvent();
    if (event != nullptr)
        SetEvent(event);
}

void serviceStreamEvent(AsioDirectSound *d)
{
    /* The device's period changed (a panel latency change), or the view is
       gone: the host hears of it through the panel's pipe command. The
       thread ends the stream by itself, without the driver lock that the
       host's or the pipe's stop may hold while it waits for this thread:
       it stops its channels, withdraws its event from TavikDRV and leaves
       at its exit rule; the host's stop or disposeBuffers collects it. */
    if (readMeterBufferSize() != ULONG(currentBufferSize)) {
        d->setStarted(FALSE);
        runStreamChannels(&streamChannels, 0);
        dropStreamEvent(&streamChannels);
        return;
    }
    if (!d->isStarted())
        return;
    markClientActive();
    processAvailablePeriods(d, ASIOTrue);
}

void processAvailablePeriods(AsioDirectSound *d, ASIOBool directProcess)
{
    if (!d->isStarted() || d->callbacks == nullptr || currentBufferSize <= 0)
        return;
    captureSystemTime(&d->systemTime);
    LONG available;
    if (d->activeInputs > 0) {
        const LONG first = d->inRing[0] != nullptr ? sharedRingFill(d->inRing[0]) : 0;
        const LONG last = d->inRing[d->activeInputs - 1] != nullptr ? sharedRingFill(d->inRing[d->activeInputs - 1]) : 0;
        available = first < last ? first : last;
    } else {
        available = static_cast<LONG>(readElapsedFrames());
    }
    LONG periods = available / currentBufferSize;
    if (periods < 0)
        periods = 0;
    ++streamTiming.wakes;
    if (periods > d->periodsPerWake) {
        const LONG behind = available - d->periodsPerWake * currentBufferSize;
        ++streamTiming.behindWakes;
        if (behind > streamTiming.maxBehindFrames)
            streamTiming.maxBehindFrames = behind;
    }
    /* Periods the device went through while the thread was kept from
       running (a stall) are dropped, on both sides alike, so that the
       stream keeps its designed distance. */
    const LONG dropped = StalledPeriods(d, periods);
    if (dropped > 0) {
        periods -= dropped;
        const ULONG droppedFrames = ULONG(dropped) * ULONG(currentBufferSize);
        for (LONG i = 0; i < d->activeInputs; ++i)
            if (d->inRing[i] != nullptr)
                sharedRingSkip(d->inRing[i], droppedFrames);
        if (d->activeInputs > 0)
            WriteSilence(d->outRing, d->activeOutputs, droppedFrames);
        else
            takeElapsedFrames(droppedFrames);
        d->samplePosition += double(droppedFrames);
        d->publishPosition();
        ++streamTiming.drops;
        streamTiming.droppedPeriods += dropped;
    }
    /* A wake normally finds up to periodsPerWake periods (one
       millisecond's); a thread woken a little late finds more, and catches
       up with up to twice that many, so that a backlog drains within a few
       wakes even where one period is longer than a millisecond. */
    if (periods > 2 * d->periodsPerWake)
        periods = 2 * d->periodsPerWake;
    /* Without inputs the count paces the stream: what this wake switches is
       taken off it, and periods counted beyond this wake's (two signals
       that reached the thread as one wake) stay for the next one, so that
       an output-only stream makes one switch per device period. */
    if (d->activeInputs == 0)
        takeElapsedFrames(ULONG(periods) * ULONG(currentBufferSize));
    if (dropped > 0) {
        /* The host hears of the jump in the stream; no lock is held. */
        ASIOCallbacks *host = d->callbacks;
        if (host != nullptr && host->asioMessage != nullptr) {
            HOST_CALL inHost;
            host->asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
        }
    }
    /* A stop that comes during a callback ends the catch-up. */
    for (LONG i = 0; i < periods && OwnsStream() && d->isStarted(); ++i)
        processOnePeriod(d, &directProcess);
}

void processOnePeriod(AsioDirectSound *d, const ASIOBool *directProcess)
{
    ASIOCallbacks *callbacks = d->callbacks;
    if (callbacks == nullptr)
        return;
    const LONG frames = SwitchFrames(d);
    const LONG half = d->toggle ? d->blockFrames : 0;
    /* The half about to be handed to the host goes to TavikDRV first, as far
       as the ring has room; then the half takes what the input rings hold,
       keeping its older samples where they hold less. */
    for (LONG i = 0; i < d->activeOutputs; ++i)
        if (d->outRing[i] != nullptr && d->outBuf[i] != nullptr)
            sharedRingWrite(d->outRing[i], d->outBuf[i] + half, frames);
    for (LONG i = 0; i < d->activeInputs; ++i)
        if (d->inRing[i] != nullptr && d->inBuf[i] != nullptr)
            sharedRingRead(d->inRing[i], d->inBuf[i] + half, frames);
    d->samplePosition += d->blockFrames;
    d->publishPosition();
    const LONG index = d->toggle;
    if (d->timeInfoMode) {
        AsioTimeInfo &info = d->asioTime.timeInfo;
        d->getSamplePosition(&info.samplePosition, &info.systemTime);
        /* The host gets the thread's own copy: a stop may give this thread
           up while the host holds it, and the object may go meanwhile. The
           rate and the flags change under the thread (setSampleRate,
           setClockSource); the rest only while no stream runs. */
        ASIOTime time = {};
        time.timeInfo.speed = info.speed;
        time.timeInfo.systemTime = info.systemTime;
        time.timeInfo.samplePosition = info.samplePosition;
        time.timeInfo.sampleRate = d->timeInfoRate();
        time.timeInfo.flags = ReadULongAcquire(reinterpret_cast<ULONG const volatile *>(&info.flags));
        time.timeCode = d->asioTime.timeCode;
        if (callbacks->bufferSwitchTimeInfo != nullptr) {
            HOST_CALL inHost;
            callbacks->bufferSwitchTimeInfo(&time, index, *directProcess);
        }
        if (!OwnsStream())
            return;
        /* Only what the host was told is cleared: a change raised during
           the callback is told at the next switch. */
        d->clearTimeFlags(time.timeInfo.flags & (kSampleRateChanged | kClockSourceChanged));
    } else if (callbacks->bufferSwitch != nullptr) {
        HOST_CALL inHost;
        callbacks->bufferSwitch(index, *directProcess);
    }
    /* A stop that gave up on this thread while the host's callback ran may
       have been followed by the object's release: leave it alone. */
    if (!OwnsStream())
        return;
    d->toggle = 1 - d->toggle;
}

void captureSystemTime(ASIOTimeStamp *stamp)
{
    splitTo32BitHalves(double(timeGetTime()) * 1000000.0, &stamp->hi, &stamp->lo);
}

void splitTo32BitHalves(double value, ULONG *hi, ULONG *lo)
{
    constexpr double kTwoTo32 = 4294967296.0;
    const double high = double(ULONG(value / kTwoTo32));
    *hi = ULONG(high);
    *lo = ULONG(value - high * kTwoTo32);
}

void enterProAudioClass()
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (avrt == nullptr) {
        formatLastError();
        return;
    }
    auto setCharacteristics =
        reinterpret_cast<PAV_SET_MM_THREAD_CHARACTERISTICS_A>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
    auto setPriority = reinterpret_cast<PAV_SET_MM_THREAD_PRIORITY>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
    if (setCharacteristics == nullptr || setPriority == nullptr)
        return;
    DWORD taskIndex = 0;
    mmcssHandle = setCharacteristics("Pro Audio", &taskIndex);
    if (mmcssHandle == nullptr)
        formatLastError();
    if (!setPriority(mmcssHandle, AVRT_PRIORITY_HIGH))
        formatLastError();
}

void leaveProAudioClass()
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (avrt == nullptr) {
        formatLastError();
        return;
    }
    auto revert = reinterpret_cast<PAV_REVERT_MM_THREAD_CHARACTERISTICS>(
        GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
    if (revert != nullptr && mmcssHandle != nullptr && !revert(mmcssHandle))
        formatLastError();
    mmcssHandle = nullptr;
}

DWORD WINAPI streamThreadProc(LPVOID parameter)
{
    HANDLE event = static_cast<HANDLE>(parameter);
    tStreamEvent = event;
    enterProAudioClass();
    /* start runs this client's channels once the thread exists: TavikDRV
       sets the event then. A stop as early as this may have taken that
       wake: the withdrawn event is what tells. */
    WaitForSingleObject(event, kStartWaitMs);
    AsioDirectSound *d = nullptr;
    if ((d = StreamDriver()) != nullptr && CurrentStreamEvent() == event)
        serviceStreamEvent(d);

    bool first = true;
    LONG idleWakes = 0;
    for (;;) {
        if (CurrentStreamEvent() != event)
            break;
        const DWORD waited = WaitForSingleObject(event, INFINITE);
        d = StreamDriver();
        if (d == nullptr)
            break;
        if (waited == WAIT_OBJECT_0 && CurrentStreamEvent() == event) {
            if (first) {
                first = false;
                PreRoll(d);
            } else if (d->buffersCreated) {
                serviceStreamEvent(d);
            }
        }
        /* Exit rule: a thread that has seen 'started' leaves at the first
           wake without it; one that never saw it, after 201 wakes. A thread
           whose event was withdrawn leaves before it looks at the object. */
        if (CurrentStreamEvent() != event)
            break;
        d = StreamDriver();
        if (d == nullptr)
            break;
        if (d->isStarted()) {
            idleWakes = kIdleWakesBeforeEnd;
        } else if (idleWakes++ >= kIdleWakesBeforeEnd) {
            break;
        }
    }
    leaveProAudioClass();
    tStreamEvent = nullptr;
    return 0;
}
