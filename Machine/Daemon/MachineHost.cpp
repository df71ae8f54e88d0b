// MachineHost.cpp - the simulated PC tavik-machine runs (see MachineHost.h).
// Host code.
#include "MachineHost.h"

#include <HostScheduling.h>
#include <KernelHost.h>
#include <Utf16.h>
#include <TavikControl.h>
#include <TavikMixer.h>

#include <cstdio>

namespace tavik::daemon {

namespace {

using instrument::kInEndpoint;
using instrument::kOutEndpoint;

// Formats a GUID in braced, upper-case registry form, for example
// {0123ABCD-0001-0002-0304-05060708090A}: Data1 as eight hex digits, Data2 and Data3 as four, and
// each Data4 byte as two. That makes 38 characters, which fit the 40-byte buffer with the
// terminator.
std::string BracedGuid(const GUID &guid)
{
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.Data1),
             guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
             guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Prints the NTSTATUS as its unsigned 32-bit pattern, always as "0x" plus eight upper-case digits,
// so failure codes with the high bit set are not shown as negative. Eleven characters fit the
// 16-byte buffer.
std::string StatusText(NTSTATUS status)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

}  // namespace

// Only stores the options and the power callback; nothing exists until boot() succeeds, and every
// other member relies on pc_ having been built there.
MachineHost::MachineHost(HostOptions options, std::function<void(uint32_t)> powerNotice)
    : options_(std::move(options)), powerNotice_(std::move(powerNotice))
{
}

// The ETW observer was registered with journal_ as its context, so it is removed before journal_
// is destroyed with the other members. self_ came from pc_'s machine, so it is released before
// pc_. journal_ outlives pc_, which keeps the bus's late-wake lambda's raw pointer valid while the
// machine winds down.
MachineHost::~MachineHost()
{
    if (journal_ != nullptr)
        KhEtwSetObserver(nullptr, nullptr);
    self_.reset();
    pc_.reset();
}

// Order matters: the journal exists before the observer and the bus callback receive its pointer.
// Each instrument gets its drift before the machine boots. self_ is connected only once the boot
// has succeeded. error is filled only by pc_->boot; the registry report is printed whether or not
// the boot succeeded.
bool MachineHost::boot(std::string *error)
{
    using machine::DriverBinding;
    using machine::InstrumentMachine;
    using usb::UsbBus;
    bootTime_ = std::chrono::steady_clock::now();
    journal_ = std::make_unique<BreakJournal>(options_.clockPpm);
    KhEtwSetObserver([](const KH_ETW_EVENT &event, void *journal) { static_cast<BreakJournal *>(journal)->observeEvent(event); },
                     journal_.get());
    // Beside real-time threads, what the computer itself does to them.
    if (host::RealTimeRequested())
        journal_->startStallProbe();

    InstrumentMachine::Options pc;
    pc.stateFolder = options_.stateFolder;
    pc.pacedSpeed = options_.speed;
    // Captures the raw journal pointer rather than this, so the bus can report late wakes without
    // reaching back into MachineHost.
    pc.bus.lateWakeObserver = [journal = journal_.get()](double lateMs, int processor, int sleptOn) {
        journal->busLate(lateMs, processor, sleptOn);
    };
    // Records the service so snapshot() can name loaded drivers later, plus a readable "id ->
    // what" line for the bindings list.
    auto note = [this](const std::u16string &id, const std::u16string &service, const std::string &what) {
        services_.push_back(service);
        bindings_.push_back(Utf16ToUtf8(id) + " -> " + what);
    };
    note(UsbBus::kControllerDeviceId, UsbBus::kControllerService, "usbhc (bus)");
    note(UsbBus::kRootHubHardwareId, UsbBus::kHubService, "usbhub (bus)");
    // The deliverables load when they are built; without them the devices
    // stay without a driver, as on a machine without the package.
    const struct {
        const char16_t *id;
        const char16_t *service;
        const char *file;
        std::optional<DriverBinding> *binding;
    } deliverables[] = {
        {machine::kInstrumentHardwareId, u"TavikDRV", "TavikDRV.so", &pc.instrumentDriver},
        {machine::kChildHardwareId, u"TavikWDM", "TavikWDM.so", &pc.childDriver},
    };
    // A deliverable is bound only if its module file exists; otherwise its optional binding stays
    // empty and only a "not built" line is recorded.
    for (const auto &d : deliverables) {
        const std::filesystem::path module = options_.modulesFolder / d.file;
        if (std::filesystem::exists(module)) {
            *d.binding = machine::ModuleBinding(d.service, module);
            note(d.id, d.service, module.string());
        } else {
            bindings_.push_back(Utf16ToUtf8(d.id) + " -> nothing (" + module.string() + " not built)");
        }
    }
    for (const HostOptions::ExtraDriver &extra : options_.extraDrivers) {
        // The service name is the module's file stem, e.g. "/opt/x/Foo.so" gives u"Foo".
        const std::u16string service = Utf8ToUtf16(std::filesystem::path(extra.modulePath).stem().string());
        pc.extraDrivers.push_back(
            {extra.id, {service, nullptr, extra.modulePath, machine::kSystemClassGuid}, extra.addRootDevice});
        note(extra.id, service, extra.modulePath);
    }

    pc.instruments = options_.instruments;
    pc_ = std::make_unique<InstrumentMachine>(std::move(pc));
    // One LevelCarry per instrument, indexed like pc_->instrument(index); instrumentStatus reaches
    // it with at().
    levels_.assign(pc_->instrumentCount(), LevelCarry{});
    for (unsigned index = 0; index < pc_->instrumentCount(); ++index)
        pc_->instrument(index).setDriftPpm(options_.clockPpm);
    const bool booted = pc_->boot(error);
    // A damaged registry file boots with what could be read of it; the user
    // hears what was dropped.
    if (!pc_->machine().registryReport().empty())
        fprintf(stderr, "tavik-machine: %s\n", pc_->machine().registryReport().c_str());
    if (booted)
        self_ = pc_->machine().connectProcess("tavik-machine");
    return booted;
}

MachineHost::Result MachineHost::plug(unsigned index)
{
    return setCable(index, true);
}

MachineHost::Result MachineHost::unplug(unsigned index)
{
    return setCable(index, false);
}

// Returns 0 when done, 1 when the cable is already in the asked state, 2 for an unknown
// instrument. The index is zero-based but the text is one-based: index 1 prints "instrument 2".
// commandLock_ serialises this with sleep, wake and snapshot.
MachineHost::Result MachineHost::setCable(unsigned index, bool pluggedIn)
{
    std::lock_guard<std::mutex> guard(commandLock_);
    if (index >= pc_->instrumentCount())
        return {2, "the machine has no instrument " + std::to_string(index + 1) + "\n"};
    // With one instrument it is "the instrument"; with more, its number.
    const std::string name =
        pc_->instrumentCount() > 1 ? "instrument " + std::to_string(index + 1) : std::string("instrument");
    // A request for the current state changes nothing on the bus and is reported with code 1.
    if (pc_->bus(index).pluggedIn() == pluggedIn)
        return {1, "the " + name + (pluggedIn ? " is already plugged in\n" : " is not plugged in\n")};
    // The hub reports the change; what follows from it (removal or start,
    // interface notices) is done when the PnP manager is idle.
    if (pluggedIn)
        pc_->plugIn(index);
    else
        pc_->unplug(index);
    const std::string text = name + (pluggedIn ? " plugged in\n" : " unplugged\n");
    KH_TRACE(DPFLTR_INFO_LEVEL, "machine", "%s", text.c_str());
    return {0, text};
}

// The suspend notice is delivered synchronously before the machine sleeps, and it is sent even if
// the sleep is then refused.
MachineHost::Result MachineHost::sleep()
{
    std::lock_guard<std::mutex> guard(commandLock_);
    // Programs hear of the suspend before the devices power down.
    powerNotice_(kPbtApmSuspend);
    const NTSTATUS status = pc_->machine().sleep();
    KH_TRACE(DPFLTR_INFO_LEVEL, "machine", "sleep (S3): %s\n", StatusText(status).c_str());
    if (!NT_SUCCESS(status))
        return {1, "sleep refused: " + StatusText(status) + "\n"};
    return {0, "asleep (S3)\n"};
}

// Both resume notices follow the wake attempt even when it fails, so a listener that saw the
// suspend is always told to resume.
MachineHost::Result MachineHost::wake()
{
    std::lock_guard<std::mutex> guard(commandLock_);
    const NTSTATUS status = pc_->machine().wake();
    KH_TRACE(DPFLTR_INFO_LEVEL, "machine", "wake (S0): %s\n", StatusText(status).c_str());
    powerNotice_(kPbtApmResumeAutomatic);
    powerNotice_(kPbtApmResumeSuspend);
    if (!NT_SUCCESS(status))
        return {1, "wake failed: " + StatusText(status) + "\n"};
    return {0, "awake (S0)\n"};
}

// An empty instancePath picks the first USB control interface self_ can see. Otherwise the
// interface whose instance path matches is used; if several match, the last one wins. Returns
// nullopt when no interface is found, the open fails or the IOCTL fails.
std::optional<MixerStatus> MachineHost::queryMixerState(const std::u16string &instancePath)
{
    std::u16string path;
    if (instancePath.empty()) {
        const std::vector<std::u16string> paths = self_->deviceInterfaces(GUID_DEVINTERFACE_USB_CONTROL);
        if (paths.empty())
            return std::nullopt;
        path = paths.front();
    } else {
        for (const KH_DEVICE_INTERFACE &entry : KhDeviceInterfaces(&GUID_DEVINTERFACE_USB_CONTROL, TRUE))
            if (entry.InstancePath == instancePath)
                path = machine::UserPathFromSymbolicLink(entry.SymbolicLink);
        if (path.empty())
            return std::nullopt;
    }
    // Opened for this one request: a handle kept open would hold up the
    // removal of a device that goes away.
    HANDLE file = nullptr;
    if (!NT_SUCCESS(self_->openDevice(path, GENERIC_READ | GENERIC_WRITE, &file)))
        return std::nullopt;
    MIXER_STATE state{};
    CONTROL_REQUEST request{};
    request.Category = CONTROL_CATEGORY_PANEL;
    request.Command = CONTROL_PANEL_GET_MIXER_STATE;
    // The driver writes the mixer state through this address, while request itself serves as both
    // input and output buffer.
    request.MixerStateAddress = reinterpret_cast<uintptr_t>(&state);
    ULONG returned = 0;
    const NTSTATUS status = self_->deviceIoControl(file, IOCTL_USB_CONTROL_REQUEST, &request, sizeof(request), &request,
                                                   sizeof(request), &returned);
    // The handle is closed before the status is checked, so it is released on failure too.
    self_->closeHandle(file);
    if (!NT_SUCCESS(status))
        return std::nullopt;
    MixerStatus m;
    m.sampleRate = state.SampleRate;
    m.bufferSize = state.BufferSize;
    m.usbBufferCount = state.UsbBufferCount;
    m.unit14Select = state.Unit14Select;
    m.mute[0] = state.Mute[0];
    m.mute[1] = state.Mute[1];
    m.attenuation[0] = state.Attenuation[0];
    m.attenuation[1] = state.Attenuation[1];
    m.meterEnable = state.MeterEnable;
    m.mixChannels34 = state.MixChannels34;
    m.mixChannels56 = state.MixChannels56;
    for (unsigned client = 0; client < ENGINE_CLIENT_COUNT; ++client)
        for (unsigned channel = 0; channel < ENGINE_CLIENT_CHANNELS; ++channel) {
            const ROUTE_RECORD &r = state.Routes[client][channel];
            m.routes[client][channel] = {r.Send, r.InputFromLoopback, r.TargetClient, r.TargetChannel, r.Exclusive};
        }
    return m;
}

// The caller passes a valid index; snapshot() loops up to instrumentCount(). Mixer state is
// fetched per instrument only when there are several and this one's devnode is Started; with a
// single instrument, snapshot() queries it without a path.
InstrumentStatus MachineHost::instrumentStatus(unsigned index, bool sampleLevel)
{
    instrument::Instrument &device = pc_->instrument(index);
    InstrumentStatus i;
    i.number = index + 1;
    i.serialNumber = Utf16ToUtf8(machine::instrumentConfig(pc_->options(), index).serialNumber);
    if (const std::optional<KH_DEVNODE_INFO> node = pc_->instrumentNode(index)) {
        i.instanceId = Utf16ToUtf8(node->InstancePath);
        i.state = KhDevnodeStateName(node->State);
        if (pc_->instrumentCount() > 1 && node->State == KH_DEVNODE_STATE::Started)
            i.mixerState = queryMixerState(node->InstancePath);
    }
    i.attached = pc_->bus(index).pluggedIn();
    i.usbFrames = pc_->bus(index).counters().frames;
    i.sampleRate = device.sampleRate(kOutEndpoint);
    i.mute = device.mute();
    i.volume[0] = device.volume(1);
    i.volume[1] = device.volume(2);
    std::lock_guard<std::mutex> level(levelLock_);
    LevelCarry &carry = levels_.at(index);
    const instrument::StreamStats out = device.streamStats(kOutEndpoint);
    const instrument::StreamStats in = device.streamStats(kInEndpoint);
    // Totals are the carry plus the live counters. Example: framesBefore 1000 and out.frames 480
    // give 1480; after a sampling reset the counters restart at 0 and framesBefore becomes 1480,
    // so the reported total keeps rising.
    i.framesReceived = carry.framesBefore + out.frames;
    i.xruns = carry.xrunsBefore + out.missedMicroframes + in.missedMicroframes;
    // Without sampleLevel, the levels from the last sampling are reported again and the analyser
    // keeps accumulating.
    if (sampleLevel) {
        // The analyser's peak runs from its last reset, which also
        // restarts the stream counters: they are carried over here.
        const instrument::AnalyserReport report = device.analysis();
        device.resetAnalysis();
        carry.framesBefore = i.framesReceived;
        carry.xrunsBefore = i.xruns;
        carry.levelDb[0] = PeakDb(report.peak[0]);
        carry.levelDb[1] = PeakDb(report.peak[1]);
    }
    i.levelDb[0] = carry.levelDb[0];
    i.levelDb[1] = carry.levelDb[1];
    return i;
}

// Takes commandLock_, so a snapshot never sees a cable, sleep or wake command half done.
StatusSnapshot MachineHost::snapshot(bool sampleLevel)
{
    std::lock_guard<std::mutex> guard(commandLock_);
    StatusSnapshot s;
    s.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bootTime_).count();
    s.busSpeed = options_.speed;

