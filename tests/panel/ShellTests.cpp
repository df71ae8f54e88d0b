// ShellTests.cpp - the application shell: the window constrainer, the
// settings file and its delayed write, the main window's default size, and
// the command-line switches of a first and a relayed start (in this
// process), then the single-instance relay between real program starts.
//
// Test code on the JUCE message thread, under the test's X server, without
// a device.
#include "PanelTestSupport.h"
#include "XServerSupport.h"
#include "../system/ProcessHarness.h"

#include <TavikApplication.h>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using panel_test::pump;
using panel_test::pumpUntil;

namespace {

juce::File settingsFile()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tavik")
        .getChildFile("Tavik.settings");
}

juce::String storedWindowPosition()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Tavik";
    options.filenameSuffix = ".settings";
    options.folderName = settingsFile().getParentDirectory().getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return juce::PropertiesFile(options).getValue("WindowPosition", "<absent>");
}

// The constrainer as the main window sets it up, with a made-up frame.
void setUp(BorderBoundsConstrainer &constrainer)
{
    constrainer.frameBorder = juce::BorderSize<int>(30, 5, 5, 5);
    constrainer.menuBarHeight = 24;
    constrainer.setFixedAspectRatio(604.0 / 556.0);
    constrainer.setSizeLimits(302, 278, 604, 556);
}

}  // namespace

TEST(ConstrainerTest, LimitsTheClientAreaBelowTheMenuBarAndResizesAboutTheCentre)
{
    BorderBoundsConstrainer constrainer;
    setUp(constrainer);
    const juce::Rectangle<int> limits(0, 0, 4000, 4000);
    const juce::Rectangle<int> previous(100, 100, 463, 452); // client 453 x (417 + 24 bar)

    // Dragging the right edge far out: the client stops at 604 x 556 below the bar.
    juce::Rectangle<int> bounds(100, 100, 2000, 452);
    constrainer.checkBounds(bounds, previous, limits, false, false, false, true);
    EXPECT_EQ(bounds.getWidth(), 604 + 10);
    EXPECT_EQ(bounds.getHeight(), 556 + 24 + 35);
    EXPECT_EQ(bounds.getCentreX(), previous.getCentreX());
    EXPECT_EQ(bounds.getX(), 100 + 463 / 2 - 614 / 2);
    EXPECT_EQ(bounds.getY(), 100 + 452 / 2 - 615 / 2);

    // Too small: without a frame the client stays 302 wide at the ratio.
    constrainer.frameBorder = {};
    bounds = {100, 100, 50, 50};
    constrainer.checkBounds(bounds, {100, 100, 453, 441}, limits, false, false, true, true);
    EXPECT_EQ(bounds.getWidth(), 302);
    EXPECT_EQ(bounds.getHeight(), 278 + 24);
    constrainer.frameBorder = juce::BorderSize<int>(30, 5, 5, 5);

    // A move keeps the proposed position; only the size is checked.
    bounds = {700, 40, 463, 452};
    constrainer.checkBounds(bounds, previous, limits, false, false, false, false);
    EXPECT_EQ(bounds.getPosition(), juce::Point<int>(700, 40));
    const double clientRatio = (bounds.getWidth() - 10) / double(bounds.getHeight() - 24 - 35);
    EXPECT_NEAR(clientRatio, 604.0 / 556.0, 0.01);
}

TEST(SettingsTest, WindowPositionIsWrittenThreeSecondsAfterAChange)
{
    settingsFile().deleteFile();
    MainComponent panel;
    panel.saveWindowPosition("10 20 453 417");
    EXPECT_EQ(panel.loadWindowPosition(), "10 20 453 417");
    pump(2500);
    EXPECT_EQ(storedWindowPosition(), "<absent>");
    EXPECT_TRUE(pumpUntil([] { return storedWindowPosition() == "10 20 453 417"; }, 1500));
    EXPECT_NE(settingsFile().loadFileAsString().indexOf("WindowPosition"), -1);
    EXPECT_TRUE(settingsFile().loadFileAsString().startsWith("<?xml"));
}

