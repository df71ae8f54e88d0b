// MainComponent.h - the whole face of the control panel: six sample-rate
// buttons, output mute, the stereo output faders with their dB read-outs,
// four level meters, the File/Settings/Help menu bar, the About box and,
// while a device is attached, the tray icon. It turns user actions into
// device changes (PanelDevice.h) and brings device state back into the
// controls: at device arrival, by polling the MeterBlock's rate every
// 500 ms, and through the meters, which read the MeterBlock's peaks.
//
// TavikPan, JUCE message thread. The face is a bitmap skin designed at
// 604 x 568 below the menu bar; every child sits at a fraction of it.
#pragma once

#include "LookAndFeels.h"
#include "PanelDevice.h"
#include "PanelWidgets.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <array>

class MainComponent final : public juce::Component,
                            public juce::Button::Listener,
                            public juce::MenuBarModel,
                            public juce::ChangeBroadcaster,
                            public juce::ActionListener,
                            public juce::MultiTimer {
public:
    enum TimerIds {
        guardTimerId = 4096,
        hideTimerId = 4097,
        ratePollTimerId = 4098,
        configRefreshTimerId = 4099,
    };
    enum MenuItemIds {
        alwaysOnTopItemId = 8192,
        windowsAudioConfigItemId = 8193,
        closeItemId = 8194,
        factoryDefaultsItemId = 8195,
        aboutItemId = 8197,
        sampleRateItemBase = 8448,
        usbBufferItemBase = 8704,
        latencyItemBase = 8960,
    };
    static constexpr int rateButtonRadioGroup = 1001;
    static constexpr int rateCount = 6;
    static constexpr std::array<int, rateCount> rates{44100, 48000, 88200, 96000, 176400, 192000};

    MainComponent();
    ~MainComponent() override;

    // Component
    void visibilityChanged() override {}
    void paint(juce::Graphics &g) override;
    void resized() override;
    // Button::Listener
    void buttonClicked(juce::Button *button) override;
    // MenuBarModel
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String &menuName) override;
    void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;
    void menuBarActivated(bool) override {}
    // ActionListener
    void actionListenerCallback(const juce::String &message) override;
    // MultiTimer
    void timerCallback(int timerID) override;

    void restoreFactoryDefaults();
    void refreshRateButtons(double rate);
    void refreshFromDevice();
    void updateDbLabels();
    void setControlsEnabled(bool enabled);
    void createTrayIcon();
    // The desktop's notification area is there anew: the tray icon, while
    // the panel wants one (a device is attached), is put (back) in it.
    void trayCreated();
    void showTrayIconImage();
    void handleDeviceEvent(DeviceLink *link, int event);

    // The settings store (one key, "WindowPosition").
    void initSettings();
    void saveWindowPosition(const juce::String &text);
    juce::String loadWindowPosition();

    static juce::ApplicationCommandManager *getCommandManager();
    // The latency alert's text: what refused a buffer size of `frames`
    // (setUsbLatency's GetLastError).
    static juce::String latencyFailureText(int frames, unsigned long error);
    // The skin for a content width: 0 klein (302 wide), 1 mittel (453),
    // 2 gross (604).
    static int skinSizeForWidth(int width) { return width <= 311 ? 0 : width <= 453 ? 1 : 2; }

    // For the shell and the tests.
    juce::ImageButton &getRateButton(int index) { return *rateButtons[static_cast<size_t>(index)]; }
    juce::ImageButton &getMuteButton() { return *muteButton; }
    SliderStereoGroup &getFaderGroup() { return *faderGroup; }
    juce::Label &getDbLabel(bool right) { return right ? *dbLabelRight : *dbLabelLeft; }
    LevelMeter2 &getMeter(int index);
    juce::MenuBarComponent &getMenuBar() { return *menuBar; }
    ZELSystemTrayIconComponent *getTrayIcon() { return trayIcon.get(); }
    juce::DialogWindow &getAboutDialog() { return *aboutDialog; }
    AboutWindow &getAboutWindow() { return *aboutWindow; }
    ZelSliderLookAndFeel &getSliderLookAndFeel() { return sliderLookAndFeel; }
    juce::ApplicationProperties &getSettings() { return settings; }
    const juce::Image &getOffSkin() const { return offSkin; }
    const juce::Image &getOnSkin() const { return onSkin; }
    int getMenuBarHeight() const { return menuBarHeight; }
    METER_BLOCK *getMeterBlock() const { return meterBlock; }
    bool isUserChangeGuardSet() const { return userChangeGuard; }

private:
    // Input left and right, then output left and right (getMeter's order).
    std::array<LevelMeter2 *, 4> allMeters() const;
    void sliceButtonImages();
    void setupFaderGroup(SliderStereoGroup &group, int y);
    void setupRateButton(juce::ImageButton &button);
    void setupToggleButton(juce::ImageButton &button);
    void addMeter(LevelMeter2 &meter, const juce::Image &lit, const juce::Image &unlit);
    void loadSkins(int size);
    void setMuteFromDevice();
    void setFadersFromDevice(bool force);
    void showLatencyFailure(int frames, unsigned long error);

    ZELdBLabelLookAndFeel dbLabelLookAndFeel;
    juce::ApplicationProperties settings;
    std::array<std::unique_ptr<juce::ImageButton>, rateCount> rateButtons;
    std::unique_ptr<juce::ImageButton> muteButton;
    std::unique_ptr<SliderStereoGroup> faderGroup;
    std::unique_ptr<juce::Label> dbLabelLeft, dbLabelRight;
    std::unique_ptr<LevelMeter2> inputMeterLeft, inputMeterRight;
    std::unique_ptr<ZELSystemTrayIconComponent> trayIcon;
    bool trayIconWanted = false; // from a device's arrival to its removal, with or without a tray
    std::unique_ptr<LevelMeter2> outputMeterLeft, outputMeterRight;
    std::unique_ptr<juce::MenuBarComponent> menuBar;
    std::unique_ptr<PopupMenuLookandFeel> menuLookAndFeel;
    std::unique_ptr<juce::DialogWindow> aboutDialog;
    std::unique_ptr<AboutWindow> aboutWindow;
    int menuBarHeight = 0;
    ZelSliderLookAndFeel sliderLookAndFeel;
    juce::Image offSkin, onSkin;
    juce::Point<int> skinOrigin;
    bool userChangeGuard = false;
    double baseSkinWidth = 0.0, baseSkinHeight = 0.0;
    METER_BLOCK *meterBlock = nullptr;
    ULONG64 meterMapCookie = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
