// WidgetTests.cpp - the panel's widgets: the level meter's scale, fall-back
// and paint, the stereo fader group's link area, linked moves, device
// values and scaling. (The tray icon's click is tested with the device,
// DeviceTests.cpp, as the icon exists only then.)
//
// Test code on the JUCE message thread, under the test's X server.
#include "PanelTestSupport.h"

#include <LookAndFeels.h>
#include <PanelWidgets.h>

#include <gtest/gtest.h>

using panel_test::ActionRecorder;
using panel_test::mouseEvent;
using panel_test::deliverPostedMessages;
using panel_test::pumpUntil;

TEST(LevelMeterTest, PeakBytesMapToTheLogarithmicScale)
{
    // Negative bytes give level 0, and 123 through 127 all give the cap of 126; each step up from
    // 1 to 63 (roughly a doubling of the peak) adds about 18 levels.
    const struct {
        int peak, level;
    } cases[] = {{0, 0},    {1, 18},   {3, 36},   {7, 54},   {15, 73},  {31, 91},  {63, 109},
                 {95, 120}, {123, 126}, {124, 126}, {127, 126}, {-1, 0}, {-128, 0}};
    // The streamed peak names the failing case.
    for (const auto &c : cases)
        EXPECT_EQ(LevelMeter2::levelFromPeak(c.peak), c.level) << "peak " << c.peak;
}

namespace {

// A 21 x 110 meter, lit red over black.
struct MeterFixture : ::testing::Test {
    MeterFixture()
    {
        // The images match the meter's expected size; the next test checks that the meter takes
        // this size from them.
        juce::Image lit(juce::Image::ARGB, 21, 110, true), unlit(juce::Image::ARGB, 21, 110, true);
        // Red lit over black unlit lets a pixel's red channel tell lit (255) from unlit (0).
        lit.clear(lit.getBounds(), juce::Colours::red);
        unlit.clear(unlit.getBounds(), juce::Colours::black);
        meter.setMeterImages(lit, unlit);
    }
    LevelMeter2 meter;
};

}  // namespace

TEST_F(MeterFixture, FollowsPeaksUpAndFallsBackInSixtyFourTicks)
{
    EXPECT_EQ(meter.getWidth(), 21);
    EXPECT_EQ(meter.getHeight(), 110);

    juce::int8 peak = 127;
    // The meter reads the byte through this pointer on each tick, so the variable must outlive its
    // use; the source is set to null before the test ends.
    meter.setLevelSource(&peak);
    // A single tick follows the peak straight up to the cap of 126.
    meter.timerCallback();
    EXPECT_EQ(meter.getLevel(), 126);
    peak = 0;
    int ticks = 0;
    // The cap of 100 ticks stops a meter that never falls from hanging the test.
    while (meter.getLevel() > 0 && ticks < 100) {
        meter.timerCallback();
        ++ticks;
    }
    EXPECT_EQ(ticks, 64);

    // A null source stops the meter where it is.
    peak = 63;
    meter.timerCallback();
    meter.setLevelSource(nullptr);
    EXPECT_EQ(meter.getLevel(), 0);
    meter.timerCallback();
    EXPECT_EQ(meter.getLevel(), 0);
}

TEST_F(MeterFixture, PaintsTheLitPartFromItsTopRow)
{
    meter.resized();
    const struct {
        juce::int8 peak;
        int litTop;
    } cases[] = {{0, 110}, {1, 95}, {127, 2}};
    for (const auto &c : cases) {
        juce::int8 peak = c.peak;
        meter.setLevelSource(&peak);
        meter.timerCallback();
        // With false, the snapshot holds only the meter's own painting, not any child components.
        const juce::Image shot = meter.createComponentSnapshot(meter.getLocalBounds(), false);
        EXPECT_EQ(meter.getLitTop(), c.litTop);
        // The row at litTop is checked for red only when something is lit; the row above must be
        // black, and for litTop 110 that row is the bottom one, 109.
        if (c.litTop < 110) {
            EXPECT_EQ(shot.getPixelAt(10, c.litTop).getRed(), 255);
        }
        EXPECT_EQ(shot.getPixelAt(10, c.litTop - 1).getRed(), 0);
    }
    meter.setLevelSource(nullptr);
}

namespace {

// The group as the main panel sets it up, at scale 1.
struct FaderGroupFixture : ::testing::Test {
    FaderGroupFixture()
    {
        lookAndFeel.loadKnobImages();
        group.setDefaultGeometry();
        // The first pair sets the fader range; the linked test shows -42 as its lower end.
        group.setupFaders({-42.0, 0.0}, 0.0, 0.0, 6.0, &lookAndFeel, juce::Colour(0x00969798),
                          juce::Colour(0x0016181A));
        group.setGroupDesignBounds(121, 24);
        group.addActionListener(&recorder);
        group.setBounds(group.layoutForScale(1.0, 1.0));
    }
    ~FaderGroupFixture() override { group.removeActionListener(&recorder); }

    ZelSliderLookAndFeel lookAndFeel;
    SliderStereoGroup group{"sliderOutGroup", 2};
    ActionRecorder recorder;
};

}  // namespace

