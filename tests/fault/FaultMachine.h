/*
 * FaultMachine.h - the machine the fault matrix and the fuzzers put under
 * stress and the machine benchmark measures: the machine builder's stepped
 * machine with TavikDRV on the instrument (its DriverEntry linked into the
 * program, so that tests reach the engine they drive directly with the same
 * code, or the driver module as Windows would load it), a state folder for
 * the registry, lookups into TavikDRV's device, and the steps by which the
 * clients start streaming. Plain host code without GoogleTest, so that a
 * fuzzer can boot it.
 *
 * Host code on the stand-in kernel.
 */
#pragma once

#include <KernelPnp.h>

#include <Machine/InstrumentMachine.h>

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

using machine::kInstrumentHardwareId;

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
    FaultMachine(const FaultMachine &) = delete;
    FaultMachine &operator=(const FaultMachine &) = delete;

    /* The bus, then the machine with its bindings and the host controller;
     * the instrument enumerates and starts when it is plugged in. */
    void Boot(bool PluggedIn = true);
    /* Options of the bus the next Boot creates. */
    void SetBusOptions(const usb::UsbBusOptions &Options) { Pc_.options().bus = Options; }
    /* Instruments the next Boot plugs in, each on a bus of its own. The
     * lookups and the cable below take the instrument's index (0: the
     * first). */
    void SetInstruments(unsigned Count) { Pc_.options().instruments = Count; }
    unsigned Instruments() const { return Pc_.instrumentCount(); }
    /* The machine removes every device (TavikDRV unloads, its pool tags are
     * leak-checked), then the bus goes. Exit user processes first. */
    void Shutdown() { Pc_.shutdown(); }
    bool Booted() const { return Pc_.booted(); }

    /* The cable, with the PnP manager's work that follows it done. */
    void Unplug(unsigned Index = 0) { Pc_.unplug(Index); }
    void PlugIn(unsigned Index = 0) { Pc_.plugIn(Index); }

    std::optional<KH_DEVNODE_INFO> InstrumentNode(unsigned Index = 0) const { return Pc_.instrumentNode(Index); }
    bool Started(unsigned Index = 0) const { return Pc_.instrumentStarted(Index); }
    /* TavikDRV's FDO on the instrument, and what hangs off it; null when
     * the device has no started driver. */
    PDEVICE_OBJECT Fdo(unsigned Index = 0) const;
    PCONTROL_DEVICE_EXTENSION Extension(unsigned Index = 0) const;
    PCONTROL_CORE Core(unsigned Index = 0) const;
    PUSB_AUDIO_ENGINE Engine(unsigned Index = 0) const;
    /* "\\?\..." path of the enabled control interface, "" when there is none. */
    std::u16string ControlInterfacePath() const;
    /* The ControlDirectInterface TavikDRV's child device hands out, asked
     * for as TavikWDM asks at its start; false when there is none. */
    bool QueryDirectInterface(PCONTROL_DIRECT_INTERFACE Interface) const;

    instrument::Instrument &Device(unsigned Index = 0) { return Pc_.instrument(Index); }
    usb::UsbBus &Bus(unsigned Index = 0) { return Pc_.bus(Index); }
    // Every instrument's bus runs each frame, one after the other.
    void Step(uint32_t Frames = 1) { Pc_.step(Frames); }
    machine::Machine &Machine() { return Pc_.machine(); }
    const std::filesystem::path &StateFolder() const { return Pc_.options().stateFolder; }

private:
    machine::InstrumentMachine Pc_;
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