TEST(ApplicationTest, SwitchesOfAFirstAndARelayedStart)
{
    settingsFile().deleteFile();
    TavikApplication app;
    app.initialise("/default");
    TavikApplication::MainWindow *window = app.getMainWindow();
    ASSERT_NE(window, nullptr);
    MainComponent *panel = window->getPanel();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->getWidth(), 453);
    EXPECT_EQ(window->getHeight(), 417);
    EXPECT_EQ(window->getName(), "Tavik v2.0.0.0");
    EXPECT_EQ(panel->loadWindowPosition(), "");
    EXPECT_EQ(window->getBorderConstrainer()->menuBarHeight, 24);
    EXPECT_EQ(window->getBorderConstrainer()->getMaximumWidth(), 604);
    EXPECT_EQ(window->getBorderConstrainer()->getMinimumHeight(), 278);

    window->closeButtonPressed();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_NE(panel->loadWindowPosition(), "");

    app.anotherInstanceStarted("/DEFAULT"); // other text: only shows
    EXPECT_TRUE(window->isVisible() && panel->isVisible());
    EXPECT_NE(panel->loadWindowPosition(), "");

    window->setSize(500, 460);
    window->setTopLeftPosition(3, 4);
    app.anotherInstanceStarted("/defaults");
    EXPECT_EQ(panel->loadWindowPosition(), "");
    EXPECT_EQ(window->getWidth(), 500);
    EXPECT_NE(window->getPosition(), juce::Point<int>(3, 4));

    app.shutdown();
    EXPECT_EQ(app.getMainWindow(), nullptr);
    EXPECT_TRUE(pumpUntil([] { return storedWindowPosition() != ""; }, 500));
}

TEST(ApplicationTest, AStoredPositionComesBackAtTheNextStart)
{
    settingsFile().deleteFile();
    juce::String stored;
    {
        TavikApplication app;
        app.initialise("/TOFRONT");
        EXPECT_FALSE(app.getMainWindow()->isVisible());
        EXPECT_FALSE(app.getMainWindow()->getPanel()->isVisible());
        app.getMainWindow()->setBounds(40, 50, 500, 484); // 460 below the bar: at the ratio
        app.anotherInstanceStarted("/TOFRONT");
        EXPECT_TRUE(app.getMainWindow()->isVisible());
        app.shutdown();
    }
    TavikApplication app;
    app.initialise("");
    EXPECT_EQ(app.getMainWindow()->getBounds(), juce::Rectangle<int>(40, 50, 500, 484));
    app.shutdown();
}

// ---- the program --------------------------------------------------------------------------

namespace {

std::unique_ptr<ChildProcess> startPanel(const std::string &argument)
{
    std::vector<std::string> line = {TAVIKPAN_PATH};
    if (!argument.empty())
        line.push_back(argument);
    return std::make_unique<ChildProcess>(line, std::vector<std::string>{}, true);
}

}  // namespace

TEST(ProgramTest, AFirstShutdownQuitsAtOnceWithoutAWindow)
{
    settingsFile().deleteFile();
    auto panel = startPanel("/shutdown");
    EXPECT_EQ(panel->wait(20s), 0);
    EXPECT_FALSE(settingsFile().exists());
}

TEST(ProgramTest, ASecondStartHandsItsCommandLineToTheRunningPanelAndEnds)
{
    settingsFile().deleteFile();
    auto first = startPanel("");
    // The first start claims the instance before it does anything else.
    const std::string lock = panel_test::runtimeFolder() + "/TavikPan.instance";
    ASSERT_TRUE(pumpUntil([&] { return juce::File(lock).exists(); }, 20000));
    // Its main window exists once it has started.
    panel_test::XServer x;
    ASSERT_TRUE(pumpUntil([&] { return x.find(first->pid(), "Tavik v2.0.0.0").window != 0; }, 20000));

    auto second = startPanel("/defaults");
    EXPECT_EQ(second->wait(20s), 0);
    EXPECT_EQ(first->wait(500ms), -1); // still running
    EXPECT_TRUE(pumpUntil([] { return storedWindowPosition() == ""; }, 10000));

    auto third = startPanel("/shutdown");
    EXPECT_EQ(third->wait(20s), 0);
    EXPECT_EQ(first->wait(20s), 0);
    // Quitting stores the window's place.
    EXPECT_NE(storedWindowPosition(), "");
    EXPECT_NE(storedWindowPosition(), "<absent>");
}
