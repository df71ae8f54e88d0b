// TavikApplication.cpp - application object, main window and constrainer.
//
// TavikPan, JUCE message thread.
#include "TavikApplication.h"

namespace {

bool isDefaultsSwitch(const juce::String &commandLine)
{
    return commandLine == "/default" || commandLine == "/defaults";
}

void showPanel(juce::Component &panel, juce::Component &window)
{
    panel.setVisible(true);
    window.setVisible(true);
}

void hidePanel(juce::Component &panel, juce::Component &window)
{
    panel.setVisible(false);
    window.setVisible(false);
}

}  // namespace

// ---- constrainer -------------------------------------------------------------------------

void BorderBoundsConstrainer::checkBounds(juce::Rectangle<int> &bounds, const juce::Rectangle<int> &previousBounds,
                                          const juce::Rectangle<int> &limits, bool isStretchingTop,
                                          bool isStretchingLeft, bool isStretchingBottom, bool isStretchingRight)
{
    const juce::Point<int> proposedPosition = bounds.getPosition();
    // The limits and the aspect ratio are those of the client area below
    // the menu bar: take the frame and the bar off, check, put them back.
    bounds.setBounds(bounds.getX() + frameBorder.getLeft(), bounds.getY() + frameBorder.getTop(),
                     bounds.getWidth() - frameBorder.getLeftAndRight(),
                     bounds.getHeight() - frameBorder.getTopAndBottom());
    const int bar = std::min(menuBarHeight, bounds.getHeight());
    bounds.setY(bounds.getY() + bar);
    bounds.setHeight(bounds.getHeight() - bar);

    juce::ComponentBoundsConstrainer::checkBounds(bounds, previousBounds, limits, isStretchingTop, isStretchingLeft,
                                                  isStretchingBottom, isStretchingRight);

    bounds.setHeight(bounds.getHeight() + menuBarHeight + frameBorder.getTopAndBottom());
    bounds.setWidth(bounds.getWidth() + frameBorder.getLeftAndRight());
    bounds.setPosition(bounds.getX() - frameBorder.getLeft(), bounds.getY() - frameBorder.getTop());

    if (isStretchingTop || isStretchingLeft || isStretchingBottom || isStretchingRight)
        // Any edge or the corner resizes about the unchanged centre.
        bounds.setPosition(previousBounds.getX() + previousBounds.getWidth() / 2 - bounds.getWidth() / 2,
                           previousBounds.getY() + previousBounds.getHeight() / 2 - bounds.getHeight() / 2);
    else
        bounds.setPosition(proposedPosition);
}

// ---- main window ---------------------------------------------------------------------------

// The window is made off the desktop and placed there once its title bar,
// content, constrainer and resizer are set: each of those, done to a window
// on the desktop, makes its native window anew and brings it to the front,
// which on X11 maps a window that the panel has not shown.
TavikApplication::MainWindow::MainWindow(const juce::String &name, bool useDefaults)
    : DocumentWindow(name, juce::Colour(0xFFD3D3D3), DocumentWindow::allButtons, false)
{
    setUsingNativeTitleBar(true);
    setContentOwned(new MainComponent(), true);
    MainComponent *panel = getPanel();

    const int bar = panel->getLookAndFeel().getDefaultMenuBarHeight();
    const double ratio = 604.0 / (580.0 - bar);

    borderConstrainer = std::make_unique<BorderBoundsConstrainer>();
    setConstrainer(borderConstrainer.get());
    borderConstrainer->menuBarHeight = bar;
    getConstrainer()->setFixedAspectRatio(ratio);
    borderConstrainer->setSizeLimits(302, static_cast<int>(302.0 / ratio), 604, static_cast<int>(604.0 / ratio));
    setResizable(true, true);

    addToDesktop();
    if (auto *peer = getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            borderConstrainer->frameBorder = *frame;

    if (useDefaults)
        panel->saveWindowPosition({});
    const juce::String stored = panel->loadWindowPosition();
    if (!restoreWindowStateFromString(stored) || useDefaults) {
        setSize(453, static_cast<int>(453.0 / ratio));
        centreWithSize(getWidth(), getHeight());
    }
    // A start that stays hidden never maps the window: initialise would
    // hide it at once, and a window manager would already have framed it.
    if (useDefaults)
        setVisible(true);
}

TavikApplication::MainWindow::~MainWindow()
{
    setConstrainer(nullptr);
    borderConstrainer.reset();
}

void TavikApplication::MainWindow::closeButtonPressed()
{
    MainComponent *panel = getPanel();
    if (panel != nullptr)
        panel->saveWindowPosition(getWindowStateAsString());
    setVisible(false);
    if (panel != nullptr)
        panel->setVisible(false);
}

// ---- application -----------------------------------------------------------------------------

TavikApplication::~TavikApplication()
{
    mainWindow.reset();
}

bool TavikApplication::moreThanOneInstanceAllowed()
{
#if JUCE_WINDOWS
    return false; // the framework's named lock and message relay
#else
    // The framework has no relay on this platform: the program's start-up
    // keeps the panel single and hands a second start's command line to
    // anotherInstanceStarted, as the framework does on Windows.
    return true;
#endif
}

void TavikApplication::initialise(const juce::String &commandLine)
{
    if (commandLine == "/shutdown") {
        quit();
        return;
    }
    const bool useDefaults = isDefaultsSwitch(commandLine);
    mainWindow = std::make_unique<MainWindow>(getApplicationName() + " v" + getApplicationVersion(), useDefaults);
    MainComponent *panel = mainWindow->getPanel();
    if (panel == nullptr)
        return;
    if (useDefaults) {
        panel->restoreFactoryDefaults();
        panel->saveWindowPosition({});
    } else {
        hidePanel(*panel, *mainWindow);
    }
}

void TavikApplication::shutdown()
{
    if (mainWindow != nullptr)
        if (MainComponent *panel = mainWindow->getPanel())
            panel->saveWindowPosition(mainWindow->getWindowStateAsString());
    mainWindow.reset();
}

void TavikApplication::anotherInstanceStarted(const juce::String &commandLine)
{
    if (commandLine == "/shutdown") {
        quit();
        return;
    }
    if (mainWindow == nullptr)
        return;
    MainComponent *panel = mainWindow->getPanel();
    if (panel == nullptr)
        return;
    if (isDefaultsSwitch(commandLine)) {
        panel->restoreFactoryDefaults();
        panel->saveWindowPosition({});
        mainWindow->centreWithSize(mainWindow->getWidth(), mainWindow->getHeight());
    }
    showPanel(*panel, *mainWindow);
}
