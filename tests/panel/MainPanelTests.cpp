// MainPanelTests.cpp - the main panel without a device: what it shows, its
// menus, the menu actions that need no device (factory defaults' notices
// to TavikAsio, the latency alert, the Windows sound panel, About, Close)
// and the tray click.
//
// Test code on the JUCE message thread, under the test's X server. No
// machine runs, so every device request fails as with no device present.
#include "PanelTestSupport.h"

#include <MainComponent.h>

#include <Win32Host.h>

#include <gtest/gtest.h>

using panel_test::PipeRecorder;
using panel_test::pump;
using panel_test::pumpUntil;

namespace {

// The iterator here does not descend into submenus, so a submenu appears once by its own text; the
// Settings string lists "Sample Rate" but none of its rates.
juce::String itemTexts(const juce::PopupMenu &menu)
{
    juce::StringArray texts;
    for (juce::PopupMenu::MenuItemIterator item(menu); item.next();)
        texts.add(item.getItem().isSeparator ? juce::String("-") : item.getItem().text);
    return texts.joinIntoString("|");
}

// Unlike itemTexts this search walks submenus too and returns the first item with the id, or null;
// the pointer points into the menu passed in and is valid only while that menu lives.
const juce::PopupMenu::Item *findItem(const juce::PopupMenu &menu, int id)
{
    for (juce::PopupMenu::MenuItemIterator item(menu, true); item.next();)
        if (item.getItem().itemID == id)
            return &item.getItem();
    return nullptr;
}

}  // namespace

TEST(MainPanelTest, WithoutADeviceTheControlsAreDisabledAndTheFadersHidden)
{
    MainComponent panel;
    for (int i = 0; i < MainComponent::rateCount; ++i) {
        EXPECT_FALSE(panel.getRateButton(i).isEnabled());
        EXPECT_FALSE(panel.getRateButton(i).getToggleState());
        EXPECT_TRUE(panel.getRateButton(i).isVisible());
    }
    EXPECT_FALSE(panel.getMuteButton().isEnabled());
    EXPECT_FALSE(panel.getFaderGroup().isVisible());
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(panel.getMeter(i).isVisible());
    EXPECT_EQ(panel.getDbLabel(false).getText(), "");
    EXPECT_EQ(panel.getTrayIcon(), nullptr);
    EXPECT_EQ(panel.getMeterBlock(), nullptr);
    EXPECT_EQ(panel.getFaderGroup().getName(), "sliderOutGroup");
    EXPECT_EQ(panel.getMuteButton().getName(), "MuteOut");
    EXPECT_EQ(panel.getRateButton(4).getName(), "176");
}

TEST(MainPanelTest, MenusCarryTheirItemsAndTicks)
{
    MainComponent panel;
    EXPECT_EQ(panel.getMenuBarNames().joinIntoString("|"), "File|Settings|Help");
    EXPECT_EQ(itemTexts(panel.getMenuForIndex(0, "File")), "Always on top|-|Windows Audio Config|-|Close");
    EXPECT_EQ(itemTexts(panel.getMenuForIndex(2, "Help")), "About");
    // An index past the three menus yields an empty menu rather than failing.
    EXPECT_EQ(itemTexts(panel.getMenuForIndex(3, "")), "");
    const juce::PopupMenu settings = panel.getMenuForIndex(1, "Settings");
    EXPECT_EQ(itemTexts(settings), "Factory Defaults|-|Sample Rate|-|USB Buffer|-|Latency");
    // Each id is looked up through the Settings submenus, and its text must match exactly,
    // including the padding spaces that line the labels up.
    const struct {
        int id;
        const char *text;
    } items[] = {{8448, "44100  Hz"}, {8452, "176400 Hz"}, {8704, "2"}, {8709, "7"},
                 {8960, "32   samples"}, {8963, "256  samples"}, {8965, "1024 samples"}};
    for (const auto &item : items) {
        const juce::PopupMenu::Item *found = findItem(settings, item.id);
        ASSERT_NE(found, nullptr) << item.id;
        EXPECT_EQ(found->text, item.text);
        EXPECT_FALSE(found->isTicked) << item.id; // no device: no ticks
        EXPECT_FALSE(found->isEnabled) << item.id; // nor anything to change
    }
    // The Settings menu acts on the device only; File and Help need none.
    for (juce::PopupMenu::MenuItemIterator item(settings); item.next();) {
        if (!item.getItem().isSeparator) {
            EXPECT_FALSE(item.getItem().isEnabled) << item.getItem().text;
        }
    }
    for (int index : {0, 2}) {
        const juce::PopupMenu menu = panel.getMenuForIndex(index, {});
        for (juce::PopupMenu::MenuItemIterator item(menu); item.next();) {
            if (!item.getItem().isSeparator) {
                EXPECT_TRUE(item.getItem().isEnabled) << item.getItem().text;
            }
        }
    }
}

TEST(MainPanelTest, FactoryDefaultsWithoutADeviceStillTellTavikAsio)
{
    PipeRecorder pipe;
    MainComponent panel;
    // Even with every device call failing, the pipe must get latency 256 twice and then rate 48000
    // in that order; waitFor's result is ignored, so a short count shows up as a receivedInOrder
    // failure instead.
    panel.menuItemSelected(MainComponent::factoryDefaultsItemId, 1);
    pipe.waitFor(3, 3000);
    EXPECT_TRUE(pipe.receivedInOrder(0, {"lc256", "lc256", "sr48000"}));
}

