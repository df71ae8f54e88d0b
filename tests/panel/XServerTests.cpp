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

    // The X server shows at this point of the main window what the panel
    // draws there (to within a shade), soon.
    ::testing::AssertionResult drawnAgainAt(int x0, int y0)
    {
        const XTopLevel main = x.find(getpid(), kMainTitle);
        const juce::Colour drawn = window->createComponentSnapshot(window->getLocalBounds()).getPixelAt(x0, y0);
        long shown = -1;
        const auto close = [&] {
            shown = x.pixel(main.window, x0, y0);
            const auto near = [](long a, int b) { return std::abs(int(a & 0xFF) - b) <= 8; };
            return shown >= 0 && near(shown >> 16, drawn.getRed()) && near(shown >> 8, drawn.getGreen()) &&
                   near(shown, drawn.getBlue());
        };
        if (pumpUntil(close, 5000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "at " << x0 << "," << y0 << " the screen shows " << std::hex << shown
                                             << ", the panel draws " << drawn.toDisplayString(false);
    }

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
        // What the framework does with the window manager's close request.
        {"the title bar's close button", [&] { about.getPeer()->handleUserClosingWindow(); }},
    };
    // A close that does not work fails the test rather than hang it; the
    // guard ends with its closing, so nothing is left pending at the end.
    struct CloseGuard final : juce::Timer {
        juce::Component::SafePointer<juce::Component> dialog;
        bool forced = false;
        void timerCallback() override
        {
            stopTimer();
            if (dialog != nullptr && dialog->isCurrentlyModal()) {
                forced = true;
                dialog->exitModalState(0);
            }
        }
    };
    for (const auto &closing : closings) {
        XTopLevel shown;
        bool closeAsked = false;
        CloseGuard guard;
        guard.dialog = &about;
        juce::MessageManager::callAsync([&] {
            if (pumpUntil([&] { return x.find(getpid(), kAboutTitle).mapped; }, 10000))
                shown = x.find(getpid(), kAboutTitle);
            closing.close();
            closeAsked = true;
            guard.startTimer(20000);
        });
        panel->menuItemSelected(MainComponent::aboutItemId, 2); // returns when closed
        guard.stopTimer();
        EXPECT_TRUE(closeAsked);
        EXPECT_FALSE(guard.forced) << closing.how << " did not close the About box";
        ASSERT_NE(shown.window, 0u) << closing.how;
        EXPECT_EQ(shown.width, 531) << closing.how;
        EXPECT_EQ(shown.height, 212) << closing.how;
        const XTopLevel main = x.find(getpid(), kMainTitle);
        EXPECT_GT(shown.stackIndex, main.stackIndex) << closing.how << ": the About box is below the panel";
        EXPECT_EQ(shown.x, main.x) << closing.how;
        EXPECT_EQ(shown.y, main.y + 50) << closing.how;
        EXPECT_TRUE(pumpUntil([&] { return !x.find(getpid(), kAboutTitle).mapped; }, 5000)) << closing.how;
        EXPECT_FALSE(about.isVisible()) << closing.how;
        EXPECT_TRUE(drawnAgainAt(shown.width / 4, 50 + shown.height / 2)) << closing.how;
    }
}

TEST_F(ShownPanel, WhereTheLatencyAlertWasThePanelIsDrawnAgain)
{
    // Without a device the change fails and the alert says so.
    XTopLevel alert;
    juce::MessageManager::callAsync([&] {
        pumpUntil(
            [&] {
                alert = x.find(getpid(), "Failed change latency");
                return alert.mapped;
            },
            10000);
        if (auto *modal = juce::Component::getCurrentlyModalComponent())
            modal->exitModalState(1);
    });
    panel->menuItemSelected(MainComponent::latencyItemBase + 3, 1);
    ASSERT_TRUE(alert.mapped);
    const XTopLevel main = x.find(getpid(), kMainTitle);
    EXPECT_TRUE(pumpUntil([&] { return !x.find(getpid(), "Failed change latency").mapped; }, 5000));
    EXPECT_TRUE(drawnAgainAt(alert.x - main.x + alert.width / 3, alert.y - main.y + alert.height / 3));
}

