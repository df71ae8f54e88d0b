/*
 * AsioDirectSound.h - the ASIO driver object that a host creates through
 * COM (CLSID_TavikAsio) and drives through IASIO: channels, buffer sizes,
 * latencies, sample rates and clock of the device; the host's double
 * buffers with one ASIO_CHANNEL_RING each in the AsioSharedBuffer that
 * TavikDRV maps into this process; start and stop, which the streaming
 * thread (AsioStream.h) carries out.
 *
 * A process may hold several objects (a host that looks at the driver again
 * while it streams through it). They share the process's connection to the
 * device, counted (AsioHardware.h), and its one AsioSharedBuffer, which
 * belongs to the object that created buffers in it (streamDriver) until it
 * disposes them: the streaming thread works on that object, and the others
 * can neither take the buffers nor stop its stream.
 *
 * User mode. The host calls it from its own threads, the pipe thread calls
 * stop. One process-wide lock, driverLock, serialises everything that
 * reaches the object's state, the process-wide values and the driver link:
 * the host's calls and the pipe's commands. It is never held while the host
 * is called (what the host must hear is sent after the lock is released)
 * and never taken by the streaming thread, which reads the object while it
 * streams: nothing it reads changes before stop has waited for it, except
 * 'started' and the time flags. getSamplePosition, which hosts call from
 * their buffer-switch callback, takes no lock.
 */
#pragma once

#include <windows.h>

#include <asio.h>
#include <iasiodrv.h>

#include "ComServer.h"
#include "TavikAsio.h"

/* The driver lock (see above); its owner may enter it again. */
extern CRITICAL_SECTION driverLock;

class DriverLockGuard {
public:
    DriverLockGuard() { EnterCriticalSection(&driverLock); }
    ~DriverLockGuard() { LeaveCriticalSection(&driverLock); }
    DriverLockGuard(const DriverLockGuard &) = delete;
    DriverLockGuard &operator=(const DriverLockGuard &) = delete;
};

/* The size of errorMessage; texts that no longer fit are cut. */
#define ASIO_ERROR_MESSAGE_BYTES 1024

class AsioDirectSound : public IASIO, public CUnknown {
public:
    AsioDirectSound(IUnknown *outer, HRESULT *hr);
    ~AsioDirectSound() override;

    /* IUnknown: to the outer object. */
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    /* IASIO. */
    ASIOBool init(void *sysHandle) override;
    void getDriverName(char *name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char *string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) override;
    ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) override;
    ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate *sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource *clocks, LONG *numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo *info) override;
    ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks *callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void *opt) override;
    ASIOError outputReady() override;

    /* The object's fields, read by the streaming thread and the pipe and
       listener code. */
    BOOL hwOpen = FALSE;
    BOOL buffersCreated = FALSE;
    LONG started = FALSE; /* a LONG, the type of ReadAcquire and WriteRelease */
    LONG periodsPerWake = 1;
    LONG bytesPerHalf = 0;
    ASIOCallbacks *callbacks = nullptr;
    ASIOTime asioTime = {};
    ASIOTimeStamp systemTime = {};
    double samplePosition = 0.0;
    double sampleRate = 100.0;
    SHORT inputs = 0;
    SHORT outputs = 0;
    LONG *inBuf[ASIO_MAX_BUFFERS] = {};
    LONG *outBuf[ASIO_MAX_BUFFERS] = {};
    LONG activeInputs = 0;
    LONG activeOutputs = 0;
    LONG inMap[ASIO_MAX_BUFFERS] = {};
    LONG outMap[ASIO_MAX_BUFFERS] = {};
    LONG blockFrames = 0;
    LONG toggle = 0;
    bool timeInfoMode = false;
    char errorMessage[ASIO_ERROR_MESSAGE_BYTES] = {};
    PASIO_CHANNEL_RING inRing[ASIO_MAX_BUFFERS] = {};
    PASIO_CHANNEL_RING outRing[ASIO_MAX_BUFFERS] = {};
    ULONG64 sharedBufferView = 0;
    /* start's choice for the pre-roll: a spare output block at this rate. */
    bool preRollSpareBlock = false;
    /* This object took its share of the process's listener window (init). */
    bool holdsListener = false;
    /* The object constructed before this one that is still alive: it
       becomes currentDriver again when this one goes. */
    AsioDirectSound *olderDriver = nullptr;

    /* 'started' as the streaming thread reads it while others clear it. */
    BOOL isStarted() const { return ReadAcquire(&started); }
    void setStarted(BOOL value) { WriteRelease(&started, value); }
    /* The position and the time of its wake as one pair, for
       getSamplePosition, which a host may call from any thread while the
       streaming thread moves them on; by the thread that moved them. */
    void publishPosition();
    /* timeInfo.sampleRate, which setSampleRate changes while the streaming
       thread hands the record out. */
    double timeInfoRate() const;
    void setTimeInfoRate(double rate);
    /* Time flags that the next bufferSwitchTimeInfo reports (and the
       streaming thread then clears). */
    void raiseTimeFlags(ULONG flags) { InterlockedOr(timeFlagsWord(), static_cast<LONG>(flags)); }
    void clearTimeFlags(ULONG flags) { InterlockedAnd(timeFlagsWord(), static_cast<LONG>(~flags)); }

    /* Whether the latencies getLatencies would report now differ from what
       it last reported (the device's rate, period or URB count changed);
       under the lock. */
    bool latenciesChanged();

