// LookAndFeelTests.cpp - the dB read-outs' fitted font, the menu bar's item
// width and plain items, the fader knob's scaling and pictures, and the
// About box's areas and modal close.
//
// Test code on the JUCE message thread, under the test's X server.
#include "PanelTestSupport.h"

#include <LookAndFeels.h>

#include <BinaryData.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using panel_test::mouseEvent;
using panel_test::pumpUntil;

// The width list visits 200 twice, so the second pass shows that shrinking to 40 and then 25
// leaves no smaller font behind: the height is worked out again from the label's current width on
// each call.
TEST(DbLabelLookAndFeelTest, TakesTheLargestHeightUpToTwentyAtWhichTheTextFits)
{
    ZELdBLabelLookAndFeel lookAndFeel(8.0f, "-63.5 dB");
    juce::Label label;
    // fits measures the same text with a plain juce::Font of the given height, so the two checks
    // below pin the chosen height to within one point of the largest that fits: that height must
    // fit and one point more must not.
    const auto fits = [](float height, int width) {
        return juce::Font(height).getStringWidthFloat("-63.5 dB") <= static_cast<float>(width);
    };
    for (const int width : {200, 40, 25, 200, 0}) {
        label.setSize(width, 20);
        const float height = lookAndFeel.getLabelFont(label).getHeight();
        if (width == 200) {
            EXPECT_EQ(height, 20.0f);
        } else if (width == 0) {
            EXPECT_EQ(height, 1.0f); // the search ends even when nothing fits
        } else {
            EXPECT_TRUE(fits(height, width)) << width;
            EXPECT_FALSE(fits(height + 1.0f, width)) << width;
            EXPECT_LT(height, 20.0f);
        }
    }
}

TEST(MenuBarLookAndFeelTest, ItemsAreTheirTextRoundedUpPlusTwentyAndLookAlikeInEveryState)
{
    PopupMenuLookandFeel lookAndFeel;
    juce::MenuBarComponent bar;
    for (const juce::String text : {"File", "Settings", "Help"}) {
        const float textWidth = lookAndFeel.getMenuBarFont(bar, 0, text).getStringWidthFloat(text);
        EXPECT_EQ(lookAndFeel.getMenuBarItemWidth(bar, 0, text), static_cast<int>(std::ceil(textWidth)) + 20);
    }
    // draw paints the bar background and the "File" item into a fresh transparent 60 x 24 image,
    // passing over as both the highlight and the bar's hover flag, so one call covers background
    // and item in one state.
    auto draw = [&](bool over, bool open) {
        juce::Image image(juce::Image::ARGB, 60, 24, true);
        juce::Graphics g(image);
        lookAndFeel.drawMenuBarBackground(g, 60, 24, over, bar);
        lookAndFeel.drawMenuBarItem(g, 60, 24, 0, "File", over, open, over, bar);
        return image;
    };
    // Every pixel of the plain drawing must match the hovered-and-open one, so neither state
    // changes the look; the pixel at (1, 1) pins the background to light grey 0xFFD3D3D3.
    const juce::Image plain = draw(false, false), hot = draw(true, true);
    EXPECT_EQ(plain.getPixelAt(1, 1), juce::Colour(0xFFD3D3D3));
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 60; ++x)
            ASSERT_EQ(plain.getPixelAt(x, y), hot.getPixelAt(x, y));
}

