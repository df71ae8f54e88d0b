// InstrumentMachine.cpp - the machine builder (see InstrumentMachine.h).
// Host code.
#include <Machine/InstrumentMachine.h>

#include <Utf16.h>

#include <algorithm>
#include <cstdio>

namespace tavik::machine {

namespace {

// A root device's instance ID: "0000", "0001", ...
std::u16string Narrow16(size_t index)
{
    // The buffer fits any size_t in decimal. %04zu pads to four digits, so 3 gives "0003" and
    // 12345 gives "12345". Each ASCII char widens to one char16_t.
    char text[24];
    int length = snprintf(text, sizeof(text), "%04zu", index);
    return std::u16string(text, text + length);
}

}  // namespace

DriverBinding ModuleBinding(const std::u16string &serviceName, const std::filesystem::path &module,
                            std::vector<ULONG> poolTags)
{
    // With no entry point given, the driver is loaded from the module path in the media setup
    // class.
    return {serviceName, nullptr, module.string(), kMediaClassGuid, std::move(poolTags)};
}

instrument::InstrumentConfig instrumentConfig(const InstrumentMachineOptions &options, unsigned index)
{
    instrument::InstrumentConfig config = options.instrument;
    // A single instrument keeps its serial number as given, even when it is empty. For "ABC" at
    // index 1 of 3 the serial is "ABC-2", and an empty serial gives "TVK-2".
    if (options.instruments > 1) {
        const std::u16string number = Utf8ToUtf16("-" + std::to_string(index + 1));
        config.serialNumber = (config.serialNumber.empty() ? std::u16string(u"TVK") : config.serialNumber) + number;
    }
    return config;
}

InstrumentMachine::InstrumentMachine(Options options) : options_(std::move(options))
{
    makeInstruments();
}

void InstrumentMachine::makeInstruments()
{
    // A count of 0 is treated as 1.
    const unsigned count = options_.instruments > 0 ? options_.instruments : 1;
    // Shrinking keeps the first instruments, so what they recorded survives. Growing appends
    // instruments configured for their index. Instruments that already exist are not reconfigured
    // when options change.
    instruments_.resize(std::min<size_t>(instruments_.size(), count));
    while (instruments_.size() < count)
        instruments_.push_back(std::make_unique<instrument::Instrument>(
            instrumentConfig(options_, static_cast<unsigned>(instruments_.size()))));
}

InstrumentMachine::~InstrumentMachine()
{
    // Devices are removed and drivers unloaded before the buses and instruments are destroyed.
    shutdown();
}

bool InstrumentMachine::boot(std::string *error)
{
    using usb::UsbBus;
    auto fail = [error](const std::string &what) {
        if (error != nullptr)
            *error = what;
        return false;
    };
    // A machine booted before goes first. Then the bus: the drivers the
    // machine loads serve the newest bus until they unload.
    shutdown();
    // Rerunning this applies a changed instrument count before the buses are built.
    makeInstruments();
    for (size_t index = 0; index < instruments_.size(); ++index) {
        usb::UsbBusOptions busOptions = options_.bus;
        // One bus keeps the kernel's clock.
        busOptions.driveKernelClock = options_.bus.driveKernelClock && index == 0;
        buses_.push_back(std::make_unique<UsbBus>(*instruments_[index], busOptions));
        // Unplugging before the machine exists means the hub reports no device at boot.
        if (!options_.pluggedIn)
            buses_.back()->unplug();
    }
    machine_ = std::make_unique<Machine>(Machine::Options{options_.stateFolder});
    machine_->bindDriver(UsbBus::kControllerDeviceId,
                         {UsbBus::kControllerService, &UsbBus::controllerDriverEntry, {}, UsbBus::kUsbClassGuid});
    machine_->bindDriver(UsbBus::kRootHubHardwareId,
                         {UsbBus::kHubService, &UsbBus::hubDriverEntry, {}, UsbBus::kUsbClassGuid});
    if (options_.instrumentDriver.has_value())
        machine_->bindDriver(kInstrumentHardwareId, *options_.instrumentDriver);
    if (options_.childDriver.has_value())
        machine_->bindDriver(kChildHardwareId, *options_.childDriver);
    for (const Options::ExtraDriver &extra : options_.extraDrivers)
        machine_->bindDriver(extra.hardwareId, extra.driver);

    // Paced frames run before the controller starts: its drivers' start-up
    // requests complete on the bus thread.
    for (auto &bus : buses_)
        if (options_.pacedSpeed != 0 && !bus->runPaced(options_.pacedSpeed))
            return fail("the USB bus cannot run at " + std::to_string(options_.pacedSpeed) + " times real time");
    // Controllers are added in bus order, so instrument 0's comes up first. claimNextController is
    // called on each bus just before its controller root device is added. An empty result from
    // addRootDevice means failure, and the machine is left as it stands.
    for (size_t index = 0; index < buses_.size(); ++index) {
        KH_ROOT_DEVICE controller;
        controller.DeviceId = UsbBus::kControllerDeviceId;
        // Every controller shares one device ID, so the instance ID tells them apart.
        controller.InstanceId = Narrow16(index);
        controller.HardwareIds = {UsbBus::kControllerDeviceId};
        controller.Description = u"USB host controller";
        buses_[index]->claimNextController();
        if (machine_->addRootDevice(controller).empty())
            return fail("the USB host controller did not start");
    }
    // Extra root devices are added only after every controller. Extras without addRootDevice are
    // only bound.
    for (const Options::ExtraDriver &extra : options_.extraDrivers) {
        if (!extra.addRootDevice)
            continue;
        KH_ROOT_DEVICE device;
        device.DeviceId = extra.hardwareId;
        device.HardwareIds = {extra.hardwareId};
        if (machine_->addRootDevice(device).empty())
            return fail("root device " + Utf16ToUtf8(extra.hardwareId) + " was refused");
    }
    // Waiting for idle lets the hub's reports and the driver starts finish before boot returns.
    machine_->waitIdle();
    return true;
}

// With nothing booted, both steps do nothing. Instruments are kept.
void InstrumentMachine::shutdown()
{
    // The PnP tree goes before the bus whose drivers serve it.
    machine_.reset();
    // The newest bus first: the drivers loaded meanwhile serve it.
    while (!buses_.empty())
        buses_.pop_back();
}

void InstrumentMachine::step(uint32_t frames)
{
    // Frames interleave across buses: two frames on two buses run bus 0, bus 1, bus 0, bus 1.
    for (uint32_t frame = 0; frame < frames; ++frame)
        for (auto &bus : buses_)
            bus->step(1);
}

void InstrumentMachine::unplug(unsigned index)
{
    // The machine must be booted. Waiting for idle lets the PnP manager finish handling the cable
    // change.
    buses_.at(index)->unplug();
    machine_->waitIdle();
}

void InstrumentMachine::plugIn(unsigned index)
{
    buses_.at(index)->plugIn();
    machine_->waitIdle();
}

std::optional<KH_DEVNODE_INFO> InstrumentMachine::instrumentNode(unsigned index) const
{
    // Bounding by buses_ makes this return nothing before boot.
    if (machine_ == nullptr || index >= buses_.size())
        return std::nullopt;
    // With one bus the hardware ID is unique. With several, every instrument shares it, so the
    // node is matched by its PDO.
    if (buses_.size() == 1)
        return machine_->deviceByHardwareId(kInstrumentHardwareId);
    // The node of the PDO the instrument's hub reports.
    const PDEVICE_OBJECT pdo = buses_[index]->devicePdo();
    for (KH_DEVNODE_INFO &node : machine_->devices())
        if (pdo != nullptr && node.Pdo == pdo)
            return std::move(node);
    return std::nullopt;
}

std::optional<KH_DEVNODE_INFO> InstrumentMachine::childNode(unsigned index) const
{
    if (machine_ == nullptr || index >= buses_.size())
        return std::nullopt;
    if (buses_.size() == 1)
        return machine_->deviceByHardwareId(kChildHardwareId);
    const std::optional<KH_DEVNODE_INFO> parent = instrumentNode(index);
    if (!parent.has_value())
        return std::nullopt;
    // The child is the first node whose parent instance path is the instrument's.
    for (KH_DEVNODE_INFO &node : machine_->devices())
        if (node.ParentInstancePath == parent->InstancePath)
            return std::move(node);
    return std::nullopt;
}

bool InstrumentMachine::instrumentStarted(unsigned index) const
{
    return startedInstrumentPdo(index) != nullptr;
}

PDEVICE_OBJECT InstrumentMachine::startedInstrumentPdo(unsigned index) const
{
    if (machine_ == nullptr || index >= buses_.size())
        return nullptr;
    // With several buses the state comes from instrumentNode. With one, it comes from the lookup
    // by hardware ID.
    if (buses_.size() > 1) {
        const std::optional<KH_DEVNODE_INFO> node = instrumentNode(index);
        return node.has_value() && node->State == KH_DEVNODE_STATE::Started ? node->Pdo : nullptr;
    }
    PDEVICE_OBJECT pdo = nullptr;
    KH_DEVNODE_STATE state{};
    if (!machine_->devicePdoByHardwareId(kInstrumentHardwareId, &pdo, &state))
        return nullptr;
    // A PDO whose node is not started still yields null.
    return state == KH_DEVNODE_STATE::Started ? pdo : nullptr;
}

}  // namespace tavik::machine