private:
    /* The time flags as the word the interlocked operations change. */
    LONG volatile *timeFlagsWord() { return reinterpret_cast<LONG volatile *>(&asioTime.timeInfo.flags); }
    /* The published pair (publishPosition): odd while it is written. */
    LONG volatile positionSequence = 0;
    LONG64 volatile publishedFrames = 0;
    LONG64 volatile publishedTimeNs = 0;
    /* What getLatencies last reported, input and output; none yet while
       latenciesReported is false. */
    bool latenciesReported = false;
    LONG reportedLatencies[2] = {};
    /* The latencies of the device's current rate, period and URB count. */
    void deviceLatencies(LONG *inputLatency, LONG *outputLatency);
    /* createBuffers up to the host's answer on time info, under the lock. */
    ASIOError makeBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize, ASIOCallbacks *hostCallbacks);
    /* The text and code of a start the device refused (GetLastError). */
    ASIOError startFailed();
    /* Opens the hardware connection when it is not: TRUE when open. */
    BOOL openOnDemand();
    void appendError(const char *text);
    /* The host buffers and ring registrations of the active entries. */
    void releaseBuffers();
    /* releaseBuffers, then the shared buffer and the connection. */
    void releaseBuffersAndConnection();
    /* stop's work after 'started' is cleared: wake the thread three times,
       stop the channels, end the thread; nothing while another object's
       buffers stream. */
    void stopStreaming();
    /* This object's share of the process's connection. */
    LONG openConnection();
    void closeConnection();
};

/* The object constructed last: the streaming thread, the pipe thread and
   the listener window act on it. */
extern AsioDirectSound *volatile currentDriver;
/* currentDriver as the streaming thread reads it, without the lock. */
inline AsioDirectSound *CurrentDriver()
{
    return static_cast<AsioDirectSound *>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&currentDriver)));
}
/* The object whose buffers the process's AsioSharedBuffer holds, from its
   createBuffers to its disposeBuffers; null when none. The streaming
   thread works on it. */
extern AsioDirectSound *volatile streamDriver;
/* streamDriver as the streaming thread reads it, without the lock. */
inline AsioDirectSound *StreamDriver()
{
    return static_cast<AsioDirectSound *>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&streamDriver)));
}
/* The object the panel's commands and the device's removal reach: the one
   that streams through its buffers, else currentDriver. Under the lock. */
AsioDirectSound *NotifiedDriver();
/* Frames per buffer switch of ring transfers, pacing and the period check;
   0 until the first init. */
extern LONG currentBufferSize;

/* kAsioLatenciesChanged to a host that knows it (kAsioSelectorSupported);
   without the driver lock. */
void NotifyLatenciesChanged(const ASIOCallbacks &host);

/* The factory routine of CLSID_TavikAsio: the object's CUnknown part, or
   null when it cannot be allocated. */
CUnknown *createAsioInstance(IUnknown *outer, HRESULT *hr);

bool IsTableSampleRate(double rate);
