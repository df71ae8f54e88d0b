// DesktopPlace.cpp - desktopPlaceOf (DesktopWindows.h), apart from the
// Win32 calls: on X11 it reads the X server through the framework's X11
// layer, whose headers and the Win32 ones do not go together.
//
// TavikPan, JUCE message thread.

// The framework includes its X11 layer only where it runs on X11.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DesktopWindows.h"

#include <cstring>

std::optional<DesktopPlace> desktopPlaceOf(const juce::Component &window)
{
    auto *peer = window.isOnDesktop() ? window.getPeer() : nullptr;
    if (peer == nullptr)
        return std::nullopt;
#if JUCE_LINUX || JUCE_BSD
    auto *windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr)
        return std::nullopt;
    const auto handle = reinterpret_cast<::Window>(peer->getNativeHandle());
    const double scale = peer->getPlatformScaleFactor();
    DesktopPlace place;
    place.clientArea =
        juce::Desktop::getInstance().getDisplays().physicalToLogical(windowSystem->getWindowBounds(handle, 0));
    if (const auto frame = windowSystem->getBorderSize(handle))
        place.frame = frame->multipliedBy(1.0 / scale);
    // A window manager has the window in its normal or iconic state while
    // it manages it, and takes WM_STATE away (or sets it withdrawn) when it
    // lets the window go.
    ::Display *display = windowSystem->getDisplay();
    const Atom wmState = windowSystem->getAtoms().state;
    if (wmState == None)
        return place; // no window manager has run on this display
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    const juce::XWindowSystemUtilities::GetXProperty state(display, handle, wmState, 0, 1, false, wmState);
    if (state.success && state.actualFormat == 32 && state.numItems >= 1) {
        long value = 0;
        std::memcpy(&value, state.data, sizeof value);
        place.managed = value == NormalState || value == IconicState;
    }
    return place;
#else
    return DesktopPlace{peer->getBounds(), peer->getFrameSizeIfPresent(), true};
#endif
}

void askToBeFramedAt(const juce::Component &window, const juce::Rectangle<int> &bareArea)
{
#if JUCE_LINUX || JUCE_BSD
    auto *peer = window.isOnDesktop() ? window.getPeer() : nullptr;
    auto *windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (peer == nullptr || windowSystem == nullptr || bareArea.isEmpty())
        return;
    ::Display *display = windowSystem->getDisplay();
    const auto handle = reinterpret_cast<::Window>(peer->getNativeHandle());
    const juce::Rectangle<int> area = juce::Desktop::getInstance().getDisplays().logicalToPhysical(bareArea);
    auto *x = juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    // As the framework writes them when it moves the window.
    if (XSizeHints *hints = x->xAllocSizeHints()) {
        hints->flags = USSize | USPosition;
        hints->x = area.getX();
        hints->y = area.getY();
        hints->width = area.getWidth();
        hints->height = area.getHeight();
        x->xSetWMNormalHints(display, handle, hints);
        x->xFree(hints);
    }
    x->xMoveResizeWindow(display, handle, area.getX(), area.getY(), static_cast<unsigned int>(area.getWidth()),
                         static_cast<unsigned int>(area.getHeight()));
#else
    juce::ignoreUnused(window, bareArea);
#endif
}
