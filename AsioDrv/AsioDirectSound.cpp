/*
 * AsioDirectSound.cpp - the ASIO driver object (see AsioDirectSound.h). User
 * mode: the host's threads, and stop also on the streaming and pipe
 * threads.
 */
#include "AsioDirectSound.h"

#include "AsioHardware.h"
#include "AsioPanel.h"
#include "AsioRing.h"
#include "AsioStream.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

AsioDirectSound *volatile currentDriver = nullptr;
AsioDirectSound *volatile streamDriver = nullptr;
LONG currentBufferSize = 0;
CRITICAL_SECTION driverLock;

namespace {

/* The lock lives as long as the module. */
struct DRIVER_LOCK_LIFETIME {
    DRIVER_LOCK_LIFETIME() { InitializeCriticalSection(&driverLock); }
    ~DRIVER_LOCK_LIFETIME() { DeleteCriticalSection(&driverLock); }
} driverLockLifetime;

#define TAKEN_OVER "another ASIO program has taken the device over"
/* Busy is another program's stream: the host hears it at once, in the
   words a refused start uses, not only guessed at ("Asio is running!?"). */
constexpr const char *kOpenFailedRunning = "Open ASIO failed: Could not open HW driver:  " TAKEN_OVER;
constexpr const char *kOpenFailedNoHardware = "Open ASIO failed: Could not open HW driver: no hardware!?";
constexpr const char *kOpenFailedOther = "Open ASIO failed: Could not open HW driver:  HOP";
constexpr const char *kBufferSizeNotAllowed = "ASIO Open Fails: createBuffers fail... bufferSize not allowed";
constexpr const char *kSetSysLatencyFailed = "ASIO Open Fails: createBuffers fail... SetSysLatency";
constexpr const char *kStartFailed = "ASIO start fails: the device did not start streaming";
constexpr const char *kStartRefusedBusy = "ASIO start fails: " TAKEN_OVER;
constexpr const char *kStartHostInSwitch = "ASIO start fails: the host's last buffer switch has not returned";
constexpr const char *kBuffersHeldElsewhere =
    "ASIO Open Fails: createBuffers fail... another driver object of this program streams";
constexpr const char *kRateHeldElsewhere = "ASIO setSampleRate fails: another driver object of this program streams";

/* The host's buffer for getErrorMessage is the 124-byte errorMessage of
   ASIODriverInfo. */
constexpr size_t kHostErrorMessageBytes = sizeof(ASIODriverInfo::errorMessage);

/* The ring of buffer entry i of createBuffers. */
PASIO_CHANNEL_RING RingAt(ULONG64 sharedBuffer, LONG entry)
{
    return reinterpret_cast<PASIO_CHANNEL_RING>(static_cast<ULONG_PTR>(sharedBuffer) + size_t(entry) * ASIO_RING_BYTES);
}

bool HasDuplicateChannel(const ASIOBufferInfo *infos, LONG count)
{
    for (LONG i = 0; i < count; ++i)
        for (LONG j = 0; j < i; ++j)
            if ((infos[i].isInput != ASIOFalse) == (infos[j].isInput != ASIOFalse) &&
                infos[i].channelNum == infos[j].channelNum)
                return true;
    return false;
}

/* Every entry names a channel the device has; with no channel twice, no
   direction then has more buffers than channels. */
bool ChannelsExist(const ASIOBufferInfo *infos, LONG count, LONG inputs, LONG outputs)
{
    for (LONG i = 0; i < count; ++i)
        if (infos[i].channelNum < 0 || infos[i].channelNum >= (infos[i].isInput != ASIOFalse ? inputs : outputs))
            return false;
    return true;
}

void PublishStreamDriver(AsioDirectSound *driver)
{
    WritePointerRelease(reinterpret_cast<PVOID volatile *>(&streamDriver), driver);
}

enum ASIO_DIRECTION : LONG {
    AsioOutput = 0,
    AsioInput = 1,
};

} // namespace

bool IsTableSampleRate(double rate)
{
    for (ULONG tableRate : SampleRateTable)
        if (rate == double(tableRate))
            return true;
    return false;
}

