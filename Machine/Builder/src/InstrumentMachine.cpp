// InstrumentMachine.cpp - the machine builder (see InstrumentMachine.h).
// Host code.
#include <Machine/InstrumentMachine.h>

namespace tavik::machine {

namespace {

std::string Narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

DriverBinding ModuleBinding(const std::u16string &serviceName, const std::filesystem::path &module,
                            std::vector<ULONG> poolTags)
{
    return {serviceName, nullptr, module.string(), kMediaClassGuid, std::move(poolTags)};
}

InstrumentMachine::InstrumentMachine(Options options)
    : options_(std::move(options)), instrument_(std::make_unique<instrument::Instrument>(options_.instrument))
{
}

InstrumentMachine::~InstrumentMachine()
{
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
    bus_ = std::make_unique<UsbBus>(*instrument_, options_.bus);
    if (!options_.pluggedIn)
        bus_->unplug();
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
    if (options_.pacedSpeed > 0)
        bus_->runPaced(options_.pacedSpeed);
    KH_ROOT_DEVICE controller;
    controller.DeviceId = UsbBus::kControllerDeviceId;
    controller.HardwareIds = {UsbBus::kControllerDeviceId};
    controller.Description = u"USB host controller";
    if (machine_->addRootDevice(controller).empty())
        return fail("the USB host controller did not start");
    for (const Options::ExtraDriver &extra : options_.extraDrivers) {
        if (!extra.addRootDevice)
            continue;
        KH_ROOT_DEVICE device;
        device.DeviceId = extra.hardwareId;
        device.HardwareIds = {extra.hardwareId};
        if (machine_->addRootDevice(device).empty())
            return fail("root device " + Narrow(extra.hardwareId) + " was refused");
    }
    machine_->waitIdle();
    return true;
}

void InstrumentMachine::shutdown()
{
    // The PnP tree goes before the bus whose drivers serve it.
    machine_.reset();
    bus_.reset();
}

void InstrumentMachine::unplug()
{
    bus_->unplug();
    machine_->waitIdle();
}

void InstrumentMachine::plugIn()
{
    bus_->plugIn();
    machine_->waitIdle();
}

std::optional<KH_DEVNODE_INFO> InstrumentMachine::instrumentNode() const
{
    return machine_ != nullptr ? machine_->deviceByHardwareId(kInstrumentHardwareId) : std::nullopt;
}

std::optional<KH_DEVNODE_INFO> InstrumentMachine::childNode() const
{
    return machine_ != nullptr ? machine_->deviceByHardwareId(kChildHardwareId) : std::nullopt;
}

bool InstrumentMachine::instrumentStarted() const
{
    return startedInstrumentPdo() != nullptr;
}

PDEVICE_OBJECT InstrumentMachine::startedInstrumentPdo() const
{
    PDEVICE_OBJECT pdo = nullptr;
    KH_DEVNODE_STATE state{};
    if (machine_ == nullptr || !machine_->devicePdoByHardwareId(kInstrumentHardwareId, &pdo, &state))
        return nullptr;
    return state == KH_DEVNODE_STATE::Started ? pdo : nullptr;
}

}  // namespace tavik::machine