    // Driver objects are named through the binding table's records, never
    // read from an object that may be unloading.
    std::vector<std::pair<PDRIVER_OBJECT, std::string>> drivers;
    // Only services that report themselves loaded enter the table, so devnodes whose driver is not
    // among the recorded services get an empty driver name.
    for (const std::u16string &service : services_) {
        const machine::DriverStats stats = pc_->machine().driverStats(service);
        if (stats.loaded)
            drivers.emplace_back(stats.driver, Utf16ToUtf8(service));
    }
    for (const KH_DEVNODE_INFO &node : pc_->machine().devices()) {
        StatusSnapshot::Device d;
        d.instanceId = Utf16ToUtf8(node.InstancePath);
        d.hardwareId = node.HardwareIds.empty() ? std::string() : Utf16ToUtf8(node.HardwareIds.front());
        // Matches by driver object pointer; if several services shared one object, the last would
        // win.
        for (const auto &driver : drivers)
            if (driver.first == node.Driver)
                d.driver = driver.second;
        d.state = KhDevnodeStateName(node.State);
        s.devices.push_back(std::move(d));
    }
    for (const KH_DEVICE_INTERFACE &entry : KhDeviceInterfaces(nullptr, FALSE))
        s.interfaces.push_back({BracedGuid(entry.ClassGuid), Utf16ToUtf8(machine::UserPathFromSymbolicLink(entry.SymbolicLink)),
                                entry.Enabled != FALSE});
    for (const KH_POOL_TAG_STATS &stats : KhPoolStats())
        s.pool.push_back({KhTagText(stats.Tag), stats.Blocks, stats.Bytes, stats.Allocations, stats.Failures});
    // Only the count and the title of the most recent violation are reported.
    const std::vector<KH_VIOLATION_RECORD> violations = KhVerifierViolations();
    s.violations = violations.size();
    if (!violations.empty())
        s.lastViolation = violations.back().Title;
    s.kernelErrors = KhLogErrorCount();

