// PanelWidgets.cpp - level meter, stereo fader group and tray icon.
//
// TavikPan, JUCE message thread. The meters read bytes that TavikDRV writes
// at any time into the mapped MeterBlock: one plain byte read per tick.
#include "PanelWidgets.h"

#include "LookAndFeels.h"

#include <cmath>

namespace {

// A value scaled from the design: the nearest integer, halves to even.
int scaled(double value)
{
    return static_cast<int>(std::nearbyint(value));
}

}  // namespace

// ---- LevelMeter2 -----------------------------------------------------------------

LevelMeter2::LevelMeter2()
{
    setSize(110, 110);
    startTimer(60);
}

void LevelMeter2::setMeterImages(const juce::Image &lit, const juce::Image &unlit)
{
    litSourceImage = lit.createCopy();
    litImage = lit.createCopy();
    unlitSourceImage = unlit.createCopy();
    unlitImage = unlit;
    setSize(litImage.getWidth(), litImage.getHeight());
}

void LevelMeter2::setLevelSource(const juce::int8 *source)
{
    levelSource = source;
    level = 0;
}

int LevelMeter2::levelFromPeak(int peak)
{
    // The driver writes 0..127; the byte lives in memory another process
    // writes, so anything else is clamped rather than fed to the logarithm.
    const int v = juce::jlimit(0, 123, peak);
    return static_cast<int>(std::log(static_cast<float>(v + 1)) * 26.33745f);
}

int LevelMeter2::decayLevel(int shown, int peakLevel)
{
    if (peakLevel >= shown)
        return peakLevel;
    return shown > 2 ? shown - 2 : shown - 1;
}

void LevelMeter2::timerCallback()
{
    if (levelSource == nullptr)
        return;
    const int peak = *reinterpret_cast<const volatile juce::int8 *>(levelSource);
    level = decayLevel(level, levelFromPeak(peak));
    repaint();
}

void LevelMeter2::paint(juce::Graphics &g)
{
    const int height = litImage.isValid() ? litImage.getHeight() : 0;
    const int width = litImage.isValid() ? litImage.getWidth() : 0;
    litTop = height - (level * height) / 128;
    g.drawImageTransformed(unlitImage, juce::AffineTransform());
    const juce::Rectangle<int> litArea(0, litTop, width, height - litTop);
    if (litImage.isValid() && g.clipRegionIntersects(litArea))
        g.drawImageAt(litImage.getClippedImage(litArea), 0, litTop);
}

void LevelMeter2::resized()
{
    if (getWidth() <= 0 || getHeight() <= 0)
        return; // nothing to draw at that size; keep the pictures
    litImage = litSourceImage.rescaled(getWidth(), getHeight(), juce::Graphics::highResamplingQuality);
    unlitImage = unlitSourceImage.rescaled(getWidth(), getHeight(), juce::Graphics::highResamplingQuality);
}

// ---- SliderStereoGroup ---------------------------------------------------------------

SliderStereoGroup::SliderStereoGroup(const juce::String &name, int margin)
    : messageText("volume_update"), linkMargin(margin)
{
    left.setName("Left");
    right.setName("Right");
    setName(name);
    for (juce::Slider *fader : {&left, &right}) {
        fader->addListener(this);
        addAndMakeVisible(*fader);
        fader->setScrollWheelEnabled(true);
        fader->setSliderSnapsToMousePosition(false);
    }
    startTimer(200);
}

SliderStereoGroup::~SliderStereoGroup()
{
    // The look-and-feel belongs to the main panel and may go first.
    left.setLookAndFeel(nullptr);
    right.setLookAndFeel(nullptr);
}

void SliderStereoGroup::setDefaultGeometry()
{
    leftDesign = {321, 25, 0, 5};
    leftBounds = {0, 5, 321, 25};
    rightDesign = {321, 25, 31, 5};
    rightBounds = {31, 5, 321, 25};
}

void SliderStereoGroup::setGroupDesignBounds(int y, int yOffset)
{
    groupDesign = {338, 65, 256, y};
    groupYOffset = yOffset;
}

void SliderStereoGroup::setupFaders(juce::Range<double> range, double initialValue, double reset, double interval,
                                    ZelSliderLookAndFeel *lookAndFeel, juce::Colour background, juce::Colour track)
{
    for (juce::Slider *fader : {&left, &right}) {
        fader->setColour(juce::Slider::backgroundColourId, background);
        fader->setColour(juce::Slider::trackColourId, track);
        fader->setSliderStyle(juce::Slider::LinearVertical);
        fader->setRange(range.getStart(), range.getEnd(), interval);
        fader->setTextBoxStyle(juce::Slider::NoTextBox, false, 1, 1);
        fader->setValue(initialValue, juce::dontSendNotification);
        fader->setLookAndFeel(lookAndFeel);
    }
    lastLeftValue = left.getValue();
    lastRightValue = right.getValue();
    resetValue = reset;
    faderLookAndFeel = lookAndFeel;
}

