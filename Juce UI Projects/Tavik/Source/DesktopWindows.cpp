// DesktopWindows.cpp - see DesktopWindows.h. TavikPan, JUCE message thread.
#include "DesktopWindows.h"

#include <windows.h>

void raiseAbove(juce::Component &top, juce::Component &below)
{
    auto *topPeer = top.getPeer();
    auto *belowPeer = below.getPeer();
    if (topPeer == nullptr || belowPeer == nullptr || topPeer == belowPeer)
        return;
    // The peers restack as (this, other): the other window goes directly
    // below this one.
    topPeer->toBehind(belowPeer);
}

bool systemTrayAvailable()
{
    return FindWindowA("Shell_TrayWnd", nullptr) != nullptr;
}
