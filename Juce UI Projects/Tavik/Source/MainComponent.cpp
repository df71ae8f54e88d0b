// MainComponent.cpp - the main panel: construction, skin layout, menus,
// button, timer and message handlers, device events, factory defaults and
// the window-position settings.
//
// TavikPan, JUCE message thread. Device values are read through the
// panel's MixerState copy (mixerStateCache), refreshed before every read;
// without a link every read gives 0.
#include "MainComponent.h"

#include "DesktopWindows.h"
#include "TavikApplication.h"
#include "PanelDevice.h"

#include <BinaryData.h>

#include <DeviceLink.h>
#include <TavikPanelCommand.h>

namespace {

// One manager is shared by the program. getCommandManager makes it on first use. Either the
// panel's destructor or the exit handler deletes it; both set it to null, so whichever runs second
// finds nothing to delete.
juce::ApplicationCommandManager *commandManager = nullptr;

// Deletes the command manager at exit if a panel did not.
struct CommandManagerExitHandler {
    // Runs when static objects are destroyed at program exit.
    ~CommandManagerExitHandler()
    {
        delete commandManager;
        commandManager = nullptr;
    }
} commandManagerExitHandler;

// Child rectangles as fractions of the 604 x 568 skin below the menu bar:
// x and width of 604, y and height of 568 (design pixels in the comments).
struct LayoutFraction {
    float x, y, width, height;
};
// Each value is a design pixel divided by 604 (x, width) or 568 (y, height). For 44100: 428 / 604
// = 0.708609 and 138 / 568 = 0.242958.
constexpr LayoutFraction kRateButtonLayout[] = {
    {0.708609f, 0.242958f, 0.206954f, 0.0739437f}, // 44100: 428, 138, 125, 42
    {0.705298f, 0.332746f, 0.211921f, 0.0757042f}, // 48000: 426, 189, 128, 43
    {0.706954f, 0.426056f, 0.208609f, 0.0757042f}, // 88200: 427, 242, 126, 43
    {0.705298f, 0.519366f, 0.211921f, 0.0721831f}, // 96000: 426, 295, 128, 41
    {0.703642f, 0.607394f, 0.211921f, 0.0739437f}, // 176400: 425, 345, 128, 42
    {0.706954f, 0.700704f, 0.208609f, 0.0757042f}, // 192000: 427, 398, 126, 43
};
constexpr LayoutFraction kMuteLayout{0.402318f, 0.897887f, 0.127483f, 0.0774648f};        // 243, 510, 77, 44
constexpr LayoutFraction kDbLabelLeftLayout{0.327815f, 0.808099f, 0.115894f, 0.0633803f};  // 198, 459, 70, 36
constexpr LayoutFraction kDbLabelRightLayout{0.495033f, 0.81162f, 0.110927f, 0.0616197f};  // 299, 461, 67, 35
// All four meters share y, width and height; only their x differs.
constexpr float kMeterY = 0.251761f, kMeterWidth = 0.0347682f, kMeterHeight = 0.512324f;  // y 143, 21 x 291
constexpr float kInputMeterLeftX = 0.109272f;   // 66
constexpr float kInputMeterRightX = 0.167219f;  // 101
constexpr float kOutputMeterLeftX = 0.379139f;  // 229
constexpr float kOutputMeterRightX = 0.521523f; // 315
// Checked at compile time, so adding a rate without a layout fails to build.
static_assert(std::size(kRateButtonLayout) == MainComponent::rateCount, "one layout per rate button");

const char *const kRateButtonNames[] = {"44", "48", "88", "96", "176", "192"};
const char *const kRateMenuTexts[] = {"44100  Hz", "48000  Hz", "88200  Hz", "96000  Hz", "176400 Hz", "192000 Hz"};
// Menu item i stands for i + 2 USB buffers. The tick compares this text with the device's count
// turned into text.
const char *const kUsbBufferTexts[] = {"2", "3", "4", "5", "6", "7"};
const char *const kLatencyTexts[] = {"32   samples", "64   samples", "128  samples",
                                      "256  samples", "512  samples", "1024 samples"};
// Compared as text with the driver's buffer size to tick a Latency item. kLatencyFrames holds the
// same numbers as ints to send when an item is chosen.
const char *const kLatencyValues[] = {"32", "64", "128", "256", "512", "1024"};
constexpr int kLatencyFrames[] = {32, 64, 128, 256, 512, 1024};

// The skin sizes, chosen by the panel's width.
enum SkinSize { klein, mittel, gross };

// Uses the running application's version if there is one, or else the version compiled in.
juce::String applicationVersion()
{
    if (auto *app = juce::JUCEApplicationBase::getInstance())
        return app->getApplicationVersion();
    return JUCE_APPLICATION_VERSION_STRING;
}

juce::Image imageResource(const char *data, int bytes)
{
    // Goes through ImageCache, so repeated loads of the same resource share decoded pictures.
    return juce::ImageCache::getFromMemory(data, bytes);
}

// The device's MixerState through the panel's copy: null without a link;
// a failed read leaves the copy's previous contents.
const MIXER_STATE *readMixerState()
{
    if (panelLink == nullptr)
        return nullptr;
    // Whether the query succeeded is ignored, so callers cannot tell a fresh read from a stale
    // one.
    panelLink->queryMixerState(&mixerStateCache);
    return &mixerStateCache;
}

// The About box's window, made as DialogWindow::LaunchOptions::create makes
// it (title "About Tavik", light grey, Escape closes it, native title bar,
// not resizable, centred on the screen, not shown), except that the native
// title bar and the size are set before the window goes on the desktop:
// the framework makes a desktop window anew when its title bar changes and
// brings it to the front, which on X11 maps it while the dialog counts as
// hidden; and a dialog fitted around the framework's own title bar keeps
// that bar's height as an empty strip once the native bar replaces it.
class AboutDialogWindow final : public juce::DialogWindow {
public:
    // The base is made with Escape closing the dialog and without adding it to the desktop.
    // addToDesktop comes last, after the title bar and content are set.
    explicit AboutDialogWindow(juce::Component &content)
        : DialogWindow("About Tavik", juce::Colour(0xFFD3D3D3), true, false)
    {
        setUsingNativeTitleBar(true);
        setResizable(false, false);
        // With resize-to-fit, the dialog takes the About picture's size before it is centred.
        setContentNonOwned(&content, true);
        // A null component centres the dialog on the screen.
        centreAroundComponent(nullptr, getWidth(), getHeight());
        addToDesktop();
    }