TEST(SliderLookAndFeelTest, KnobScalesWithThePanelAndHighlightsWithARedLine)
{
    ZelSliderLookAndFeel lookAndFeel;
    juce::Slider slider(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    // Before loadKnobImages there is no knob picture, so the thumb radius is 0; once loaded and
    // scaled by 1 the knob is 22 x 33 and the reported radius is 16.
    EXPECT_EQ(lookAndFeel.getSliderThumbRadius(slider), 0);
    lookAndFeel.loadKnobImages();
    lookAndFeel.rescaleKnobs(1.0, 1.0);
    EXPECT_EQ(lookAndFeel.getCurrentKnob().getBounds(), juce::Rectangle<int>(0, 0, 22, 33));
    EXPECT_EQ(lookAndFeel.getSliderThumbRadius(slider), 16);
    // At half scale 22 x 33 becomes 11 x 16, so the half pixel of 16.5 is dropped.
    lookAndFeel.rescaleKnobs(0.5, 0.5);
    EXPECT_EQ(lookAndFeel.getCurrentKnob().getBounds(), juce::Rectangle<int>(0, 0, 11, 16));

    // Full scale is restored first because (11, 16) is the middle of the 22 x 33 knob and would
    // fall outside an 11 x 16 one.
    lookAndFeel.rescaleKnobs(1.0, 1.0);
    const auto reddish = [](juce::Colour c) { return c.getRed() > 180 && c.getGreen() < 120; };
    EXPECT_TRUE(reddish(lookAndFeel.getOnKnob().getPixelAt(11, 16)));
    EXPECT_FALSE(reddish(lookAndFeel.getOffKnob().getPixelAt(11, 16)));

    // juce::Image equality compares shared pixel data, so the current knob must be the on or off
    // image itself, not a copy of it.
    lookAndFeel.setKnobLinked(true);
    EXPECT_TRUE(lookAndFeel.getCurrentKnob() == lookAndFeel.getOnKnob());
    lookAndFeel.setKnobLinked(false);
    EXPECT_TRUE(lookAndFeel.getCurrentKnob() == lookAndFeel.getOffKnob());

    // A horizontal fader draws nothing.
    juce::Image image(juce::Image::ARGB, 100, 40, true);
    juce::Graphics g(image);
    slider.setSliderStyle(juce::Slider::LinearHorizontal);
    // Only every fifth pixel of the middle row is sampled; all staying fully transparent shows
    // neither a track nor a thumb was painted.
    lookAndFeel.drawLinearSlider(g, 0, 0, 100, 40, 50.0f, 0.0f, 100.0f, juce::Slider::LinearHorizontal, slider);
    for (int x = 0; x < 100; x += 5)
        ASSERT_EQ(image.getPixelAt(x, 20).getAlpha(), 0);
}

TEST(AboutWindowTest, ShowsThePictureAndVersionAndClosesFromItsCloseArea)
{
    // Until the image, the close pictures and the hyperlink are set the window has no size;
    // afterwards it is 531 x 212 with the close area and link at fixed places.
    AboutWindow about("Tavik v2.0.0.0", 285, 181);
    EXPECT_EQ(about.getWidth(), 0);
    about.setAboutImage(juce::ImageCache::getFromMemory(BinaryData::about_png, BinaryData::about_pngSize));
    about.setCloseButtonImages(
        juce::ImageCache::getFromMemory(BinaryData::about_close_png, BinaryData::about_close_pngSize),
        juce::ImageCache::getFromMemory(BinaryData::about_close_on_png, BinaryData::about_close_on_pngSize));
    about.setupHyperlink();
    EXPECT_EQ(about.getBounds(), juce::Rectangle<int>(0, 0, 531, 212));
    EXPECT_EQ(about.getCloseButton().getBounds(), juce::Rectangle<int>(92, 173, 48, 17));
    EXPECT_EQ(about.getWebLink().getBounds(), juce::Rectangle<int>(46, 135, 140, 16));
    EXPECT_EQ(about.getWebLink().getURL().toString(false), AboutWindow::kWebAddress);
    EXPECT_EQ(about.getVersionText(), "Tavik v2.0.0.0");

    // The dialog does not own the about component, so destroying the dialog leaves the stack
    // object to its own destructor; the delayed click must end the modal loop with result 0, or
    // runModalLoop would block the test.
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "About Tavik";
    options.content.setNonOwned(&about);
    options.useNativeTitleBar = true;
    std::unique_ptr<juce::DialogWindow> dialog(options.create());
    juce::Timer::callAfterDelay(200, [&about] { about.getCloseButton().triggerClick(); });
    EXPECT_EQ(dialog->runModalLoop(), 0);
}

namespace {

// This process's children that have ended and wait to be reaped.
int zombieChildren()
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // /proc also holds entries that are not processes, and a process can end between listing
        // and reading; either way the read fails and the entry is skipped.
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the command may hold blanks and brackets.
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && state == 'Z' && parent == getpid())
            ++count;
    }
    return count;
}

}  // namespace

TEST(AboutWindowTest, TheLinkOpensTheAddressInTheBrowserAndLeavesNoProcessBehind)
{
    // The desktop's browser opener, found on the PATH: it notes the address.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tavik-opener-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path opened = folder / "opened";
    {
        std::ofstream opener(folder / "xdg-open");
        opener << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    }
    // owner_all sets the execute bit, without which the PATH lookup would not run the script.
    std::filesystem::permissions(folder / "xdg-open", std::filesystem::perms::owner_all);
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (folder.string() + ":" + path).c_str(), 1);

    AboutWindow about("Tavik v2.0.0.0", 285, 181);
    about.setupHyperlink();
    // The baseline is taken before the clicks so ended children from earlier tests in this process
    // do not count against this one.
    const int before = zombieChildren();
    // Each click starts one opener, so four clicks must give four lines; the wait then requires
    // the count of unreaped children to fall back to the baseline.
    for (int click = 0; click < 4; ++click)
        about.getWebLink().triggerClick();
    const auto lines = [&] {
        std::ifstream in(opened);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    };
    EXPECT_TRUE(pumpUntil([&] { return lines().size() == 4; }, 10000)) << lines().size() << " addresses opened";
    EXPECT_EQ(lines().front(), AboutWindow::kWebAddress);
    // Every opener has ended by now, and none is left unreaped.
    EXPECT_TRUE(pumpUntil([&] { return zombieChildren() == before; }, 5000))
        << zombieChildren() - before << " ended processes left behind";

    setenv("PATH", path.c_str(), 1);
    std::error_code error;
    // remove_all with an error_code reports failure there instead of throwing, so cleanup cannot
    // fail the test.
    std::filesystem::remove_all(folder, error);
}