juce::Rectangle<int> SliderStereoGroup::layoutForScale(double sx, double sy)
{
    const int x = scaled(leftDesign.x * sx);
    const int y = scaled(leftDesign.y * sy);
    const int width = scaled((leftDesign.x + leftDesign.width) * sx - leftDesign.x * sx);
    const int height = scaled((leftDesign.y + leftDesign.height) * sy - leftDesign.y * sy);
    if (height != 0) {
        leftBounds = {x, y, height, width};
        rightBounds = {scaled(rightDesign.x * sx), y, height, width};
        if (faderLookAndFeel != nullptr)
            faderLookAndFeel->rescaleKnobs(sx, sy);
    }
    return {scaled(groupDesign.x * sx), scaled(groupDesign.y * sy) + groupYOffset,
            scaled((groupDesign.x + groupDesign.width) * sx - groupDesign.x * sx),
            scaled((groupDesign.y + groupDesign.height) * sy - groupDesign.y * sy)};
}

void SliderStereoGroup::resized()
{
    left.setBounds(leftBounds.x, leftBounds.y, leftBounds.width, leftBounds.height);
    right.setBounds(rightBounds.x, leftBounds.y, leftBounds.width, leftBounds.height);
    const juce::Rectangle<int> l = left.getBounds(), r = right.getBounds();
    // From linkMargin right of the left fader's centre to the right fader's
    // centre: a pointer over the inner halves or the gap links the faders.
    linkArea = {l.getX() + l.getWidth() / 2 + linkMargin, r.getY() - linkMargin,
                (r.getX() + r.getWidth() / 2 - linkMargin) - (l.getX() + l.getWidth() / 2), l.getHeight()};
    faderStep = static_cast<float>(right.getPositionOfValue(0.0) - right.getPositionOfValue(0.5));
}

void SliderStereoGroup::mouseMove(const juce::MouseEvent &e)
{
    linked = inLinkArea(e.getPosition());
}

void SliderStereoGroup::mouseDown(const juce::MouseEvent &e)
{
    linked = inLinkArea(e.getPosition());
}

void SliderStereoGroup::timerCallback()
{
    // While a button is held the link keeps the state it had when the
    // button went down, so a drag stays linked or unlinked.
    if (!juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown())
        linked = inLinkArea(getMouseXYRelative());
    updateLinkState();
}

void SliderStereoGroup::updateLinkState()
{
    if (linked == linkedShown)
        return;
    linkedShown = linked;
    if (faderLookAndFeel != nullptr)
        faderLookAndFeel->setKnobLinked(linked);
    left.lookAndFeelChanged();
    right.lookAndFeelChanged();
}

void SliderStereoGroup::sliderDragStarted(juce::Slider *)
{
    lastLeftValue = left.getValue();
    lastRightValue = right.getValue();
}

void SliderStereoGroup::sliderValueChanged(juce::Slider *slider)
{
    const double value = slider->getValue();
    if (linked) {
        const bool isLeft = slider == &left;
        juce::Slider &other = isLeft ? right : left;
        const double delta = value - (isLeft ? lastLeftValue : lastRightValue);
        // setValue keeps the other fader in range and on the interval, so
        // one that reaches an end stays there while the moved one goes on.
        other.setValue(other.getValue() + delta, juce::dontSendNotification);
    }
    lastRightValue = right.getValue();
    lastLeftValue = left.getValue();
    sendActionMessage(messageText);
}

void SliderStereoGroup::mouseDoubleClick(const juce::MouseEvent &)
{
    left.setValue(resetValue, juce::dontSendNotification);
    right.setValue(resetValue, juce::dontSendNotification);
    lastLeftValue = left.getValue();
    lastRightValue = right.getValue();
    sendActionMessage(messageText);
}

void SliderStereoGroup::mouseWheelMove(const juce::MouseEvent &, const juce::MouseWheelDetails &wheel)
{
    if (wheel.deltaY != 0.0f && linked)
        stepFaders(wheel.deltaY > 0.0f ? 1 : -1);
}

void SliderStereoGroup::mouseDrag(const juce::MouseEvent &e)
{
    if (!linked)
        return;
    const int distance = scaled(e.position.y - e.mouseDownPosition.y);
    if (distance < 0)
        stepFaders(-1);
    else if (distance > 0)
        stepFaders(1);
}

void SliderStereoGroup::stepFaders(int direction)
{
    double leftValue = left.getValue(), rightValue = right.getValue();
    juce::String suffix;
    if (direction < 0) {
        leftValue += faderStep;
        rightValue += faderStep;
        suffix = "+";
    } else if (direction > 0) {
        leftValue -= faderStep;
        rightValue -= faderStep;
        suffix = "-";
    }
    right.setValue(rightValue, juce::dontSendNotification);
    left.setValue(leftValue, juce::dontSendNotification);
    lastLeftValue = left.getValue();
    lastRightValue = right.getValue();
    sendActionMessage(messageText + suffix);
}

void SliderStereoGroup::setFaderValues(double leftValue, double rightValue, bool force)
{
    // The messages go out before the faders change.
    if (left.getValue() != leftValue || force)
        sendActionMessage(messageText + left.getName() + getName());
    if (right.getValue() != rightValue || force)
        sendActionMessage(messageText + right.getName() + getName());
    lastLeftValue = leftValue;
    lastRightValue = rightValue;
    left.setValue(leftValue, juce::dontSendNotification);
    right.setValue(rightValue, juce::dontSendNotification);
}