    // The title bar's close button ends the modal loop itself: hiding the
    // dialog alone does not always end it, and the panel would stay blocked
    // behind a dialog nobody sees.
    void closeButtonPressed() override
    {
        // Ends the modal loop before hiding, so runModalLoop in menuItemSelected returns.
        exitModalState(0);
        setVisible(false);
    }
};

}  // namespace

// The device listener calls this with the panel passed to startDeviceListener as its context. A
// null context is ignored.
void deviceEventCallback(void *context, DeviceLink *link, int event)
{
    if (context != nullptr)
        static_cast<MainComponent *>(context)->handleDeviceEvent(link, event);
}

namespace {

// Called when the desktop makes a new taskbar, with the panel as its context.
void taskbarCreatedCallback(void *context)
{
    if (context != nullptr)
        static_cast<MainComponent *>(context)->trayCreated();
}

}  // namespace

juce::ApplicationCommandManager *MainComponent::getCommandManager()
{
    if (commandManager == nullptr)
        commandManager = new juce::ApplicationCommandManager();
    return commandManager;
}

// ---- construction ------------------------------------------------------------------

MainComponent::MainComponent()
    : dbLabelLookAndFeel(8.0f, "-63.5 dB"),
      muteButton(std::make_unique<juce::ImageButton>("MuteOut")),
      faderGroup(std::make_unique<SliderStereoGroup>("SliderGroupOut", 2)),
      dbLabelLeft(std::make_unique<juce::Label>()),
      dbLabelRight(std::make_unique<juce::Label>()),
      inputMeterLeft(std::make_unique<LevelMeter2>()),
      inputMeterRight(std::make_unique<LevelMeter2>()),
      outputMeterLeft(std::make_unique<LevelMeter2>()),
      outputMeterRight(std::make_unique<LevelMeter2>()),
      menuBar(std::make_unique<juce::MenuBarComponent>(this)),
      menuLookAndFeel(std::make_unique<PopupMenuLookandFeel>())
{
    // Buttons are named "44" to "192" in rate order.
    for (int i = 0; i < rateCount; ++i)
        rateButtons[static_cast<size_t>(i)] = std::make_unique<juce::ImageButton>(kRateButtonNames[i]);

    // Settings storage is set up before anything reads or writes the window position.
    initSettings();
    addKeyListener(getCommandManager()->getKeyMappings());
    setApplicationCommandManagerToWatch(getCommandManager());

    addAndMakeVisible(*menuBar);
    meterBlock = nullptr;
    meterMapCookie = 0;
    // The height comes from the default look-and-feel, not the menu look-and-feel set on the bar
    // below.
    menuBarHeight = juce::LookAndFeel::getDefaultLookAndFeel().getDefaultMenuBarHeight();

    // The largest skin is loaded first. Its size becomes the base size and the panel's first size.
    loadSkins(gross);
    menuBar->setLookAndFeel(menuLookAndFeel.get());
    // The skin's top-left in panel coordinates. Subtracting it from a child's bounds gives that
    // child's area in the skin pictures.
    skinOrigin = {0, menuBarHeight};

    // The version text is drawn at (285, 181) in the About picture.
    aboutWindow = std::make_unique<AboutWindow>(juce::String("Tavik") + " v" + applicationVersion(), 285, 181);
    aboutWindow->setAboutImage(imageResource(BinaryData::about_png, BinaryData::about_pngSize));
    aboutWindow->setCloseButtonImages(imageResource(BinaryData::about_close_png, BinaryData::about_close_pngSize),
                                      imageResource(BinaryData::about_close_on_png, BinaryData::about_close_on_pngSize));
    aboutWindow->setupHyperlink();
    // Not owned by the dialog: the panel deletes the content itself, first.
    aboutDialog = std::make_unique<AboutDialogWindow>(*aboutWindow);

    // resized divides by these unscaled sizes to get the current scale.
    baseSkinWidth = offSkin.getWidth();
    baseSkinHeight = offSkin.getHeight();
    // setSize runs resized right away, which places every child, including the meters measured
    // below.
    setSize(static_cast<int>(baseSkinWidth), static_cast<int>(baseSkinHeight) + menuBarHeight);

    for (auto &button : rateButtons)
        setupRateButton(*button);
    setupToggleButton(*muteButton);

    faderGroup->setName("sliderOutGroup");
    sliderLookAndFeel.loadKnobImages();
    faderGroup->setDefaultGeometry();
    setupFaderGroup(*faderGroup, 145 - menuBarHeight);

    for (juce::Label *label : {dbLabelRight.get(), dbLabelLeft.get()}) {
        addAndMakeVisible(*label);
        label->setText({}, juce::dontSendNotification);
        label->setLookAndFeel(&dbLabelLookAndFeel);
        label->setJustificationType(juce::Justification::centred);
    }

    // Every meter shows the strip of the skins under the output-left meter.
    const juce::Rectangle<int> meterArea = outputMeterLeft->getBounds() - skinOrigin;
    // One strip cut from each skin serves all four meters. resized does not cut them again.
    const juce::Image lit = onSkin.getClippedImage(meterArea);
    const juce::Image unlit = offSkin.getClippedImage(meterArea);
    for (LevelMeter2 *meter : allMeters())
        addMeter(*meter, lit, unlit);

    // The panel starts disabled; a device-attached event enables it.
    setControlsEnabled(false);
    setTaskbarCreatedCallback(taskbarCreatedCallback);
    // Device events from here on reach handleDeviceEvent through deviceEventCallback.
    startDeviceListener(this);
    // Run again now that the buttons and fader group are set up, so their bounds and skin slices
    // match the current size.
    resized();
    // Every 500 ms the rate buttons are set from the sample rate in the mapped meter block.
    startTimer(ratePollTimerId, 500);
}

