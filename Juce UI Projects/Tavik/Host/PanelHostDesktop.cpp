// PanelHostDesktop.cpp - the desktop shell as the panel's Win32 calls see
// it on this platform: the taskbar's notification area is there while the
// X display has a system tray, and it comes and goes with the tray as the
// Windows shell's does with the taskbar. Platform glue (host code).
#include "PanelHost.h"

// The framework's X11 layer: its display connection and Xlib entry points.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <Win32Host.h>

#include <memory>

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

// Follows the owner of the system-tray selection on an X connection of its
// own. An icon that a tray holds is a window inside the tray's: when the
// tray goes, a tray that keeps its icons through its save set leaves them
// on the root window as little top-level windows (which a window manager
// frames), and one that does not destroys them. On Windows the icons go
// with the taskbar, and a new taskbar sends "TaskbarCreated" to every
// window so that programs put their icons back. Here the same: when the
// owner goes or changes, the program's tray icons leave the desktop; when
// an owner comes, the program's windows hear "TaskbarCreated".
class SystemTrayWatch final : private juce::Timer {
public:
    // An owner that gives the selection up without a word is seen by the
    // timer's look.
    SystemTrayWatch() { startTimer(kLookMilliseconds); }

    ~SystemTrayWatch() override
    {
        stopTimer();
        if (display == nullptr)
            return;
        juce::LinuxEventLoop::unregisterFdCallback(connection);
        juce::X11Symbols::getInstance()->xCloseDisplay(display);
    }

private:
    static constexpr int kLookMilliseconds = 500;

    void timerCallback() override
    {
        if (display == nullptr)
            open();
        else
            check();
    }

    // Once the framework has its own connection (and with it Xlib's entry
    // points): the watch's connection, and the owner there is now.
    void open()
    {
        auto *windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
            return;
        auto *x = juce::X11Symbols::getInstance();
        display = x->xOpenDisplay(nullptr);
        if (display == nullptr)
            return;
        const juce::String name = "_NET_SYSTEM_TRAY_S" + juce::String(x->xDefaultScreen(display));
        selection = juce::XWindowSystemUtilities::Atoms::getCreating(display, name.toRawUTF8());
        // A tray that comes announces itself to the root window (MANAGER).
        x->xSelectInput(display, x->xDefaultRootWindow(display), StructureNotifyMask);
        owner = watchOwner();
        connection = x->xConnectionNumber(display);
        juce::LinuxEventLoop::registerFdCallback(connection, [this](int) { check(); });
    }

    // The owner now, whose going (DestroyNotify) this connection hears.
    ::Window watchOwner()
    {
        auto *x = juce::X11Symbols::getInstance();
        const ::Window now = x->xGetSelectionOwner(display, selection);
        if (now != None)
            x->xSelectInput(display, now, StructureNotifyMask);
        return now;
    }

    void check()
    {
        auto *x = juce::X11Symbols::getInstance();
        // The owner's window gone: a tray that comes next may have a window
        // of the same number.
        bool ownerGone = false;
        while (x->xPending(display) > 0) {
            XEvent event;
            x->xNextEvent(display, &event);
            if (event.type == DestroyNotify && event.xdestroywindow.window == owner)
                ownerGone = true;
        }
        if (x->xGetSelectionOwner(display, selection) == owner && !ownerGone)
            return;
        const ::Window now = watchOwner();
        if (owner != None)
            withdrawTrayIcons();
        owner = now;
        if (owner != None)
            Win32HostBroadcastTaskbarCreated();
    }

    static void withdrawTrayIcons()
    {
        auto &desktop = juce::Desktop::getInstance();
        for (int i = desktop.getNumComponents(); --i >= 0;)
            if (auto *icon = dynamic_cast<juce::SystemTrayIconComponent *>(desktop.getComponent(i)))
                icon->removeFromDesktop();
    }

    ::Display *display = nullptr;
    Atom selection = None;
    ::Window owner = None;
    int connection = -1;
};

std::unique_ptr<SystemTrayWatch> trayWatch;

}  // namespace

void PanelHostAttachDesktopShell()
{
    Win32HostSetShellTrayProbe(&displayHasSystemTray);
    if (trayWatch == nullptr)
        trayWatch = std::make_unique<SystemTrayWatch>();
}

void PanelHostDetachDesktopShell()
{
    trayWatch.reset();
}
