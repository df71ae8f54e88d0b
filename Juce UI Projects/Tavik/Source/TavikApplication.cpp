// TavikApplication.cpp - application object, main window and constrainer.
//
// TavikPan, JUCE message thread.
#include "TavikApplication.h"

#include "DesktopWindows.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace {

bool isDefaultsSwitch(const juce::String &commandLine)
{
    return commandLine == "/default" || commandLine == "/defaults";
}

void showPanel(juce::Component &panel, TavikApplication::MainWindow &window)
{
    panel.setVisible(true);
    window.placeBeforeShowing();
    window.setVisible(true);
}

juce::Point<int> sizeOf(const juce::Rectangle<int> &bounds)
{
    return {bounds.getWidth(), bounds.getHeight()};
}

void hidePanel(juce::Component &panel, juce::Component &window)
{
    panel.setVisible(false);
    window.setVisible(false);
}

// The frame a window-state text carries: on X11 the framework writes the
// frame the window had after its rectangle ("x y w h frame top left bottom
// right") and restores a window without a frame yet so that a window
// manager framing it there puts the client area back on that rectangle.
std::optional<juce::BorderSize<int>> frameOfState(const juce::String &state)
{
    juce::StringArray tokens;
    tokens.addTokens(state, false);
    tokens.removeEmptyStrings();
    const int first = tokens[0].startsWithIgnoreCase("fs") ? 1 : 0;
    if (tokens.size() != first + 9 || tokens[first + 4] != "frame")
        return std::nullopt;
    return juce::BorderSize<int>(tokens[first + 5].getIntValue(), tokens[first + 6].getIntValue(),
                                 tokens[first + 7].getIntValue(), tokens[first + 8].getIntValue());
}

// The window-state text of a place the desktop shows, as the framework
// writes it.
juce::String stateOfPlace(const DesktopPlace &place)
{
    juce::String text = place.clientArea.toString();
#if JUCE_LINUX || JUCE_BSD
    if (const auto &frame = place.frame)
        text << " frame " << frame->getTop() << ' ' << frame->getLeft() << ' ' << frame->getBottom() << ' '
             << frame->getRight();
#endif
    return text;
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
    if (!restoreStoredState(stored) || useDefaults) {
        setSize(453, static_cast<int>(453.0 / ratio));
        centreWithSize(getWidth(), getHeight());
    } else if (!isFullScreen()) {
        // The place to come back to at the first show: the client area the
        // text describes, where a window manager puts it once it frames the
        // window where the framework placed it.
        hiddenState = stored;
        shownBounds = getBounds();
        if (const auto frame = frameOfState(stored); frame && !getPeer()->getFrameSizeIfPresent())
            shownBounds.translate(frame->getLeft(), frame->getTop());
    }
    placedSize = sizeOf(getBounds());
    keptSize = getBounds();
    placed = true;
    // A start that stays hidden never maps the window: initialise would
    // hide it at once, and a window manager would already have framed it.
    if (useDefaults)
        setVisible(true);
}