MainComponent::~MainComponent()
{
    // Tray and device callbacks are stopped first, so none reaches a panel that is being taken
    // apart.
    setTaskbarCreatedCallback(nullptr);
    if (trayIcon != nullptr) {
        trayIcon->setIconImage({}, {});
        trayIcon->removeActionListener(this);
        trayIcon.reset();
    }
    stopDeviceListener();
    // Open menus are closed before the menu bar that feeds them goes away.
    juce::PopupMenu::dismissAllActiveMenus();
    // Each look-and-feel is detached before the member look-and-feels are destroyed after this
    // body; JUCE look-and-feels must not be in use when deleted.
    menuBar->setLookAndFeel(nullptr);
    faderGroup->getLeftFader().setLookAndFeel(nullptr);
    faderGroup->getRightFader().setLookAndFeel(nullptr);
    for (juce::Label *label : {dbLabelLeft.get(), dbLabelRight.get()})
        label->setLookAndFeel(nullptr);
    menuBar.reset();
    aboutWindow.reset();
    aboutDialog.reset();
    for (LevelMeter2 *meter : allMeters())
        meter->setLevelSource(nullptr);
    // The menu bar model and the key listener let go of the manager before
    // it goes; the model's own destructor would otherwise reach it after.
    removeKeyListener(getCommandManager()->getKeyMappings());
    setApplicationCommandManagerToWatch(nullptr);
    // Setting it to null leaves nothing for the exit handler to delete a second time.
    delete commandManager;
    commandManager = nullptr;
}

std::array<LevelMeter2 *, 4> MainComponent::allMeters() const
{
    // Index order is input left, input right, output left, output right. getMeter takes 0 to 3 and
    // does not check the index.
    return {inputMeterLeft.get(), inputMeterRight.get(), outputMeterLeft.get(), outputMeterRight.get()};
}

LevelMeter2 &MainComponent::getMeter(int index)
{
    return *allMeters()[static_cast<size_t>(index)];
}

void MainComponent::setupRateButton(juce::ImageButton &button)
{
    setupToggleButton(button);
    // Buttons in the same radio group turn each other off, so at most one rate is shown as on.
    button.setRadioGroupId(rateButtonRadioGroup);
}

void MainComponent::setupToggleButton(juce::ImageButton &button)
{
    // Each click flips the toggle state, which selects the down picture while the button is on.
    button.setClickingTogglesState(true);
    addAndMakeVisible(button);
    button.addListener(this);
    button.setEnabled(true);
}

