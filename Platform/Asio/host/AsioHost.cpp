/*
 * AsioHost.cpp - the host side of the ASIO driver interface (see
 * AsioHost.h). Host code on the Win32 stand-in.
 */
#include "AsioHost.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <limits.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace tavik::asio {

namespace {

// The host whose buffers the driver switches.
std::atomic<AsioHost *> gActiveHost{nullptr};

// Driver modules whose hosts went before the modules could be unloaded.
std::mutex gUnusedLock;
std::vector<HMODULE> gUnusedModules;

// DllCanUnloadNow of a module (S_OK when it exports none).
HRESULT CanUnloadNow(HMODULE module)
{
    auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
    return canUnloadNow != nullptr ? canUnloadNow() : S_OK;
}

// The first switch indices kept in the record.
constexpr size_t kIndicesKept = 16;


// How long switches are kept for explaining breaks, and for the earliest
// switch that tells when the device's frames were due.
constexpr double kSwitchesKeptSeconds = 2.0;
constexpr double kLatenessWindowSeconds = 0.5;

double MonotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string Text(const char *format, double value)
{
    char text[96];
    snprintf(text, sizeof(text), format, value);
    return text;
}

// One step of the counter on one channel: 2 in the top 24 bits.
constexpr uint32_t kCounterStep = 2u << 8;

// The counter's frame numbers wrap with its 24-bit wire value.
constexpr uint64_t kCounterFrameMask = (uint64_t(1) << 23) - 1;

// Where the frame of a counter sample was written out, modulo the wrap.
uint64_t CounterFrame(int32_t sample, int channel)
{
    // Inverts CounterSample. For frame 10 on channel 1 the sample is 21 << 8; shifting back gives
    // 21, minus 1 is 20, halved is 10. The mask keeps the result in the same 2^23 wrap as the wire
    // value.
    return ((uint32_t(sample) >> 8) - uint32_t(channel)) / 2 & kCounterFrameMask;
}

} // namespace

// Walks one input channel's buffer and sorts each sample. While unlocked, zeros count as silence,
// and the count locks once a nonzero sample follows another nonzero one by exactly one step. Once
// locked, each sample either continues the count or adds a discontinuity. Locking never clears
// here; only a fresh InputAnalysis starts unlocked.
void AnalyseInput(InputAnalysis &input, int channel, const int32_t *samples, LONG frames, uint64_t position)
{
    for (LONG n = 0; n < frames; ++n) {
        const int32_t sample = samples[n];
        // Unsigned subtraction, so a step across the 24-bit wrap still equals kCounterStep.
        const bool inStep = uint32_t(sample) - uint32_t(input.lastSample) == kCounterStep;
        if (!input.locked) {
            if (sample == 0)
                ++input.silentFrames;
            else if (inStep && input.lastSample != 0)
                input.locked = true;
        } else if (inStep) {
            ++input.lockedFrames;
        } else {
            ++input.discontinuities;
        }
        // Only a sample that continues the count tells when it was written
        // out: silence or a jump after a gap, read as a counter value, would
        // give a round trip of anything (a silent sample reads as frame 0,
        // the host's whole position).
        if (input.locked && inStep) {
            // Input position minus the frame the sample carries is the output-to-input delay in
            // frames. For example, frame 100 read back at position 356 gives 256. The mask keeps
            // the difference right across the counter's wrap.
            const int64_t roundTrip =
                int64_t((position + uint64_t(n) - CounterFrame(sample, channel)) & kCounterFrameMask);
            // The first measured sample seeds min and max; later ones only widen them.
            input.roundTripMin = input.roundTripKnown ? std::min(input.roundTripMin, roundTrip) : roundTrip;
            input.roundTripMax = input.roundTripKnown ? std::max(input.roundTripMax, roundTrip) : roundTrip;
            input.roundTripLast = roundTrip;
            input.roundTripKnown = true;
        }
        // Updated on every sample, silent or broken, so the next step test compares against what
        // actually arrived.
        input.lastSample = sample;
        ++input.frames;
    }
}

