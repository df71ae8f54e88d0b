/*
 * AsioHost.h - the host side of the ASIO driver interface, as a Windows
 * ASIO host program does it: the installed drivers are read from the
 * installation's registration, a driver module is loaded with LoadLibraryA
 * (DllMain runs), its class factory is taken from DllGetClassObject and
 * asked for the driver (the class id is also the interface id), and the
 * driver is driven through IASIO. The host plays a counter pattern on its
 * outputs and checks what comes back on its inputs.
 *
 * Host code on the Win32 stand-in (tavik-asio-host and the tests). The ASIO
 * callbacks carry no context, so one AsioHost at a time is the driver's
 * host in a process (the last one that created buffers). Its callbacks run
 * on the driver's threads; what they record is read under a lock that lends
 * the driver's priority to the host thread holding it.
 */
#pragma once

#include <windows.h>

#include <asio.h>
#include <iasiodrv.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <HostScheduling.h>

namespace tavik::asio {

// The lock between the driver's real-time thread and the host's own
// threads of normal priority lends the holder the priority of the thread it
// keeps waiting, so a host thread preempted while it holds the lock does not
// hold up the driver's buffer switch.
using host::InheritingMutex;

// A driver as the installation registers it: one line per driver in
// <modules folder>/AsioDrivers.txt, "name<TAB>{class id}<TAB>module file".
struct InstalledDriver {
    std::string name;
    CLSID clsid{};
    std::string modulePath; // the module file, with the modules folder
};

std::vector<InstalledDriver> InstalledDrivers(const std::string &modulesFolder);
// <folder of this program>/../modules, where the build puts the modules.
std::string DefaultModulesFolder();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" to a GUID; false when malformed.
bool ParseGuid(const std::string &text, GUID *guid);

// The counter pattern on the wire: frame f of channel c carries 2f + c in
// the top 24 bits, wrapping at 24 bits (ASIOSTInt32LSB, the low byte 0), as
// the instrument's counter source and analyser count.
int32_t CounterSample(uint64_t frame, int channel);

// What came back on one input channel: where the counter pattern locked and
// how often it broke afterwards.
struct InputAnalysis {
    uint64_t frames = 0;          // samples seen
    uint64_t silentFrames = 0;    // zero samples before the lock
    bool locked = false;          // two samples in a row one counter step apart
    uint64_t lockedFrames = 0;    // samples in step since the lock
    uint64_t discontinuities = 0; // breaks of the step after the lock
    int32_t lastSample = 0;
    // The round trip of the counter: the host position at which a frame
    // came in, less the host position at which it was written out (both
    // counted from the first switch after createBuffers, so that a host
    // that shifts its recording by the reported input + output latency
    // lines them up). Over the counter frames seen since the lock.
    bool roundTripKnown = false;
    int64_t roundTripMin = 0;
    int64_t roundTripMax = 0;
    int64_t roundTripLast = 0;
};

// Frames of one input channel that came in at host positions position.. :
// the counter's lock, its breaks and its round trip.
void AnalyseInput(InputAnalysis &input, int channel, const int32_t *samples, LONG frames, uint64_t position);

// How late the buffer switches come, on the host's clock: a switch is due
// when the device has gone through the frames before it, so the earliest
// switches of the last half second (their time less their device position
// at the rate) give when frame 0 was due, and a switch later than that by
// more than its position explains came late by the difference. Whatever
// held it up - the driver's thread woken late, or the period event set
// late - the host's callback ran that much after its period was there.
class SwitchLateness {
public:
    void reset(double rateHz);
    // The switch at atSeconds (CLOCK_MONOTONIC) after devicePosition frames
    // of the device (the time-info sample position, which counts the frames
    // a driver dropped); its lateness in milliseconds, 0 for the earliest.
    double lateMs(double atSeconds, double devicePosition);

private:
    struct Base {
        double at;
        double zero; // when frame 0 was due by this switch
    };
    double rateHz_ = 0;
    std::deque<Base> window_; // increasing 'zero', the earliest first
};

// A buffer switch as the host saw it, kept for explaining breaks.
struct SwitchMoment {
    double atSeconds = 0;       // CLOCK_MONOTONIC
    uint64_t position = 0;      // host frames handed in before it
    double lateMs = 0;          // SwitchLateness
    uint64_t droppedFrames = 0; // the driver skipped them just before this switch (its sample position jumped)
};

// Why the counter broke: the frames that broke at host position 'position'
// went out about a round trip before and came in at 'position', so the
// switches of that span are looked at. A driver that dropped frames there
// (a resync) comes first, then the latest switch of the span; a span whose
// switches all came on time has no cause the host can see.
struct BreakCause {
    double atSeconds = 0;
    uint64_t position = 0;
    double lateMs = 0;          // the latest switch of the span
    uint64_t droppedFrames = 0; // frames the driver dropped in the span
    std::string text;           // "asio thread late 3.2 ms", "TavikAsio dropped 384 frames (resync)", ...
};

// Switches later than this are a cause of their own.
constexpr double kLateSwitchMs = 1.0;

BreakCause ExplainBreak(const std::deque<SwitchMoment> &switches, uint64_t position, int64_t roundTrip,
                        LONG bufferFrames);

// What a Windows host gets from CoFreeUnusedLibraries: every driver module
// whose unload its module refused (DllCanUnloadNow S_FALSE: a driver object
// or one of its threads was still alive) and whose host has gone since is
// asked again, and freed once it agrees. Every AsioHost::unload does it too.
void FreeUnusedDriverModules();

// The record keeps the times and causes of the first this many breaks.
inline constexpr size_t kBreakTimesKept = 256;

struct HostRecord {
    uint64_t bufferSwitches = 0;
    uint64_t timeInfoSwitches = 0; // of them, through bufferSwitchTimeInfo
    std::vector<LONG> switchIndices; // the first few indices, in order
    uint64_t resetRequests = 0;
    uint64_t resyncRequests = 0;
    uint64_t latencyChanges = 0; // kAsioLatenciesChanged
    std::vector<LONG> bufferSizeChanges;
    std::vector<double> sampleRateChanges;
    uint64_t firstSamplePosition = 0; // of the first time-info switch
    uint64_t lastSamplePosition = 0;  // of the last one
    ULONG lastTimeInfoFlags = 0;
    std::vector<InputAnalysis> inputs;
    // When the counter broke (CLOCK_MONOTONIC seconds of the buffer switch
    // that found it, the first few), for lining breaks up with what the
    // machine saw at the same moment.
    std::vector<double> breakTimes;
    // Their causes, as far as the host can tell (the same first few).
    std::vector<BreakCause> breakCauses;
    // Switches that came kLateSwitchMs or more late, and the latest.
    uint64_t lateSwitches = 0;
    double maxSwitchLateMs = 0;
    // Frames the driver dropped (its sample position jumped), and how often.
    uint64_t droppedFrames = 0;
    uint64_t drops = 0;
    // Switches that waited 0.5 ms or more for the host's own lock, and the
    // longest wait.
    uint64_t lockWaits = 0;
    double maxLockWaitMs = 0;
};

// The counts a host's loop watches, without copying the record.
struct HostProgress {
    uint64_t bufferSwitches = 0;
    uint64_t resetRequests = 0;
};

class AsioHost {
public:
    AsioHost();
    ~AsioHost(); // releases the driver and unloads its module

