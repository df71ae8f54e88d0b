// LookAndFeels.h - the panel's own looks: the dB read-outs' fitted font,
// the plain light-grey menu bar, the fader drawn as a knob picture, and the
// About box (a fixed picture with the version text, an invisible close
// area and an invisible web link).
//
// TavikPan, JUCE message thread. MainComponent owns one of each; widgets
// only refer to them.
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

class ZELdBLabelLookAndFeel final : public juce::LookAndFeel_V4 {
public:
    ZELdBLabelLookAndFeel(float fontHeight, const juce::String &widest);

    // The largest whole height up to 20 at which widestText fits the label.
    juce::Font getLabelFont(juce::Label &label) override;

private:
    juce::Font labelFont;
    juce::String widestText;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELdBLabelLookAndFeel)
};

class PopupMenuLookandFeel final : public juce::LookAndFeel_V4 {
public:
    PopupMenuLookandFeel() = default;

    void drawMenuBarBackground(juce::Graphics &g, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent &menuBar) override;
    int getMenuBarItemWidth(juce::MenuBarComponent &menuBar, int itemIndex, const juce::String &itemText) override;
    void drawMenuBarItem(juce::Graphics &g, int width, int height, int itemIndex, const juce::String &itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                         juce::MenuBarComponent &menuBar) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PopupMenuLookandFeel)
};

// Draws a vertical fader as its knob picture only: no track, no background.
// The knob scales with the panel and turns to its highlighted picture while
// the fader is touched or the two faders are linked.
class ZelSliderLookAndFeel final : public juce::LookAndFeel_V4 {
public:
    ZelSliderLookAndFeel() = default;

    void drawLinearSlider(juce::Graphics &g, int x, int y, int width, int height, float sliderPos,
                          float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                          juce::Slider &slider) override;
    void drawLinearSliderThumb(juce::Graphics &g, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                               juce::Slider &slider) override;
    int getSliderThumbRadius(juce::Slider &slider) override;

    void loadKnobImages();
    void rescaleKnobs(double scaleX, double scaleY);
    void setKnobLinked(bool linked);

    const juce::Image &getCurrentKnob() const { return currentKnob; }
    const juce::Image &getOnKnob() const { return onKnob; }
    const juce::Image &getOffKnob() const { return offKnob; }

private:
    juce::Image onKnob;      // highlighted, at the current scale, with a red centre line
    juce::Image currentKnob; // drawn while the fader is not touched
    juce::Image offKnob;     // plain, at the current scale
    juce::Image onKnobSource, currentKnobSource, offKnobSource;
    bool drawCentreLine = true;
    int knobHeight = 0;
    int knobWidth = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZelSliderLookAndFeel)
};

// The About box's web link: a click opens the address in the default
// browser through the shell (ShellExecute), as the framework's link does on
// Windows; elsewhere the framework would start a shell it never waits for.
class AboutLinkButton final : public juce::HyperlinkButton {
public:
    AboutLinkButton() = default;
    void clicked() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutLinkButton)
};

class AboutWindow final : public juce::Component, public juce::Button::Listener {
public:
    AboutWindow(const juce::String &version, int x, int y);
    ~AboutWindow() override;

    void setAboutImage(const juce::Image &image);
    void setCloseButtonImages(const juce::Image &normal, const juce::Image &highlighted);
    void setupHyperlink();

    void paint(juce::Graphics &g) override;
    void resized() override {}
    void buttonClicked(juce::Button *button) override;

    juce::ImageButton &getCloseButton() { return *closeButton; }
    juce::HyperlinkButton &getWebLink() { return *webLink; }
    const juce::String &getVersionText() const { return versionText; }
    const juce::Image &getAboutImage() const { return aboutImage; }

    static constexpr const char *kWebAddress = "https://tavik.corvanel.example/";

private:
    juce::String versionText;
    int textX;
    int textY;
    juce::Image aboutImage;
    std::unique_ptr<juce::ImageButton> closeButton;
    std::unique_ptr<AboutLinkButton> webLink;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutWindow)
};