AsioDirectSound *NotifiedDriver()
{
    AsioDirectSound *streaming = streamDriver;
    return streaming != nullptr ? streaming : currentDriver;
}

CUnknown *createAsioInstance(IUnknown *outer, HRESULT *hr)
{
    return new (std::nothrow) AsioDirectSound(outer, hr);
}

// ---- construction and destruction -------------------------------------------------------

AsioDirectSound::AsioDirectSound(IUnknown *outer, HRESULT *hr) : CUnknown(outer)
{
    /* The module and its file name are looked up, as the installation's
       diagnostics expect, and not used further. */
    HMODULE module = nullptr;
    char fileName[MAX_PATH + 1];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&createAsioInstance), &module))
        fprintf(stderr, "GetModuleHandle failed, error = %d\n", int(GetLastError()));
    else if (GetModuleFileNameA(module, fileName, MAX_PATH) == 0)
        fprintf(stderr, "GetModuleFileName failed, error = %d\n", int(GetLastError()));
    OutputDebugStringA("<<>> Build: 64 Bit CORVANEL Tavik " __DATE__ " " __TIME__ " \n");

    for (LONG i = 0; i < ASIO_MAX_BUFFERS; ++i)
        inMap[i] = outMap[i] = -1;
    strcpy(errorMessage, TAVIK_ASIO_DRIVER_NAME);
    /* Another object of the process may be setting the period meanwhile. */
    DriverLockGuard guard;
    blockFrames = currentBufferSize;
    olderDriver = currentDriver;
    WritePointerRelease(reinterpret_cast<PVOID volatile *>(&currentDriver), this);
}

AsioDirectSound::~AsioDirectSound()
{
    DriverLockGuard guard;
    /* The watchdog is the process's: another object's stream keeps it. */
    if (streamDriver == nullptr || streamDriver == this)
        markClientInactive();
    if (holdsListener)
        destroyDeviceListener();
    if (hwOpen) {
        started = FALSE;
        stopStreaming();
        if (buffersCreated || sharedBufferView != 0) {
            releaseBuffersAndConnection();
            buffersCreated = FALSE;
            callbacks = nullptr;
        }
        closeConnection();
    } else if (streamThread != nullptr) {
        stopStreaming();
    }
    if (streamDriver == this)
        PublishStreamDriver(nullptr);
    /* The object made before this one, if it is still alive, is the current
       one again. */
    if (currentDriver == this) {
        WritePointerRelease(reinterpret_cast<PVOID volatile *>(&currentDriver), olderDriver);
    } else {
        for (AsioDirectSound *newer = currentDriver; newer != nullptr; newer = newer->olderDriver) {
            if (newer->olderDriver == this) {
                newer->olderDriver = olderDriver;
                break;
            }
        }
    }
}

