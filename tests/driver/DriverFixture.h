/*
 * DriverFixture.h - the driver tests' machine: the machine builder's
 * stepped machine with the TavikDRV driver module on the instrument and the
 * miniport fixture on its child, and helpers that stream through the
 * child's direct-call interface the way TavikWDM does. The kernel fixture
 * underneath fails a test for a verifier violation or a block left behind;
 * the machine checks TavikDRV's module for leaks when it unloads it.
 *
 * Host test code on the stand-in kernel.
 */
#pragma once

#include <InstrumentMachineTest.h>
#include <KernelPnp.h>
#include <KernelProcess.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Driver.h"
#include "EngineControl.h"
#include "MiniportFixture.h"
#include "PoolTags.h"
#include "Ring.h"

inline constexpr const char16_t *kDriverService = u"TavikDRV";
inline constexpr uint8_t kOutEndpoint = 0x03;
inline constexpr uint8_t kInEndpoint = 0x82;

/* Every tag TavikDRV allocates with. */
inline const std::vector<ULONG> kDriverTags = {POOL_TAG_CONTROL_CORE, POOL_TAG_ENGINE,     POOL_TAG_WORK_AREA,
                                               POOL_TAG_USB,          POOL_TAG_ASIO_BUFFER, POOL_TAG_RELATIONS,
                                               POOL_TAG_CHILD_ID,     POOL_TAG_DMA_COMMON,  POOL_TAG_DMA_MAP};

/* A stereo stream ring as TavikWDM makes one, with its notification event. */
struct StreamRing {
    std::vector<LONG> Data;
    SHARED_RING Header{};
    KEVENT Period{};
    explicit StreamRing(ULONG CapacityFrames = 4096);
};

/* A user process of the machine with TavikDRV's control interface open. */
class PanelProcess {
public:
    PanelProcess(tavik::machine::Machine &Machine, const std::string &Name);
    bool Opened() const { return Device != nullptr; }
    /* CONTROL_PANEL_SET_NOTIFY_EVENT with a new auto-reset event. */
    HANDLE RegisterNotifyEvent();
    bool Signalled(HANDLE Event) { return Port->waitEvent(Event, 0) == STATUS_SUCCESS; }
    void Exit() { Port->exit(); }

private:
    std::unique_ptr<tavik::machine::DirectUserPort> Port;
    HANDLE Device = nullptr;
};

class DriverTest : public InstrumentMachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void Boot();
    void Shutdown();

    PDEVICE_OBJECT Fdo() const;
    PCONTROL_DEVICE_EXTENSION Extension() const
    {
        return static_cast<PCONTROL_DEVICE_EXTENSION>(Fdo()->DeviceExtension);
    }
    PCONTROL_CORE Core() const { return Extension()->Core; }
    PUSB_AUDIO_ENGINE Engine() const { return Core()->Engine; }
    PDEVICE_OBJECT ChildPdo() const { return Extension()->ChildDevices[0]; }

    /* The enabled control interfaces of the machine. */
    size_t EnabledControlInterfaces() const;

    /* What TavikWDM does for a running stream pair: rings and events of
     * both directions registered, render data queued, both started. */
    void StartStreams(StreamRing &Render, StreamRing &Capture, ULONG PeriodFrames = 480);
    /* Frames the instrument moved on an endpoint so far. */
    uint64_t DeviceFrames(uint8_t Endpoint) const { return Device->streamStats(Endpoint).frames; }

    /* A PnP request sent straight to a device object (not through the PnP
     * manager), with the status it starts with. */
    static IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT Device, UCHAR Minor,
                                   const std::function<void(PIO_STACK_LOCATION)> &Setup = nullptr,
                                   NTSTATUS InitialStatus = STATUS_NOT_SUPPORTED);

    std::u16string Instance;
};
