// RoutingTests.cpp - the routing editor: connections drawn with the mouse
// between endpoints and the route records and switches they give.
//
// Test code on the JUCE message thread, under the test's X server. The
// mouse is played through the dialog's handlers with the endpoint buttons
// as event components, as the buttons pass their events on.
#include "PanelTestSupport.h"
#include "XServerSupport.h"

#include <StrandlinkDialog.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using panel_test::ActionRecorder;
using panel_test::mouseEvent;
using panel_test::pump;
using panel_test::pumpUntil;

namespace {

enum Lists { wdmOut, asioOut, physicalIn, wdmRecord, asioRecord };

struct RoutingFixture : ::testing::Test {
    RoutingFixture()
    {
        dialog.addActionListener(&recorder);
        dialog.setSize(600, 360);
        dialog.setVisible(true); // what the mouse is over is found among visible components
    }
    ~RoutingFixture() override { dialog.removeActionListener(&recorder); }

    juce::Point<float> centreOf(juce::Component &c) { return c.getLocalBounds().getCentre().toFloat(); }

    // Press on one endpoint, drag, release over the other; the connection
    // is made by the mouse-enter that follows the release.
    void connect(ZELSLButton &from, ZELSLButton &to)
    {
        dialog.mouseDown(mouseEvent(from, centreOf(from)));
        const juce::Point<float> toInFrom = from.getLocalPoint(&to, centreOf(to));
        dialog.mouseDrag(mouseEvent(from, toInFrom, juce::ModifierKeys::leftButtonModifier, centreOf(from)));
        dialog.mouseUp(mouseEvent(from, toInFrom, {}, centreOf(from)));
        dialog.mouseEnter(mouseEvent(to, centreOf(to)));
    }

    const ROUTE_RECORD &route(int client, int channel) { return dialog.getRoutingBlock().Routes[client][channel]; }

    StrandlinkDialog dialog;
    ActionRecorder recorder;
};

}  // namespace

TEST_F(RoutingFixture, AConnectionBecomesARouteRecord)
{
    connect(dialog.getEndpoint(asioOut, 1), dialog.getEndpoint(wdmRecord, 0));
    ASSERT_EQ(dialog.getConnectionPaths().size(), 1);
    EXPECT_EQ(route(2, 1).Send, 1u);
    EXPECT_EQ(route(2, 1).TargetClient, 1u);
    EXPECT_EQ(route(2, 1).TargetChannel, 0u);
    EXPECT_EQ(route(2, 1).Exclusive, 0u);
    EXPECT_EQ(route(1, 0).InputFromLoopback, 1u);
    EXPECT_TRUE(dialog.getEndpoint(asioOut, 1).isConnected());
    EXPECT_FALSE(dialog.getEndpoint(wdmRecord, 0).isConnected());
    EXPECT_EQ(dialog.getConnectionPaths()[0]->getColour(), juce::Colours::yellow);
    pump(50);
    EXPECT_TRUE(recorder.messages.contains("strandLink_update"));

    // Drawn from the input side it is the same connection.
    connect(dialog.getEndpoint(asioRecord, 1), dialog.getEndpoint(physicalIn, 0));
    EXPECT_EQ(route(3, 0).TargetClient, 2u);
    EXPECT_EQ(route(3, 0).TargetChannel, 1u);
    EXPECT_EQ(dialog.getConnectionPaths()[1]->getColour(), juce::Colours::green);
}

TEST_F(RoutingFixture, TwoConnectionsIntoOneInputAndTheExclusiveSwitches)
{
    dialog.getWdmExclusiveToggle().setToggleState(true, juce::dontSendNotification);
    dialog.getMixChannels56Toggle().setToggleState(true, juce::dontSendNotification);
    connect(dialog.getEndpoint(wdmOut, 1), dialog.getEndpoint(asioRecord, 0));
    connect(dialog.getEndpoint(asioOut, 0), dialog.getEndpoint(asioRecord, 0));
    EXPECT_EQ(route(2, 0).InputFromLoopback, 2u);
    EXPECT_EQ(route(0, 1).Exclusive, 1u);
    EXPECT_EQ(route(1, 1).Exclusive, 1u);
    EXPECT_EQ(route(2, 0).Exclusive, 0u);
    EXPECT_EQ(dialog.getRoutingBlock().MixChannels56, 1u);
    EXPECT_EQ(dialog.getRoutingBlock().MixChannels34, 0u);

    dialog.getAsioExclusiveToggle().setToggleState(true, juce::sendNotificationSync); // a click rebuilds
    EXPECT_EQ(route(2, 0).Exclusive, 1u);
}

TEST_F(RoutingFixture, AConnectedOutputStartsNoSecondConnectionAndIsPickedUpInstead)
{
    ZELSLButton &source = dialog.getEndpoint(wdmOut, 0);
    connect(source, dialog.getEndpoint(wdmRecord, 0));
    connect(source, dialog.getEndpoint(asioRecord, 1));
    int withEndpoints = 0;
    for (ZELSLConnectionPath *path : dialog.getConnectionPaths())
        withEndpoints += path->getSource() != nullptr ? 1 : 0;
    ASSERT_EQ(withEndpoints, 1);
    // That second drag picked the connection up and dropped it over another
    // input: re-routed, not doubled.
    EXPECT_EQ(route(0, 0).TargetClient, 2u);
    EXPECT_EQ(route(0, 0).TargetChannel, 1u);
    EXPECT_EQ(route(1, 0).InputFromLoopback, 0u);
}

