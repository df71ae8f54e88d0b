// DeviceTests.cpp - the panel against the real device: tavik-machine with
// TavikDRV in the background, this test process attached to it as the
// panel's process, and a stand-in for TavikAsio's pipe server. First the
// device access layer on its own (events, requests, notices), then the main
// panel as the user drives it.
//
// Test code on the JUCE message thread, under the test's X server. Each
// test runs in a process of its own (the listener window is made once per
// process) with a machine of its own.
#include "PanelTestSupport.h"
#include "XServerSupport.h"
#include "../system/ProcessHarness.h"

#include <MainComponent.h>
#include <PanelDevice.h>

#include <DeviceLink.h>
#include <Win32Host.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using nlohmann::json;
using panel_test::PipeRecorder;
using panel_test::deliverPostedMessages;
using panel_test::pump;
using panel_test::pumpUntil;

namespace {

constexpr const char *kControlClass = "{52AE7F9B-469C-4A00-A81D-95014538CCC6}";

struct DeviceFixture : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(TAVIKDRV_MODULE_PATH)) << TAVIKDRV_MODULE_PATH << " is not built";
        machine = std::make_unique<MachineProcess>("panel");
        ASSERT_TRUE(machine->start({}));
        ASSERT_TRUE(machine->waitForStatus([](const json &s) { return deviceReady(s); }, std::chrono::seconds(20)));
        // This process is the panel's: its device calls and its pipe go to
        // this machine.
        setenv("TAVIK_MACHINE_RUNTIME", machine->runtime().c_str(), 1);
        Win32HostUseRuntimeFolder(machine->runtime().string());
        pipe = std::make_unique<PipeRecorder>();
    }

    void TearDown() override
    {
        pipe.reset();
        if (machine == nullptr)
            return;
        const json last = machine->status();
        EXPECT_EQ(last["verifier"]["violations"], 0) << last["verifier"].dump();
        Win32HostUseRuntimeFolder("");
        EXPECT_EQ(machine->stop(), 0) << machine->output();
    }

    static bool deviceReady(const json &s)
    {
        if (s["mixerState"].is_null())
            return false;
        for (const json &entry : s["interfaces"])
            if (entry["class"] == kControlClass && entry["enabled"] == true)
                return true;
        return false;
    }

    json mixer() { return machine->status()["mixerState"]; }

    // Waits for the machine's MixerState to satisfy the predicate.
    bool mixerBecomes(const std::function<bool(const json &)> &predicate)
    {
        return pumpUntil([&] { return predicate(mixer()); }, 10000);
    }

    void unplug()
    {
        ASSERT_EQ(machine->command({"unplug"}), 0);
    }

    void plug()
    {
        ASSERT_EQ(machine->command({"plug"}), 0);
        ASSERT_TRUE(machine->waitForStatus([](const json &s) { return deviceReady(s); }, std::chrono::seconds(20)));
    }

    std::unique_ptr<MachineProcess> machine;
    std::unique_ptr<PipeRecorder> pipe;
};

// Two instruments on the machine: the panel's device 0 is the one whose
// interface its link accepted last.
struct TwoInstrumentDeviceFixture : DeviceFixture {
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(TAVIKDRV_MODULE_PATH)) << TAVIKDRV_MODULE_PATH << " is not built";
        machine = std::make_unique<MachineProcess>("panel2");
        ASSERT_TRUE(machine->start({"--instruments", "2"}));
        ASSERT_TRUE(machine->waitForStatus([](const json &s) { return bothReady(s); }, std::chrono::seconds(20)));
        setenv("TAVIK_MACHINE_RUNTIME", machine->runtime().c_str(), 1);
        Win32HostUseRuntimeFolder(machine->runtime().string());
        pipe = std::make_unique<PipeRecorder>();
    }

    static bool bothReady(const json &s)
    {
        if (s["instruments"].size() != 2)
            return false;
        for (const json &instrument : s["instruments"])
            if (instrument["mixerState"].is_null())
                return false;
        return true;
    }

    json mixerOf(int instrument) { return machine->status()["instruments"][instrument]["mixerState"]; }
};

std::vector<int> recordedEvents;

void recordEvent(void *, DeviceLink *link, int event)
{
    recordedEvents.push_back(event);
    EXPECT_NE(link, nullptr);
}

}  // namespace

TEST(DeviceAccessTest, WithoutADeviceTheHandlerHearsInitAndTheLinkGoes)
{
    // No machine runs in this test process's runtime folder.
    recordedEvents.clear();
    startDeviceListener(nullptr, recordEvent);
    EXPECT_EQ(recordedEvents, std::vector<int>{ZEL_CallbackEvent_Init});
    EXPECT_EQ(panelLink, nullptr);
    dispatchDeviceEvent(ZEL_CallbackEvent_DeviceAttached);
    EXPECT_EQ(recordedEvents.back(), ZEL_CallbackEvent_DeviceAttached);
    EXPECT_EQ(panelLink, nullptr);
    EXPECT_FALSE(changeSampleRate(48000.0));
    EXPECT_FALSE(setVolume(0, 6.0));
    stopDeviceListener();
}

