// PanelHostDesktop.cpp - the desktop shell as the panel's Win32 calls see
// it on this platform: the taskbar's notification area is there while the
// X display has a system tray. Platform glue (host code).
#include "PanelHost.h"

// The framework's X11 layer: its display connection and Xlib entry points.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <Win32Host.h>

namespace {

// Whether some client owns the system-tray selection of the default screen.
bool displayHasSystemTray()
{
    auto *windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display *display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return false;
    auto *x = juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    const juce::String name = "_NET_SYSTEM_TRAY_S" + juce::String(x->xDefaultScreen(display));
    const Atom selection = juce::XWindowSystemUtilities::Atoms::getCreating(display, name.toRawUTF8());
    return x->xGetSelectionOwner(display, selection) != None;
}

}  // namespace

void PanelHostAttachDesktopShell()
{
    Win32HostSetShellTrayProbe(&displayHasSystemTray);
}
