// PanelHostDisplay.cpp - see PanelHost.h. Platform glue (host code).
//
// The framework reads X events in a callback of its event loop that runs
// only when the display connection becomes readable. Xlib, though, also
// reads events into its queue whenever a request waits for a reply (the
// framework's repaints, focus changes, window-state and frame queries all
// make such round trips from timers and messages). Events read that way
// wait, unseen, until the X server happens to send something more: a
// window manager's framing of the panel (ReparentNotify, ConfigureNotify),
// its close request or a resize could wait for good, and the framework then
// keeps, and the panel stores, a place the window no longer has. A timer
// looks into Xlib's queue and hands what waits there to the framework's
// callback, as the event loop would, were the connection readable.
#include "PanelHost.h"

// The framework's X11 layer: its display connection and Xlib entry points.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
// Its event loop's callbacks, as a host of plug-ins calls them.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <memory>

namespace {

class QueuedEventWatch final : private juce::Timer {
public:
    QueuedEventWatch() { startTimer(kCheckMilliseconds); }
    ~QueuedEventWatch() override { stopTimer(); }

private:
    // How long an event may wait in Xlib's queue at most.
    static constexpr int kCheckMilliseconds = 50;

    void timerCallback() override
    {
        // The framework's connection once it has opened it: opening it here,
        // before the program counts as a stand-alone application, would
        // leave out its X error handlers and Xlib's thread support.
        auto *windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        ::Display *display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
        if (display == nullptr)
            return;
        auto *x = juce::X11Symbols::getInstance();
        int connection = -1;
        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            // Requests wait in Xlib's output buffer until something flushes
            // it (a round trip, or the framework's callback once events come).
            x->xFlush(display);
            if (x->xEventsQueued(display, QueuedAlready) > 0)
                connection = x->xConnectionNumber(display);
        }
        if (connection >= 0)
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(connection);
    }
};

std::unique_ptr<QueuedEventWatch> watch;

}  // namespace

void PanelHostAttachDisplay()
{
    if (watch == nullptr)
        watch = std::make_unique<QueuedEventWatch>();
}

void PanelHostDetachDisplay()
{
    watch.reset();
}