void MainComponent::addMeter(LevelMeter2 &meter, const juce::Image &lit, const juce::Image &unlit)
{
    addAndMakeVisible(meter);
    meter.setMeterImages(lit, unlit);
}

// ---- skin layout -------------------------------------------------------------------------

void MainComponent::loadSkins(int size)
{
    struct Pair {
        const char *off;
        int offBytes;
        const char *on;
        int onBytes;
    };
    const Pair pairs[] = {
        {BinaryData::_100_windows_off_png, BinaryData::_100_windows_off_pngSize, BinaryData::_100_windows_on_png,
         BinaryData::_100_windows_on_pngSize},
        {BinaryData::_150_windows_off_png, BinaryData::_150_windows_off_pngSize, BinaryData::_150_windows_on_png,
         BinaryData::_150_windows_on_pngSize},
        {BinaryData::_200_windows_off_png, BinaryData::_200_windows_off_pngSize, BinaryData::_200_windows_on_png,
         BinaryData::_200_windows_on_pngSize},
    };
    // size 0, 1 or 2 (klein, mittel, gross) picks the 100, 150 or 200 pictures. Any other value is
    // outside the table.
    offSkin = imageResource(pairs[size].off, pairs[size].offBytes);
    onSkin = imageResource(pairs[size].on, pairs[size].onBytes);
}

void MainComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    const int skinHeight = h - menuBarHeight;
    // A content area no taller than the menu bar has no skin to show; the
    // current skins stay (the window's constrainer never goes there).
    if (w > 0 && h > 0 && skinHeight > 0) {
        // Each resize reloads the unscaled pictures for the width's skin size and rescales them,
        // so quality never builds on earlier rescales.
        loadSkins(skinSizeForWidth(w));
        offSkin = offSkin.createCopy().rescaled(w, skinHeight, juce::Graphics::highResamplingQuality);
        onSkin = onSkin.createCopy().rescaled(w, skinHeight, juce::Graphics::highResamplingQuality);
    }

    // The bar is never taller than the panel itself.
    const int barHeight = std::min(h, menuBarHeight);
    menuBar->setBounds(0, 0, w, barHeight);
    const float width = static_cast<float>(w), height = static_cast<float>(h - barHeight);
    auto place = [&](juce::Component &child, const LayoutFraction &f) {
        // At the base size, 604 wide with 568 of skin, the mute button lands at x = 243 and y =
        // menuBarHeight + 510, its design spot.
        child.setBounds(static_cast<int>(width * f.x), menuBarHeight + static_cast<int>(height * f.y),
                        static_cast<int>(width * f.width), static_cast<int>(height * f.height));
    };
    for (int i = 0; i < rateCount; ++i)
        place(*rateButtons[static_cast<size_t>(i)], kRateButtonLayout[i]);
    place(*muteButton, kMuteLayout);
    // The fader group lays itself out from the two scale factors; at the base size both are 1.
    faderGroup->setBounds(faderGroup->layoutForScale(w / baseSkinWidth, (h - menuBarHeight) / baseSkinHeight));
    place(*dbLabelLeft, kDbLabelLeftLayout);
    place(*dbLabelRight, kDbLabelRightLayout);
    place(*inputMeterLeft, {kInputMeterLeftX, kMeterY, kMeterWidth, kMeterHeight});
    place(*inputMeterRight, {kInputMeterRightX, kMeterY, kMeterWidth, kMeterHeight});
    place(*outputMeterLeft, {kOutputMeterLeftX, kMeterY, kMeterWidth, kMeterHeight});
    place(*outputMeterRight, {kOutputMeterRightX, kMeterY, kMeterWidth, kMeterHeight});
    // Slicing comes after placement, so each button's pictures match its new bounds.
    sliceButtonImages();
}

void MainComponent::paint(juce::Graphics &g)
{
    // Only the unlit skin is painted here. Lit parts come from the buttons' down pictures and the
    // meters.
    g.drawImageAt(offSkin, 0, menuBarHeight, false);
}

void MainComponent::sliceButtonImages()
{
    std::vector<juce::ImageButton *> buttons;
    for (auto &button : rateButtons)
        buttons.push_back(button.get());
    buttons.push_back(muteButton.get());
    for (juce::ImageButton *button : buttons) {
        const juce::Rectangle<int> area = button->getBounds() - skinOrigin;
        const juce::Image normal = offSkin.getClippedImage(area);
        // Hover uses the unlit slice too, so moving over a button changes nothing. The lit slice
        // shows while a button is pressed or toggled on.
        const juce::Image over = offSkin.getClippedImage(area);
        const juce::Image down = onSkin.getClippedImage(area);
        // The pictures keep their proportions and rescale with the button; the button is not
        // resized to fit them.
        button->setImages(false, true, true, normal, 1.0f, juce::Colour(), over, 1.0f, juce::Colour(), down, 1.0f,
                          juce::Colour(), 0.0f);
    }
}

