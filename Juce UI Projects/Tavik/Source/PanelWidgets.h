// PanelWidgets.h - the panel's three widgets: the level meter that shows a
// peak byte of the device's MeterBlock as a lit picture rising over an
// unlit one, the stereo output fader pair that moves together while the
// pointer is between the faders, and the notification-area icon.
//
// TavikPan, JUCE message thread. Widgets talk to the main panel only through
// action messages (exact texts).
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

class ZelSliderLookAndFeel;

class LevelMeter2 final : public juce::Component, public juce::Timer {
public:
    LevelMeter2();

    void paint(juce::Graphics &g) override;
    void resized() override;
    void timerCallback() override;

    void setMeterImages(const juce::Image &lit, const juce::Image &unlit);
    // The peak byte read on every tick; the meter never owns it. Null stops
    // the meter, which keeps its last picture.
    void setLevelSource(const juce::int8 *source);

    int getLevel() const { return level; }
    int getLitTop() const { return litTop; }

    // The displayed level for a peak byte (0..127), and one tick of the meter
    // from the level shown to a new peak's level.
    static int levelFromPeak(int peak);
    static int decayLevel(int shown, int peakLevel);

private:
    juce::Image litImage;
    juce::Image unlitImage;
    juce::Image litSourceImage;
    juce::Image unlitSourceImage;
    const juce::int8 *levelSource = nullptr;
    int level = 0; // 0..126
    int litTop = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LevelMeter2)
};

class SliderStereoGroup final : public juce::Component,
                                public juce::Slider::Listener,
                                public juce::Timer,
                                public juce::ActionBroadcaster {
public:
    // A rectangle as the design tables give it.
    struct DesignRect {
        int height = 0, width = 0, x = 0, y = 0;
    };
    struct FaderRect {
        int x = 0, y = 0, height = 0, width = 0;
    };

    SliderStereoGroup(const juce::String &name, int linkMargin);
    ~SliderStereoGroup() override;

    void mouseMove(const juce::MouseEvent &e) override;
    void mouseDown(const juce::MouseEvent &e) override;
    void mouseDrag(const juce::MouseEvent &e) override;
    void mouseUp(const juce::MouseEvent &) override {}
    void mouseDoubleClick(const juce::MouseEvent &e) override;
    void mouseWheelMove(const juce::MouseEvent &e, const juce::MouseWheelDetails &wheel) override;
    void paint(juce::Graphics &) override {}
    void resized() override;
    void sliderValueChanged(juce::Slider *slider) override;
    void sliderDragStarted(juce::Slider *slider) override;
    void timerCallback() override;

    void setDefaultGeometry();
    void setGroupDesignBounds(int y, int yOffset);
    void setupFaders(juce::Range<double> range, double initialValue, double reset, double interval,
                     ZelSliderLookAndFeel *lookAndFeel, juce::Colour background, juce::Colour track);
    // Scales the fader rectangles (and the knobs) and returns the group's
    // scaled bounds in the parent.
    juce::Rectangle<int> layoutForScale(double scaleX, double scaleY);
    // Shows values that come from the device.
    void setFaderValues(double leftValue, double rightValue, bool force);

    bool isLinked() const { return linked; }
    void setLinked(bool shouldBeLinked) { linked = shouldBeLinked; }
    juce::Slider &getLeftFader() { return left; }
    juce::Slider &getRightFader() { return right; }
    juce::Rectangle<int> getLinkArea() const { return linkArea; }
    double getFaderStep() const { return faderStep; }

private:
    void updateLinkState();
    void stepFaders(int direction);
    bool inLinkArea(juce::Point<int> position) const { return linkArea.contains(position); }

    DesignRect leftDesign;
    DesignRect rightDesign; // only its x is scaled
    DesignRect groupDesign;
    int groupYOffset = 0;
    juce::Slider left;
    juce::Slider right;
    bool linked = false;
    bool linkedShown = false;
    double resetValue = 0.0;
    juce::String messageText;
    double lastLeftValue = 0.0;
    double lastRightValue = 0.0;
    FaderRect rightBounds;
    FaderRect leftBounds;
    int linkMargin;
    double faderStep = 0.0;
    ZelSliderLookAndFeel *faderLookAndFeel = nullptr;
    juce::Rectangle<int> linkArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SliderStereoGroup)
};

// Reports any click on the icon as "try_icon_clicked"; it has no menu.
class ZELSystemTrayIconComponent final : public juce::SystemTrayIconComponent, public juce::ActionBroadcaster {
public:
    ZELSystemTrayIconComponent() = default;

    void mouseDown(const juce::MouseEvent &) override {}
    void mouseUp(const juce::MouseEvent &) override { sendActionMessage("try_icon_clicked"); }
    void mouseDoubleClick(const juce::MouseEvent &) override {}

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELSystemTrayIconComponent)
};
