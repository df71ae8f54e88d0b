// DesktopWindows.h - how the panel's windows meet the desktop: a dialog
// placed above the panel whether or not a window manager stacks the
// windows, and whether the desktop has a notification area for the tray
// icon.
//
// TavikPan, JUCE message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Stacks the native window of `top` directly above that of `below`. The
// framework's toFront only asks a window manager; without one the stacking
// order is the panel's to set.
void raiseAbove(juce::Component &top, juce::Component &below);

// Whether the desktop has a notification area (the taskbar's tray).
bool systemTrayAvailable();
