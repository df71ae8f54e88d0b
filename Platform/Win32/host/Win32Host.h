/*
 * Win32Host.h - host-side control of the user-mode stand-in (libwin32):
 * which machine a program's kernel calls go to, the pollable fd of a
 * thread's message queue, power notices, the captured debug output and the
 * threads the program made.
 *
 * Host code for the machine, tests and platform glue (e.g. the panel's event
 * loop, which polls the queue fd); deliverable code never includes it. It
 * uses no Windows types, so it can sit beside <windows.h> or the kernel
 * headers.
 */
#pragma once

#include <string>
#include <vector>

namespace tavik::machine {
class UserPort;
}

#define WIN32_HOST_API __attribute__((visibility("default")))

// Sends this program's kernel calls (device files, events, enumeration,
// device-change notifications) through the given port, e.g. a machine in
// this process (DirectUserPort). nullptr returns to the default: the
// tavik-machine whose runtime folder MachineWire.h's DefaultRuntimeFolder
// names, attached to on first use and again after it went away. The port
// must outlive its use; handles of one port mean nothing to another.
WIN32_HOST_API void Win32HostUsePort(tavik::machine::UserPort *port);

// Uses the tavik-machine of this runtime folder from now on ("" for the
// default). Drops a connection to another machine.
WIN32_HOST_API void Win32HostUseRuntimeFolder(const std::string &runtimeFolder);

// Whether the program is attached to a machine now (connecting if needed).
WIN32_HOST_API bool Win32HostMachineAvailable();

// The calling thread's message queue as a file descriptor that polls
// readable while a message is waiting or a timer is due (GetMessageA or
// PeekMessageA then has something). Creates the queue; valid while the
// thread lives.
WIN32_HOST_API int Win32HostThreadQueueFd();

// Sends WM_POWERBROADCAST with this PBT_xxx code to every window of the
// program, as the system does around sleep (the machine does it for its
// programs).
WIN32_HOST_API void Win32HostBroadcastPower(unsigned event);

// The desktop shell's notification area: FindWindowA("Shell_TrayWnd")
// finds the taskbar while this probe says the desktop has a tray (a GUI
// program's start-up sets it from its display). Without a probe there is
// no taskbar.
WIN32_HOST_API void Win32HostSetShellTrayProbe(bool (*probe)());
// Sends the registered message "TaskbarCreated" to every window of the
// program, as the shell does when its notification area is made anew (the
// desktop's tray has come): programs put their tray icons back.
WIN32_HOST_API void Win32HostBroadcastTaskbarCreated();

// OutputDebugStringA texts since the last clear (the newest 1000); with
// TAVIK_DEBUG_OUTPUT=stderr they are also written to standard error.
WIN32_HOST_API std::vector<std::string> Win32HostDebugOutput();
WIN32_HOST_API void Win32HostClearDebugOutput();

// A thread the program made with CreateThread that still runs: its id, the
// priority it was given (THREAD_PRIORITY_xxx) and the multimedia task it
// joined through avrt ("" when none) with that task's AVRT_PRIORITY_xxx.
struct Win32HostThread {
    unsigned id = 0;
    int priority = 0;
    std::string mmTask;
    int mmPriority = 0;
};
WIN32_HOST_API std::vector<Win32HostThread> Win32HostThreads();
