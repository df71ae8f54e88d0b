// PanelHost.h - what this platform adds to the framework's event loop for
// TavikPan: the Win32 message queue of the calling thread (the framework's
// message thread), pumped whenever it has something, so that the panel's
// listener window gets its device and power notices and its timer as the
// framework's Windows message loop would deliver them.
//
// Platform glue (host code): the panel program's start-up and the panel's
// tests use it; the panel's sources never include it.
#pragma once

// Call on the message thread once the framework is initialised.
void PanelHostAttachMessageQueue();
void PanelHostDetachMessageQueue();

// Lets FindWindowA("Shell_TrayWnd") find the taskbar while the X display
// has a system tray (an owner of the _NET_SYSTEM_TRAY_S<screen> selection),
// and follows the tray as the Windows shell follows its taskbar: the
// program's tray icons leave the desktop with the tray, and a tray that
// comes sends "TaskbarCreated" to the program's windows. Call on the message
// thread once the framework is initialised; detach before it shuts down.
void PanelHostAttachDesktopShell();
void PanelHostDetachDesktopShell();

// Gets every X event that Xlib has already read to the framework within a
// few milliseconds, also when the X server sends nothing more (the
// framework's event loop waits for the display connection to become
// readable). Call on the message thread once the framework is initialised;
// detach before it shuts down.
void PanelHostAttachDisplay();
void PanelHostDetachDisplay();