void MainComponent::setupFaderGroup(SliderStereoGroup &group, int y)
{
    addAndMakeVisible(group);
    // Both colours are transparent: only the knob picture shows.
    group.setupFaders({-42.0, 0.0}, 0.0, 0.0, 6.0, &sliderLookAndFeel, juce::Colour(0x00969798),
                      juce::Colour(0x0016181A));
    group.addActionListener(this);
    group.setGroupDesignBounds(y, menuBarHeight);
    // A design size and position. resized replaces them through layoutForScale.
    group.setSize(65, 338);
    group.setTopLeftPosition(256, y);
}

// ---- controls and device state -------------------------------------------------------------

void MainComponent::refreshRateButtons(double rate)
{
    // Exact comparison with the listed rates. An unlisted rate, or 0 without a link, turns no
    // button on and leaves the others as they are. No notification is sent, so buttonClicked does
    // not send the rate back.
    for (int i = 0; i < rateCount; ++i)
        if (rate == rates[static_cast<size_t>(i)])
            rateButtons[static_cast<size_t>(i)]->setToggleState(true, juce::dontSendNotification);
    // The Sample Rate submenu's ticks come from the buttons, so the menu is rebuilt.
    menuItemsChanged();
}

void MainComponent::setFadersFromDevice(bool force)
{
    const MIXER_STATE *state = readMixerState();
    // The fader shows the negated attenuation: an attenuation of 12 puts the fader at -12. Without
    // a link both faders go to 0.
    const double leftValue = state != nullptr ? -static_cast<double>(state->Attenuation[0]) : 0.0;
    const double rightValue = state != nullptr ? -static_cast<double>(state->Attenuation[1]) : 0.0;
    faderGroup->setFaderValues(leftValue, rightValue, force);
}

void MainComponent::setMuteFromDevice()
{
    const MIXER_STATE *state = readMixerState();
    muteButton->setToggleState(state != nullptr && state->Mute[0] != 0, juce::dontSendNotification);
}

void MainComponent::refreshFromDevice()
{
    const MIXER_STATE *state = readMixerState();
    refreshRateButtons(state != nullptr ? state->SampleRate : 0);
    // While the user has just changed something, the faders, mute and labels keep the user's
    // values. Only the rate buttons follow the device.
    if (userChangeGuard)
        return;
    setFadersFromDevice(true);
    setMuteFromDevice();
    updateDbLabels();
}

void MainComponent::updateDbLabels()
{
    // A disabled panel keeps the empty labels that setControlsEnabled left.
    if (!faderGroup->isEnabled())
        return;
    // Rounds to whole dB: a fader at -12.6 reads "-13 dB".
    const auto text = [](double value) { return juce::String(juce::roundToInt(value)) + " dB"; };
    dbLabelLeft->setText(text(faderGroup->getLeftFader().getValue()), juce::dontSendNotification);
    dbLabelRight->setText(text(faderGroup->getRightFader().getValue()), juce::dontSendNotification);
}

void MainComponent::setControlsEnabled(bool enabled)
{
    for (auto &button : rateButtons)
        button->setEnabled(enabled);
    muteButton->setEnabled(enabled);
    if (!enabled) {
        // Disabling also hides the About box, clears every toggle and label, and stops the meters
        // reading the meter block.
        aboutDialog->setVisible(false);
        for (auto &button : rateButtons)
            button->setToggleState(false, juce::dontSendNotification);
        muteButton->setToggleState(false, juce::dontSendNotification);
        dbLabelLeft->setText({}, juce::dontSendNotification);
        dbLabelRight->setText({}, juce::dontSendNotification);
        for (LevelMeter2 *meter : allMeters())
            meter->setLevelSource(nullptr);
    }
    juce::Component *const outputSide[] = {faderGroup.get(), outputMeterLeft.get(), outputMeterRight.get()};
    for (juce::Component *child : outputSide)
        child->setEnabled(enabled);
    for (juce::Component *child : outputSide)
        child->setVisible(enabled);
    for (LevelMeter2 *meter : {inputMeterLeft.get(), inputMeterRight.get()}) {
        meter->setEnabled(enabled);
        meter->setVisible(enabled);
    }
}

void MainComponent::createTrayIcon()
{
    // The wish is recorded even when no icon can be made, so trayCreated can make one once a
    // taskbar appears.
    trayIconWanted = true;
    if (trayIcon != nullptr)
        return;
    if (!systemTrayAvailable()) {
        // The icon would be a stray little window of its own: without a
        // notification area the panel behaves as if its icon were hidden.
        static bool told = false;
        // The message is written once per run.
        if (!told)
            OutputDebugStringA("TavikPan: the desktop has no notification area; no tray icon\n");
        told = true;
        return;
    }
    trayIcon = std::make_unique<ZELSystemTrayIconComponent>();
    showTrayIconImage();
    trayIcon->setIconTooltip("Tavik Panel");
    trayIcon->addActionListener(this);
}

