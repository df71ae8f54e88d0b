// InstrumentMachine.h - the simulated PC with the instrument plugged into
// its USB bus, built in one place for every program that needs one (the
// daemon, tests, benchmarks and fuzzers):
//
//   the instrument (kept across boots, so what it recorded outlives them)
//   -> the USB bus, stepped (the caller runs frames with bus().step) or
//      paced in real time or faster from the boot on
//   -> the machine on the state folder, the bus's controller and hub
//      drivers bound, the drivers the options name bound to the
//      instrument's hardware ID, to its child's and to IDs of their own,
//      the host controller added (the hub reports the instrument, whose
//      driver starts), and the extra root devices added.
//
// Host code on the stand-in kernel. boot() returns once the PnP manager is
// idle. shutdown() removes every device (each driver unloads and is leak
// checked), then stops the bus: end the user processes first.
#pragma once

#include <Instrument/Instrument.h>
#include <Machine/Machine.h>
#include <UsbBus.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavik::machine {

// The instrument's hardware ID as the hub reports it, and the ID of the
// child device TavikDRV reports: the IDs the installation files bind.
inline constexpr const char16_t *kInstrumentHardwareId = u"USB\\VID_7A1C&PID_0001";
inline constexpr const char16_t *kChildHardwareId = u"CORVANEL\\Tavik_01";

// A driver module bound as the installation files bind TavikDRV and
// TavikWDM: service name, path, the sound devices' setup class. Without
// tags the module is leak-checked for every block its code allocated.
DriverBinding ModuleBinding(const std::u16string &serviceName, const std::filesystem::path &module,
                            std::vector<ULONG> poolTags = {});

struct InstrumentMachineOptions {
    std::filesystem::path stateFolder;      // holds the registry (not emptied here)
    instrument::InstrumentConfig instrument;
    usb::UsbBusOptions bus;
    double pacedSpeed = 0;                  // 0: stepped; else paced at this speed (1 = real time)
    bool pluggedIn = true;                  // the cable at boot
    // The function driver of the instrument (TavikDRV or a fixture) and the
    // driver of its child (TavikWDM or a fixture); none: the device stays
    // without a driver.
    std::optional<DriverBinding> instrumentDriver;
    std::optional<DriverBinding> childDriver;
    struct ExtraDriver {
        std::u16string hardwareId;
        DriverBinding driver;
        bool addRootDevice = false;         // also a root device with this ID, after the controller
    };
    std::vector<ExtraDriver> extraDrivers;
};

class InstrumentMachine {
public:
    using Options = InstrumentMachineOptions;

    explicit InstrumentMachine(Options options);
    ~InstrumentMachine();
    InstrumentMachine(const InstrumentMachine &) = delete;
    InstrumentMachine &operator=(const InstrumentMachine &) = delete;

    // What the next boot builds; changes apply from then.
    Options &options() { return options_; }
    const Options &options() const { return options_; }

    // Shuts down a machine booted before. False, with what failed in
    // *error, when the controller did not start or a root device was
    // refused (the machine stays up for a look).
    bool boot(std::string *error = nullptr);
    void shutdown();
    bool booted() const { return machine_ != nullptr; }

    // The cable, with what the PnP manager does about it done.
    void unplug();
    void plugIn();

    instrument::Instrument &instrument() { return *instrument_; }
    const instrument::Instrument &instrument() const { return *instrument_; }
    // While booted.
    usb::UsbBus &bus() { return *bus_; }
    Machine &machine() { return *machine_; }
    const Machine &machine() const { return *machine_; }

    // The device nodes of the instrument and of its child, when present.
    std::optional<KH_DEVNODE_INFO> instrumentNode() const;
    std::optional<KH_DEVNODE_INFO> childNode() const;
    bool instrumentStarted() const;
    // The instrument's PDO while it is started, else null (no copy of its node).
    PDEVICE_OBJECT startedInstrumentPdo() const;

private:
    Options options_;
    std::unique_ptr<instrument::Instrument> instrument_;
    std::unique_ptr<usb::UsbBus> bus_;
    std::unique_ptr<Machine> machine_;
};

}  // namespace tavik::machine
