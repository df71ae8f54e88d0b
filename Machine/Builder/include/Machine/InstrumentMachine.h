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
// With more than one instrument each has a USB host controller and bus of
// its own (bus i, controller root device instance i) and a serial number
// of its own, so a PnP device node, a driver key with its MixerState and
// its own child; instrument 0's controller comes up first.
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
    // Instruments plugged in, each as `instrument` says but for its serial
    // number (instrumentConfig). 1 or more.
    unsigned instruments = 1;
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

    // Instrument i's cable, with what the PnP manager does about it done.
    void unplug(unsigned index = 0);
    void plugIn(unsigned index = 0);

    // The instruments (as many as options().instruments at the last boot or
    // construction, whichever came later).
    unsigned instrumentCount() const { return static_cast<unsigned>(instruments_.size()); }
    instrument::Instrument &instrument(unsigned index = 0) { return *instruments_.at(index); }
    const instrument::Instrument &instrument(unsigned index = 0) const { return *instruments_.at(index); }
    // While booted: instrument i's bus.
    usb::UsbBus &bus(unsigned index = 0) { return *buses_.at(index); }
    // Stepped buses: frames run on every bus, one frame each in turn.
    void step(uint32_t frames = 1);
    Machine &machine() { return *machine_; }
    const Machine &machine() const { return *machine_; }

    // The device nodes of instrument i and of its child, when present.
    std::optional<KH_DEVNODE_INFO> instrumentNode(unsigned index = 0) const;
    std::optional<KH_DEVNODE_INFO> childNode(unsigned index = 0) const;
    bool instrumentStarted(unsigned index = 0) const;
    // Instrument i's PDO while it is started, else null.
    PDEVICE_OBJECT startedInstrumentPdo(unsigned index = 0) const;

private:
    void makeInstruments();

    Options options_;
    std::vector<std::unique_ptr<instrument::Instrument>> instruments_;
    std::vector<std::unique_ptr<usb::UsbBus>> buses_;
    std::unique_ptr<Machine> machine_;
};

// What instrument i of options is: options.instrument, with a serial
// number of its own when the machine has more than one (the given one with
// "-<i+1>" appended, or "TVK-<i+1>" when none is given).
instrument::InstrumentConfig instrumentConfig(const InstrumentMachineOptions &options, unsigned index);

}  // namespace tavik::machine