void MainComponent::trayCreated()
{
    // Nothing happens after a detach, which clears the wish.
    if (!trayIconWanted)
        return;
    // The icon the old notification area held (or lost with it) goes into
    // the new one.
    if (trayIcon == nullptr)
        createTrayIcon();
    else
        showTrayIconImage();
}

void MainComponent::showTrayIconImage()
{
    const juce::Image icon = imageResource(BinaryData::corvanel_con_png, BinaryData::corvanel_con_pngSize);
    trayIcon->setIconImage(icon, icon);
}

void MainComponent::handleDeviceEvent(DeviceLink *, int event)
{
    // Taking the lock lets this run when the callback comes from another thread; on the message
    // thread the lock is taken at once.
    const juce::MessageManagerLock lock;
    switch (event) {
    case ZEL_CallbackEvent_DeviceAttached: {
        setControlsEnabled(true);
        const MIXER_STATE *state = readMixerState();
        refreshRateButtons(state != nullptr ? state->SampleRate : 0);
        if (!userChangeGuard)
            setFadersFromDevice(false);
        updateDbLabels();
        setMuteFromDevice();
        createTrayIcon();
        void *view = meterBlock;
        // The current block pointer goes in and the mapping comes back in the same variable. A
        // null result leaves the meters without sources.
        mapMeterBlock(1, &meterMapCookie, &view);
        meterBlock = static_cast<METER_BLOCK *>(view);
        if (meterBlock != nullptr) {
            // Sets the block's MeterEnable field to 1 before the meters start reading it.
            meterBlock->MeterEnable = 1;
            // Each meter reads its byte straight out of the mapped block.
            inputMeterLeft->setLevelSource(reinterpret_cast<const juce::int8 *>(&meterBlock->PeakIn[0]));
            inputMeterRight->setLevelSource(reinterpret_cast<const juce::int8 *>(&meterBlock->PeakIn[1]));
            outputMeterLeft->setLevelSource(reinterpret_cast<const juce::int8 *>(&meterBlock->PeakOut[0]));
            outputMeterRight->setLevelSource(reinterpret_cast<const juce::int8 *>(&meterBlock->PeakOut[1]));
        }
        repaint();
        break;
    }
    case ZEL_CallbackEvent_DeviceDetached:
        setControlsEnabled(false);
        // Cleared so a new taskbar does not bring the icon back while no device is attached.
        trayIconWanted = false;
        if (trayIcon != nullptr) {
            trayIcon->removeActionListener(this);
            trayIcon.reset();
        }
        if (meterBlock != nullptr) {
            void *view = meterBlock;
            // Unmapped only if a mapping was made. The cookie is reset for the next attach.
            mapMeterBlock(0, &meterMapCookie, &view);
            meterBlock = nullptr;
            meterMapCookie = 0;
        }
        break;
    case ZEL_CallbackEvent_ConfigurationChanged:
        // Faders and mute are read now without forcing. 100 ms later the timer runs a full forced
        // refresh.
        startTimer(configRefreshTimerId, 100);
        setFadersFromDevice(false);
        setMuteFromDevice();
        break;
    default:
        break;
    }
}

// ---- user actions -------------------------------------------------------------------------

void MainComponent::buttonClicked(juce::Button *button)
{
    bool rateChosen = false;
    // Turning one rate button on turns the one that was on off, and the
    // framework reports that as a click of the old button too: only the
    // button that is on now names the rate.
    for (int i = 0; i < rateCount; ++i)
        if (button == rateButtons[static_cast<size_t>(i)].get() && button->getToggleState()) {
            changeSampleRate(rates[static_cast<size_t>(i)]);
            rateChosen = true;
        }
    if (rateChosen) {
        // TavikAsio hears the rate the device has now, whatever the change did.
        const MIXER_STATE *state = readMixerState();
        // Sends the rate read back from the device, or 0 without a link.
        sendPanelCommand(PANEL_COMMAND_SAMPLE_RATE, state != nullptr ? state->SampleRate : 0);
    }
    if (button == muteButton.get()) {
        // The guard stops device refreshes from undoing the click for 50 ms.
        userChangeGuard = true;
        // The state is read fresh and only Mute[0] is changed before it is written back, so the
        // other fields keep the device's values.
        if (panelLink != nullptr && panelLink->queryMixerState(&mixerStateCache)) {
            mixerStateCache.Mute[0] = muteButton->getToggleState() ? 1 : 0;
            setMixerState(&mixerStateCache);
        }
        // Starting a running timer restarts it, so quick clicks keep extending the guard.
        startTimer(guardTimerId, 50);
    }
}