    AsioHost(const AsioHost &) = delete;
    AsioHost &operator=(const AsioHost &) = delete;

    // LoadLibraryA, DllGetClassObject, IClassFactory::CreateInstance.
    bool load(const InstalledDriver &driver, std::string *error);
    // Releases the driver and the factory, then FreeLibrary when the module
    // says it can be unloaded (DllCanUnloadNow). The module's answer. A
    // module that is not ready stays with this host, which asks again at its
    // next unload; a host that goes leaves it to FreeUnusedDriverModules.
    HRESULT unload();
    bool loaded() const { return driver_ != nullptr; }
    IASIO *driver() const { return driver_; }
    HMODULE module() const { return module_; }

    // Buffers for inputs 0..inputs-1 and outputs 0..outputs-1; with
    // timeInfo the host answers kAsioSupportsTimeInfo with 1.
    ASIOError createBuffers(LONG inputs, LONG outputs, LONG bufferFrames, bool timeInfo = true);
    ASIOError disposeBuffers();
    LONG bufferFrames() const { return bufferFrames_; }
    const std::vector<ASIOBufferInfo> &bufferInfos() const { return infos_; }

    HostRecord record() const;
    HostProgress progress() const;
    void clearRecord();
    // Waits until the predicate holds over the record (checked whenever a
    // callback ran, and at least every 10 ms); false when the time is up.
    bool waitFor(const std::function<bool(const HostRecord &)> &done, std::chrono::milliseconds limit);
    // The same on a thread with windows (a driver's listener window): pumps
    // the thread's window messages until the predicate holds.
    bool pumpUntil(const std::function<bool(const HostRecord &)> &done, std::chrono::milliseconds limit);
    // Runs while a callback's host message is handled: reset requests,
    // buffer-size changes (value) and rate changes come here too, on the
    // driver's thread.
    void onMessage(std::function<void(LONG selector, LONG value)> handler);
    // Runs at the end of every buffer switch, on the driver's thread, after
    // the host has filled its outputs (a host that takes its time there).
    void onBufferSwitch(std::function<void()> hook);

private:
    static void BufferSwitch(LONG index, ASIOBool directProcess);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static LONG AsioMessage(LONG selector, LONG value, void *message, double *opt);
    static ASIOTime *BufferSwitchTimeInfo(ASIOTime *time, LONG index, ASIOBool directProcess);
    void switchBuffers(LONG index, const ASIOTime *time);
    void recordSwitch(LONG index, const ASIOTime *time, std::function<void()> *hook);

    HMODULE module_ = nullptr;
    IClassFactory *factory_ = nullptr;
    IASIO *driver_ = nullptr;
    ASIOCallbacks callbacks_{};
    std::vector<ASIOBufferInfo> infos_;
    LONG bufferFrames_ = 0;
    bool timeInfo_ = true;
    uint64_t outputFrames_ = 0; // frames of the counter played per channel
    uint64_t inputFrames_ = 0;  // frames handed in per input since createBuffers
    double lastSamplePosition_ = -1; // of the last time-info switch
    SwitchLateness lateness_;
    std::deque<SwitchMoment> switches_; // the last few seconds'

    mutable InheritingMutex lock_;
    std::condition_variable_any changed_;
    HostRecord record_;
    std::function<void(LONG, LONG)> messageHandler_;
    std::function<void()> switchHook_;
};

} // namespace tavik::asio