// The stored rectangle comes back as it was stored: the framework restores
// through the constrainer, which would fit a size the constrainer never made
// (the default size is not at the ratio below the menu bar) and so move the
// window's bottom edge at every start.
bool TavikApplication::MainWindow::restoreStoredState(const juce::String &stored)
{
    const double ratio = borderConstrainer->getFixedAspectRatio();
    const int minimumWidth = borderConstrainer->getMinimumWidth(), maximumWidth = borderConstrainer->getMaximumWidth();
    const int minimumHeight = borderConstrainer->getMinimumHeight(),
              maximumHeight = borderConstrainer->getMaximumHeight();
    borderConstrainer->setFixedAspectRatio(0.0);
    borderConstrainer->setSizeLimits(1, 1, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    const bool restored = restoreWindowStateFromString(stored);
    borderConstrainer->setFixedAspectRatio(ratio);
    borderConstrainer->setSizeLimits(minimumWidth, minimumHeight, maximumWidth, maximumHeight);
    return restored;
}

// A window manager resizes the window itself (a drag of its frame, a
// keyboard resize, a pager) and may ignore the size hints: a size that the
// constrainer would not give is corrected, keeping the top-left corner. The
// size the window was placed at (default or restored) stands as it is.
void TavikApplication::MainWindow::resized()
{
    DocumentWindow::resized();
    updateWindowManagerHints();
    if (borderConstrainer == nullptr || !placed || correctionPending)
        return;
    correctionPending = true;
    juce::Component::SafePointer<MainWindow> window(this);
    juce::MessageManager::callAsync([window] {
        if (window != nullptr) {
            window->correctionPending = false;
            window->correctSize();
        }
    });
}

void TavikApplication::MainWindow::moved()
{
    DocumentWindow::moved();
    updateWindowManagerHints();
}

// A window manager takes its frame away when the window is hidden and puts
// the bare window where the frame was; it frames a window that is shown
// where the window asks to be (on X11 the framework asks with the frame it
// knows) or, when it did not take the request, where it sees fit. So the
// place is noted while the window is still framed, asked for again before
// the window is shown, and, once the window manager has framed the window,
// looked at and asked for once more if the window is elsewhere.
void TavikApplication::MainWindow::visibilityChanged()
{
    DocumentWindow::visibilityChanged();
    updateWindowManagerHints();
    if (!isVisible()) {
        // Still framed: the place to come back to is where the desktop shows
        // the window now, unless it had yet to reach its place.
        if (keptPlace.isEmpty() && !isFullScreen() && !isMinimised())
            if (const auto place = desktopPlaceOf(*this); place && !place->clientArea.isEmpty()) {
                shownBounds = place->clientArea;
                hiddenState = stateOfPlace(*place);
            }
        stopKeepingPlace();
        return;
    }
    if (shownBounds.isEmpty())
        return;
    keptPlace = shownBounds;
    placeAskedFrom = {};
    placeCorrectionsLeft = 2;
    placeHeldLooks = 0;
    placeLooksLeft = 30000 / kPlaceLookMilliseconds;
    startTimer(kPlaceLookMilliseconds);
}

void TavikApplication::MainWindow::timerCallback()
{
    keepPlace();
}

void TavikApplication::MainWindow::keepPlace()
{
    if (--placeLooksLeft < 0) {
        // Never taken by a window manager (there is none), or never at its place.
        stopKeepingPlace();
        return;
    }
    auto *peer = getPeer();
    const auto place = desktopPlaceOf(*this);
    // Until a window manager has taken the window, and the framework knows
    // the frame it asks with, there is nothing to look at.
    if (peer == nullptr || !place || !place->managed || !place->frame || !peer->getFrameSizeIfPresent())
        return;
    const juce::Rectangle<int> at = place->clientArea;
    if (at == keptPlace) {
        // At its place twice running: a window manager that frames in
        // steps has finished.
        if (++placeHeldLooks >= 2)
            stopKeepingPlace();
        return;
    }
    placeHeldLooks = 0;
    if (at == placeAskedFrom)
        return; // the window manager has still to move it
    if (placeCorrectionsLeft == 0) {
        stopKeepingPlace();
        return;
    }
    --placeCorrectionsLeft;
    placeAskedFrom = at;
    // The framework's record first catches up with the desktop (the window
    // manager leaves the frame where it is), then the place is asked for.
    if (getBounds() != at)
        setBounds(at);
    setBounds(keptPlace);
}

void TavikApplication::MainWindow::stopKeepingPlace()
{
    stopTimer();
    keptPlace = {};
}

// The window goes back to its last place before it is shown, so that a
// window manager frames it there: the bare window goes to that place less
// the frame (the one the framework knows, or before the first framing the
// one the stored text carries), in the framework's record too, and asks to
// be framed there.
void TavikApplication::MainWindow::placeBeforeShowing()
{
    auto *peer = getPeer();
    if (isVisible() || shownBounds.isEmpty() || peer == nullptr)
        return;
    const auto knownFrame = peer->getFrameSizeIfPresent();
    const juce::BorderSize<int> frame =
        knownFrame ? *knownFrame : frameOfState(hiddenState).value_or(juce::BorderSize<int>());
    const juce::Rectangle<int> bare = shownBounds.translated(-frame.getLeft(), -frame.getTop());
    // With the frame known the framework subtracts it itself.
    const juce::Rectangle<int> record = knownFrame ? shownBounds : bare;
    if (getBounds() != record)
        setBounds(record);
    askToBeFramedAt(*this, bare);
}

void TavikApplication::MainWindow::centreOnScreen()
{
    stopKeepingPlace();
    centreWithSize(getWidth(), getHeight());
    // Without a frame known yet, a window manager frames the window where
    // the framework put it, as at a first start with "/default".
    auto *peer = getPeer();
    shownBounds = peer != nullptr && peer->getFrameSizeIfPresent() ? getBounds() : juce::Rectangle<int>();
    hiddenState = {};
}

// On X11 the framework changes a window's always-on-top state by making its
// native window anew while it is shown; a window manager then frames the
// new window where the bare window was (lower by its title bar each time),
// and the new window's first size hints are the constrainer's limits below
// the menu bar, which shrink the largest window. So the window is hidden
// first (its place noted, as at a close), changed while off the screen, and
// shown again at that place, as a shown window comes back.
void TavikApplication::MainWindow::setAlwaysOnTopInPlace(bool onTop)
{
#if JUCE_LINUX || JUCE_BSD
    if (onTop != isAlwaysOnTop() && isVisible() && isOnDesktop() && !isFullScreen() && !isMinimised()) {
        setVisible(false);
        removeFromDesktop();
        setAlwaysOnTop(onTop);
        addToDesktop();
        placeBeforeShowing();
        setVisible(true);
        return;
    }
#endif
    setAlwaysOnTop(onTop);
}

juce::String TavikApplication::MainWindow::getWindowState()
{
    if (isFullScreen() || isMinimised())
        return getWindowStateAsString();
    if (!isVisible() || !keptPlace.isEmpty())
        // Hidden, or still on its way to its place: that place.
        return hiddenState.isNotEmpty() ? hiddenState : getWindowStateAsString();
    if (const auto place = desktopPlaceOf(*this); place && !place->clientArea.isEmpty())
        return stateOfPlace(*place);
    return getWindowStateAsString();
}

void TavikApplication::MainWindow::correctSize()
{
    const juce::Rectangle<int> bounds = getBounds();
    if (sizeOf(bounds) == placedSize)
        return;
    placedSize = {}; // from now on every size is checked
    if (sizeOf(bounds) == sizeOf(keptSize))
        return; // the size kept last, or the panel's own correction arriving
    // The side that follows is the one the window manager did not move (when
    // it moved both, the one it moved less; when it gives the same size
    // again, as at the end of a drag, the same side as before): a drag of
    // the bottom edge resizes the width with it and a drag of the right edge
    // the height, growing or shrinking. During a drag the window manager
    // sizes from where the drag started, whatever the panel made of its last
    // size; a new drag starts from the size kept. So the change is measured
    // from whichever of the two is nearer.
    const auto change = [&bounds](juce::Point<int> from) {
        return std::pair{std::abs(bounds.getWidth() - from.x) / double(std::max(1, from.x)),
                         std::abs(bounds.getHeight() - from.y) / double(std::max(1, from.y))};
    };
    auto [widthChange, heightChange] = change(sizeOf(keptSize));
    if (!proposedSize.isOrigin())
        if (const auto [w, h] = change(proposedSize); w + h < widthChange + heightChange) {
            widthChange = w;
            heightChange = h;
        }
    if (widthChange != 0.0 || heightChange != 0.0)
        widthLeads = widthChange >= heightChange;
    proposedSize = sizeOf(bounds);
    // The limits and the ratio are those of the client area below the bar.
    const int bar = borderConstrainer->menuBarHeight;
    juce::Rectangle<int> corrected = bounds.withTrimmedTop(std::min(bar, bounds.getHeight()));
    borderConstrainer->juce::ComponentBoundsConstrainer::checkBounds(
        corrected, corrected, juce::Desktop::getInstance().getDisplays().getTotalBounds(true), false, false,
        !widthLeads, widthLeads);
    const juce::Rectangle<int> wanted = bounds.withSize(corrected.getWidth(), corrected.getHeight() + bar);
    if (sizeOf(wanted) == sizeOf(bounds)) {
        keptSize = bounds;
        return;
    }
    // A window manager applies its own size again when a drag of its frame
    // ends: that size is corrected again. One that gives the same size back
    // at once, again and again, is not argued with.
    const juce::uint32 now = juce::Time::getMillisecondCounter();
    refusals = sizeOf(bounds) == refusedSize && now - refusedAt < kInsistingMilliseconds ? refusals + 1 : 1;
    refusedSize = sizeOf(bounds);
    refusedAt = now;
    if (refusals > kCorrectionsOfOneSize)
        return;
    keptSize = wanted;
    setBounds(keptSize);
    // A window manager in the middle of a drag may not take the correction,
    // and then end the drag at its own size without telling it again: a
    // look at the desktop a little later.
    juce::Component::SafePointer<MainWindow> window(this);
    juce::Timer::callAfterDelay(kSizeLookMilliseconds, [window] {
        if (window != nullptr)
            window->lookAtShownSize();
    });
}

void TavikApplication::MainWindow::lookAtShownSize()
{
    if (!isVisible() || isFullScreen() || isMinimised())
        return;
    const auto place = desktopPlaceOf(*this);
    if (!place || !place->managed || place->clientArea.isEmpty() || sizeOf(place->clientArea) == sizeOf(keptSize))
        return;
    // The framework's record catches up with the desktop, which checks the
    // size again.
    if (getBounds() != place->clientArea)
        setBounds(place->clientArea);
    else
        correctSize();
}

// The framework's X11 window tells the window manager the constrainer's
// limits less the frame, as if they held for the whole window; ours hold for
// the client area below the menu bar. The window manager gets the limits of
// the client area, menu bar included, from a constrainer of its own.
void TavikApplication::MainWindow::updateWindowManagerHints()
{
#if JUCE_LINUX || JUCE_BSD
    auto *peer = getPeer();
    if (peer == nullptr || borderConstrainer == nullptr)
        return;
    // The framework writes the size hints over the place it asked for
    // whenever it takes a ConfigureNotify: a window manager that reads them
    // so before it takes the window places the window itself. The hints
    // wait until a window manager has taken the shown window.
    const auto place = isVisible() ? desktopPlaceOf(*this) : std::nullopt;
    if (!place || !place->managed) {
        peer->setConstrainer(nullptr);
        return;
    }
    const auto knownFrame = peer->getFrameSizeIfPresent();
    const juce::BorderSize<int> frame = knownFrame ? *knownFrame : juce::BorderSize<int>();
    const int bar = borderConstrainer->menuBarHeight;
    // An unlimited side stays unlimited: the framework's "no limit" is INT_MAX.
    const auto grown = [](int limit, int extra) {
        return limit > std::numeric_limits<int>::max() - extra ? std::numeric_limits<int>::max() : limit + extra;
    };
    hintConstrainer.setSizeLimits(grown(borderConstrainer->getMinimumWidth(), frame.getLeftAndRight()),
                                  grown(borderConstrainer->getMinimumHeight(), bar + frame.getTopAndBottom()),
                                  grown(borderConstrainer->getMaximumWidth(), frame.getLeftAndRight()),
                                  grown(borderConstrainer->getMaximumHeight(), bar + frame.getTopAndBottom()));
    if (peer->getConstrainer() != &hintConstrainer || frame != hintFrame)
        peer->setConstrainer(&hintConstrainer);
    hintFrame = frame;
#endif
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
        panel->saveWindowPosition(getWindowState());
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
            panel->saveWindowPosition(mainWindow->getWindowState());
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
        mainWindow->centreOnScreen();
    }
    showPanel(*panel, *mainWindow);
}