TEST_F(DeviceFixture, DeviceAccessFollowsArrivalRemovalAndPowerAndChangesTheDevice)
{
    recordedEvents.clear();
    startDeviceListener(nullptr, recordEvent);
    // Present at start: the Init event arrives as an attach.
    ASSERT_EQ(recordedEvents, std::vector<int>{ZEL_CallbackEvent_DeviceAttached});
    ASSERT_NE(panelLink, nullptr);
    EXPECT_GE(panelLink->count, 1);
    EXPECT_EQ(panelLink->current, panelLink->count - 1);

    EXPECT_TRUE(setVolume(1, 12.9));
    EXPECT_TRUE(mixerBecomes([](const json &m) { return m["attenuation"][1] == 12; }));
    EXPECT_TRUE(setUsbBuffers(6));
    EXPECT_TRUE(mixerBecomes([](const json &m) { return m["usbBufferCount"] == 6; }));
    EXPECT_TRUE(changeSampleRate(96000.0));
    EXPECT_EQ(mixer()["sampleRate"], 96000);
    EXPECT_TRUE(setUsbLatency(128));
    EXPECT_TRUE(mixerBecomes([](const json &m) { return m["bufferSize"] == 128; }));
    EXPECT_TRUE(pipe->waitFor(1));
    EXPECT_EQ(pipe->messages().back(), "lc128");

    // The meter block maps into this process and unmaps again.
    void *view = nullptr;
    ULONG64 cookie = 0;
    mapMeterBlock(1, &cookie, &view);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(static_cast<METER_BLOCK *>(view)->SampleRate, 96000u);
    mapMeterBlock(0, &cookie, &view);

    // Power: only the resume notice is an event.
    Win32HostBroadcastPower(PBT_APMSUSPEND);
    Win32HostBroadcastPower(PBT_APMRESUMESUSPEND);
    EXPECT_TRUE(pumpUntil([] { return recordedEvents.back() == ZEL_CallbackEventkIOMessageSystemHasPoweredOn; }));
    ASSERT_TRUE(deliverPostedMessages());
    EXPECT_EQ(recordedEvents.size(), 2u);

    // A notice for another interface class is not the panel's.
    DEV_BROADCAST_DEVICEINTERFACE_A other = {};
    other.dbcc_size = sizeof(other);
    other.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    other.dbcc_classguid = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(deviceListenerWndProc(panelListenerWindowHandle(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                                    reinterpret_cast<LPARAM>(&other)),
              0);
    EXPECT_EQ(deviceListenerWndProc(panelListenerWindowHandle(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), 0);
    EXPECT_EQ(recordedEvents.size(), 2u);

    // Removal: the handler hears it first, then the handles close.
    unplug();
    ASSERT_TRUE(pumpUntil([] { return recordedEvents.back() == ZEL_CallbackEvent_DeviceDetached; }));
    ASSERT_NE(panelLink, nullptr);
    EXPECT_EQ(panelLink->count, 0);
    // Without the device a rate change fails, and says so.
    EXPECT_FALSE(changeSampleRate(44100.0));
    EXPECT_FALSE(setUsbLatency(256));
    EXPECT_FALSE(setUsbBuffers(3));

    // Arrival enumerates again.
    plug();
    ASSERT_TRUE(pumpUntil([] { return recordedEvents.back() == ZEL_CallbackEvent_DeviceAttached; }, 10000));
    EXPECT_GE(panelLink->count, 1);

    stopDeviceListener();
    EXPECT_EQ(panelLink, nullptr);
}

TEST_F(DeviceFixture, MainPanelFollowsTheDeviceAndChangesIt)
{
    // A desktop with a notification area.
    panel_test::XServer desktop;
    desktop.ownSystemTray(true);
    juce::DocumentWindow window("Tavik v2.0.0.0", juce::Colour(0xFFD3D3D3), juce::DocumentWindow::allButtons, true);
    auto *panel = new MainComponent();
    window.setContentOwned(panel, true);
    window.setVisible(true);

    // Attached at construction: controls live, the device's rate lit, the
    // meters mapped, the tray icon there.
    EXPECT_TRUE(panel->getRateButton(1).isEnabled());
    EXPECT_TRUE(panel->getRateButton(1).getToggleState()); // 48000, the default
    EXPECT_TRUE(panel->getFaderGroup().isVisible());
    ASSERT_NE(panel->getTrayIcon(), nullptr);
    ASSERT_NE(panel->getMeterBlock(), nullptr);
    EXPECT_EQ(panel->getMeterBlock()->MeterEnable, 1u);
    EXPECT_EQ(panel->getDbLabel(false).getText(), "0 dB");

    // Any mouse button released on the tray icon shows the hidden window.
    window.setVisible(false);
    ZELSystemTrayIconComponent &tray = *panel->getTrayIcon();
    tray.mouseUp(panel_test::mouseEvent(tray, {2.0f, 2.0f}, juce::ModifierKeys::rightButtonModifier));
    EXPECT_TRUE(pumpUntil([&] { return window.isVisible(); }, 1000));

    // A rate button changes the device and tells TavikAsio the new rate.
    panel->getRateButton(3).triggerClick();
    ASSERT_TRUE(pipe->waitFor(1));
    EXPECT_EQ(mixer()["sampleRate"], 96000) << machine->output();
    ASSERT_TRUE(deliverPostedMessages());
    // One change, one notice: the button the click turned off stays quiet.
    EXPECT_EQ(pipe->messages(), std::vector<std::string>{"sr96000"});
    EXPECT_TRUE(panel->getRateButton(3).getToggleState());
    // The Sample Rate menu clicks the same buttons.
    panel->menuItemSelected(MainComponent::sampleRateItemBase + 5, 1);
    ASSERT_TRUE(pipe->waitFor(2));
    EXPECT_EQ(pipe->messages().back(), "sr192000");
    EXPECT_EQ(mixer()["sampleRate"], 192000);

    // Moving a fader writes both channels; the label follows.
    panel->getFaderGroup().getLeftFader().setValue(-18.0, juce::sendNotificationSync);
    EXPECT_TRUE(mixerBecomes([](const json &m) { return m["attenuation"][0] == 18 && m["attenuation"][1] == 0; }));
    EXPECT_EQ(panel->getDbLabel(false).getText(), "-18 dB");
    EXPECT_TRUE(pumpUntil([&] { return !panel->isUserChangeGuardSet(); }, 1000));

    panel->getMuteButton().triggerClick();
    EXPECT_TRUE(mixerBecomes([](const json &m) { return m["mute"][0] == 1; }));

    // The Latency menu ticks the device's buffer size.
    const juce::PopupMenu settings = panel->getMenuForIndex(1, "Settings");
    for (juce::PopupMenu::MenuItemIterator item(settings, true); item.next();) {
        const int id = item.getItem().itemID;
        if (id == MainComponent::latencyItemBase + 3 || id == MainComponent::usbBufferItemBase + 2) {
            EXPECT_TRUE(item.getItem().isTicked) << item.getItem().text; // 256 samples, 4 buffers
        }
    }

    // A rate another program sets shows within the 500 ms poll.
    {
        DeviceLink other;
        ASSERT_GE(other.ensureOpen(), 1);
        other.selectDevice(0);
        MIXER_STATE state;
        ASSERT_TRUE(other.queryMixerState(&state));
        state.SampleRate = 44100;
        CONTROL_REQUEST request = {};
        request.Category = CONTROL_CATEGORY_PANEL;
        request.Command = CONTROL_PANEL_SET_MIXER_STATE;
        request.MixerStateAddress = reinterpret_cast<ULONG64>(&state);
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(other.handles[other.current], IOCTL_USB_CONTROL_REQUEST, &request,
                                    sizeof(request), &request, sizeof(request), &bytes, nullptr));
        other.closeAll();
    }
    EXPECT_TRUE(pumpUntil([&] { return panel->getRateButton(0).getToggleState(); }, 1500));

    // A latency from the menu is applied: nothing refuses it, no alert.
    {
        auto alerted = std::make_shared<bool>(false);
        juce::Timer::callAfterDelay(2000, [alerted] {
            if (auto *modal = juce::Component::getCurrentlyModalComponent()) {
                *alerted = true;
                modal->exitModalState(0);
            }
        });
        panel->menuItemSelected(MainComponent::latencyItemBase + 2, 1);
        EXPECT_FALSE(*alerted);
        EXPECT_TRUE(mixerBecomes([](const json &m) { return m["bufferSize"] == 128; })) << mixer().dump();
    }

    // Factory defaults put everything back and tell TavikAsio.
    const size_t before = pipe->messages().size();
    panel->restoreFactoryDefaults();
    EXPECT_TRUE(mixerBecomes([](const json &m) {
        return m["sampleRate"] == 48000 && m["mute"][0] == 0 && m["attenuation"][0] == 0 &&
               m["attenuation"][1] == 0 && m["usbBufferCount"] == 5 && m["bufferSize"] == 256;
    })) << mixer().dump();
    pipe->waitFor(before + 3, 2000);
    EXPECT_TRUE(pipe->receivedInOrder(before, {"lc256", "lc256", "sr48000"}));
    EXPECT_EQ(panel->getFaderGroup().getLeftFader().getValue(), 0.0);
    EXPECT_FALSE(panel->getMuteButton().getToggleState());

    // The screenshot for the record, with the device attached.
    window.setSize(604, 592);
    ASSERT_TRUE(deliverPostedMessages());
    const juce::Image shot = panel->createComponentSnapshot(panel->getLocalBounds());
    juce::File screenshot(PANEL_SCREENSHOT_PATH);
    screenshot.deleteFile();
    juce::FileOutputStream out(screenshot);
    juce::PNGImageFormat().writeImageToStream(shot, out);

    // Unplugged: tray icon gone, faders and meters hidden, buttons off.
    unplug();
    ASSERT_TRUE(pumpUntil([&] { return panel->getTrayIcon() == nullptr; }, 10000));
    EXPECT_FALSE(panel->getFaderGroup().isVisible());
    EXPECT_FALSE(panel->getMeter(3).isVisible());
    EXPECT_EQ(panel->getMeterBlock(), nullptr);
    EXPECT_EQ(panel->getDbLabel(true).getText(), "");
    for (int i = 0; i < MainComponent::rateCount; ++i)
        EXPECT_FALSE(panel->getRateButton(i).getToggleState());

    // Plugged in again: attached again, with the stored state.
    plug();
    ASSERT_TRUE(pumpUntil([&] { return panel->getTrayIcon() != nullptr; }, 10000));
    EXPECT_TRUE(panel->getRateButton(1).getToggleState());
    EXPECT_NE(panel->getMeterBlock(), nullptr);
}

// Every setting goes to device 0 alone, the latency too; either instrument
// unplugged and plugged back, the panel carries on with the device 0 of
// those present.
TEST_F(TwoInstrumentDeviceFixture, ThePanelActsOnDeviceZeroThroughEitherRemoval)
{
    recordedEvents.clear();
    startDeviceListener(nullptr, recordEvent);
    ASSERT_EQ(recordedEvents, std::vector<int>{ZEL_CallbackEvent_DeviceAttached});
    ASSERT_EQ(panelLink->count, 2);

    // Which instrument is device 0: the one a volume change reaches.
    ASSERT_TRUE(setVolume(0, 9.0));
    ASSERT_TRUE(pumpUntil([&] { return mixerOf(0)["attenuation"][0] == 9 || mixerOf(1)["attenuation"][0] == 9; },
                          10000));
    const int zero = mixerOf(0)["attenuation"][0] == 9 ? 0 : 1;
    const int other = 1 - zero;
    EXPECT_EQ(mixerOf(other)["attenuation"][0], 0);
    EXPECT_TRUE(changeSampleRate(96000.0));
    EXPECT_EQ(mixerOf(zero)["sampleRate"], 96000);
    EXPECT_EQ(mixerOf(other)["sampleRate"], 48000);
    EXPECT_TRUE(setUsbLatency(128));
    EXPECT_TRUE(pumpUntil([&] { return mixerOf(zero)["bufferSize"] == 128; }, 10000));
    EXPECT_NE(mixerOf(other)["bufferSize"], 128);

    for (const int gone : {other, zero}) {
        SCOPED_TRACE("instrument " + std::to_string(gone + 1) + " unplugged");
        const size_t eventsBefore = recordedEvents.size();
        ASSERT_EQ(machine->command({"unplug", "--instrument", std::to_string(gone + 1)}), 0);
        ASSERT_TRUE(pumpUntil([&] { return recordedEvents.size() >= eventsBefore + 2; }, 10000));
        EXPECT_EQ(recordedEvents[eventsBefore], ZEL_CallbackEvent_DeviceDetached);
        EXPECT_EQ(recordedEvents[eventsBefore + 1], ZEL_CallbackEvent_DeviceAttached) << "the other one is still there";
        ASSERT_NE(panelLink, nullptr);
        EXPECT_EQ(panelLink->count, 1);
        // The one left takes the settings.
        EXPECT_TRUE(setVolume(1, 6.0));
        EXPECT_TRUE(pumpUntil([&] { return mixerOf(1 - gone)["attenuation"][1] == 6; }, 10000));
        ASSERT_EQ(machine->command({"plug", "--instrument", std::to_string(gone + 1)}), 0);
        ASSERT_TRUE(machine->waitForStatus([](const json &s) { return bothReady(s); }, std::chrono::seconds(20)));
        ASSERT_TRUE(pumpUntil([] { return panelLink != nullptr && panelLink->count == 2; }, 10000));
        EXPECT_EQ(recordedEvents.back(), ZEL_CallbackEvent_DeviceAttached);
        EXPECT_TRUE(setVolume(1, 3.0));
        EXPECT_TRUE(pumpUntil([&] { return mixerOf(0)["attenuation"][1] == 3 || mixerOf(1)["attenuation"][1] == 3; },
                              10000));
    }
    stopDeviceListener();
}