void SwitchLateness::reset(double rateHz)
{
    rateHz_ = rateHz;
    window_.clear();
}

// Each switch implies a time at which device position zero was due: its own time minus its
// position over the rate. The most punctual recent switch gives the earliest such time, and
// lateness is how far this switch's implied time lies after it. For example, at 48000 Hz, a switch
// at 1.000 s for position 48000 implies 0.000. One at 1.012 s for position 48256 implies 0.00667,
// so it is 6.67 ms late.
double SwitchLateness::lateMs(double atSeconds, double devicePosition)
{
    // With no rate set (reset to zero or never reset), no lateness is measured.
    if (rateHz_ <= 0)
        return 0;
    const double zero = atSeconds - devicePosition / rateHz_;
    while (!window_.empty() && atSeconds - window_.front().at > kLatenessWindowSeconds)
        window_.pop_front();
    // Keeps the window's zero values rising, so the front is always the smallest among switches of
    // the last half second. A switch earlier than those before it makes them useless as a
    // reference.
    while (!window_.empty() && window_.back().zero >= zero)
        window_.pop_back();
    window_.push_back(Base{atSeconds, zero});
    // The first switch, or one that sets a new minimum, reports 0 ms.
    return (zero - window_.front().zero) * 1000.0;
}

BreakCause ExplainBreak(const std::deque<SwitchMoment> &switches, uint64_t position, int64_t roundTrip,
                        LONG bufferFrames)
{
    BreakCause cause;
    cause.position = position;
    // From the switch that handed the broken frames' output over (about a
    // round trip before, or a few buffers when it is not known yet) to the
    // one that brought them in.
    const uint64_t back = uint64_t(roundTrip > 0 ? roundTrip : 4 * int64_t(bufferFrames)) + uint64_t(bufferFrames);
    // Looks back one round trip plus one buffer, or five buffers while no round trip is known; a
    // round trip of 0 counts as unknown. With a 256-frame buffer, no round trip and a break at
    // 5000, switches at positions 3720 through 5000 are weighed. Near the start, the range is
    // clamped to position 0.
    const uint64_t first = position > back ? position - back : 0;
    for (const SwitchMoment &s : switches) {
        if (s.position < first || s.position > position)
            continue;
        // The latest switch in range is the worst one, but drops add up over all of them.
        cause.lateMs = std::max(cause.lateMs, s.lateMs);
        cause.droppedFrames += s.droppedFrames;
    }
    if (cause.lateMs >= kLateSwitchMs)
        cause.text = Text("asio thread late %.1f ms", cause.lateMs);
    if (cause.droppedFrames > 0) {
        if (!cause.text.empty())
            cause.text += ", ";
        cause.text += Text("the driver dropped %.0f frames (resync)", double(cause.droppedFrames));
    }
    if (cause.text.empty())
        cause.text = Text("no late switch or drop seen (latest %.1f ms)", cause.lateMs);
    return cause;
}

int32_t CounterSample(uint64_t frame, int channel)
{
    // Channel frames interleave: channel 0 carries even values and channel 1 odd ones, with two
    // steps per frame. The 24-bit value sits in the top of the 32-bit sample. For example, frame
    // 10 on channel 1 is 21, sent as 21 << 8.
    const uint32_t wire = uint32_t(2 * frame + uint64_t(channel)) & 0xFFFFFF;
    return int32_t(wire << 8);
}

bool ParseGuid(const std::string &text, GUID *guid)
{
    unsigned data1, data2, data3, bytes[8];
    char close = 0;
    // Accepts only the braced 8-4-4-4-12 hex form. The trailing %c must read the closing brace, so
    // a missing brace fails with 11 conversions. Anything after the brace is ignored.
    if (sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &data1, &data2, &data3, &bytes[0], &bytes[1],
               &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7], &close) != 12 ||
        close != '}')
        return false;
    guid->Data1 = data1;
    guid->Data2 = USHORT(data2);
    guid->Data3 = USHORT(data3);
    for (int i = 0; i < 8; ++i)
        guid->Data4[i] = UCHAR(bytes[i]);
    return true;
}