// The framework reads X events only when its connection to the X server
// becomes readable. A round trip made elsewhere (its repaints and window
// queries make them from timers and messages) takes an event that has come
// into Xlib's queue, and the event would wait there until the X server
// happens to send something more.
TEST_F(ShownPanel, ACloseRequestReadDuringARoundTripIsNotLeftWaiting)
{
    pump(300);
    x.sendDeleteWindow(x.find(getpid(), kMainTitle).window);
    x.sync();
    window->getPeer()->isMinimised(); // a round trip on the framework's connection
    EXPECT_TRUE(pumpUntil([&] { return !window->isVisible(); }, 5000));
}

// The place stored is where the X server shows the window, also before the
// framework has taken the event that tells it (a window manager's framing
// or move).
TEST_F(ShownPanel, TheStoredPlaceIsWhereTheDesktopShowsTheWindow)
{
    const XTopLevel main = x.find(getpid(), kMainTitle);
    x.moveWindow(main.window, main.x + 37, main.y + 23);
    EXPECT_EQ(window->getWindowState(),
              juce::Rectangle<int>(main.x + 37, main.y + 23, main.width, main.height).toString());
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

namespace {

// The client area below the menu bar keeps the width-to-height ratio
// 604:556, to within the pixel that rounding takes.
bool atTheRatio(const XTopLevel &window)
{
    const int below = window.height - 24;
    return below > 0 && std::abs(window.width - below * 604.0 / 556.0) <= 1.5;
}

bool sameRectangle(const XTopLevel &a, const XTopLevel &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The main window once the window manager and the panel have stopped
// moving it (the same rectangle five times running, half a second).
XTopLevel settled(XServer &x, pid_t pid)
{
    XTopLevel last = x.find(pid, kMainTitle);
    int same = 0;
    pumpUntil(
        [&] {
            pump(100);
            const XTopLevel now = x.find(pid, kMainTitle);
            same = sameRectangle(now, last) ? same + 1 : 0;
            last = now;
            return same >= 5;
        },
        10000);
    return last;
}

std::string rectangle(const XTopLevel &w)
{
    return std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
           std::to_string(w.height);
}

}  // namespace

TEST(WindowManagerTest, ResizesKeepTheAspectAndRestartsAndClosesKeepThePlace)
{
    panel_test::WindowManager openbox;
    if (!openbox.running())
        GTEST_SKIP() << "openbox does not run here (run scripts/setup-deps)";
    XServer x;
    auto panel = startPanel("/default");
    const auto shownWindow = [&](ChildProcess &process) {
        XTopLevel window;
        pumpUntil(
            [&] {
                window = x.find(process.pid(), kMainTitle);
                return window.mapped;
            },
            20000);
        return window;
    };
    ASSERT_TRUE(shownWindow(*panel).mapped);
    XTopLevel before = settled(x, panel->pid());

    // Resizes the window manager makes itself, whatever the hints say.
    for (const auto &size : {std::pair{600, 330}, {320, 600}, {604, 580}, {200, 200}, {453, 417}}) {
        x.requestResize(before.window, size.first, size.second);
        XTopLevel resized;
        EXPECT_TRUE(pumpUntil(
            [&] {
                resized = x.find(panel->pid(), kMainTitle);
                return (resized.width != before.width || resized.height != before.height) && atTheRatio(resized);
            },
            10000))
            << "asked " << size.first << "x" << size.second << ", now " << rectangle(resized);
        before = settled(x, panel->pid());
        EXPECT_GE(before.width, 302);
        EXPECT_LE(before.width, 604);
    }

    // The title bar's close button, then a tray click's show (a relayed
    // start): the same place.
    x.sendDeleteWindow(before.window);
    EXPECT_TRUE(pumpUntil([&] { return !x.find(panel->pid(), kMainTitle).mapped; }, 10000));
    EXPECT_EQ(startPanel("/TOFRONT")->wait(20s), 0);
    shownWindow(*panel);
    XTopLevel after = settled(x, panel->pid());
    EXPECT_TRUE(sameRectangle(after, before)) << rectangle(before) << " came back as " << rectangle(after);

    // Ten restarts, each shown again: the window stays where it was.
    for (int restart = 1; restart <= 10; ++restart) {
        EXPECT_EQ(startPanel("/shutdown")->wait(20s), 0);
        ASSERT_EQ(panel->wait(20s), 0);
        panel = startPanel("");
        ASSERT_TRUE(pumpUntil([&] { return x.find(panel->pid(), kMainTitle).window != 0; }, 20000));
        EXPECT_TRUE(x.mappedNames(panel->pid()).empty());
        EXPECT_EQ(startPanel("/TOFRONT")->wait(20s), 0);
        shownWindow(*panel);
        after = settled(x, panel->pid());
        EXPECT_TRUE(sameRectangle(after, before))
            << "restart " << restart << ": " << rectangle(before) << " came back as " << rectangle(after) << "; stored "
            << juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                   .getChildFile("Tavik/Tavik.settings")
                   .loadFileAsString();
    }
    EXPECT_EQ(startPanel("/shutdown")->wait(20s), 0);
    EXPECT_EQ(panel->wait(20s), 0);
}

// What a user does: press the button on the frame's edge or corner, move,
// release. The window manager sizes the window while the button is held and
// once more at the release; the size that stays keeps the aspect.
TEST(WindowManagerTest, APointerDragOfTheFrameKeepsTheAspectAfterTheRelease)
{
    panel_test::WindowManager openbox;
    if (!openbox.running())
        GTEST_SKIP() << "openbox does not run here (run scripts/setup-deps)";
    XServer x;
    auto panel = startPanel("/default");
    ASSERT_TRUE(pumpUntil([&] { return x.find(panel->pid(), kMainTitle).mapped; }, 20000));
    XTopLevel before = settled(x, panel->pid());
    const struct {
        const char *where;
        double alongX, alongY; // the grip's place on the frame: 0 left or top, 0.5 middle, 1 right or bottom
        int dx, dy;
    } drags[] = {
        {"the right edge", 1.0, 0.5, 60, 0},
        {"the bottom edge", 0.5, 1.0, 0, 40},
        {"the right edge again", 1.0, 0.5, 30, 0},
        {"the bottom-right corner, inwards", 1.0, 1.0, -90, -20},
        {"the bottom edge, upwards", 0.5, 1.0, 0, -50},
        {"the bottom-right corner", 1.0, 1.0, 80, 30},
    };
    for (const auto &drag : drags) {
        XTopLevel after = before;
        // A press that misses the frame's one-pixel border (the frame still
        // moving under it) resizes nothing: the drag is made once more.
        for (int attempt = 0; attempt < 2 && after.width == before.width && after.height == before.height; ++attempt) {
            const panel_test::XArea frame = x.area(x.find(panel->pid(), kMainTitle).frame);
            // One pixel inside the frame's outer edge, where its border or
            // handle is.
            const int x0 = frame.x + static_cast<int>(drag.alongX * (frame.width - 2)) + (drag.alongX == 0.5 ? 0 : 1);
            const int y0 =
                frame.y + static_cast<int>(drag.alongY * (frame.height - 2)) + (drag.alongY == 0.5 ? 0 : 1);
            std::vector<std::pair<int, int>> path;
            for (int step = 0; step <= 4; ++step)
                path.push_back({x0 + drag.dx * step / 4, y0 + drag.dy * step / 4});
            ASSERT_TRUE(x.pointerDrag(path)) << "xdotool (run scripts/setup-deps)";
            after = settled(x, panel->pid());
        }
        EXPECT_NE(after.width, before.width) << drag.where << ": the drag did not resize " << rectangle(before);
        EXPECT_TRUE(atTheRatio(after)) << drag.where << ": " << rectangle(before) << " became " << rectangle(after);
        before = after;
    }
    EXPECT_EQ(startPanel("/shutdown")->wait(20s), 0);
    EXPECT_EQ(panel->wait(20s), 0);
}

// File > Always on top, on and off, under openbox: the window stays where it
// is, at the size it has, also at the largest size.
TEST(WindowManagerTest, AlwaysOnTopKeepsThePlaceAndTheSize)
{
    panel_test::WindowManager openbox;
    if (!openbox.running())
        GTEST_SKIP() << "openbox does not run here (run scripts/setup-deps)";
    XServer x;
    TavikApplication app;
    app.initialise("/default");
    TavikApplication::MainWindow *window = app.getMainWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return x.find(getpid(), kMainTitle).mapped; }, 20000));
    XTopLevel before = settled(x, getpid());
    for (const auto &size : {std::pair{453, 441}, {604, 580}}) {
        // Each toggle may make the native window anew: ask the one there now.
        x.requestResize(x.find(getpid(), kMainTitle).window, size.first, size.second);
        pumpUntil([&] { return x.find(getpid(), kMainTitle).width == size.first; }, 10000);
        before = settled(x, getpid());
        ASSERT_EQ(before.width, size.first);
        for (int toggle = 1; toggle <= 4; ++toggle) {
            window->getPanel()->menuItemSelected(MainComponent::alwaysOnTopItemId, 0);
            EXPECT_EQ(window->isAlwaysOnTop(), toggle % 2 == 1);
            ASSERT_TRUE(pumpUntil([&] { return x.find(getpid(), kMainTitle).mapped; }, 10000));
            const XTopLevel after = settled(x, getpid());
            EXPECT_TRUE(sameRectangle(after, before))
                << "toggle " << toggle << ": " << rectangle(before) << " became " << rectangle(after);
            EXPECT_TRUE(after.mapped);
            EXPECT_EQ(x.hasWindowState(after.window, "_NET_WM_STATE_ABOVE"), toggle % 2 == 1) << "toggle " << toggle;
        }
    }
    app.shutdown();
}

