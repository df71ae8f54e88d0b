// XServerTests.cpp - what the X server shows of the panel, rather than what
// the framework believes: the mapped top-level windows after each kind of
// program start, the About box's size, place in the stacking order and
// three ways to close it, and the tray icon only where a tray exists.
//
// Test code on the JUCE message thread, under the test's own X server (no
// window manager unless a test starts one), without a device.
#include "PanelTestSupport.h"
#include "XServerSupport.h"
#include "../system/ProcessHarness.h"

#include <TavikApplication.h>

#include <Win32Host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;
using panel_test::pump;
using panel_test::pumpUntil;
using panel_test::XServer;
using panel_test::XTopLevel;

namespace {

const std::string kMainTitle = "Tavik v2.0.0.0";
const std::string kAboutTitle = "About Tavik";

std::unique_ptr<ChildProcess> startPanel(const std::string &argument)
{
    std::vector<std::string> line = {TAVIKPAN_PATH};
    if (!argument.empty())
        line.push_back(argument);
    return std::make_unique<ChildProcess>(line, std::vector<std::string>{}, true);
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += "\"" + name + "\" ";
    return text;
}

}  // namespace

TEST(ProgramWindowsTest, EachKindOfStartMapsOnlyTheWindowsThePanelShows)
{
    const struct {
        const char *first;
        const char *relayed; // a second start's command line, or null
        std::vector<std::string> mapped;
    } cases[] = {
        {"", nullptr, {}},
        {"/TOFRONT", nullptr, {}},
        {"/default", nullptr, {kMainTitle}},
        {"", "/TOFRONT", {kMainTitle}},
        {"/TOFRONT", "/defaults", {kMainTitle}},
    };
    XServer x;
    for (const auto &c : cases) {
        const std::string label = std::string("start \"") + c.first + "\"" +
                                  (c.relayed != nullptr ? std::string(", then \"") + c.relayed + "\"" : "");
        auto panel = startPanel(c.first);
        // Settled once both of its windows exist (the About box is made,
        // hidden, by the main panel's constructor) and the first start's
        // own showing or hiding has happened.
        ASSERT_TRUE(pumpUntil(
            [&] {
                return x.find(panel->pid(), kMainTitle).window != 0 && x.find(panel->pid(), kAboutTitle).window != 0;
            },
            30000))
            << label;
        if (c.relayed != nullptr) {
            pump(500);
            auto second = startPanel(c.relayed);
            EXPECT_EQ(second->wait(20s), 0) << label;
        }
        if (!c.mapped.empty()) {
            EXPECT_TRUE(pumpUntil([&] { return x.mappedNames(panel->pid()) == c.mapped; }, 10000))
                << label << ": " << joined(x.mappedNames(panel->pid()));
        }
        // Whatever is mapped must stay exactly that for a while.
        for (int i = 0; i < 10; ++i) {
            pump(100);
            EXPECT_EQ(x.mappedNames(panel->pid()), c.mapped) << label << ": " << joined(x.mappedNames(panel->pid()));
        }
        auto quit = startPanel("/shutdown");
        EXPECT_EQ(quit->wait(20s), 0) << label;
        EXPECT_EQ(panel->wait(20s), 0) << label;
    }
}

namespace {

// The panel as a first "/default" start makes it, in this process.
struct ShownPanel : ::testing::Test {
    void SetUp() override
    {
        app.initialise("/default");
        window = app.getMainWindow();
        ASSERT_NE(window, nullptr);
        panel = window->getPanel();
        ASSERT_TRUE(pumpUntil([&] { return x.find(getpid(), kMainTitle).mapped; }, 10000));
    }
    void TearDown() override { app.shutdown(); }

    XServer x;
    TavikApplication app;
    TavikApplication::MainWindow *window = nullptr;
    MainComponent *panel = nullptr;
};

}  // namespace

TEST_F(ShownPanel, AboutFitsItsPictureOpensAboveThePanelAndClosesThreeWays)
{
    EXPECT_FALSE(x.find(getpid(), kAboutTitle).mapped);
    juce::DialogWindow &about = panel->getAboutDialog();
    const struct {
        const char *how;
        std::function<void()> close;
    } closings[] = {
        {"the Close area", [&] { panel->getAboutWindow().getCloseButton().triggerClick(); }},
        {"Escape", [&] { about.getPeer()->handleKeyPress(juce::KeyPress(juce::KeyPress::escapeKey)); }},
        {"the title bar's close button", [&] { x.sendDeleteWindow(x.find(getpid(), kAboutTitle).window); }},
    };
    for (const auto &closing : closings) {
        XTopLevel shown;
        bool closeAsked = false;
        juce::MessageManager::callAsync([&] {
            if (pumpUntil([&] { return x.find(getpid(), kAboutTitle).mapped; }, 10000))
                shown = x.find(getpid(), kAboutTitle);
            closing.close();
            closeAsked = true;
        });
        panel->menuItemSelected(MainComponent::aboutItemId, 2); // returns when closed
        EXPECT_TRUE(closeAsked);
        ASSERT_NE(shown.window, 0u) << closing.how;
        EXPECT_EQ(shown.width, 531) << closing.how;
        EXPECT_EQ(shown.height, 212) << closing.how;
        const XTopLevel main = x.find(getpid(), kMainTitle);
        EXPECT_GT(shown.stackIndex, main.stackIndex) << closing.how << ": the About box is below the panel";
        EXPECT_EQ(shown.x, main.x) << closing.how;
        EXPECT_EQ(shown.y, main.y + 50) << closing.how;
        EXPECT_TRUE(pumpUntil([&] { return !x.find(getpid(), kAboutTitle).mapped; }, 5000)) << closing.how;
        EXPECT_FALSE(about.isVisible()) << closing.how;
    }
}

TEST_F(ShownPanel, TheTrayIconExistsOnlyWhereTheDesktopHasATray)
{
    Win32HostClearDebugOutput();
    panel->createTrayIcon();
    EXPECT_EQ(panel->getTrayIcon(), nullptr);
    const std::vector<std::string> output = Win32HostDebugOutput();
    EXPECT_EQ(std::count_if(output.begin(), output.end(),
                            [](const std::string &line) { return line.find("notification area") != std::string::npos; }),
              1);
    pump(200);
    EXPECT_EQ(x.mappedNames(getpid()), std::vector<std::string>{kMainTitle});

    x.ownSystemTray(true);
    panel->createTrayIcon();
    EXPECT_NE(panel->getTrayIcon(), nullptr);
    x.ownSystemTray(false);
}