void MainComponent::actionListenerCallback(const juce::String &message)
{
    // Sent by the tray icon. A visible window comes to the front; a hidden one is placed first and
    // then shown.
    if (message == "try_icon_clicked") {
        if (auto *window = getParentComponent(); window != nullptr && window->isVisible()) {
            window->toFront(true);
        } else {
            if (auto *mainWindow = dynamic_cast<TavikApplication::MainWindow *>(window))
                mainWindow->placeBeforeShowing();
            if (window != nullptr)
                window->setVisible(true);
            setVisible(true);
        }
    }
    // Sent by the fader group when a fader moves.
    if (message == "volume_update") {
        userChangeGuard = true;
        // The device takes the magnitude: a fader at -12 sends 12.
        setVolume(0, std::abs(faderGroup->getLeftFader().getValue()));
        setVolume(1, std::abs(faderGroup->getRightFader().getValue()));
        startTimer(guardTimerId, 50);
        updateDbLabels();
    }
}

void MainComponent::timerCallback(int timerID)
{
    switch (timerID) {
    // A one-shot: the guard ends 50 ms after the last user change.
    case guardTimerId:
        stopTimer(guardTimerId);
        userChangeGuard = false;
        break;
    case hideTimerId:
        stopTimer(hideTimerId);
        if (auto *window = getParentComponent()) {
            window->setVisible(false);
            setVisible(false);
        }
        break;
    case ratePollTimerId:
        if (meterBlock != nullptr)
            refreshRateButtons(*reinterpret_cast<const volatile ULONG *>(&meterBlock->SampleRate));
        break;
    case configRefreshTimerId:
        stopTimer(configRefreshTimerId);
        // One-shot refresh 100 ms after a configuration change.
        refreshFromDevice();
        break;
    default:
        break;
    }
}

void MainComponent::restoreFactoryDefaults()
{
    // Unmuting changes only Mute[0] in a freshly read state.
    if (panelLink != nullptr && panelLink->queryMixerState(&mixerStateCache)) {
        mixerStateCache.Mute[0] = 0;
        setMixerState(&mixerStateCache);
    }
    changeSampleRate(48000);
    if (panelLink != nullptr) {
        setVolume(0, 0);
        setVolume(1, 0);
        // Factory settings are 48000 Hz, 0 dB on both sides, 5 USB buffers and 256 samples. The
        // latency result is not checked here.
        setUsbBuffers(5);
    }
    setUsbLatency(256);
    // Latency and rate are sent after they are set, then the controls are read back from the
    // device.
    sendPanelCommand(PANEL_COMMAND_LATENCY, 256);
    sendPanelCommand(PANEL_COMMAND_SAMPLE_RATE, 48000);
    setFadersFromDevice(false);
    setMuteFromDevice();
    updateDbLabels();
}

// ---- menus --------------------------------------------------------------------------------

juce::StringArray MainComponent::getMenuBarNames()
{
    return {"File", "Settings", "Help"};
}

juce::PopupMenu MainComponent::getMenuForIndex(int topLevelMenuIndex, const juce::String &)
{
    // The menu is built again each time it opens, so ticks and enabled states follow the current
    // state.
    juce::PopupMenu menu;
    if (topLevelMenuIndex == 0) {
        auto *window = getParentComponent();
        menu.addItem(alwaysOnTopItemId, "Always on top", true, window != nullptr && window->isAlwaysOnTop());
        menu.addSeparator();
        menu.addItem(windowsAudioConfigItemId, "Windows Audio Config");
        menu.addSeparator();
        menu.addItem(closeItemId, "Close");
    } else if (topLevelMenuIndex == 1) {
        // Every Settings item acts on the device: without one they are
        // disabled, as the controls are.
        const bool device = panelLink != nullptr;
        menu.addItem(factoryDefaultsItemId, "Factory Defaults", device);
        menu.addSeparator();
        juce::PopupMenu rateMenu;
        for (int i = 0; i < rateCount; ++i)
            rateMenu.addItem(sampleRateItemBase + i, kRateMenuTexts[i], device,
                             rateButtons[static_cast<size_t>(i)]->getToggleState());
        menu.addSubMenu("Sample Rate", rateMenu, device);
        menu.addSeparator();
        const MIXER_STATE *state =
            panelLink != nullptr && panelLink->queryMixerState(&mixerStateCache) ? &mixerStateCache : nullptr;
        // The buffer count as text is matched against "2" to "7": a count of 5 ticks the fourth
        // item.
        const juce::String bufferCount(state != nullptr ? state->UsbBufferCount : 0u);
        juce::PopupMenu usbMenu;
        for (int i = 0; i < 6; ++i)
            usbMenu.addItem(usbBufferItemBase + i, kUsbBufferTexts[i], device, bufferCount == kUsbBufferTexts[i]);
        menu.addSubMenu("USB Buffer", usbMenu, device);
        menu.addSeparator();
        // A buffer size of 256 ticks "256  samples" through kLatencyValues[3]. Without a link, 0
        // ticks nothing.
        const juce::String bufferSize(panelLink != nullptr ? panelLink->queryBufferSize() : 0u);
        juce::PopupMenu latencyMenu;
        for (int i = 0; i < 6; ++i)
            latencyMenu.addItem(latencyItemBase + i, kLatencyTexts[i], device, bufferSize == kLatencyValues[i]);
        menu.addSubMenu("Latency", latencyMenu, device);
    } else if (topLevelMenuIndex == 2) {
        menu.addItem(aboutItemId, "About");
    }
    return menu;
}