TEST_F(FaderGroupFixture, LaysOutAtTheDesignAndScalesWithThePanel)
{
    // These are the layout values at scale 1.
    EXPECT_EQ(group.getBounds(), juce::Rectangle<int>(256, 145, 65, 338));
    EXPECT_EQ(group.getLinkArea(), juce::Rectangle<int>(14, 3, 29, 321));
    EXPECT_EQ(group.getLeftFader().getBounds(), juce::Rectangle<int>(0, 5, 25, 321));
    EXPECT_EQ(group.getRightFader().getBounds(), juce::Rectangle<int>(31, 5, 25, 321));
    EXPECT_EQ(lookAndFeel.getCurrentKnob().getWidth(), 22);
    EXPECT_EQ(group.getFaderStep(), 0.0);

    // At half scale the sizes halve and round, for example 65 x 338 becomes 32 x 169.
    group.setBounds(group.layoutForScale(0.5, 0.5));
    EXPECT_EQ(group.getBounds(), juce::Rectangle<int>(128, 84, 32, 169));
    EXPECT_EQ(group.getRightFader().getX(), 16); // 15.5 rounds to the even 16
    EXPECT_EQ(lookAndFeel.getCurrentKnob().getHeight(), 16);
}

TEST_F(FaderGroupFixture, LinkedFadersMoveTogetherAndStopAtTheirEnds)
{
    juce::Slider &left = group.getLeftFader(), &right = group.getRightFader();
    group.setFaderValues(-12.0, -36.0, false);
    // The announcements caused by the initial values are delivered and then cleared, so only the
    // moves below are counted.
    ASSERT_TRUE(deliverPostedMessages());
    recorder.messages.clear();
    group.setLinked(true);
    // Linked moves keep the left-to-right offset. Left going from -12 to -18 takes right from -36
    // to -42; going to -24 would take right to -48, but it stops at -42; going back to -18 raises
    // right by 6 to -36.
    left.setValue(-18.0, juce::sendNotificationSync);
    EXPECT_EQ(right.getValue(), -42.0);
    left.setValue(-24.0, juce::sendNotificationSync);
    EXPECT_EQ(right.getValue(), -42.0);
    left.setValue(-18.0, juce::sendNotificationSync);
    EXPECT_EQ(right.getValue(), -36.0);

    group.setLinked(false);
    // Unlinked, moving the right fader leaves the left one where it is.
    right.setValue(-6.0, juce::sendNotificationSync);
    EXPECT_EQ(left.getValue(), -18.0);
    // Each of the four value changes gives one announcement; once they are in, delivering every
    // posted message shows that no fifth one follows.
    EXPECT_TRUE(pumpUntil([&] { return recorder.messages.size() >= 4; }));
    ASSERT_TRUE(deliverPostedMessages());
    EXPECT_EQ(recorder.messages.size(), 4) << recorder.messages.joinIntoString("|").toStdString();
    for (const juce::String &message : recorder.messages)
        EXPECT_EQ(message, "volume_update");
}

TEST_F(FaderGroupFixture, DeviceValuesAnnounceOnlyChangesUnlessForced)
{
    // Values equal to the current ones announce nothing.
    group.setFaderValues(0.0, 0.0, false);
    ASSERT_TRUE(deliverPostedMessages());
    EXPECT_TRUE(recorder.messages.isEmpty());
    group.setFaderValues(-6.0, 0.0, false);
    // Unforced, only the changed left fader is announced; forced, both are announced even though
    // nothing changed, which gives the three messages in this order.
    group.setFaderValues(-6.0, 0.0, true);
    EXPECT_TRUE(pumpUntil([&] { return recorder.messages.size() >= 3; }));
    ASSERT_TRUE(deliverPostedMessages());
    EXPECT_EQ(recorder.messages.joinIntoString("|"),
              "volume_updateLeftsliderOutGroup|volume_updateLeftsliderOutGroup|volume_updateRightsliderOutGroup");
    EXPECT_EQ(group.getLeftFader().getValue(), -6.0);
}

TEST_F(FaderGroupFixture, DoubleClickResetsBothAndTheLinkAreaLinks)
{
    group.setFaderValues(-12.0, -30.0, false);
    ASSERT_TRUE(deliverPostedMessages());
    recorder.messages.clear();
    // The point at x 2 lies left of the link area, so this double-click resets the faders rather
    // than toggling the link; both resets give a single announcement.
    group.mouseDoubleClick(mouseEvent(group, {2.0f, 200.0f}));
    EXPECT_EQ(group.getLeftFader().getValue(), 0.0);
    EXPECT_EQ(group.getRightFader().getValue(), 0.0);
    EXPECT_TRUE(pumpUntil([&] { return !recorder.messages.isEmpty(); }));
    ASSERT_TRUE(deliverPostedMessages());
    EXPECT_EQ(recorder.messages.joinIntoString("|"), "volume_update");

    // The link area spans x 14 to 42 and y 3 to 323. Hovering or pressing inside it links the
    // faders, and doing either just outside it unlinks them; 42,323 is its last column and row,
    // and 13 and 43 lie just outside.
    group.mouseMove(mouseEvent(group, {28.0f, 100.0f}));
    EXPECT_TRUE(group.isLinked());
    group.mouseMove(mouseEvent(group, {13.0f, 100.0f}));
    EXPECT_FALSE(group.isLinked());
    group.mouseDown(mouseEvent(group, {42.0f, 323.0f}));
    EXPECT_TRUE(group.isLinked());
    group.mouseDown(mouseEvent(group, {43.0f, 100.0f}));
    EXPECT_FALSE(group.isLinked());
}