// ---- IUnknown ---------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE AsioDirectSound::QueryInterface(REFIID riid, void **ppv)
{
    return GetOwner()->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE AsioDirectSound::AddRef()
{
    return GetOwner()->AddRef();
}

ULONG STDMETHODCALLTYPE AsioDirectSound::Release()
{
    return GetOwner()->Release();
}

HRESULT STDMETHODCALLTYPE AsioDirectSound::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (riid == CLSID_TavikAsio)
        return GetInterface(static_cast<IASIO *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- helpers ----------------------------------------------------------------------------

LONG AsioDirectSound::openConnection()
{
    if (hwOpen) {
        const LONG devices = deviceLink != nullptr ? deviceLink->ensureOpen() : 0;
        if (devices > 0)
            return devices;
        closeConnection();
    }
    const LONG opened = openHardware();
    hwOpen = opened > 0;
    return opened;
}

void AsioDirectSound::closeConnection()
{
    if (hwOpen)
        closeHardware();
    hwOpen = FALSE;
}

BOOL AsioDirectSound::openOnDemand()
{
    if (!hwOpen)
        openConnection();
    return hwOpen;
}

void AsioDirectSound::appendError(const char *text)
{
    /* Texts accumulate in the order of the failures, after the driver's
       name and apart from each other; what no longer fits is cut. */
    const size_t used = strlen(errorMessage);
    const char *separator = used == strlen(TAVIK_ASIO_DRIVER_NAME) ? ": " : "; ";
    snprintf(errorMessage + used, sizeof(errorMessage) - used, "%s%s", separator, text);
}

void AsioDirectSound::releaseBuffers()
{
    for (LONG i = 0; i < activeInputs; ++i) {
        releaseHostBlock(inBuf[i]);
        inBuf[i] = nullptr;
        registerChannelRing(AsioInput, inMap[i], 0, 1);
        inRing[i] = nullptr;
    }
    for (LONG i = 0; i < activeOutputs; ++i) {
        releaseHostBlock(outBuf[i]);
        outBuf[i] = nullptr;
        registerChannelRing(AsioOutput, outMap[i], 0, 1);
        outRing[i] = nullptr;
    }
    activeInputs = 0;
    activeOutputs = 0;
}

void AsioDirectSound::releaseBuffersAndConnection()
{
    releaseBuffers();
    if (sharedBufferView != 0) {
        /* The MeterBlock view goes with the buffer only when no other
           object of the process still uses the connection. */
        ULONG64 ignored = 0;
        mapAsioSharedBuffer(&ignored, 0, connectionUsers() <= 1);
    }
    if (streamDriver == this)
        PublishStreamDriver(nullptr);
    /* Every release of the buffers ends this object's share of the
       connection; the next operation that opens on demand takes it again. */
    closeConnection();
    sharedBufferView = 0;
}

void AsioDirectSound::stopStreaming()
{
    /* The stream is another object's: not this one's to stop. */
    if (streamDriver != nullptr && streamDriver != this)
        return;
    for (int i = 0; i < 3; ++i) {
        signalStreamEvent();
        Sleep(10);
    }
    runDevices(0, activeInputs, inMap, activeOutputs, outMap);
    endStreamThread();
    announceStreaming(FALSE);
}

// ---- IASIO ----------------------------------------------------------------------------------

ASIOBool AsioDirectSound::init(void *sysHandle)
{
    DriverLockGuard guard;
    const LONG opened = openConnection();
    if (opened <= 0) {
        appendError(opened == HARDWARE_BUSY         ? kOpenFailedRunning
                    : opened == HARDWARE_NO_DEVICE ? kOpenFailedNoHardware
                                                   : kOpenFailedOther);
        return ASIOFalse;
    }
    if (!holdsListener) {
        createDeviceListener();
        holdsListener = true;
    }
    if (pipeServerThread == nullptr)
        startPipeServer();
    hwOpen = TRUE;
    /* A streaming thread (this object's or another's) switches by the
       period its stream started with, and ends the stream when the device's
       moves away from it: that value stays while it lives. */
    const LONG deviceFrames = static_cast<LONG>(getDeviceBufferSize());
    if (streamThread == nullptr)
        currentBufferSize = deviceFrames;
    /* Buffers that exist keep their size: the streaming thread steps through
       them by blockFrames. */
    if (!buffersCreated) {
        blockFrames = deviceFrames;
        bytesPerHalf = deviceFrames * 4;
    }
    sampleRate = getDeviceSampleRate();
    inputs = outputs = static_cast<SHORT>(ASIO_CHANNELS_PER_DEVICE * getDeviceCount());
    return ASIOTrue;
}

void AsioDirectSound::getDriverName(char *name)
{
    strcpy(name, TAVIK_ASIO_DRIVER_NAME);
}

LONG AsioDirectSound::getDriverVersion()
{
    return TAVIK_ASIO_VERSION;
}

void AsioDirectSound::getErrorMessage(char *string)
{
    DriverLockGuard guard;
    /* Cut to the host's buffer: 123 characters and the NUL. */
    const size_t length = strnlen(errorMessage, kHostErrorMessageBytes - 1);
    memcpy(string, errorMessage, length);
    string[length] = '\0';
}

ASIOError AsioDirectSound::start()
{
    DriverLockGuard guard;
    if (callbacks == nullptr)
        return ASE_NotPresent;
    /* A second start ends the first streaming thread before it makes a new
       one: two threads would switch the same buffers. */
    endStreamThread();
    /* A streaming thread that a stop gave up on is still inside the host's
       buffer switch: a new stream would call the host a second time at
       once. */
    if (!waitForGivenUpThreads(STREAM_THREAD_END_WAIT_MS)) {
        appendError(kStartHostInSwitch);
        return ASE_HWMalfunction;
    }
    setStarted(FALSE);
    samplePosition = 0;
    toggle = 0;
    systemTime = {};
    publishPosition();
    /* Everything the thread reads is in place before it exists. */
    bytesPerHalf = blockFrames * 4;
    /* The buffer switches that cover one millisecond, at the rate the
       device runs: TavikDRV places the output by the same count. */
    const ULONG deviceRate = getDeviceSampleRate();
    periodsPerWake = LONG(AsioPeriodsPerWake(deviceRate != 0 ? deviceRate : ULONG(sampleRate),
                                             currentBufferSize > 0 ? ULONG(currentBufferSize) : 0));
    preRollSpareBlock = NeedsSpareBlock(activeInputs);
    captureStreamChannels(&streamChannels, activeInputs, inMap, activeOutputs, outMap);
    streamThread = startStreamThread();
    if (streamThread == nullptr && deviceLink != nullptr)
        return startFailed();
    setStarted(TRUE);
    /* TavikDRV starts this client's channels, with the thread waiting for
       their first period; a device that did not start is the host's to
       hear of, not a stream that never switches. */
    if (streamThread != nullptr && !runStreamChannels(&streamChannels, 1)) {
        const ASIOError failure = startFailed();
        setStarted(FALSE);
        stopStreaming();
        return failure;
    }
    /* The panel's commands now come to this process. */
    if (streamThread != nullptr)
        announceStreaming(TRUE);
    return ASE_OK;
}

ASIOError AsioDirectSound::startFailed()
{
    if (GetLastError() == ERROR_BUSY) {
        appendError(kStartRefusedBusy);
        return ASE_NotPresent;
    }
    appendError(kStartFailed);
    return ASE_HWMalfunction;
}

ASIOError AsioDirectSound::stop()
{
    DriverLockGuard guard;
    setStarted(FALSE);
    stopStreaming();
    return ASE_OK;
}

ASIOError AsioDirectSound::getChannels(LONG *numInputChannels, LONG *numOutputChannels)
{
    DriverLockGuard guard;
    if (!openOnDemand())
        return ASE_NotPresent;
    LONG devices = getDeviceCount();
    if (devices == 0)
        devices = 1;
    inputs = outputs = static_cast<SHORT>(ASIO_CHANNELS_PER_DEVICE * devices);
    *numInputChannels = inputs;
    *numOutputChannels = outputs;
    return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(LONG *inputLatency, LONG *outputLatency)
{
    DriverLockGuard guard;
    if (!openOnDemand())
        return ASE_NotPresent;
    sampleRate = getDeviceSampleRate();
    const LONG deviceFrames = static_cast<LONG>(getDeviceBufferSize());
    if (!buffersCreated)
        blockFrames = deviceFrames;
    /* The device's period: buffers of another size cannot stream. */
    deviceLatencies(inputLatency, outputLatency);
    latenciesReported = true;
    reportedLatencies[0] = *inputLatency;
    reportedLatencies[1] = *outputLatency;
    return ASE_OK;
}

void AsioDirectSound::deviceLatencies(LONG *inputLatency, LONG *outputLatency)
{
    StreamLatencies(getDeviceSampleRate(), getDeviceBufferSize(), getDeviceUrbCount(), inputLatency, outputLatency);
}

bool AsioDirectSound::latenciesChanged()
{
    if (!latenciesReported || !hwOpen)
        return false;
    LONG input = 0, output = 0;
    deviceLatencies(&input, &output);
    return input != reportedLatencies[0] || output != reportedLatencies[1];
}

void NotifyLatenciesChanged(const ASIOCallbacks &host)
{
    if (host.asioMessage != nullptr &&
        host.asioMessage(kAsioSelectorSupported, kAsioLatenciesChanged, nullptr, nullptr) == 1)
        host.asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
}

ASIOError AsioDirectSound::getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity)
{
    DriverLockGuard guard;
    if (!openOnDemand())
        return ASE_NotPresent;
    const ULONG deviceFrames = getDeviceBufferSize();
    *minSize = ASIO_BUFFER_MIN_FRAMES;
    *maxSize = ASIO_BUFFER_MAX_FRAMES;
    *preferredSize = IsAsioBufferSize(deviceFrames) ? LONG(deviceFrames) : ASIO_BUFFER_PREFERRED_FRAMES;
    *granularity = ASIO_BUFFER_GRANULARITY;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate rate)
{
    DriverLockGuard guard;
    if (!openOnDemand())
        return ASE_NotPresent;
    return IsTableSampleRate(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate *rate)
{
    DriverLockGuard guard;
    if (!openOnDemand())
        return ASE_NotPresent;
    *rate = sampleRate;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate rate)
{
    ASIOCallbacks host = {};
    bool moved = false;
    {
        DriverLockGuard guard;
        if (!IsTableSampleRate(rate))
            return ASE_NoClock;
        if (rate == sampleRate)
            return ASE_OK;
        /* Without a device nothing would change; the host is not told it
           did. */
        if (!openOnDemand())
            return ASE_NotPresent;
        /* The rate is the stream's: another object of this program that
           streams would have it changed under its host, which asked for
           nothing (as its buffers cannot be taken either). */
        if (streamDriver != nullptr && streamDriver != this) {
            appendError(kRateHeldElsewhere);
            return ASE_NotPresent;
        }
        /* Device failures are not reported: the object takes the rate and
           tells the host in any case. */
        setDeviceSampleRate(ULONG(sampleRate), ULONG(rate));
        raiseTimeFlags(kSampleRateChanged);
        sampleRate = rate;
        setTimeInfoRate(rate);
        moved = latenciesChanged();
        if (callbacks != nullptr)
            host = *callbacks;
    }
    if (host.sampleRateDidChange != nullptr)
        host.sampleRateDidChange(rate);
    if (moved)
        NotifyLatenciesChanged(host);
    if (host.asioMessage != nullptr)
        host.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource *clocks, LONG *numSources)
{
    DriverLockGuard guard;
    if (clocks == nullptr || numSources == nullptr)
        return ASE_InvalidParameter;
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    strcpy(clocks[0].name, TAVIK_ASIO_CLOCK_NAME);
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(LONG reference)
{
    if (reference != 0)
        return ASE_NotPresent;
    DriverLockGuard guard;
    raiseTimeFlags(kClockSourceChanged);
    return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp)
{
    /* Read again when the streaming thread wrote the pair meanwhile. */
    LONG before, after;
    LONG64 frames, timeNs;
    do {
        before = ReadAcquire(&positionSequence);
        frames = ReadAcquire64(&publishedFrames);
        timeNs = ReadAcquire64(&publishedTimeNs);
        after = ReadAcquire(&positionSequence);
    } while ((before & 1) != 0 || before != after);
    tStamp->hi = ULONG(ULONG64(timeNs) >> 32);
    tStamp->lo = ULONG(ULONG64(timeNs));
    splitTo32BitHalves(double(frames), &sPos->hi, &sPos->lo);
    return ASE_OK;
}

void AsioDirectSound::publishPosition()
{
    InterlockedIncrement(&positionSequence);
    WriteRelease64(&publishedFrames, LONG64(samplePosition));
    WriteRelease64(&publishedTimeNs, LONG64((ULONG64(systemTime.hi) << 32) | systemTime.lo));
    InterlockedIncrement(&positionSequence);
}

double AsioDirectSound::timeInfoRate() const
{
    const LONG64 bits = ReadAcquire64(reinterpret_cast<LONG64 const volatile *>(&asioTime.timeInfo.sampleRate));
    double rate;
    memcpy(&rate, &bits, sizeof(rate));
    return rate;
}

void AsioDirectSound::setTimeInfoRate(double rate)
{
    LONG64 bits;
    memcpy(&bits, &rate, sizeof(bits));
    WriteRelease64(reinterpret_cast<LONG64 volatile *>(&asioTime.timeInfo.sampleRate), bits);
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo *info)
{
    DriverLockGuard guard;
    if (!openOnDemand())
        return ASE_NotPresent;
    if (info == nullptr || info->channel < 0)
        return ASE_InvalidParameter;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    info->isActive = ASIOTrue;
    const bool input = info->isInput != ASIOFalse;
    if (info->channel >= (input ? inputs : outputs))
        return ASE_InvalidParameter;
    /* Channels go in stereo pairs: c and c+1 are named "c+1/c+2" from the
       even one. */
    const LONG channel = info->channel;
    const bool left = channel % 2 == 0;
    const LONG pairFirst = left ? channel + 1 : channel;
    wsprintfA(info->name, left ? (input ? "In %s %d/%d:L" : "Out %s %d/%d:L") : (input ? "In %s %d/%d:R" : "Out %s %d/%d:R"),
              TAVIK_ASIO_CHANNEL_NAME, int(pairFirst), int(pairFirst + 1));
    return ASE_OK;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                         ASIOCallbacks *hostCallbacks)
{
    const ASIOError made = makeBuffers(bufferInfos, numChannels, bufferSize, hostCallbacks);
    if (made != ASE_OK)
        return made;
    /* The host is asked without the lock held. */
    const bool supportsTimeInfo =
        hostCallbacks->asioMessage != nullptr && hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
    DriverLockGuard guard;
    /* The buffers may have gone meanwhile (another thread of the host). */
    if (callbacks != hostCallbacks || sharedBufferView == 0)
        return ASE_InvalidMode;
    timeInfoMode = supportsTimeInfo;
    if (timeInfoMode) {
        asioTime.timeInfo.speed = 1.0;
        asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    }
    buffersCreated = TRUE;
    return ASE_OK;
}

ASIOError AsioDirectSound::makeBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                       ASIOCallbacks *hostCallbacks)
{
    DriverLockGuard guard;
    if (!openOnDemand())
        return ASE_NotPresent;
    const ULONG frames = static_cast<ULONG>(bufferSize);
    /* Only the sizes getBufferSize reports: TavikDRV's period cannot take
       another (the stream would never switch), and a huge one would only
       allocate. */
    if (bufferSize <= 0 || !IsAsioBufferSize(frames)) {
        appendError(kBufferSizeNotAllowed);
        return ASE_InvalidMode;
    }
    /* No more buffers than channels, and something to write them to: the
       shared buffer's size follows from the count. */
    if (bufferInfos == nullptr || hostCallbacks == nullptr || numChannels <= 0 || numChannels > inputs + outputs)
        return ASE_InvalidParameter;
    /* One buffer per channel: TavikDRV keeps one ring per channel, so a
       second buffer of the same channel would never be served. */
    if (HasDuplicateChannel(bufferInfos, numChannels))
        return ASE_InvalidMode;
    /* Refused before anything changes: a set that streams keeps streaming. */
    if (!ChannelsExist(bufferInfos, numChannels, inputs, outputs))
        return ASE_InvalidParameter;
    /* The process's AsioSharedBuffer holds another object's buffers, and
       its stream runs on them. */
    if (streamDriver != nullptr && streamDriver != this) {
        appendError(kBuffersHeldElsewhere);
        return ASE_NotPresent;
    }
    /* A second call replaces the first set instead of leaking it under a
       running stream; a streaming thread still alive is waited for, whoever
       cleared 'started'. */
    if (buffersCreated || streamThread != nullptr)
        stop();
    if (buffersCreated)
        releaseBuffers();
    /* Another client streaming now would lose its buffer to this one. */
    if (deviceLink != nullptr && (deviceLink->selectDevice(0), deviceLink->queryAsioBusy() != 0)) {
        appendError(kOpenFailedRunning);
        return ASE_NotPresent;
    }
    buffersCreated = FALSE;
    activeInputs = 0;
    activeOutputs = 0;

    if (getDeviceBufferSize() != frames) {
        /* The new size is the device's period for every client. */
        if (!setDeviceBufferSize(frames, 0)) {
            appendError(kSetSysLatencyFailed);
            return ASE_NoMemory;
        }
        sampleRate = getDeviceSampleRate();
    }
    alignDevicesWithDeviceZero(frames);
    blockFrames = bufferSize;
    currentBufferSize = bufferSize;
    for (LONG i = 0; i < ASIO_MAX_BUFFERS; ++i)
        inMap[i] = outMap[i] = -1;

    if (sharedBufferView != 0) {
        /* Released ahead of the new one; the MeterBlock view stays. */
        ULONG64 ignored = 0;
        mapAsioSharedBuffer(&ignored, 0);
        sharedBufferView = 0;
    }
    const ULONG ringBytes = static_cast<ULONG>(numChannels) * ASIO_RING_BYTES;
    if (!mapAsioSharedBuffer(&sharedBufferView, ringBytes) || sharedBufferView == 0) {
        sharedBufferView = 0;
        return ASE_NoMemory;
    }
    memset(reinterpret_cast<void *>(static_cast<ULONG_PTR>(sharedBufferView)), 0, ringBytes);

    ASIOError failure = ASE_OK;
    for (LONG entry = 0; entry < numChannels && failure == ASE_OK; ++entry) {
        ASIOBufferInfo &info = bufferInfos[entry];
        const bool input = info.isInput != ASIOFalse;
        const LONG channels = input ? inputs : outputs;
        LONG &active = input ? activeInputs : activeOutputs;
        if (info.channelNum < 0 || info.channelNum >= channels || active >= channels) {
            failure = ASE_InvalidParameter;
            break;
        }
        auto *block = static_cast<LONG *>(calloc(2 * size_t(blockFrames), sizeof(LONG)));
        if (block == nullptr) {
            failure = ASE_NoMemory;
            break;
        }
        PASIO_CHANNEL_RING ring = RingAt(sharedBufferView, entry);
        (input ? inMap : outMap)[active] = info.channelNum;
        (input ? inBuf : outBuf)[active] = block;
        (input ? inRing : outRing)[active] = ring;
        info.buffers[0] = block;
        info.buffers[1] = block + blockFrames;
        if (sharedRingInit(ASIO_RING_DATA_OFFSET, ring, ASIO_RING_ELEMENT_BYTES, ASIO_RING_SLOTS) == 0)
            registerChannelRing(input ? AsioInput : AsioOutput, info.channelNum, reinterpret_cast<ULONG_PTR>(ring), 1);
        ++active;
    }
    if (failure != ASE_OK) {
        releaseBuffersAndConnection();
        return failure;
    }

    callbacks = hostCallbacks;
    PublishStreamDriver(this);
    memset(&asioTime, 0, sizeof(asioTime));
    asioTime.timeInfo.sampleRate = sampleRate;
    asioTime.timeCode.speed = 1.0;
    timeInfoMode = false;
    return ASE_OK;
}

ASIOError AsioDirectSound::disposeBuffers()
{
    DriverLockGuard guard;
    if (!hwOpen) {
        callbacks = nullptr;
        return ASE_NotPresent;
    }
    if (!buffersCreated) {
        callbacks = nullptr;
        return ASE_InvalidMode;
    }
    /* Whoever cleared 'started' (the pipe's stop, the thread's own period
       check), a streaming thread still alive is waited for before the
       buffers go. */
    if (isStarted() || streamThread != nullptr)
        stop();
    releaseBuffersAndConnection();
    buffersCreated = FALSE;
    callbacks = nullptr;
    return ASE_OK;
}

ASIOError AsioDirectSound::controlPanel()
{
    DriverLockGuard guard;
    raisePanel();
    return ASE_OK;
}

ASIOError AsioDirectSound::future(LONG selector, void *opt)
{
    return ASE_NotPresent;
}

ASIOError AsioDirectSound::outputReady()
{
    return ASE_NotPresent;
}
