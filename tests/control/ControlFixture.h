/*
 * ControlFixture.h - the control tests' machine: the machine builder's
 * stepped machine with the control fixture driver on the instrument
 * (TavikDRV's FDO with the core and the request gate), a state folder
 * holding the registry, and user processes that open
 * the control interface and send ControlRequests the way TavikPan and
 * TavikAsio do. The kernel fixture underneath fails a test for a verifier
 * violation or a block left behind.
 *
 * Host test code on the stand-in kernel.
 */
#pragma once

#include <InstrumentMachineTest.h>
#include <KernelProcess.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "ControlCore.h"
#include "Driver.h"
#include "EngineControl.h"
#include "IsoStream.h"
#include "PoolTags.h"
#include "Ring.h"

DRIVER_INITIALIZE ControlFixtureDriverEntry;
/* What AddDevice puts in a fresh FDO extension (no lower device). */
VOID ControlFixtureInitializeExtension(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo);

using tavik::machine::kInstrumentHardwareId;
inline constexpr const char16_t *kMixerValueName = u"MixerTavik112";
inline constexpr uint8_t kInEndpoint = 0x82;

/* A WaveRT-style stereo ring in test memory, for the engine's ring table. */
struct ClientRingStorage {
    std::vector<LONG> Data;
    SHARED_RING Header{};
    explicit ClientRingStorage(ULONG CapacityFrames = 1024) : Data(2 * CapacityFrames)
    {
        RingInit(&Header, 2 * sizeof(LONG), CapacityFrames, Data.data(), 2, 3, TRUE);
    }
};

/* The tests' client: a failed read of the MixerState fails the test. */
class ControlClient : public ControlProcess {
public:
    using ControlProcess::ControlProcess;
    using ControlProcess::GetMixerState;

    MIXER_STATE GetMixerState()
    {
        MIXER_STATE State{};
        EXPECT_EQ(GetMixerState(&State), STATUS_SUCCESS);
        return State;
    }
};

class ControlTest : public InstrumentMachineTest {
protected:
    void SetUp() override
    {
        InstrumentMachineTest::SetUp();
        tavik::machine::InstrumentMachine::Options Options;
        Options.instrumentDriver = {u"TavikDRV", ControlFixtureDriverEntry, {}, tavik::machine::kMediaClassGuid,
                                    {POOL_TAG_CONTROL_CORE, POOL_TAG_ENGINE, POOL_TAG_WORK_AREA, POOL_TAG_USB,
                                     POOL_TAG_ASIO_BUFFER}};
        Options.instruments = Instruments;
        MakeMachine("tavik-control", std::move(Options));
        Boot();
    }

    void TearDown() override
    {
        Shutdown();
        InstrumentMachineTest::TearDown();
    }

    void Boot()
    {
        BootMachine();
        auto Node = InstrumentNode();
        ASSERT_TRUE(Node.has_value());
        ASSERT_EQ(Node->State, KH_DEVNODE_STATE::Started);
        Instance = Node->InstancePath;
    }

    /* Processes end first, then the machine removes every device (each
     * driver's leak check follows its unload). */
    void Shutdown()
    {
        Panel.reset();
        Asio.reset();
        ShutdownMachine();
    }

    void Restart()
    {
        Shutdown();
        Boot();
    }

    ControlClient &OpenPanel()
    {
        Panel = std::make_unique<ControlClient>(*Machine, "TavikPan");
        EXPECT_TRUE(Panel->Opened());
        return *Panel;
    }

    ControlClient &OpenAsio()
    {
        Asio = std::make_unique<ControlClient>(*Machine, "AsioHost");
        EXPECT_TRUE(Asio->Opened());
        return *Asio;
    }

    /* The FDO of instrument Index (0: the instrument the test set up). */
    PDEVICE_OBJECT Fdo(unsigned Index = 0) const
    {
        auto Node = Index == 0 ? Machine->device(Instance) : Pc->instrumentNode(Index);
        return Node.has_value() && Node->Pdo != nullptr ? IoGetAttachedDevice(Node->Pdo) : nullptr;
    }
    PCONTROL_DEVICE_EXTENSION Extension(unsigned Index = 0) const
    {
        return static_cast<PCONTROL_DEVICE_EXTENSION>(Fdo(Index)->DeviceExtension);
    }
    PCONTROL_CORE Core(unsigned Index = 0) const { return Extension(Index)->Core; }
    PUSB_AUDIO_ENGINE Engine(unsigned Index = 0) const { return Core(Index)->Engine; }
    PMETER_BLOCK Meter(unsigned Index = 0) const { return Core(Index)->MeterBlock; }
    std::u16string DriverKeyPath() const { return KhRegistryDriverKeyPath(Instance); }

    /* The stored MixerState value, as raw bytes. */
    std::vector<UCHAR> StoredValue() const
    {
        ULONG Type = 0;
        std::vector<UCHAR> Data;
        KhRegistryQueryValue(DriverKeyPath(), kMixerValueName, &Type, &Data);
        return Data;
    }

    LONG RenderUrbsInFlight() const
    {
        return Engine()->RenderStream != nullptr ? Engine()->RenderStream->InFlightCount : 0;
    }

    /* Setup and data of the control transfers since the last clear, as
     * "bmRequestType bRequest wValue wIndex | data" in hex. */
    std::vector<std::string> ControlLog() const
    {
        std::vector<std::string> Lines;
        for (const tavik::instrument::ControlRecord &Record : Device->controlLog()) {
            char Text[64];
            snprintf(Text, sizeof(Text), "%02x %02x %04x %04x |", Record.setup.requestType, Record.setup.request,
                     Record.setup.value, Record.setup.index);
            std::string Line = Text;
            for (uint8_t Byte : Record.data) {
                snprintf(Text, sizeof(Text), " %02x", Byte);
                Line += Text;
            }
            Lines.push_back(Line);
        }
        return Lines;
    }

    /* Lines of the kernel log that contain Text. */
    static size_t LogCount(const std::string &Text)
    {
        size_t Count = 0;
        for (const KH_LOG_LINE &Line : KhLogLines()) {
            Count += Line.Text.find(Text) != std::string::npos ? 1 : 0;
        }
        return Count;
    }

    std::unique_ptr<ControlClient> Panel;
    std::unique_ptr<ControlClient> Asio;
    std::u16string Instance;
    /* Instruments on the machine; a fixture sets it before SetUp. */
    unsigned Instruments = 1;
};
