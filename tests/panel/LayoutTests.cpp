// LayoutTests.cpp - the main panel's skin layout: where every child lands
// on the 604 x 568 design, which skin each width takes, the button pictures
// cut from the off and on skins, and a content area no taller than the
// menu bar.
//
// Test code on the JUCE message thread, under the test's X server, without
// a device.
#include "PanelTestSupport.h"

#include <MainComponent.h>

#include <gtest/gtest.h>

TEST(SkinLayoutTest, ChildrenSitAtTheirFractionsOfTheDesign)
{
    MainComponent panel;
    ASSERT_EQ(panel.getMenuBarHeight(), 24);
    EXPECT_EQ(panel.getBounds(), juce::Rectangle<int>(0, 0, 604, 592));
    EXPECT_EQ(panel.getOffSkin().getBounds(), juce::Rectangle<int>(0, 0, 604, 568));
    EXPECT_EQ(panel.getMenuBar().getBounds(), juce::Rectangle<int>(0, 0, 604, 24));
    // Truncation makes several values one less than the design pixels.
    EXPECT_EQ(panel.getRateButton(0).getBounds(), juce::Rectangle<int>(427, 162, 125, 42));
    EXPECT_EQ(panel.getMuteButton().getBounds(), juce::Rectangle<int>(243, 533, 76, 44));
    EXPECT_EQ(panel.getDbLabel(false).getBounds(), juce::Rectangle<int>(198, 483, 69, 36));
    EXPECT_EQ(panel.getMeter(0).getBounds(), juce::Rectangle<int>(66, 167, 20, 291));
    EXPECT_EQ(panel.getFaderGroup().getBounds(), juce::Rectangle<int>(256, 145, 65, 338));
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(panel.getMeter(i).getY(), panel.getMeter(0).getY());
        EXPECT_EQ(panel.getMeter(i).getWidth(), panel.getMeter(0).getWidth());
        EXPECT_EQ(panel.getMeter(i).getHeight(), panel.getMeter(0).getHeight());
        EXPECT_NE(panel.getMeter(i).getX(), panel.getMeter(i - 1).getX());
    }
    // Every child of the skin lies inside the content area.
    for (juce::Component *child : panel.getChildren())
        EXPECT_TRUE(panel.getLocalBounds().contains(child->getBounds())) << child->getName();
}

TEST(SkinLayoutTest, TheWidthChoosesTheSkin)
{
    const struct {
        int width, size;
    } cases[] = {{302, 0}, {311, 0}, {312, 1}, {453, 1}, {454, 2}, {604, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(MainComponent::skinSizeForWidth(c.width), c.size) << c.width;

    MainComponent panel;
    panel.setSize(453, 417);
    EXPECT_EQ(panel.getOffSkin().getBounds(), juce::Rectangle<int>(0, 0, 453, 393));
    EXPECT_EQ(panel.getFaderGroup().getWidth(), 49);
    EXPECT_EQ(panel.getSliderLookAndFeel().getCurrentKnob().getWidth(), 16); // 22 x 0.75 = 16.5, to even
}

TEST(SkinLayoutTest, ButtonsShowTheOffSkinAndTheOnSkinWhileSelected)
{
    MainComponent panel;
    juce::ImageButton &button = panel.getRateButton(3);
    const juce::Rectangle<int> area = button.getBounds() - juce::Point<int>(0, panel.getMenuBarHeight());
    const juce::Point<int> probe(area.getX() + 14, area.getCentreY()); // the button's LED
    const juce::Image normal = button.getNormalImage(), down = button.getDownImage();
    ASSERT_TRUE(normal.isValid() && down.isValid());
    EXPECT_EQ(normal.getBounds().getWidth(), area.getWidth());
    EXPECT_EQ(normal.getPixelAt(14, area.getHeight() / 2), panel.getOffSkin().getPixelAt(probe.x, probe.y));
    EXPECT_EQ(down.getPixelAt(14, area.getHeight() / 2), panel.getOnSkin().getPixelAt(probe.x, probe.y));
    EXPECT_NE(normal.getPixelAt(14, area.getHeight() / 2), down.getPixelAt(14, area.getHeight() / 2));
    EXPECT_TRUE(button.getOverImage() == normal || button.getOverImage().getPixelAt(14, 10) == normal.getPixelAt(14, 10));
}

TEST(SkinLayoutTest, AContentAreaNoTallerThanTheMenuBarGivesEveryChildNoHeight)
{
    MainComponent panel;
    const juce::Image skin = panel.getOffSkin();
    panel.setSize(400, 20);
    EXPECT_EQ(panel.getMenuBar().getHeight(), 20);
    EXPECT_EQ(panel.getRateButton(0).getHeight(), 0);
    EXPECT_EQ(panel.getMeter(2).getHeight(), 0);
    EXPECT_TRUE(panel.getOffSkin() == skin); // kept
    panel.setSize(604, 592);
    EXPECT_EQ(panel.getRateButton(0).getBounds(), juce::Rectangle<int>(427, 162, 125, 42));
}
