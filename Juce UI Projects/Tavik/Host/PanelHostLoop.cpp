// PanelHostLoop.cpp - see PanelHost.h. Platform glue (host code).
#include "PanelHost.h"

#include <juce_events/juce_events.h>

#include <windows.h>

#include <Win32Host.h>

namespace {

// The descriptor registered with the event loop, or -1 while detached; it lets a second attach do
// nothing and lets detach unregister the same descriptor.
int attachedQueueFd = -1;

void pumpThreadMessages()
{
    MSG message;
    // Drains every waiting message on each readiness, so nothing queued stays behind until the
    // next wake-up.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
}

}  // namespace

void PanelHostAttachMessageQueue()
{
    if (attachedQueueFd >= 0)
        return;
    attachedQueueFd = Win32HostThreadQueueFd();
    juce::LinuxEventLoop::registerFdCallback(attachedQueueFd, [](int) { pumpThreadMessages(); });
}

void PanelHostDetachMessageQueue()
{
    if (attachedQueueFd < 0)
        return;
    juce::LinuxEventLoop::unregisterFdCallback(attachedQueueFd);
    // Reset so a later attach registers again.
    attachedQueueFd = -1;
}
