/*
 * AsioStream.h - the streaming thread: while a host streams, it moves audio
 * between the host's double buffers and the channel rings in the
 * AsioSharedBuffer and calls the host's buffer switch, woken by the
 * auto-reset event TavikDRV sets after every ASIO period.
 *
 * User mode. The thread runs at THREAD_PRIORITY_TIME_CRITICAL inside the
 * multimedia class "Pro Audio" and works on streamDriver without a lock:
 * while it lives, only 'started' (cleared) and the time flags change.
 * A buffer switch allocates nothing and makes no system call of its own.
 *
 * Ending: the thread ends by its exit rule at the first wake after stop
 * cleared 'started', when streamDriver is gone, after 201 wakes without
 * 'started', or as soon as stopStreamThread has withdrawn its event. It is
 * never killed: stopStreamThread waits for it, then closes the event, so an
 * event handle is never closed under a thread that may wait on it. A thread
 * stop cannot wait for - one inside the host's callback for 5 s, or the one
 * running the stop itself from its callback - is given up, and only while
 * it is inside the host: when the host returns, it sees its event withdrawn
 * and leaves without touching the object, its buffers or the rings again.
 * What the host may still touch meanwhile outlives it: the host buffers of
 * a set released while a given-up thread lives are freed once it has left
 * (releaseHostBlock), the time record it was handed is the thread's own,
 * and its handles are closed and DllCanUnloadNow keeps the module loaded
 * until it has ended. No new stream starts its switches while a given-up
 * thread is still in the host, so the host's buffer switches never overlap.
 *
 * The thread never takes the driver lock (AsioDirectSound.h): a host's or
 * the pipe's stop holds it while it waits for the thread. On a changed
 * device period it ends the stream by itself: it clears 'started', stops
 * its channels through streamChannels and leaves.
 */
#pragma once

#include <windows.h>

#include <asio.h>

#include "AsioHardware.h"

class AsioDirectSound;

/* The streaming thread; null when none. */
extern HANDLE volatile streamThread;
/* The event registered with TavikDRV as the buffer-switch event. */
extern HANDLE volatile streamEvent;
/* The calling thread's multimedia class registration; null when it has
   none. One per thread: a thread that leaves late (given up by stop) must
   not revert the registration of the thread that streams after it. */
extern thread_local HANDLE mmcssHandle;
/* The devices and bits of the channels the streaming thread starts and
   stops; set by start, under the driver lock, before the thread is made. */
extern STREAM_CHANNELS streamChannels;

/* What the streaming thread saw of its own timing since its pre-roll:
   the wakes that found more periods than an on-time wake finds (the thread
   was behind the device by the frames beyond them: woken late, or the
   device's frames came in a burst), the most frames it was behind, and
   the periods it dropped. Written by the streaming thread alone; read once
   it has ended. */
struct STREAM_TIMING {
    double rateHz;
    LONG wakes;
    LONG behindWakes;
    LONG maxBehindFrames;
    LONG drops;
    LONG droppedPeriods;
};
extern STREAM_TIMING streamTiming;

/* Whether the streaming thread pre-rolls a spare output block: for a stream
 * without inputs, whose output TavikDRV plays as it comes. */
bool NeedsSpareBlock(LONG inputCount);
/* The latencies getLatencies reports: what the pipeline holds at this rate,
 * period and count of render URBs (TavikAudio.h), input and output. */
void StreamLatencies(ULONG rateHz, ULONG periodFrames, ULONG urbs, LONG *inputLatency, LONG *outputLatency);

/* A new event, registered with TavikDRV, and a thread waiting on it; null
   without a link, when either cannot be made or when TavikDRV refuses the
   event (ERROR_BUSY: another ASIO client owns the stream). */
HANDLE startStreamThread();
/* Withdraws and unregisters the event and ends the thread; 1. */
BOOL stopStreamThread(HANDLE thread);
/* Takes streamThread, if there is one, and ends it with stopStreamThread. */
void endStreamThread();
/* Closes the handles of given-up streaming threads that have ended since,
   and frees the host blocks kept for them once none is left; TRUE when no
   streaming thread of this module is alive any more. */
BOOL reapStreamThreads();
/* Waits up to ms for the given-up streaming threads other than the calling
   one to leave; TRUE when none of them is alive (or in the host) any more. */
BOOL waitForGivenUpThreads(DWORD ms);
/* Frees one host buffer block (calloc), or, while a given-up streaming
   thread may still be writing into it from the host's callback, keeps it
   until the last such thread has left. */
void releaseHostBlock(LONG *block);
void signalStreamEvent();
/* The per-wake check: stop on a changed device period, else process. */
void serviceStreamEvent(AsioDirectSound *driver);
void processAvailablePeriods(AsioDirectSound *driver, ASIOBool directProcess);
void processOnePeriod(AsioDirectSound *driver, const ASIOBool *directProcess);
void captureSystemTime(ASIOTimeStamp *stamp);
/* A non-negative count as the two 32-bit halves ASIOSamples and
   ASIOTimeStamp carry. */
void splitTo32BitHalves(double value, ULONG *hi, ULONG *lo);
void enterProAudioClass();
void leaveProAudioClass();
DWORD WINAPI streamThreadProc(LPVOID event);

/* How long stopStreamThread waits for the thread to leave. */
#define STREAM_THREAD_END_WAIT_MS 5000
