// AsioMachine.cpp - the machine of TavikAsio's integration tests (see
// AsioMachine.h). Test code on the stand-in kernel.
#include "AsioMachine.h"

#include "FaultMachine.h"
#include "FixtureDrivers.h"

#include <KernelHost.h>
#include <KernelProcess.h>
#include <Win32Host.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using tavik::fault::FaultMachine;

// Kernel check findings from each machine's destructor; they live at namespace scope so a test's
// TearDown can still collect them through TakeReports after the machine is gone.
std::vector<std::string> gReports;

// What the loopback delays the instrument's input by.
constexpr uint32_t kLoopbackDelayFrames = 64;

// State shared by the notice recorder and the machine: the lock guards both the list and the
// machine pointer, which is null while no machine exists, so a notice then carries rate 0.
struct NOTICES {
    std::mutex lock;
    std::vector<WaveRtNotice> notices;
    FaultMachine *machine = nullptr;
};

NOTICES &Notices()
{
    // Created on first use and never destroyed, so it stays valid until the process ends, whatever
    // order static objects are torn down in.
    static NOTICES *state = new NOTICES;
    return *state;
}

// Installed as WaveRtNoticeRecorder by the constructor; each notice is stored with the output
// endpoint's rate as it stands when the notice arrives, read under the same lock the destructor
// takes to clear the machine pointer.
void RecordNotice(ULONG Category, ULONG Command, ULONG NewRate, ULONG OldRate)
{
    NOTICES &n = Notices();
    std::lock_guard<std::mutex> guard(n.lock);
    const uint32_t rate = n.machine != nullptr ? n.machine->Device().sampleRate(tavik::instrument::kOutEndpoint) : 0;
    n.notices.push_back({Category, Command, NewRate, OldRate, rate});
}

// The streaming thread is done with what the last frame gave it once it
// waits on its event again with no signal pending. The event is looked up
// anew each time: the thread may withdraw it meanwhile. False when it is
// still busy after 2 s.
bool WaitForStreamThreadIdle(PCONTROL_CORE core)
{
    using namespace std::chrono_literals;
    // Polls every 20 µs for up to 2 s.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (core != nullptr && std::chrono::steady_clock::now() < deadline) {
        // Read afresh on each pass because the thread may withdraw its event; an empty slot means
        // nothing waits there, which counts as idle.
        PKEVENT event = __atomic_load_n(&core->EventSlots[CONTROL_EVENT_BUFFER_SWITCH], __ATOMIC_ACQUIRE);
        if (event == nullptr)
            return true;
        const DISPATCHER_HEADER &header = event->Header;
        // Idle means more waiters than grants (the thread is blocked in its wait) and the event
        // unsignalled (no wake is still pending for it).
        if (__atomic_load_n(&header.Waiters, __ATOMIC_ACQUIRE) > __atomic_load_n(&header.Grants, __ATOMIC_ACQUIRE) &&
            __atomic_load_n(&header.SignalState, __ATOMIC_ACQUIRE) == 0)
            return true;
        std::this_thread::sleep_for(20us);
    }
    // Reached on timeout or with a null core: false only for the timeout, true when there is no
    // core to wait for.
    return core == nullptr;
}

// One frame as a real bus runs it: the IN and OUT completions of a frame
// complete back to back, and a thread they wake runs after both. The
// frame's buffer-switch signals land on a stand-in event and reach the
// idle streaming thread once the frame is over; without that, the thread
// could run between the two completions, a race it always loses on a real
// machine. A thread that is not idle (it could withdraw its event during
// the frame) gets the frame's signals as they come.
void StepHoldingSwitchSignals(PCONTROL_CORE core, bool threadIdle, FaultMachine &machine, uint32_t frames = 1)
{
    // A synchronization event that starts unsignalled; any signal during the step is caught here.
    KEVENT held;
    KeInitializeEvent(&held, SynchronizationEvent, FALSE);
    PKEVENT event = nullptr;
    // Only an idle thread has its event swapped out; a busy one keeps the real event so a
    // withdrawal during the frame is not overwritten when the slot is restored.
    if (core != nullptr && threadIdle) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&core->EventLock);
        event = core->EventSlots[CONTROL_EVENT_BUFFER_SWITCH];
        // Nothing is swapped when no event is registered, and event stays null so the restore
        // below is skipped.
        if (event != nullptr)
            core->EventSlots[CONTROL_EVENT_BUFFER_SWITCH] = &held;
        KeReleaseSpinLock(&core->EventLock, irql);
    }
    // Runs all requested frames; every buffer-switch signal in them sets held instead of waking
    // the thread.
    machine.Step(frames);
    // The real event goes back into its slot before it is set, so the woken thread finds its own
    // event registered.
    if (event != nullptr) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&core->EventLock);
        core->EventSlots[CONTROL_EVENT_BUFFER_SWITCH] = event;
        KeReleaseSpinLock(&core->EventLock, irql);
        // Forwards at most one wake: held is a synchronization event, so several signals during
        // the step collapse into a single set, e.g. 10 frames in runWithLateWake give one wake.
        if (KeReadStateEvent(&held) != 0)
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace

