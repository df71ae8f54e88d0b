/*
 * FaultMachine.h - the machine the fault matrix and the fuzzers put under
 * stress and the machine benchmark measures: the simulated instrument on
 * the stepped USB bus, a machine whose PnP manager binds the bus drivers and
 * TavikDRV (its DriverEntry linked into the program, so that tests reach the
 * engine they drive directly with the same code, or the driver module as
 * Windows would load it), a state folder for the registry, and the steps by
 * which the clients start streaming. Plain host code without GoogleTest, so
 * that a fuzzer can boot it once per input.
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

#include "../control/ControlClient.h"
#include "ControlCore.h"
#include "Driver.h"
#include "PoolTags.h"
#include "Ring.h"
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
     * factory MixerState unless the caller stores one in between. With a
     * module path the machine loads TavikDRV from that driver module
     * instead of the DriverEntry linked into the program. */
    explicit FaultMachine(std::filesystem::path StateFolder, instrument::InstrumentConfig Config = {},
                          std::string DriverModulePath = {});
    ~FaultMachine();
    FaultMachine(const FaultMachine &) = delete;
    FaultMachine &operator=(const FaultMachine &) = delete;

    /* The bus, then the machine with its bindings and the host controller;
     * the instrument enumerates and starts when it is plugged in. */
    void Boot(bool PluggedIn = true);
    /* Options of the bus the next Boot creates. */
    void SetBusOptions(const usb::UsbBusOptions &Options) { BusOptions_ = Options; }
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
    std::string DriverModulePath_;
    usb::UsbBusOptions BusOptions_;
    std::unique_ptr<instrument::Instrument> Device_;
    std::unique_ptr<usb::UsbBus> Bus_;
    std::unique_ptr<machine::Machine> Machine_;
};

/* A WaveRT-style stereo ring of 32-bit frames in host memory. */
struct WaveRing {
    std::vector<LONG> Storage;
    SHARED_RING Ring{};

    WaveRing() : Storage(STREAM_RING_CAPACITY_FRAMES * 2)
    {
        RingInit(&Ring, 2 * sizeof(LONG), STREAM_RING_CAPACITY_FRAMES, Storage.data(), 2, 3, TRUE);
    }
};

/*
 * The ASIO host's start: its MeterBlock view (Key: the view's cookie; View,
 * when given, its address in the host), an
 * AsioSharedBuffer of four rings laid out back to back as TavikAsio lays
 * them out (render 0 and 1, capture 0 and 1; Buffer: its address in the
 * host), each ring registered, and both channels run both ways. The status
 * of the first step that failed (STATUS_UNSUCCESSFUL for a missing view or
 * buffer), else STATUS_SUCCESS.
 */
NTSTATUS StartAsioStream(ControlProcess &Asio, PULONG64 Key, PULONG64 Buffer, PMETER_BLOCK *View = nullptr);
/* CONTROL_ASIO_SET_EVENT with a new auto-reset event of the ASIO host. */
NTSTATUS RegisterAsioSwitchEvent(ControlProcess &Asio, HANDLE *Switch);
/* TavikWDM's messages for one stereo stream of each direction: the rings
 * registered (null rings withdraw them), and the channels started or
 * stopped (CTLMSG_START_CHANNELS, CTLMSG_STOP_CHANNELS). */
VOID RegisterWaveRings(const CONTROL_DIRECT_INTERFACE &Direct, PSHARED_RING Playback, PSHARED_RING Recording);
VOID SendWaveChannels(const CONTROL_DIRECT_INTERFACE &Direct, ULONG Code);

/* The engine's isochronous URBs in flight, per direction (0 without a stream). */
LONG CaptureUrbsInFlight(PUSB_AUDIO_ENGINE Engine);
LONG RenderUrbsInFlight(PUSB_AUDIO_ENGINE Engine);

} // namespace tavik::fault
