// SkinPainter.cpp - draws TavikPan's pictures: the off and on skins at the
// three panel sizes, the fader knob, the About picture with its close
// button and the tray icon, written as PNG files into the folder named on
// the command line. The build runs it and embeds the files (BinaryData).
//
// Build tool (host). The skins are drawn as vectors on the 604 x 568 design
// and scaled, so the smaller sizes are the same design; every control's
// place matches the layout fractions of the panel (MainComponent::resized).
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <functional>

namespace {

using juce::Colour;
using juce::Graphics;
using juce::Rectangle;

constexpr float kDesignWidth = 604.0f;
constexpr float kDesignHeight = 568.0f;

const Colour kPanelTop(0xFF2B2F36);
const Colour kPanelBottom(0xFF16181C);
const Colour kSection(0xFF202328);
const Colour kSectionEdge(0xFF3A3F47);
const Colour kCaption(0xFF9AA3AE);
const Colour kBrand(0xFFE8EAED);
const Colour kAccent(0xFFF2A93B);

// Design rectangles of the controls (x, y, width, height on 604 x 568).
const Rectangle<float> kRateButtons[] = {
    {428, 138, 125, 42}, {426, 189, 128, 43}, {427, 242, 126, 43},
    {426, 295, 128, 41}, {425, 345, 128, 42}, {427, 398, 126, 43},
};
// The column every rate key is drawn in: the widest that lies inside all
// six places, less the 3-pixel margin a key keeps, and the lowest key height.
constexpr float kRateKeyColumnX = 428 + 3, kRateKeyColumnWidth = 553 - 428 - 6, kRateKeyHeight = 41 - 6;
const char *const kRateTexts[] = {"44.1 kHz", "48 kHz", "88.2 kHz", "96 kHz", "176.4 kHz", "192 kHz"};
const Rectangle<float> kMuteButton(243, 510, 77, 44);
const Rectangle<float> kDbLabels[] = {{198, 459, 70, 36}, {299, 461, 67, 35}};
const float kMeterX[] = {66, 101, 229, 315};
constexpr float kMeterY = 143, kMeterWidth = 21, kMeterHeight = 291;
// The faders' tracks: the group lies at (256, 145); each fader is 25 wide
// and 321 high, 5 below the group's top, the right one 31 right of the left.
const float kFaderX[] = {256, 287};
constexpr float kFaderY = 150, kFaderWidth = 25, kFaderHeight = 321;
constexpr float kKnobHalfHeight = 16; // the knob is 33 high at full size

juce::Font font(float height, bool bold = false)
{
    return juce::Font(juce::Font::getDefaultSansSerifFontName(), height,
                      bold ? juce::Font::bold : juce::Font::plain);
}

void caption(Graphics &g, const juce::String &text, Rectangle<float> area, float height = 13.0f)
{
    g.setColour(kCaption);
    g.setFont(font(height, true));
    g.drawText(text, area, juce::Justification::centred, false);
}

// A framed section with its caption in the header strip, centred or, where
// something of the panel's own rises into the strip, left-aligned.
void section(Graphics &g, Rectangle<float> area, const juce::String &title, bool captionLeft = false)
{
    g.setColour(kSection);
    g.fillRoundedRectangle(area, 10.0f);
    g.setColour(kSectionEdge);
    g.drawRoundedRectangle(area.reduced(0.5f), 10.0f, 1.0f);
    const Rectangle<float> strip = area.withHeight(26.0f).translated(0, 4);
    if (!captionLeft) {
        caption(g, title, strip);
        return;
    }
    g.setColour(kCaption);
    g.setFont(font(13.0f, true));
    g.drawText(title, strip.withTrimmedLeft(10.0f), juce::Justification::centredLeft, false);
}

// An LED ladder: segments lit bottom-up in green, amber and red.
void meter(Graphics &g, Rectangle<float> area, bool lit)
{
    g.setColour(Colour(0xFF0B0C0E));
    g.fillRect(area);
    constexpr float pitch = 6.0f, led = 4.0f;
    const int segments = static_cast<int>(area.getHeight() / pitch);
    for (int i = 0; i < segments; ++i) {
        const float fraction = static_cast<float>(i) / static_cast<float>(segments - 1);
        Colour colour = fraction < 0.65f ? Colour(0xFF3DDC68) : fraction < 0.85f ? Colour(0xFFF2C13B)
                                                                                  : Colour(0xFFF0503C);
        if (!lit)
            colour = colour.withMultipliedBrightness(0.22f).withMultipliedSaturation(0.5f);
        const float y = area.getBottom() - 1.0f - static_cast<float>(i + 1) * pitch + (pitch - led);
        g.setColour(colour);
        g.fillRect(area.getX() + 3.0f, y, area.getWidth() - 6.0f, led);
    }
}

void faderTrack(Graphics &g, float x)
{
    const float centre = x + kFaderWidth / 2.0f;
    const float top = kFaderY + kKnobHalfHeight, bottom = kFaderY + kFaderHeight - kKnobHalfHeight;
    g.setColour(Colour(0xFF0B0C0E));
    g.fillRoundedRectangle(centre - 2.5f, top - 4.0f, 5.0f, bottom - top + 4.0f, 2.5f);
    // One tick per 6 dB step from 0 down to -42, kept off the fader's
    // edges: the right fader's place ends a few pixels from the right
    // output meter, which rounding at the small sizes brings closer.
    g.setColour(kSectionEdge.brighter(0.3f));
    for (int step = 0; step <= 7; ++step) {
        const float y = top + (bottom - top) * static_cast<float>(step) / 7.0f;
        g.drawLine(x + 3.0f, y, x + 7.0f, y, 1.0f);
        g.drawLine(x + kFaderWidth - 7.0f, y, x + kFaderWidth - 3.0f, y, 1.0f);
    }
}

// A skin button: a dark key with a LED, lit in the on skin.
void button(Graphics &g, Rectangle<float> area, const juce::String &text, bool lit, Colour light, bool withLed)
{
    const Rectangle<float> key = area.reduced(3.0f);
    juce::ColourGradient face(lit ? Colour(0xFF3A3F47) : Colour(0xFF30343A), key.getX(), key.getY(),
                              lit ? Colour(0xFF2A2E34) : Colour(0xFF202328), key.getX(), key.getBottom(), false);
    g.setGradientFill(face);
    g.fillRoundedRectangle(key, 6.0f);
    g.setColour(lit ? light.withAlpha(0.9f) : Colour(0xFF454B54));
    g.drawRoundedRectangle(key, 6.0f, lit ? 2.0f : 1.0f);
    g.setColour(lit ? Colour(0xFFFFFFFF) : Colour(0xFF8A929C));
    g.setFont(font(std::min(17.0f, key.getHeight() * 0.45f), true));
    if (!withLed) {
        // Small keys carry their light as a coloured face instead.
        if (lit) {
            g.setColour(light.withAlpha(0.35f));
            g.fillRoundedRectangle(key.reduced(2.0f), 5.0f);
            g.setColour(Colour(0xFFFFFFFF));
        }
        g.drawText(text, key, juce::Justification::centred, false);
        return;
    }
    const float ledSize = 9.0f;
    const Rectangle<float> ledArea(key.getX() + 10.0f, key.getCentreY() - ledSize / 2.0f, ledSize, ledSize);
    if (lit) {
        g.setColour(light.withAlpha(0.35f));
        g.fillEllipse(ledArea.expanded(4.0f));
    }
    g.setColour(lit ? light : light.withMultipliedBrightness(0.25f).withMultipliedSaturation(0.4f));
    g.fillEllipse(ledArea);
    g.setColour(lit ? Colour(0xFFFFFFFF) : Colour(0xFF8A929C));
    g.setFont(font(std::min(17.0f, key.getHeight() * 0.45f), true));
    g.drawText(text, key.withTrimmedLeft(ledSize + 14.0f).withTrimmedRight(6.0f), juce::Justification::centred,
               false);
}

void display(Graphics &g, Rectangle<float> area)
{
    g.setColour(Colour(0xFF0A1410));
    g.fillRoundedRectangle(area, 4.0f);
    g.setColour(kSectionEdge);
    g.drawRoundedRectangle(area.reduced(0.5f), 4.0f, 1.0f);
}

void paintSkin(Graphics &g, bool lit)
{
    g.setGradientFill(juce::ColourGradient(kPanelTop, 0, 0, kPanelBottom, 0, kDesignHeight, false));
    g.fillRect(0.0f, 0.0f, kDesignWidth, kDesignHeight);

    g.setColour(kBrand);
    g.setFont(font(40.0f, true));
    g.drawText("TAVIK", Rectangle<float>(40, 28, 200, 48), juce::Justification::centredLeft, false);
    g.setColour(kAccent);
    g.fillRect(42.0f, 78.0f, 64.0f, 3.0f);
    g.setColour(kCaption);
    g.setFont(font(14.0f));
    g.drawText("USB audio interface", Rectangle<float>(250, 34, 300, 20), juce::Justification::centredRight, false);
    g.drawText("44.1 - 192 kHz  /  24 bit  /  2 in 2 out", Rectangle<float>(250, 56, 300, 20),
               juce::Justification::centredRight, false);

    section(g, {44, 104, 100, 366}, "INPUT");
    // The fader knobs at 0 dB stand above their tracks, up into the
    // section's header strip over the middle of the section: its caption
    // keeps to the left, over the output-left meter.
    section(g, {186, 104, 206, 456}, "OUTPUT", true);
    section(g, {412, 104, 156, 352}, "SAMPLE RATE");

    for (const float x : kMeterX)
        meter(g, {x, kMeterY, kMeterWidth, kMeterHeight}, false);
    // The on skin lights the output-left ladder: the panel cuts its lit and
    // unlit meter pictures from that place of the two skins.
    if (lit)
        meter(g, {kMeterX[2], kMeterY, kMeterWidth, kMeterHeight}, true);
    const char *const channels[] = {"L", "R", "L", "R"};
    for (int i = 0; i < 4; ++i)
        caption(g, channels[i], {kMeterX[i] - 4, kMeterY + kMeterHeight + 6, kMeterWidth + 8, 14}, 12.0f);

    for (const float x : kFaderX)
        faderTrack(g, x);
    for (const Rectangle<float> &label : kDbLabels)
        display(g, label);

    // The buttons' places differ by a few pixels; their keys are drawn in
    // one column of one height, inside every button's place.
    for (size_t i = 0; i < std::size(kRateButtons); ++i) {
        const Rectangle<float> &place = kRateButtons[i];
        const Rectangle<float> key(kRateKeyColumnX, place.getCentreY() - kRateKeyHeight / 2.0f, kRateKeyColumnWidth,
                                   kRateKeyHeight);
        button(g, key.expanded(3.0f), kRateTexts[i], lit, Colour(0xFF4FD1FF), true);
    }
    button(g, kMuteButton, "MUTE", lit, Colour(0xFFF0503C), false);

    g.setColour(kCaption.withAlpha(0.6f));
    g.setFont(font(12.0f));
    g.drawText("CORVANEL", Rectangle<float>(44, 528, 120, 16), juce::Justification::centredLeft, false);
}

void paintKnob(Graphics &g, int width, int height, bool highlighted)
{
    const Rectangle<float> cap(1.0f, 1.0f, static_cast<float>(width) - 2.0f, static_cast<float>(height) - 2.0f);
    juce::ColourGradient metal(highlighted ? Colour(0xFFF4F6F8) : Colour(0xFFC9CDD2), 0, cap.getY(),
                               highlighted ? Colour(0xFF9FB6C8) : Colour(0xFF7C8288), 0, cap.getBottom(), false);
    metal.addColour(0.5, highlighted ? Colour(0xFFD8E4EE) : Colour(0xFFA9AEB4));
    g.setGradientFill(metal);
    g.fillRoundedRectangle(cap, 3.0f);
    g.setColour(Colour(0xFF2A2E34));
    g.drawRoundedRectangle(cap, 3.0f, 1.0f);
    g.setColour(Colour(0x60000000));
    for (const float y : {cap.getY() + 7.0f, cap.getBottom() - 8.0f})
        g.drawLine(cap.getX() + 4.0f, y, cap.getRight() - 4.0f, y, 1.0f);
}

void paintAbout(Graphics &g)
{
    g.setGradientFill(juce::ColourGradient(Colour(0xFFF7F7F8), 0, 0, Colour(0xFFDADDE1), 0, 212, false));
    g.fillAll();
    g.setColour(Colour(0xFF1E2126));
    g.fillRect(0, 0, 18, 212);
    g.setColour(kAccent);
    g.fillRect(18, 0, 4, 212);

    g.setColour(Colour(0xFF1E2126));
    g.setFont(font(42.0f, true));
    g.drawText("TAVIK", Rectangle<float>(46, 18, 240, 50), juce::Justification::centredLeft, false);
    g.setColour(Colour(0xFF4A5059));
    g.setFont(font(14.0f));
    g.drawText("Control panel for the Tavik USB audio interface", Rectangle<float>(46, 72, 460, 18),
               juce::Justification::centredLeft, false);
    g.drawText("Sample rate, buffers, output level and meters", Rectangle<float>(46, 92, 460, 18),
               juce::Justification::centredLeft, false);
    // The web-link area of the About box (46, 135, 140 x 16).
    g.setColour(Colour(0xFF1F5FAF));
    g.setFont(font(13.0f));
    g.drawText("tavik.corvanel.example", Rectangle<float>(46, 135, 140, 16), juce::Justification::centredLeft,
               false);
    g.fillRect(46.0f, 150.0f, 138.0f, 1.0f);
    // The close mark under the About box's invisible close button (92, 173, 48 x 17).
    g.setColour(Colour(0xFF4A5059));
    g.drawRoundedRectangle(92.5f, 173.5f, 47.0f, 16.0f, 3.0f, 1.0f);
    g.setFont(font(12.0f, true));
    g.drawText("Close", Rectangle<float>(92, 173, 48, 17), juce::Justification::centred, false);
    g.setColour(Colour(0xFF808080));
    g.setFont(font(12.0f));
    g.drawText("Version", Rectangle<float>(230, 181, 52, 20), juce::Justification::centredLeft, false);
}

void paintCloseButton(Graphics &g, bool on)
{
    g.setColour(on ? Colour(0xFF1F5FAF) : Colour(0xFF4A5059));
    g.drawRoundedRectangle(0.5f, 0.5f, 47.0f, 16.0f, 3.0f, 1.0f);
    g.setFont(font(12.0f, true));
    g.drawText("Close", Rectangle<float>(0, 0, 48, 17), juce::Justification::centred, false);
}

void paintTrayIcon(Graphics &g)
{
    g.setColour(Colour(0xFF1E2126));
    g.fillRoundedRectangle(0.0f, 0.0f, 16.0f, 16.0f, 3.0f);
    g.setColour(kAccent);
    g.fillRect(3.0f, 3.0f, 10.0f, 2.5f);
    g.fillRect(6.75f, 3.0f, 2.5f, 10.0f);
}

bool write(const juce::File &folder, const char *name, int width, int height,
           const std::function<void(Graphics &)> &painter)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    {
        Graphics g(image);
        painter(g);
    }
    const juce::File file = folder.getChildFile(name);
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (!out.openedOk() || !png.writeImageToStream(image, out)) {
        fprintf(stderr, "SkinPainter: cannot write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    folder.createDirectory();

    bool ok = true;
    const struct {
        const char *prefix;
        int width, height;
    } sizes[] = {{"100", 302, 284}, {"150", 453, 426}, {"200", 604, 568}};
    for (const auto &size : sizes)
        for (const bool lit : {false, true}) {
            const juce::String name = juce::String(size.prefix) + (lit ? "_windows_on.png" : "_windows_off.png");
            ok &= write(folder, name.toRawUTF8(), size.width, size.height, [&](Graphics &g) {
                g.addTransform(juce::AffineTransform::scale(static_cast<float>(size.width) / kDesignWidth,
                                                            static_cast<float>(size.height) / kDesignHeight));
                paintSkin(g, lit);
            });
        }
    ok &= write(folder, "200_knob_off.png", 24, 35, [](Graphics &g) { paintKnob(g, 24, 35, false); });
    ok &= write(folder, "200_knob_on.png", 24, 35, [](Graphics &g) { paintKnob(g, 24, 35, true); });
    ok &= write(folder, "about.png", 531, 212, paintAbout);
    ok &= write(folder, "about_close.png", 48, 17, [](Graphics &g) { paintCloseButton(g, false); });
    ok &= write(folder, "about_close_on.png", 48, 17, [](Graphics &g) { paintCloseButton(g, true); });
    ok &= write(folder, "corvanel_con.png", 16, 16, paintTrayIcon);
    return ok ? 0 : 1;
}
