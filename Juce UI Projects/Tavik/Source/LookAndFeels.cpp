// LookAndFeels.cpp - the panel's look-and-feels and the About box.
//
// TavikPan, JUCE message thread.
#include "LookAndFeels.h"

#include <windows.h>
#include <shellapi.h>

#include <BinaryData.h>

#include <cmath>

namespace {

// The read-outs' font search stops here: a label too narrow for the text
// even at this height would otherwise never end the search.
constexpr float kSmallestLabelFontHeight = 1.0f;
// The search walks down from here in whole steps, so the returned height is never above 20,
// whatever height the constructor gave labelFont.
constexpr float kLargestLabelFontHeight = 20.0f;

}  // namespace

// ---- dB read-outs -------------------------------------------------------------

ZELdBLabelLookAndFeel::ZELdBLabelLookAndFeel(float fontHeight, const juce::String &widest)
    : labelFont(fontHeight), widestText(widest)
{
}

// Tries heights 20, 19, 18 and so on until the widest expected text fits the label's current
// width, or the height reaches 1. For example, if the text measures 70 px at height 20 and the
// label is 49 px wide, and width shrinks in step with height, the loop stops at 14 (70 × 14 / 20 =
// 49, no longer wider than 49).
juce::Font ZELdBLabelLookAndFeel::getLabelFont(juce::Label &label)
{
    // If the message manager lock cannot be taken, the font left by the last search (or the
    // constructor's height, before any search) comes back unchanged.
    const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
    if (!lock.lockWasGained())
        return labelFont;
    float height = kLargestLabelFontHeight;
    labelFont.setHeight(height);
    while (labelFont.getStringWidthFloat(widestText) > static_cast<float>(label.getWidth()) &&
           height > kSmallestLabelFontHeight) {
        height -= 1.0f;
        labelFont.setHeight(height);
    }
    // The returned font carries only the found height. labelFont keeps that height so it can serve
    // as the fallback on the next call.
    return juce::Font(height);
}

// ---- menu bar ---------------------------------------------------------------------

void PopupMenuLookandFeel::drawMenuBarBackground(juce::Graphics &g, int width, int height, bool,
                                                 juce::MenuBarComponent &)
{
    // Opaque light grey over the whole bar. The bar looks the same whether or not the mouse is
    // over it.
    g.setColour(juce::Colour(0xFFD3D3D3));
    g.fillRect(0, 0, width, height);
}

int PopupMenuLookandFeel::getMenuBarItemWidth(juce::MenuBarComponent &menuBar, int itemIndex,
                                              const juce::String &itemText)
{
    const float textWidth = getMenuBarFont(menuBar, itemIndex, itemText).getStringWidthFloat(itemText);
    return static_cast<int>(std::ceil(textWidth)) + 20;
}

void PopupMenuLookandFeel::drawMenuBarItem(juce::Graphics &g, int width, int height, int, const juce::String &itemText,
                                           bool, bool, bool, juce::MenuBarComponent &)
{
    // Every state looks the same: the bar is part of the skin's calm face.
    g.setColour(juce::Colour(0xFF000000));
    // The text is centred in the item's whole rectangle. Text too wide for the item is cut off,
    // not ended with an ellipsis.
    g.drawText(itemText, juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)),
               juce::Justification::centred, false);
}

// ---- fader knob ---------------------------------------------------------------------

void ZelSliderLookAndFeel::loadKnobImages()
{
    // Both pictures come through ImageCache, so loading again reuses the decoded images.
    // currentKnobSource is the off picture, so the unlinked look is what gets rescaled as the
    // current knob.
    offKnobSource = juce::ImageCache::getFromMemory(BinaryData::_200_knob_off_png, BinaryData::_200_knob_off_pngSize);
    currentKnobSource = offKnobSource;
    onKnobSource = juce::ImageCache::getFromMemory(BinaryData::_200_knob_on_png, BinaryData::_200_knob_on_pngSize);
    // The pictures have a pixel of margin round the cap; the knob is drawn
    // at the cap's size.
    knobWidth = 22;
    // These design sizes are multiplied by the scale in rescaleKnobs. Until this runs both are 0,
    // so rescaleKnobs returns without making any knob.
    knobHeight = 33;
}

// Each call rescales from the unscaled sources, so repeated resizes never resample an already
// resampled picture. At scale 2 × 2 the knobs become 44 × 66.
void ZelSliderLookAndFeel::rescaleKnobs(double scaleX, double scaleY)
{
    const int width = juce::roundToInt(knobWidth * scaleX);
    const int height = juce::roundToInt(knobHeight * scaleY);
    if (width <= 0 || height <= 0)
        return; // a panel squeezed to nothing keeps the knobs it has
    // currentKnob is rebuilt from the off picture here, so it shows unlinked until setKnobLinked
    // is called again after a rescale.
    currentKnob = currentKnobSource.rescaled(width, height, juce::Graphics::highResamplingQuality);
    offKnob = offKnobSource.rescaled(width, height, juce::Graphics::highResamplingQuality);
    onKnob = onKnobSource.rescaled(width, height, juce::Graphics::highResamplingQuality);
    // A picture that failed to load gives an invalid image, which has no pixels to draw the line
    // on.
    if (!onKnob.isValid())
        return;
    // The line is drawn onto the scaled copy, never the source, so it stays 0.5 px thick at every
    // scale.
    juce::Graphics g(onKnob);
    g.setColour(juce::Colour(0xFFFF0000));
    if (drawCentreLine) {
        // The line runs at mid-height, 1 px in from each side. On a 44 × 66 knob it goes from (1,
        // 33) to (43, 33).
        const float w = static_cast<float>(onKnob.getWidth()), h = static_cast<float>(onKnob.getHeight());
        g.drawLine(1.0f, h / 2.0f, w - 1.0f, h / 2.0f, 0.5f);
    }
}