TEST_F(RoutingFixture, AReleaseOnTheBackgroundCancelsAndDropsAPickedUpRoute)
{
    ZELSLButton &source = dialog.getEndpoint(asioOut, 0);
    connect(source, dialog.getEndpoint(wdmRecord, 1));
    ASSERT_EQ(route(2, 0).Send, 1u);
    // Pick it up at its source, drag it away twice and release over nothing.
    const juce::Point<float> nowhere = source.getLocalPoint(&dialog, juce::Point<float>(300.0f, 20.0f));
    dialog.mouseDown(mouseEvent(source, centreOf(source)));
    dialog.mouseDrag(mouseEvent(source, nowhere, juce::ModifierKeys::leftButtonModifier, centreOf(source)));
    dialog.mouseDrag(mouseEvent(source, nowhere + juce::Point<float>(5, 5), juce::ModifierKeys::leftButtonModifier,
                                centreOf(source)));
    dialog.mouseUp(mouseEvent(source, nowhere, {}, centreOf(source)));
    EXPECT_EQ(route(2, 0).Send, 0u);
    EXPECT_FALSE(source.isConnected());
    // The detached connection stays listed; it gives no route.
    EXPECT_EQ(dialog.getConnectionPaths().size(), 1);
}

TEST_F(RoutingFixture, ADoubleClickOnAConnectionDeletesIt)
{
    ZELSLButton &source = dialog.getEndpoint(physicalIn, 1);
    connect(source, dialog.getEndpoint(wdmRecord, 1));
    ASSERT_EQ(dialog.getConnectionPaths().size(), 1);
    dialog.mouseDoubleClick(mouseEvent(source, centreOf(source)));
    EXPECT_EQ(dialog.getConnectionPaths().size(), 0);
    EXPECT_EQ(route(3, 1).Send, 0u);
    EXPECT_FALSE(source.isConnected());
}

namespace {

// The real pointer (xdotool), one step at a time with the panel's events
// handled in between.
bool pointer(const std::string &action)
{
    const bool done = std::system(("xdotool " + action).c_str()) == 0;
    pump(100);
    return done;
}

bool pointerDrag(juce::Point<int> from, juce::Point<int> to)
{
    const auto at = [](juce::Point<int> p) { return "mousemove " + std::to_string(p.x) + " " + std::to_string(p.y); };
    return pointer(at(from)) && pointer("mousedown 1") && pointer(at((from + to) / 2)) && pointer(at(to)) &&
           pointer("mouseup 1") && pointer(at(to + juce::Point<int>(1, 1)));
}

}  // namespace

// On the desktop with the real pointer: a connection picked up and dropped
// on another endpoint of its own side takes no new end, and what the screen
// shows and the routes agree.
TEST_F(RoutingFixture, AConnectionDroppedOnAnEndpointOfItsOwnSideGoesWithItsRoute)
{
    panel_test::XServer x;
    dialog.setTopLeftPosition(40, 40);
    dialog.addToDesktop(0);
    ASSERT_TRUE(pumpUntil([&] { return dialog.getPeer() != nullptr && dialog.isShowing(); }, 5000));
    pump(300);
    const auto window = reinterpret_cast<unsigned long>(dialog.getPeer()->getNativeHandle());
    const auto screenCentre = [](juce::Component &c) { return c.getScreenBounds().getCentre(); };
    ZELSLButton &source = dialog.getEndpoint(asioOut, 0);
    const juce::Point<int> sourceAt = source.getBoundsInParent().getCentre();
    // What the screen shows at the source: its connection's yellow end, or not.
    const auto shownConnected = [&] { return x.pixel(window, sourceAt.x, sourceAt.y) == 0xFFFF00; };

    ASSERT_TRUE(pointerDrag(screenCentre(source), screenCentre(dialog.getEndpoint(wdmRecord, 1))))
        << "xdotool (run scripts/setup-deps)";
    ASSERT_EQ(route(2, 0).Send, 1u);
    ASSERT_TRUE(pumpUntil(shownConnected, 3000));

    recorder.messages.clear();
    ASSERT_TRUE(pointerDrag(screenCentre(source), screenCentre(dialog.getEndpoint(wdmOut, 1))));
    pump(300);
    EXPECT_FALSE(source.isConnected());
    EXPECT_FALSE(dialog.getEndpoint(wdmOut, 1).isConnected());
    EXPECT_FALSE(shownConnected());
    EXPECT_EQ(route(2, 0).Send, 0u) << "the screen shows no connection, the route stays";
    EXPECT_EQ(route(1, 1).InputFromLoopback, 0u);
    EXPECT_TRUE(recorder.messages.contains("strandLink_update"));
    dialog.removeFromDesktop();
}
