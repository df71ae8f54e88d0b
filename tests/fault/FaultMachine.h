/*
 * FaultMachine.h - the machine the fault matrix and the fuzzers put under
 * stress: the simulated instrument on the stepped USB bus, a machine whose
 * PnP manager binds the bus drivers and TavikDRV (its DriverEntry linked
 * into the program, so that tests reach the engine they drive directly
 * with the same code), and a state folder for the registry. Plain host
 * code without GoogleTest, so that a fuzzer can boot it once per input.
 *
 * Host code on the stand-in kernel.
 */
#pragma once

#include <KernelPnp.h>
#include <UsbBus.h>

#include <Instrument/Instrument.h>
#include <Machine/Machine.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlCore.h"
#include "Driver.h"
#include "PoolTags.h"
#include "TavikDirect.h"

namespace tavik::fault {

inline constexpr const char16_t *kInstrumentHardwareId = u"USB\\VID_7A1C&PID_0001";

/* Every tag TavikDRV allocates with: leak-checked when it unloads. */
inline const std::vector<ULONG> kTavikDrvTags = {
    POOL_TAG_CONTROL_CORE, POOL_TAG_ENGINE,   POOL_TAG_WORK_AREA, POOL_TAG_USB,     POOL_TAG_ASIO_BUFFER,
    POOL_TAG_RELATIONS,    POOL_TAG_CHILD_ID, POOL_TAG_DMA_COMMON, POOL_TAG_DMA_MAP};

class FaultMachine {
public:
    /* The state folder is emptied first: every boot starts from the
     * factory MixerState unless the caller stores one in between. */
    explicit FaultMachine(std::filesystem::path StateFolder, instrument::InstrumentConfig Config = {});
    ~FaultMachine();
    FaultMachine(const FaultMachine &) = delete;
    FaultMachine &operator=(const FaultMachine &) = delete;

    /* The bus, then the machine with its bindings and the host controller;
     * the instrument enumerates and starts when it is plugged in. */
    void Boot(bool PluggedIn = true);
    /* The machine removes every device (TavikDRV unloads, its pool tags are
     * leak-checked), then the bus goes. Exit user processes first. */
    void Shutdown();
    bool Booted() const { return Machine_ != nullptr; }

    /* The cable, with the PnP manager's work that follows it done. */
    void Unplug();
    void PlugIn();

    std::optional<KH_DEVNODE_INFO> InstrumentNode() const;
    bool Started() const;
    /* TavikDRV's FDO on the instrument, and what hangs off it; null when
     * the device has no started driver. */
    PDEVICE_OBJECT Fdo() const;
    PCONTROL_DEVICE_EXTENSION Extension() const;
    PCONTROL_CORE Core() const;
    PUSB_AUDIO_ENGINE Engine() const;
    /* "\\?\..." path of the enabled control interface, "" when there is none. */
    std::u16string ControlInterfacePath() const;
    /* The ControlDirectInterface TavikDRV's child device hands out, asked
     * for as TavikWDM asks at its start; false when there is none. */
    bool QueryDirectInterface(PCONTROL_DIRECT_INTERFACE Interface) const;

    instrument::Instrument &Device() { return *Device_; }
    usb::UsbBus &Bus() { return *Bus_; }
    machine::Machine &Machine() { return *Machine_; }
    const std::filesystem::path &StateFolder() const { return Folder_; }

private:
    std::filesystem::path Folder_;
    std::unique_ptr<instrument::Instrument> Device_;
    std::unique_ptr<usb::UsbBus> Bus_;
    std::unique_ptr<machine::Machine> Machine_;
};

/* The engine's isochronous URBs in flight, per direction (0 without a stream). */
LONG CaptureUrbsInFlight(PUSB_AUDIO_ENGINE Engine);
LONG RenderUrbsInFlight(PUSB_AUDIO_ENGINE Engine);

} // namespace tavik::fault
