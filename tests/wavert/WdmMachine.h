/*
 * WdmMachine.h - the TavikWDM tests' machine: the machine builder's
 * stepped machine with TavikDRV's module bound to the instrument's hardware
 * ID and TavikWDM's module to its child's, as the installation files bind
 * them, a user process for kernel-streaming and private-interface requests,
 * and lookups into TavikWDM's device (its FDO, extension, adapter and
 * subdevice cache). The kernel fixture underneath fails a test for a
 * verifier violation or a block left behind; the machine leak-checks
 * TavikWDM's pool tags when the module unloads, and TearDown checks that it
 * did unload.
 *
 * Host test code on the stand-in kernel.
 */
#pragma once

#include <InstrumentMachineTest.h>
#include <KernelPnp.h>
#include <KernelProcess.h>

#include <AudioEngine/AudioEngine.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdapterCore.h"
#include "TavikWaveRt.h"

inline constexpr const char16_t *kWdmService = u"TavikWDM";
inline constexpr const char *kWdmUnloadLine = "CORVANEL Tavik WDM MME [DriverUnload] >>>>>> \n";

/* Every tag TavikWDM allocates with. */
inline const std::vector<ULONG> kTavikWdmTags = {POOL_TAG_ADAPTER,      POOL_TAG_CACHE_ENTRY, POOL_TAG_REGISTRY_PATH,
                                                 POOL_TAG_MINIPORT,     POOL_TAG_MIC_TOPOLOGY, POOL_TAG_STREAM_DATA,
                                                 POOL_TAG_SINE_SOURCE,  POOL_TAG_FRAMEWORK};

class WdmMachineTest : public InstrumentMachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* The bus, then the machine; the instrument enumerates, TavikDRV starts
     * and TavikWDM starts on its child. */
    void Boot();
    void Shutdown();

    /* TavikWDM's FDO on the child, or null while it has none. */
    PDEVICE_OBJECT WdmFdo() const;
    PWAVE_DEVICE_EXTENSION WdmExtension() const { return WaveExtension(WdmFdo()); }
    /* The adapter the extension holds (its layout is the module's). */
    CAdapterCore *Adapter() const;
    std::vector<std::u16string> CachedNames() const;

    /* The process of the tests' user requests, connected on first use. */
    tavik::machine::DirectUserPort &Client();
    /* The audio engine's stream on the render or capture endpoint, kept
     * until the machine shuts down (null, with a failure, when it does not
     * open). */
    tavik::audio::EngineStream *OpenEngineStream(bool Capture, const tavik::audio::StreamOptions &Options = {});
    /* "\\?\..." of the enabled private interface, "" when there is none. */
    std::u16string ControlPath();
    /* A handle on the private interface (null when it cannot be opened). */
    HANDLE OpenControl();
    /* IOCTL_WAVERT_CONTROL_REQUEST with the block as input and output. */
    NTSTATUS SendRateNotice(HANDLE Handle, CONTROL_REQUEST *Block, ULONG Bytes = sizeof(CONTROL_REQUEST));
    /* TavikDRV's sample rate, set through its device interface as TavikAsio
     * sets it (the handle opened on first use, kept until the machine goes). */
    NTSTATUS SetDeviceRate(ULONG RateHz);

    /* A PnP request sent straight to a device object (not through the PnP
     * manager). */
    static IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT Device, UCHAR Minor);

    /* Set by a test that provokes TavikWDM's error traces on purpose. */
    bool ExpectWdmErrors = false;
    /* Instruments on the machine; a fixture sets it before SetUp. */
    unsigned Instruments = 1;

    std::unique_ptr<tavik::machine::DirectUserPort> Process;
    HANDLE DrvHandle = nullptr;
    std::vector<std::unique_ptr<tavik::audio::EngineStream>> EngineStreams;
};

/* The request block of a rate notice, zero-filled first as the senders do. */
CONTROL_REQUEST RateNotice(ULONG Category, ULONG Command, ULONG NewRateHz = 96000, ULONG OldRateHz = 48000);