struct AsioMachine::Impl {
    std::filesystem::path folder;
    std::string runtime;
    std::unique_ptr<FaultMachine> machine;
    std::unique_ptr<tavik::machine::DirectUserPort> port;

    // Null when the first instrument has no core.
    PMETER_BLOCK meter() const
    {
        PCONTROL_CORE core = machine->Core();
        return core != nullptr ? core->MeterBlock : nullptr;
    }

    // The core TavikAsio's streaming thread waits on: the one its event is
    // registered with, else the first instrument's.
    PCONTROL_CORE streamCore() const
    {
        // The first instrument whose core has a buffer-switch event registered wins.
        for (unsigned instrument = 0; instrument < machine->Instruments(); ++instrument) {
            PCONTROL_CORE core = machine->Core(instrument);
            if (core != nullptr && __atomic_load_n(&core->EventSlots[CONTROL_EVENT_BUFFER_SWITCH], __ATOMIC_ACQUIRE))
                return core;
        }
        // With no event registered anywhere, the first instrument's core, which may be null.
        return machine->Core();
    }
};

AsioMachine::AsioMachine(unsigned instruments) : impl_(std::make_unique<Impl>())
{
    StartKernelChecks();
    // Process id plus this object's address keeps folders of machines alive at the same time
    // apart; remove_all then clears anything left under the same name.
    const ::std::string id = std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    impl_->folder = std::filesystem::temp_directory_path() / ("tavik-asio-" + id);
    std::filesystem::remove_all(impl_->folder);
    impl_->runtime = (impl_->folder / "runtime").string();
    std::filesystem::create_directories(impl_->runtime);

    impl_->machine = std::make_unique<FaultMachine>(impl_->folder / "state");
    impl_->machine->SetInstruments(instruments);
    impl_->machine->Boot();
    for (unsigned instrument = 0; instrument < impl_->machine->Instruments(); ++instrument)
        impl_->machine->Device(instrument).setSource(tavik::instrument::makeLoopbackSource(kLoopbackDelayFrames));
    tavik::machine::Machine &machine = impl_->machine->Machine();
    machine.bindDriver(kWaveRtNoticeFixtureId, {u"WaveRtNoticeFix", WaveRtNoticeFixtureDriverEntry});
    KH_ROOT_DEVICE device;
    device.DeviceId = kWaveRtNoticeFixtureId;
    device.HardwareIds = {kWaveRtNoticeFixtureId};
    machine.addRootDevice(device);
    // The fixture driver must be bound before its root device is added; waitIdle lets the device
    // start before notices are cleared below.
    machine.waitIdle();
    {
        NOTICES &n = Notices();
        std::lock_guard<std::mutex> guard(n.lock);
        n.notices.clear();
        n.machine = impl_->machine.get();
    }
    // Set only after the machine pointer, so the first recorded notice can already read a rate.
    WaveRtNoticeRecorder = RecordNotice;

    impl_->port = machine.connectProcess("asio_machine_tests");
    Win32HostUseRuntimeFolder(impl_->runtime);
    Win32HostUsePort(impl_->port.get());
}