// The tray icon follows the desktop's tray under openbox: docked when a
// tray comes (also after the panel asked for its icon with none there), and
// withdrawn when the tray goes, whether the tray leaves its icons on the
// root window (its save set) or takes them with it; never a window of its
// own on the screen.
TEST(WindowManagerTest, TheTrayIconFollowsTheTrayAndIsNeverAWindowOfItsOwn)
{
    panel_test::WindowManager openbox;
    if (!openbox.running())
        GTEST_SKIP() << "openbox does not run here (run scripts/setup-deps)";
    XServer x;
    TavikApplication app;
    app.initialise("/default");
    ASSERT_NE(app.getMainWindow(), nullptr);
    MainComponent *panel = app.getMainWindow()->getPanel();
    ASSERT_TRUE(pumpUntil([&] { return x.find(getpid(), kMainTitle).mapped; }, 20000));
    // What the panel has mapped on the screen outside a tray's strip.
    const auto ownWindows = [&](unsigned long strip) {
        std::vector<std::string> shown;
        for (const XTopLevel &top : x.topLevels(getpid()))
            if (top.mapped && top.frame != strip)
                shown.push_back(top.name + " " + std::to_string(top.width) + "x" + std::to_string(top.height));
        return shown;
    };
    const XTopLevel main = settled(x, getpid());
    const std::vector<std::string> onlyThePanel = {kMainTitle + " " + std::to_string(main.width) + "x" +
                                                   std::to_string(main.height)};
    // Asked for with no tray there: nothing shows.
    panel->createTrayIcon();
    pump(300);
    EXPECT_EQ(ownWindows(0), onlyThePanel);

    for (const bool keepsIcons : {true, false, true}) {
        const char *kind = keepsIcons ? "a tray that keeps its icons" : "a tray that takes its icons along";
        std::vector<unsigned long> docked;
        {
            panel_test::SystemTray tray(keepsIcons);
            EXPECT_TRUE(pumpUntil(
                [&] {
                    docked = tray.serve();
                    return docked.size() == 1;
                },
                10000))
                << kind << ": the icon did not dock";
            pump(300);
            tray.serve();
            EXPECT_EQ(ownWindows(tray.strip()), onlyThePanel) << kind;
        } // the tray goes
        // The icon may show for a moment as the X server puts it back on
        // the root window; then it is gone, and stays gone.
        EXPECT_TRUE(pumpUntil([&] { return ownWindows(0) == onlyThePanel; }, 3000)) << kind;
        for (int look = 0; look < 5; ++look) {
            pump(100);
            EXPECT_EQ(ownWindows(0), onlyThePanel) << kind;
        }
    }
    app.shutdown();
}
