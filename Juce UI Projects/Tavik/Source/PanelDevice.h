// PanelDevice.h - the panel's access to the drivers: its DeviceLink to
// TavikDRV and the operations the main panel calls to change the device,
// the hidden listener window that turns Windows device and power notices
// into the panel's device events, and the writer of the PanelCommand
// messages that keep an ASIO host informed through TavikAsio's pipe.
//
// TavikPan, JUCE message thread (which is also the listener window's
// thread); no lock is needed inside the panel.
#pragma once

#include <windows.h>

#include <TavikMeter.h>
#include <TavikMixer.h>

class DeviceLink;

// The device events handed to the panel's callback.
enum ZEL_CallbackEvent {
    ZEL_CallbackEvent_DeviceAttached = 1,
    ZEL_CallbackEvent_DeviceDetached = 2,
    ZEL_CallbackEvent_ConfigurationChanged = 3,
    ZEL_CallbackEvent_Init = 4,
    ZEL_CallbackEvent_kIOMessageSystemWillSleep = 5,
    ZEL_CallbackEventkIOMessageSystemWillPowerOn = 6,
    ZEL_CallbackEventkIOMessageSystemHasPoweredOn = 7,
};

typedef void (*PANEL_EVENT_CALLBACK)(void *context, DeviceLink *link, int event);

// The main panel's handler (MainComponent.cpp): handleDeviceEvent on the
// context when there is one.
void deviceEventCallback(void *context, DeviceLink *link, int event);

// The panel's link: created by the first device event, emptied by a
// removal, deleted when the listener stops and at process exit.
extern DeviceLink *panelLink;
// The panel's copy of the MixerState: read from the device, changed in one
// field, written back whole.
extern MIXER_STATE mixerStateCache;

// The listener window "ZELDeviceListener" with its 500 ms timer and its
// registration for GUID_DEVINTERFACE_USB_CONTROL, then event 4. Once per
// process; a second start does nothing.
void startDeviceListener(void *context, PANEL_EVENT_CALLBACK callback = deviceEventCallback);
// The shell's "TaskbarCreated" notice, which the listener window also
// receives: the desktop's notification area is there (again), and the main
// panel puts its tray icon in it. Called with the listener's context.
typedef void (*PANEL_TASKBAR_CALLBACK)(void *context);
void setTaskbarCreatedCallback(PANEL_TASKBAR_CALLBACK callback);
void stopDeviceListener();
void dispatchDeviceEvent(int event);
LRESULT CALLBACK deviceListenerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HWND panelListenerWindowHandle();

bool changeSampleRate(double rate);
void setMixerState(const MIXER_STATE *state);
bool setUsbBuffers(int count);
bool setVolume(int channel, double attenuation);
// The buffer size in frames, applied by TavikDRV even while streams run.
// On failure GetLastError tells why: ERROR_DEVICE_NOT_CONNECTED when no
// device could be opened, else the error of the driver's refusal.
bool setUsbLatency(int frames);
void mapMeterBlock(int map, ULONG64 *cookie, void **view);
HANDLE openControlInterface();
void getDeviceInterfaceList(const GUID &guid, char **list);
// Writes one 20-byte PanelCommand (at most 19 characters) to TavikAsio's
// pipe; dropped when no server takes it.
void sendPipeMessage(const char *text);

// "sr" or "lc" with the value in decimal digits: a PanelCommand text.
void sendPanelCommand(const char *command, unsigned value);

// The Windows sound control panel, started with WinExec.
UINT startWindowsSoundPanel();