TEST(MainPanelTest, ALatencyThatCannotBeSetShowsTheAlertWithItsCause)
{
    // Chosen from a menu opened before the device went: no device refuses it.
    PipeRecorder pipe;
    MainComponent panel;
    juce::String alertTitle, alertText;
    // The alert is modal, so menuItemSelected blocks until it closes; this timer fires inside that
    // modal loop, reads the alert's name and the text of its TextEditor children, and dismisses
    // it, which is what lets the call return.
    juce::Timer::callAfterDelay(100, [&] {
        if (auto *alert = dynamic_cast<juce::AlertWindow *>(juce::Component::getCurrentlyModalComponent())) {
            alertTitle = alert->getName();
            for (juce::Component *child : alert->getChildren())
                if (auto *text = dynamic_cast<juce::TextEditor *>(child))
                    alertText += text->getText();
            alert->exitModalState(1);
        }
    });
    panel.menuItemSelected(MainComponent::latencyItemBase + 3, 1);
    EXPECT_EQ(alertTitle, "Failed change latency");
    EXPECT_EQ(alertText, "\nThe instrument is not connected. \nPlease connect it and retry.");
    // Item base + 3 is 256 samples, and "lc256" still reaches the pipe after the failure.
    EXPECT_TRUE(pipe.waitFor(1));
    EXPECT_EQ(pipe.messages().front(), "lc256");
    // A driver that refuses says so, with its error; nothing claims open
    // streams, which never refuse a buffer size.
    EXPECT_EQ(MainComponent::latencyFailureText(512, ERROR_INVALID_FUNCTION),
              "\nThe instrument's driver refused 512 samples (error 1). \nPlease retry once the instrument is ready.");
    // A removed device and a disconnected one must produce the same text.
    EXPECT_EQ(MainComponent::latencyFailureText(64, ERROR_DEVICE_REMOVED),
              MainComponent::latencyFailureText(64, ERROR_DEVICE_NOT_CONNECTED));
}

TEST(MainPanelTest, WindowsAudioConfigIsNotOnThisMachine)
{
    MainComponent panel;
    // The debug output is cleared first so the single entry afterwards is the one this menu action
    // wrote, holding the sound panel's command line.
    Win32HostClearDebugOutput();
    panel.menuItemSelected(MainComponent::windowsAudioConfigItemId, 0);
    const std::vector<std::string> texts = Win32HostDebugOutput();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl,@0,0"), std::string::npos) << texts[0];
}

TEST(MainPanelTest, AboutOpensFiftyPixelsBelowThePanelAndBlocksUntilClosed)
{
    juce::DocumentWindow window("Tavik", juce::Colours::lightgrey, juce::DocumentWindow::allButtons, true);
    auto *panel = new MainComponent();
    window.setContentOwned(panel, true);
    window.setTopLeftPosition(100, 80);
    window.setVisible(true);
    // The window is given time to reach the screen before the About action, which blocks in its
    // modal loop; the delayed lambda runs inside that loop, records modality and position, then
    // clicks close to end it.
    pump(100);
    juce::Point<int> where;
    bool wasModal = false;
    juce::Timer::callAfterDelay(150, [&] {
        juce::DialogWindow &about = panel->getAboutDialog();
        wasModal = about.isCurrentlyModal();
        where = about.getPosition();
        panel->getAboutWindow().getCloseButton().triggerClick();
    });
    panel->menuItemSelected(MainComponent::aboutItemId, 2);
    EXPECT_TRUE(wasModal);
    // For a panel at screen point (x, y) the dialog opens at (x, y + 50).
    EXPECT_EQ(where, panel->getScreenPosition() + juce::Point<int>(0, 50));
    EXPECT_FALSE(panel->getAboutDialog().isVisible());
}

TEST(MainPanelTest, CloseHidesOnlyTheWindowAndATrayClickShowsItAgain)
{
    juce::DocumentWindow window("Tavik", juce::Colours::lightgrey, juce::DocumentWindow::allButtons, true);
    auto *panel = new MainComponent();
    window.setContentOwned(panel, true);
    window.setVisible(true);
    // The marker saved before Close is read back unchanged, so Close leaves the stored position
    // alone.
    panel->saveWindowPosition("kept");
    panel->menuItemSelected(MainComponent::closeItemId, 0);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->loadWindowPosition(), "kept");
    // This action message is what the tray icon sends on a click; delivering it directly shows the
    // window even though there is no tray icon without a device.
    panel->actionListenerCallback("try_icon_clicked");
    EXPECT_TRUE(window.isVisible());

    // The tick is read from a File menu built after the toggle, so the menu reflects the window's
    // state each time it is made.
    panel->menuItemSelected(MainComponent::alwaysOnTopItemId, 0);
    EXPECT_TRUE(window.isAlwaysOnTop());
    const juce::PopupMenu file = panel->getMenuForIndex(0, "File");
    EXPECT_TRUE(findItem(file, MainComponent::alwaysOnTopItemId)->isTicked);
}