std::vector<InstalledDriver> InstalledDrivers(const std::string &modulesFolder)
{
    std::vector<InstalledDriver> drivers;
    // A missing or unreadable file yields an empty list.
    std::ifstream file(modulesFolder + "/AsioDrivers.txt");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        InstalledDriver driver;
        std::string clsid, module;
        // Each line is name, tab, class id, tab, module file; the module field takes the rest of
        // the line. Lines that are malformed or carry an unparsable class id are skipped without
        // error.
        if (!std::getline(fields, driver.name, '\t') || !std::getline(fields, clsid, '\t') ||
            !std::getline(fields, module) || !ParseGuid(clsid, &driver.clsid))
            continue;
        driver.modulePath = modulesFolder + "/" + module;
        drivers.push_back(driver);
    }
    return drivers;
}

std::string DefaultModulesFolder()
{
    char self[PATH_MAX];
    // readlink does not terminate the text, so the path is built from the returned length. If it
    // fails, a relative "modules" is used.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return "modules";
    const std::string path(self, size_t(length));
    // Drops the executable's file name and steps up one folder. For example, /opt/t/bin/host gives
    // /opt/t/bin/../modules.
    return path.substr(0, path.rfind('/')) + "/../modules";
}

// ---- the host ----------------------------------------------------------------------------------

AsioHost::AsioHost()
{
    // The driver calls plain functions with no host pointer, so these static callbacks reach the
    // host through gActiveHost.
    callbacks_.bufferSwitch = BufferSwitch;
    callbacks_.sampleRateDidChange = SampleRateDidChange;
    callbacks_.asioMessage = AsioMessage;
    callbacks_.bufferSwitchTimeInfo = BufferSwitchTimeInfo;
}

// Retries every module parked by an earlier host and frees only those that now report they can
// unload. Modules that still have objects stay parked for a later call.
void FreeUnusedDriverModules()
{
    std::lock_guard<std::mutex> guard(gUnusedLock);
    for (auto module = gUnusedModules.begin(); module != gUnusedModules.end();) {
        if (CanUnloadNow(*module) == S_OK) {
            FreeLibrary(*module);
            module = gUnusedModules.erase(module);
        } else {
            ++module;
        }
    }
}

AsioHost::~AsioHost()
{
    unload();
    AsioHost *self = this;
    // Clears the active host only if it is still this one, so a newer host's registration
    // survives.
    gActiveHost.compare_exchange_strong(self, nullptr);
    // unload kept the module because its objects were still alive; it is parked so that a later
    // FreeUnusedDriverModules can free it.
    if (module_ != nullptr) {
        std::lock_guard<std::mutex> guard(gUnusedLock);
        gUnusedModules.push_back(module_);
        module_ = nullptr;
    }
}

bool AsioHost::load(const InstalledDriver &installed, std::string *error)
{
    // The module is held from here on. Each failure below goes through unload, which releases
    // whatever was obtained so far. error is written only on failure.
    module_ = LoadLibraryA(installed.modulePath.c_str());
    if (module_ == nullptr) {
        *error = "LoadLibraryA(" + installed.modulePath + ") failed, error " + std::to_string(GetLastError());
        return false;
    }
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module_, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        *error = installed.modulePath + " exports no DllGetClassObject";
        unload();
        return false;
    }
    // The out pointer is reset on failure so unload does not release something never handed over.
    HRESULT hr = getClassObject(installed.clsid, IID_IClassFactory, reinterpret_cast<void **>(&factory_));
    if (FAILED(hr)) {
        factory_ = nullptr;
        *error = "DllGetClassObject failed, hr " + std::to_string(hr);
        unload();
        return false;
    }
    // An ASIO driver is asked for its class id as the interface id.
    hr = factory_->CreateInstance(nullptr, installed.clsid, reinterpret_cast<void **>(&driver_));
    if (FAILED(hr)) {
        driver_ = nullptr;
        *error = "CreateInstance failed, hr " + std::to_string(hr);
        unload();
        return false;
    }
    return true;
}