AsioMachine::~AsioMachine()
{
    // Undoes the constructor in reverse: port and recorder are detached before the machine pointer
    // is cleared, so no notice reads a machine being shut down.
    Win32HostUsePort(nullptr);
    WaveRtNoticeRecorder = nullptr;
    {
        NOTICES &n = Notices();
        std::lock_guard<std::mutex> guard(n.lock);
        n.machine = nullptr;
    }
    impl_->port.reset();
    impl_->machine->Shutdown();
    // Kernel checks run after Shutdown so they see what the machine left behind; the reports
    // outlive the machine in gReports.
    for (std::string &report : FinishKernelChecks("end of the ASIO test machine"))
        gReports.push_back(std::move(report));
    impl_->machine.reset();
    std::filesystem::remove_all(impl_->folder);
}

// Each millisecond waits for the streaming thread to go idle, then steps one frame with its
// signals held; the final wait means on return the thread has handled the last frame or 2 s have
// passed.
void AsioMachine::run(uint32_t ms)
{
    for (uint32_t i = 0; i < ms; ++i) {
        PCONTROL_CORE core = impl_->streamCore();
        const bool idle = WaitForStreamThreadIdle(core);
        StepHoldingSwitchSignals(core, idle, *impl_->machine);
    }
    WaitForStreamThreadIdle(impl_->streamCore());
}

// False calls KhFaultDisarm, which takes no tag, so it is not tied to this method's plan;
// failMeterViews uses the same call.
void AsioMachine::failStreamStarts(bool fail)
{
    if (fail) {
        // The streams run from the device's start; they start anew with the
        // next channel.
        CoreStopStreaming(impl_->machine->Core());
        KH_FAULT_PLAN plan;
        plan.FailTag = POOL_TAG_USB;
        KhFaultArm(plan);
    } else {
        KhFaultDisarm();
    }
}

void AsioMachine::failMeterViews(bool fail)
{
    if (fail) {
        KH_FAULT_PLAN plan;
        plan.FailTag = POOL_TAG_WORK_AREA;
        KhFaultArm(plan);
    } else {
        KhFaultDisarm();
    }
}

void AsioMachine::stepBus(uint32_t ms)
{
    impl_->machine->Step(ms);
}

// Steps all ms frames at once with signals held, so an idle thread wakes once, late, after all of
// them rather than once per frame.
void AsioMachine::runWithLateWake(uint32_t ms)
{
    PCONTROL_CORE core = impl_->streamCore();
    const bool idle = WaitForStreamThreadIdle(core);
    StepHoldingSwitchSignals(core, idle, *impl_->machine, ms);
    WaitForStreamThreadIdle(impl_->streamCore());
}

void AsioMachine::unplug(unsigned instrument)
{
    impl_->machine->Unplug(instrument);
}

void AsioMachine::plugIn(unsigned instrument)
{
    impl_->machine->PlugIn(instrument);
}

bool AsioMachine::started(unsigned instrument) const
{
    return impl_->machine->Started(instrument);
}

void AsioMachine::delayRenderStart(uint32_t frames)
{
    impl_->machine->Bus().delayIsoStart(tavik::instrument::kOutEndpoint, frames);
}

void AsioMachine::setClockPpm(double ppm)
{
    impl_->machine->Device().setDriftPpm(ppm);
}

uint32_t AsioMachine::deviceRate(unsigned instrument) const
{
    return impl_->machine->Device(instrument).sampleRate(tavik::instrument::kOutEndpoint);
}

uint32_t AsioMachine::devicePeriodFrames(unsigned instrument) const
{
    PCONTROL_CORE core = impl_->machine->Core(instrument);
    PMETER_BLOCK meter = core != nullptr ? core->MeterBlock : nullptr;
    // 0 when the instrument has no core or no meter block.
    return meter != nullptr ? meter->BufferSize : 0;
}

void AsioMachine::setDevicePeriodFrames(uint32_t frames, unsigned instrument)
{
    CoreSetBufferSize(impl_->machine->Core(instrument), frames, 0);
}

void AsioMachine::setDeviceRate(uint32_t rate, unsigned instrument)
{
    CoreSetSampleRate(impl_->machine->Core(instrument), rate);
}

void AsioMachine::setDeviceUrbCount(uint32_t urbs, unsigned instrument)
{
    PCONTROL_CORE core = impl_->machine->Core(instrument);
    // Copies the whole current state and changes only the URB count, so the other mixer settings
    // are applied unchanged.
    MIXER_STATE state = *CoreGetMixerState(core);
    state.UsbBufferCount = urbs;
    CoreApplyMixerState(core, &state);
}