void MainComponent::menuItemSelected(int menuItemID, int)
{
    // Every check below is independent; each ID matches at most one of them.
    sendChangeMessage();
    auto *window = getParentComponent();
    if (menuItemID == factoryDefaultsItemId)
        restoreFactoryDefaults();
    if (menuItemID == closeItemId && window != nullptr)
        window->setVisible(false);
    if (menuItemID == aboutItemId) {
        // The About box opens 50 px below the panel's top-left, above the panel's window.
        aboutDialog->setTopLeftPosition(getScreenX(), getScreenY() + 50);
        aboutDialog->setResizable(false, false);
        aboutDialog->setVisible(true);
        if (window != nullptr)
            raiseAbove(*aboutDialog, *window);
        // Blocks here until the close button or Escape ends the modal state. The box is then
        // hidden.
        aboutDialog->runModalLoop();
        aboutDialog->setVisible(false);
        if (window != nullptr)
            window->repaint(); // as after the latency alert
    }
    if (menuItemID == windowsAudioConfigItemId)
        startWindowsSoundPanel();
    if (menuItemID == alwaysOnTopItemId && window != nullptr) {
        if (auto *mainWindow = dynamic_cast<TavikApplication::MainWindow *>(window))
            mainWindow->setAlwaysOnTopInPlace(!window->isAlwaysOnTop());
        else
            window->setAlwaysOnTop(!window->isAlwaysOnTop());
    }
    if (menuItemID >= usbBufferItemBase && menuItemID < usbBufferItemBase + 6)
        setUsbBuffers(menuItemID - usbBufferItemBase + 2);
    if (menuItemID >= latencyItemBase && menuItemID < latencyItemBase + 6) {
        const int frames = kLatencyFrames[menuItemID - latencyItemBase];
        // GetLastError is read right after the failure, before any other call can change it.
        if (!setUsbLatency(frames))
            showLatencyFailure(frames, GetLastError());
    }
    if (menuItemID >= sampleRateItemBase && menuItemID < sampleRateItemBase + rateCount)
        rateButtons[static_cast<size_t>(menuItemID - sampleRateItemBase)]->triggerClick();
    // Ticks are rebuilt after any choice.
    menuItemsChanged();
}

juce::String MainComponent::latencyFailureText(int frames, unsigned long error)
{
    // TavikDRV applies a buffer size while streams run (it restarts them at
    // the new size): what refuses it is a device that is not there, or one
    // whose driver is not ready to take the request.
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
        return "\nThe instrument is not connected. \nPlease connect it and retry.";
    default:
        // For example, 512 frames and error 31 give "refused 512 samples (error 31)".
        return "\nThe instrument's driver refused " + juce::String(frames) + " samples (error " +
               juce::String(static_cast<juce::uint64>(error)) + "). \nPlease retry once the instrument is ready.";
    }
}

void MainComponent::showLatencyFailure(int frames, unsigned long error)
{
    auto alert = std::make_unique<juce::AlertWindow>("Failed change latency", juce::String(),
                                                     juce::MessageBoxIconType::InfoIcon, nullptr);
    alert->addTextBlock(latencyFailureText(frames, error));
    alert->addButton("OK", 1, juce::KeyPress(), juce::KeyPress());
    // The alert is modal and owned here; it is deleted when the method returns.
    alert->runModalLoop();
    alert->setVisible(false);
    // Without a window manager nothing redraws the part of the panel the
    // alert covered: the framework drops the exposure that its closing
    // causes, so the panel's window is drawn again in full.
    if (auto *window = getTopLevelComponent())
        window->repaint();
}

// ---- settings ---------------------------------------------------------------------------------

void MainComponent::initSettings()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Tavik";
    options.filenameSuffix = ".settings";
    // Stored per user under the application-data folder, in the folder named "Tavik".
    options.folderName = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                             .getChildFile("Tavik")
                             .getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // A change is written out 3 s after it is made, not at once.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    settings.setStorageParameters(options);
}

void MainComponent::saveWindowPosition(const juce::String &text)
{
    // Nothing is saved if the settings file cannot be opened.
    if (auto *file = settings.getUserSettings())
        file->setValue("WindowPosition", text);
}

juce::String MainComponent::loadWindowPosition()
{
    auto *file = settings.getUserSettings();
    // Gives an empty string when there is no settings file or no saved position.
    return file != nullptr ? file->getValue("WindowPosition") : juce::String();
}