    for (unsigned index = 0; index < pc_->instrumentCount(); ++index)
        s.instruments.push_back(instrumentStatus(index, sampleLevel));

    const usb::UsbBusCounters counters = pc_->bus().counters();
    s.usbFrames = counters.frames;
    s.isoInCompleted = counters.isoInUrbsCompleted;
    s.isoOutCompleted = counters.isoOutUrbsCompleted;
    s.controlRequests = counters.controlRequestsServed;
    s.urbsFailed = counters.urbsFailed;
    s.urbsCancelled = counters.urbsCancelled;

    // front() requires at least one instrument; the top-level fields mirror instrument 1 for
    // readers that expect a single device.
    const InstrumentStatus &first = s.instruments.front();
    s.attached = first.attached;
    s.sampleRate = first.sampleRate;
    s.mute = first.mute;
    s.volume[0] = first.volume[0];
    s.volume[1] = first.volume[1];
    s.framesReceived = first.framesReceived;
    s.xruns = first.xruns;
    s.levelDb[0] = first.levelDb[0];
    s.levelDb[1] = first.levelDb[1];
    // With one instrument, instrumentStatus skipped the mixer query, so it is made here against
    // the first control interface found.
    s.mixerState = pc_->instrumentCount() > 1 ? first.mixerState : queryMixerState();
    s.breaks = journal_->status();
    // Real-time scheduling state is merged into the journal's break status, which already carries
    // the stall and late-wake findings.
    const host::RealTimeState realTime = host::RealTimeStatus();
    s.breaks.realTimeRequested = realTime.requested;
    s.breaks.realTimeGranted = realTime.granted;
    s.breaks.realTimeRefusal = realTime.refusal;
    s.breaks.memoryLocked = realTime.memoryLocked;
    return s;
}

}  // namespace tavik::daemon