uint32_t AsioMachine::asioRenderMask(unsigned instrument) const
{
    PUSB_AUDIO_ENGINE engine = impl_->machine->Engine(instrument);
    return engine != nullptr ? __atomic_load_n(&engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_RENDER], __ATOMIC_RELAXED)
                             : 0;
}

uint32_t AsioMachine::asioCaptureMask(unsigned instrument) const
{
    PUSB_AUDIO_ENGINE engine = impl_->machine->Engine(instrument);
    return engine != nullptr ? __atomic_load_n(&engine->ChannelMask[CLIENT_ASIO][ENGINE_DIRECTION_CAPTURE], __ATOMIC_RELAXED)
                             : 0;
}

unsigned AsioMachine::asioRingsRegistered(unsigned instrument) const
{
    PUSB_AUDIO_ENGINE engine = impl_->machine->Engine(instrument);
    unsigned registered = 0;
    // Counts occupied ring table slots; 0 when the instrument has no engine.
    for (ULONG i = 0; engine != nullptr && i < ENGINE_RING_TABLE_SIZE; ++i)
        registered += engine->AsioRingTable[i] != nullptr;
    return registered;
}

bool AsioMachine::asioSharedBufferHeld() const
{
    // Looks at the pool statistics as a whole, so it is true if any instrument still holds a block
    // with the ASIO buffer tag.
    for (const KH_POOL_TAG_STATS &stats : KhPoolStats())
        if (stats.Tag == POOL_TAG_ASIO_BUFFER)
            return stats.Blocks > 0;
    return false;
}

bool AsioMachine::asioEventRegistered(unsigned instrument) const
{
    PCONTROL_CORE core = impl_->machine->Core(instrument);
    return core != nullptr && core->EventSlots[CONTROL_EVENT_BUFFER_SWITCH] != nullptr;
}

int32_t AsioMachine::asioWatchdog() const
{
    PMETER_BLOCK meter = impl_->meter();
    return meter != nullptr ? meter->AsioWatchdog : 0;
}

bool AsioMachine::waitForAsioChannels() const
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // True as soon as any instrument has a nonzero ASIO render or capture mask; polled every 100
    // µs for up to 2 s.
    const auto anyChannels = [this] {
        for (unsigned instrument = 0; instrument < impl_->machine->Instruments(); ++instrument)
            if ((asioRenderMask(instrument) | asioCaptureMask(instrument)) != 0)
                return true;
        return false;
    };
    while (!anyChannels()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

void AsioMachine::expectCounterOut(unsigned instrument)
{
    tavik::instrument::Expectation counter;
    counter.kind = tavik::instrument::Expectation::Kind::Counter;
    // Analysis is reset before the expectation is set, so frames sent earlier do not count against
    // it.
    impl_->machine->Device(instrument).resetAnalysis();
    impl_->machine->Device(instrument).expect(counter);
}

OutStreamCheck AsioMachine::outStream(unsigned instrument) const
{
    const tavik::instrument::AnalyserReport report = impl_->machine->Device(instrument).analysis();
    return {report.frames, report.locked, report.discontinuities};
}

std::vector<WaveRtNotice> AsioMachine::waveRtNotices() const
{
    NOTICES &n = Notices();
    std::lock_guard<std::mutex> guard(n.lock);
    return n.notices;
}

void AsioMachine::clearWaveRtNotices()
{
    NOTICES &n = Notices();
    std::lock_guard<std::mutex> guard(n.lock);
    n.notices.clear();
}

const std::string &AsioMachine::runtimeFolder() const
{
    return impl_->runtime;
}

size_t AsioMachine::mappings() const
{
    // 0 when the port has no process.
    PEPROCESS process = impl_->port->process();
    return process == nullptr ? 0 : KhProcessMappings(process).size();
}

size_t AsioMachine::kernelHandles() const
{
    PEPROCESS process = impl_->port->process();
    return process == nullptr ? 0 : KhProcessHandleCount(process);
}

std::vector<std::string> AsioMachine::TakeReports()
{
    std::vector<std::string> reports;
    // Swapping empties gReports, so each report is returned only once.
    reports.swap(gReports);
    return reports;
}