HRESULT AsioHost::unload()
{
    if (driver_ != nullptr) {
        driver_->Release();
        driver_ = nullptr;
    }
    if (factory_ != nullptr) {
        factory_->Release();
        factory_ = nullptr;
    }
    // The result tells the caller whether the module was freed: S_OK means freed, anything else
    // means it stays held in module_.
    HRESULT canUnload = S_OK;
    if (module_ != nullptr) {
        canUnload = CanUnloadNow(module_);
        // A module with objects alive stays loaded: their code is in it.
        if (canUnload == S_OK) {
            FreeLibrary(module_);
            module_ = nullptr;
        }
    }
    infos_.clear();
    // Each unload also gives modules left by earlier hosts another chance to go.
    FreeUnusedDriverModules();
    return canUnload;
}

ASIOError AsioHost::createBuffers(LONG inputs, LONG outputs, LONG bufferFrames, bool timeInfo)
{
    // Inputs come first, then outputs, and channel numbers restart at 0 for outputs. For example,
    // 2 inputs and 2 outputs give in0, in1, out0, out1. recordSwitch relies on this order to pair
    // input infos with record_.inputs.
    infos_.assign(size_t(inputs + outputs), ASIOBufferInfo{});
    for (LONG i = 0; i < inputs + outputs; ++i) {
        infos_[size_t(i)].isInput = i < inputs ? ASIOTrue : ASIOFalse;
        infos_[size_t(i)].channelNum = i < inputs ? i : i - inputs;
    }
    {
        std::lock_guard<InheritingMutex> guard(lock_);
        // One fresh analysis per input channel, so a new buffer set starts unlocked.
        record_.inputs.assign(size_t(inputs), InputAnalysis{});
    }
    bufferFrames_ = bufferFrames;
    timeInfo_ = timeInfo;
    outputFrames_ = 0;
    inputFrames_ = 0;
    ASIOSampleRate rate = 0;
    // The rate feeds lateness only. If the driver does not report one, rate stays 0 and every
    // switch reads as on time.
    driver_->getSampleRate(&rate);
    {
        std::lock_guard<InheritingMutex> guard(lock_);
        lastSamplePosition_ = -1;
        lateness_.reset(rate);
        switches_.clear();
    }
    // Set before the driver gets the callbacks, so a switch arriving during createBuffers already
    // reaches this host. The driver_ loaded by load must be present.
    gActiveHost = this;
    return driver_->createBuffers(infos_.data(), inputs + outputs, bufferFrames, &callbacks_);
}

ASIOError AsioHost::disposeBuffers()
{
    // infos_ is emptied after the driver lets go, so a late switch walks no buffers.
    const ASIOError result = driver_->disposeBuffers();
    infos_.clear();
    return result;
}

HostRecord AsioHost::record() const
{
    std::lock_guard<InheritingMutex> guard(lock_);
    return record_;
}

HostProgress AsioHost::progress() const
{
    std::lock_guard<InheritingMutex> guard(lock_);
    return HostProgress{record_.bufferSwitches, record_.resetRequests};
}

void AsioHost::clearRecord()
{
    std::lock_guard<InheritingMutex> guard(lock_);
    // Keeps the channel count so analysis resumes for the same inputs.
    const size_t inputs = record_.inputs.size();
    record_ = HostRecord{};
    record_.inputs.assign(inputs, InputAnalysis{});
}

bool AsioHost::waitFor(const std::function<bool(const HostRecord &)> &done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<InheritingMutex> guard(lock_);
    while (!done(record_)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The 10 ms slices let the deadline be checked even when no switch or message notifies.
        changed_.wait_for(guard, std::chrono::milliseconds(10));
    }
    return true;
}

bool AsioHost::pumpUntil(const std::function<bool(const HostRecord &)> &done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(record())) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MSG message;
        // Unlike waitFor, this empties the calling thread's message queue between checks, so work
        // posted to this thread runs while it waits.
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void AsioHost::onMessage(std::function<void(LONG, LONG)> handler)
{
    std::lock_guard<InheritingMutex> guard(lock_);
    messageHandler_ = std::move(handler);
}