// Copies only the image handle, because juce::Image shares its pixel data. Call this after
// rescaleKnobs so currentKnob takes the new size.
void ZelSliderLookAndFeel::setKnobLinked(bool linked)
{
    currentKnob = linked ? onKnob : offKnob;
}

void ZelSliderLookAndFeel::drawLinearSlider(juce::Graphics &g, int x, int y, int width, int height, float sliderPos,
                                            float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                            juce::Slider &slider)
{
    // Only the thumb is drawn: the slider has no track or background.
    drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

void ZelSliderLookAndFeel::drawLinearSliderThumb(juce::Graphics &g, int x, int y, int width, int height,
                                                 float sliderPos, float minSliderPos, float maxSliderPos,
                                                 juce::Slider::SliderStyle style, juce::Slider &slider)
{
    // The knob is highlighted while the fader is enabled and under the mouse, being dragged or
    // pressed.
    const bool hot = slider.isEnabled() && (slider.isMouseOverOrDragging() || slider.isMouseButtonDown());
    if (style == juce::Slider::LinearHorizontal)
        return;
    if (style == juce::Slider::LinearVertical) {
        const juce::Image &knob = hot ? onKnob : currentKnob;
        // Centres the picture vertically on sliderPos, using integer half-height. A 66 px knob at
        // sliderPos 200 gets top 167. Horizontally the knob sits at the slider's x, not centred.
        const int top = static_cast<int>(sliderPos - static_cast<float>(currentKnob.getHeight() / 2));
        g.drawImageAt(knob, x, top);
        return;
    }
    // Styles other than the two linear ones are drawn the default way.
    juce::LookAndFeel_V4::drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                                slider);
}

// Half the knob height, so the slider keeps the whole knob inside its travel. It is 0 before any
// knob is made.
int ZelSliderLookAndFeel::getSliderThumbRadius(juce::Slider &)
{
    return currentKnob.isValid() ? currentKnob.getHeight() / 2 : 0;
}

// ---- About box ------------------------------------------------------------------------

void AboutLinkButton::clicked()
{
    // A link with no URL set does nothing when clicked.
    const juce::URL &address = getURL();
    if (address.isEmpty())
        return;
    // A failure (no browser) is the shell's to report; the link stays as it is.
    ShellExecuteA(nullptr, "open", address.toString(true).toRawUTF8(), nullptr, nullptr, SW_SHOWNORMAL);
}

AboutWindow::AboutWindow(const juce::String &version, int x, int y)
    : versionText(version), textX(x), textY(y), closeButton(std::make_unique<juce::ImageButton>()),
      webLink(std::make_unique<AboutLinkButton>())
{
    // The window stays zero-sized until setAboutImage sizes it to the picture.
    setSize(0, 0);
}

AboutWindow::~AboutWindow()
{
    // The listener is removed before the button is destroyed. Both children go before the base
    // Component's destructor runs.
    closeButton->removeListener(this);
    closeButton.reset();
    webLink.reset();
}

void AboutWindow::setAboutImage(const juce::Image &image)
{
    aboutImage = image;
    // The box is exactly the picture's size. The grey border in paint falls inside it.
    setSize(aboutImage.getWidth(), aboutImage.getHeight());
}

void AboutWindow::setCloseButtonImages(const juce::Image &normal, const juce::Image &highlighted)
{
    // Drawn at opacity 0: the close mark is printed in the About picture and
    // the button is only the clickable area over it.
    closeButton->setImages(true, true, true, normal, 0.0f, juce::Colour(0x00FFFFFF), highlighted, 0.0f,
                           juce::Colour(0x00FFFFFF), highlighted, 0.0f, juce::Colour(), 0.0f);
    closeButton->setSize(normal.getWidth(), normal.getHeight());
    // (92, 173) is the spot in the About picture where the close mark is printed, in unscaled
    // picture pixels.
    closeButton->setTopLeftPosition(92, 173);
    closeButton->addListener(this);
    addAndMakeVisible(*closeButton);
}

void AboutWindow::setupHyperlink()
{
    webLink->setURL(juce::URL(kWebAddress));
    webLink->setSize(140, 16);
    // An invisible 140 × 16 click area placed over the address printed in the picture.
    webLink->setTopLeftPosition(46, 135);
    addAndMakeVisible(*webLink);
}

void AboutWindow::paint(juce::Graphics &g)
{
    g.setColour(juce::Colour(0xFF808080));
    g.drawRect(0, 0, getWidth(), getHeight(), 1);
    // The picture is drawn over the border, so the border shows only where the picture's edge
    // pixels are transparent.
    g.drawImageAt(aboutImage, 0, 0);
    // The version goes on one line in a 200 × 20 box at the position the constructor was given.
    g.drawFittedText(versionText, textX, textY, 200, 20, juce::Justification::left, 1, 0.0f);
}

void AboutWindow::buttonClicked(juce::Button *button)
{
    // Clicks from any other button are ignored.
    if (button != closeButton.get())
        return;
    // The box is closed through its enclosing DialogWindow, so it does nothing when shown outside
    // one.
    if (auto *dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState(0);
}
