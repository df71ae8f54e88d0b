/*
 * BusFixture.h - the engine on the stand-in USB bus with the simulated
 * instrument plugged in, in stepped mode: the engine's lower device is the
 * instrument's PDO, every request reaches the instrument as the bus puts it
 * on the wire, and time moves only when a test steps the bus.
 *
 * Host test code on the stand-in kernel.
 */
#pragma once

#include <KernelTestFixture.h>
#include <UsbBus.h>

#include <Instrument/Instrument.h>

#include <cstdio>
#include <memory>
#include <string>

#include "EngineHarness.h"
#include "UsbRequests.h"

/* A control transfer as "bmRequestType bRequest wValue wIndex wLength |
 * data", every byte in hex as it went over the wire. */
inline std::string WireText(const tavik::instrument::ControlRecord &Record)
{
    std::string Text;
    char Byte[4];
    for (uint8_t b : Record.setup.bytes()) {
        snprintf(Byte, sizeof(Byte), "%02x ", b);
        Text += Byte;
    }
    Text += "|";
    for (uint8_t b : Record.data) {
        snprintf(Byte, sizeof(Byte), " %02x", b);
        Text += Byte;
    }
    return Text;
}

/* The error lines the driver's own diagnostics traced. (The registry
 * messages of the MixerState's persistence are not among them: a device
 * enumerated without the machine's PnP manager has no driver key.) */
inline std::string DriverErrors()
{
    std::string Text;
    for (const KH_LOG_LINE &Line : KhLogLines()) {
        if (Line.Level == DPFLTR_ERROR_LEVEL && Line.Text.rfind("TavikDRV: ", 0) == 0) {
            Text += Line.Text;
        }
    }
    return Text;
}

class BusTest : public KernelTest {
protected:
    std::unique_ptr<tavik::instrument::Instrument> Device;
    std::unique_ptr<tavik::usb::UsbBus> Bus;
    std::unique_ptr<EngineHarness> H;
    PDEVICE_OBJECT Pdo = nullptr;

    void Plug(tavik::instrument::InstrumentConfig Config = {})
    {
        Device = std::make_unique<tavik::instrument::Instrument>(std::move(Config));
        Bus = std::make_unique<tavik::usb::UsbBus>(*Device);
        Pdo = Bus->startStandalone();
        ASSERT_NE(Pdo, nullptr);
        H = std::make_unique<EngineHarness>(Pdo);
    }

    void TearDown() override
    {
        H.reset();
        Bus.reset();
        Device.reset();
        KernelTest::TearDown();
    }

    PUSB_AUDIO_ENGINE E() const { return H->Engine; }

    std::vector<std::string> Wire()
    {
        std::vector<std::string> Out;
        for (const tavik::instrument::ControlRecord &Record : Device->controlLog()) {
            Out.push_back(WireText(Record));
        }
        return Out;
    }

    /* What first bring-up does for streaming: descriptors and
     * configuration, the rate request at the configured rate (which
     * prepares the buffers), then streaming. */
    void BringUp(ULONG RateHz, ULONG BlockFrames, ULONG UsbBufferCount = 4)
    {
        H->Configure(RateHz, BlockFrames, UsbBufferCount);
        ASSERT_EQ(EngineConfigureDevice(E()), STATUS_SUCCESS);
        ASSERT_EQ(SetSampleRateRequest(E(), RateHz), STATUS_SUCCESS);
        EngineStartStreaming(E());
        ASSERT_EQ(E()->Streaming, 1u);
    }
};