void AsioHost::onBufferSwitch(std::function<void()> hook)
{
    std::lock_guard<InheritingMutex> guard(lock_);
    switchHook_ = std::move(hook);
}

void AsioHost::switchBuffers(LONG index, const ASIOTime *time)
{
    // The hook is copied under the lock and run after recordSwitch has released it.
    std::function<void()> hook;
    recordSwitch(index, time, &hook);
    if (hook)
        hook();
}

void AsioHost::recordSwitch(LONG index, const ASIOTime *time, std::function<void()> *hook)
{
    // Reads the buffer size once per switch. The first timestamp is taken before the lock, so the
    // wait for it can be measured.
    const LONG frames = bufferFrames_;
    const double called = MonotonicSeconds();
    std::lock_guard<InheritingMutex> guard(lock_);
    // The host's own threads hold the lock only briefly; a wait here is
    // the host's, not the driver's.
    const double waitedMs = (MonotonicSeconds() - called) * 1000.0;
    record_.maxLockWaitMs = std::max(record_.maxLockWaitMs, waitedMs);
    if (waitedMs >= 0.5)
        ++record_.lockWaits;
    *hook = switchHook_;
    // When this switch came against when its period was there, and what
    // the driver skipped before it.
    SwitchMoment moment;
    moment.atSeconds = called;
    moment.position = inputFrames_;
    // Without time info, the host's own frame count stands in for the device position and no drops
    // are seen.
    double device = double(inputFrames_);
    if (time != nullptr) {
        const double sample =
            double((uint64_t(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo);
        // A gap beyond one buffer is counted as dropped. For example, with 256 frames, positions
        // 1024 then 1792 leave a 768 gap, so 512 frames were dropped. Lateness is then measured at
        // 1280, the period right after the last one seen.
        if (lastSamplePosition_ >= 0 && sample - lastSamplePosition_ > double(frames))
            moment.droppedFrames = uint64_t(sample - lastSamplePosition_) - uint64_t(frames);
        lastSamplePosition_ = sample;
        device = sample;
    }
    // A switch after a drop is late against the first of the periods its
    // wake found, the frames dropped included.
    moment.lateMs = lateness_.lateMs(moment.atSeconds, device - double(moment.droppedFrames));
    if (moment.lateMs >= kLateSwitchMs)
        ++record_.lateSwitches;
    record_.maxSwitchLateMs = std::max(record_.maxSwitchLateMs, moment.lateMs);
    if (moment.droppedFrames > 0) {
        ++record_.drops;
        record_.droppedFrames += moment.droppedFrames;
    }
    // Switches older than two seconds are dropped before this one is kept for explaining breaks.
    while (!switches_.empty() && moment.atSeconds - switches_.front().atSeconds > kSwitchesKeptSeconds)
        switches_.pop_front();
    switches_.push_back(moment);
    // The inputs of this half are what the driver just handed over; the
    // outputs written now go out with this half's next turn.
    int64_t roundTrip = 0;
    // The round trip is taken from earlier switches, before this buffer's inputs are analysed.
    for (const InputAnalysis &in : record_.inputs)
        if (in.roundTripKnown)
            roundTrip = std::max(roundTrip, in.roundTripLast);
    // Discontinuity totals before and after the analysis show whether this switch broke the count.
    uint64_t brokenBefore = 0;
    for (const InputAnalysis &in : record_.inputs)
        brokenBefore += in.discontinuities;
    size_t input = 0;
    for (ASIOBufferInfo &info : infos_) {
        // The low bit of the index selects which half of each double buffer the driver hands over.
        auto *samples = static_cast<int32_t *>(info.buffers[index & 1]);
        if (samples == nullptr)
            continue;
        if (info.isInput) {
            if (input < record_.inputs.size())
                AnalyseInput(record_.inputs[input++], int(info.channelNum), samples, frames, inputFrames_);
        } else {
            // Outputs carry the counter from outputFrames_ onward, so their return on the inputs
            // yields the round trip.
            for (LONG n = 0; n < frames; ++n)
                samples[n] = CounterSample(outputFrames_ + uint64_t(n), int(info.channelNum));
        }
    }
    uint64_t brokenAfter = 0;
    for (const InputAnalysis &in : record_.inputs)
        brokenAfter += in.discontinuities;
    // Only the first kBreakTimesKept breaks get a time and cause; later ones still count as
    // discontinuities.
    if (brokenAfter != brokenBefore && record_.breakTimes.size() < kBreakTimesKept) {
        record_.breakTimes.push_back(moment.atSeconds);
        BreakCause cause = ExplainBreak(switches_, moment.position, roundTrip, frames);
        cause.atSeconds = moment.atSeconds;
        record_.breakCauses.push_back(std::move(cause));
    }
    // Both counts advance by one buffer per switch whatever the driver reports, so they stay in
    // step with each other.
    outputFrames_ += uint64_t(frames);
    inputFrames_ += uint64_t(frames);
    ++record_.bufferSwitches;
    if (record_.switchIndices.size() < kIndicesKept)
        record_.switchIndices.push_back(index);
    if (time != nullptr) {
        record_.lastSamplePosition =
            (uint64_t(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo;
        // The first switch with time info fixes the starting device position.
        if (record_.timeInfoSwitches++ == 0)
            record_.firstSamplePosition = record_.lastSamplePosition;
        record_.lastTimeInfoFlags = time->timeInfo.flags;
    }
    changed_.notify_all();
}

void AsioHost::BufferSwitch(LONG index, ASIOBool directProcess)
{
    // The driver's switch without time info; directProcess is not used.
    if (AsioHost *host = gActiveHost)
        host->switchBuffers(index, nullptr);
}

ASIOTime *AsioHost::BufferSwitchTimeInfo(ASIOTime *time, LONG index, ASIOBool directProcess)
{
    if (AsioHost *host = gActiveHost)
        host->switchBuffers(index, time);
    // Returns no time info back to the driver.
    return nullptr;
}

void AsioHost::SampleRateDidChange(ASIOSampleRate rate)
{
    AsioHost *host = gActiveHost;
    if (host == nullptr)
        return;
    std::lock_guard<InheritingMutex> guard(host->lock_);
    // The rate is only recorded; lateness keeps the rate read in createBuffers.
    host->record_.sampleRateChanges.push_back(rate);
    host->changed_.notify_all();
}

LONG AsioHost::AsioMessage(LONG selector, LONG value, void *message, double *opt)
{
    AsioHost *host = gActiveHost;
    if (host == nullptr)
        return 0;
    std::function<void(LONG, LONG)> handler;
    LONG answer = 0;
    {
        std::lock_guard<InheritingMutex> guard(host->lock_);
        switch (selector) {
        case kAsioSelectorSupported:
            // Reports support for exactly these five selectors and 0 for any other.
            answer = value == kAsioResetRequest || value == kAsioBufferSizeChange || value == kAsioSupportsTimeInfo ||
                     value == kAsioResyncRequest || value == kAsioLatenciesChanged;
            break;
        case kAsioEngineVersion:
            answer = 2;
            break;
        case kAsioSupportsTimeInfo:
            // Time info is claimed only when createBuffers asked for it.
            answer = host->timeInfo_ ? 1 : 0;
            break;
        case kAsioResetRequest:
            ++host->record_.resetRequests;
            answer = 1;
            break;
        case kAsioResyncRequest:
            ++host->record_.resyncRequests;
            answer = 1;
            break;
        case kAsioLatenciesChanged:
            ++host->record_.latencyChanges;
            answer = 1;
            break;
        case kAsioBufferSizeChange:
            host->record_.bufferSizeChanges.push_back(value);
            answer = 1;
            break;
        default:
            break;
        }
        // The handler is copied under the lock and run after it is released, once the counts it
        // may inspect are already updated.
        handler = host->messageHandler_;
        host->changed_.notify_all();
    }
    if (handler)
        handler(selector, value);
    return answer;
}

} // namespace tavik::asio
