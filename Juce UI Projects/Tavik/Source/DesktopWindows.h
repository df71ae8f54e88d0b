// DesktopWindows.h - how the panel's windows meet the desktop: a dialog
// placed above the panel whether or not a window manager stacks the
// windows, and whether the desktop has a notification area for the tray
// icon, and where the desktop shows a window.
//
// TavikPan, JUCE message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

// Stacks the native window of `top` directly above that of `below`. The
// framework's toFront only asks a window manager; without one the stacking
// order is the panel's to set.
void raiseAbove(juce::Component &top, juce::Component &below);

// Whether the desktop has a notification area (the taskbar's tray).
bool systemTrayAvailable();

// Where the desktop shows a top-level window now: its client area on the
// screen, the frame a window manager has put around it (none without one)
// and whether a window manager has taken the window (placed and framed it;
// on X11 it then gives the window a WM_STATE). On X11 the framework's own
// record follows the window manager's framing only as it takes the window
// manager's events, which may come later or not at all; this asks the X
// server, as the framework's window on Windows asks Windows each time.
struct DesktopPlace {
    juce::Rectangle<int> clientArea;
    std::optional<juce::BorderSize<int>> frame;
    bool managed = false;
};
std::optional<DesktopPlace> desktopPlaceOf(const juce::Component &window);

// Asks, right before a window is shown, that a window manager frame it with
// its bare window (the client area less the frame) on this rectangle: the
// window goes there and says it was put there by its user, as the framework
// does only when its own record of the window changes (and which a window
// manager needs, or it places the window where it sees fit). On X11 only.
void askToBeFramedAt(const juce::Component &window, const juce::Rectangle<int> &bareArea);
