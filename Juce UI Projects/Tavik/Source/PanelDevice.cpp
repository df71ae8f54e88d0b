// PanelDevice.cpp - the panel's device access: its DeviceLink, the device
// operations of the main panel, the hidden listener window and the pipe
// writer for TavikAsio.
//
// TavikPan, JUCE message thread. The panel never selects a device: every
// request goes to the interface accepted last (device 0). Functions report
// success as results and otherwise fail silently.
#include "PanelDevice.h"

#include <cfgmgr32.h>
#include <dbt.h>
#include <initguid.h>

#include <TavikControl.h>
#include <TavikPanelCommand.h>

#include <DeviceLink.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

DeviceLink *panelLink = nullptr;
MIXER_STATE mixerStateCache;

namespace {

PANEL_EVENT_CALLBACK eventCallback = nullptr;
PANEL_TASKBAR_CALLBACK taskbarCreatedCallback = nullptr;
void *eventContext = nullptr;
HWND panelListenerWindow = nullptr;
UINT_PTR panelListenerTimer = 0;
HDEVNOTIFY panelDeviceNotification = nullptr;

constexpr UINT_PTR kListenerTimerId = 4711;
constexpr UINT kListenerTimerMs = 500;
constexpr const char *kListenerClass = "ZELDeviceListener";

// The handshake reply TavikDRV gives: +0x0C = 1, +0x10 = 0.
constexpr ULONG kHandshakeReply0C = 1;
constexpr ULONG kHandshakeReply10 = 0;

// Deletes the link at exit if the listener did not; its handles end with
// the process.
struct PanelLinkExitHandler {
    ~PanelLinkExitHandler()
    {
        delete panelLink;
        panelLink = nullptr;
    }
} panelLinkExitHandler;

// One synchronous request on the link's current handle.
bool sendControlRequest(HANDLE handle, CONTROL_REQUEST *request)
{
    DWORD returned = 0;
    return DeviceIoControl(handle, IOCTL_USB_CONTROL_REQUEST, request, sizeof(*request), request, sizeof(*request),
                           &returned, nullptr) != FALSE;
}

HANDLE currentHandle()
{
    return panelLink != nullptr ? panelLink->handles[panelLink->current] : nullptr;
}

}  // namespace

HWND panelListenerWindowHandle()
{
    return panelListenerWindow;
}

// ---- listener ---------------------------------------------------------------------------

void setTaskbarCreatedCallback(PANEL_TASKBAR_CALLBACK callback)
{
    taskbarCreatedCallback = callback;
}

void startDeviceListener(void *context, PANEL_EVENT_CALLBACK callback)
{
    if (panelListenerWindow != nullptr)
        return;
    eventCallback = callback;
    eventContext = context;

    WNDCLASSA windowClass = {};
    windowClass.style = 0;
    windowClass.lpfnWndProc = deviceListenerWndProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kListenerClass;
    if (RegisterClassA(&windowClass) == 0) {
        const DWORD error = GetLastError();
        if (error != 0 && error != ERROR_CLASS_ALREADY_EXISTS)
            return;
    }

    panelListenerWindow = CreateWindowExA(0, kListenerClass, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                          GetModuleHandleA(nullptr), nullptr);
    panelListenerTimer = 0;
    if (panelListenerWindow != nullptr)
        panelListenerTimer = SetTimer(panelListenerWindow, kListenerTimerId, kListenerTimerMs, nullptr);

    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = GUID_DEVINTERFACE_USB_CONTROL;
    panelDeviceNotification = RegisterDeviceNotificationA(panelListenerWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

    dispatchDeviceEvent(ZEL_CallbackEvent_Init);
}

void stopDeviceListener()
{
    if (panelDeviceNotification != nullptr)
        UnregisterDeviceNotification(panelDeviceNotification);
    panelDeviceNotification = nullptr;
    if (panelListenerWindow != nullptr) {
        if (panelListenerTimer != 0)
            KillTimer(panelListenerWindow, panelListenerTimer);
        DestroyWindow(panelListenerWindow);
    }
    // A later start makes the listener anew.
    panelListenerWindow = nullptr;
    panelListenerTimer = 0;
    if (panelLink != nullptr) {
        mapMeterBlock(0, nullptr, nullptr);
        panelLink->closeAll();
        delete panelLink;
        panelLink = nullptr;
    }
}

LRESULT CALLBACK deviceListenerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMESUSPEND)
        dispatchDeviceEvent(ZEL_CallbackEventkIOMessageSystemHasPoweredOn);

    static const UINT taskbarCreated = RegisterWindowMessageA("TaskbarCreated");
    if (message == taskbarCreated && taskbarCreated != 0 && taskbarCreatedCallback != nullptr)
        taskbarCreatedCallback(eventContext);

    if (message == WM_DEVICECHANGE) {
        const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(lParam);
        if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
            return 0;
        const auto *broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A *>(lParam);
        if (!IsEqualGUID(broadcast->dbcc_classguid, GUID_DEVINTERFACE_USB_CONTROL))
            return 0;
        switch (wParam) {
        case DBT_DEVICEARRIVAL:
            dispatchDeviceEvent(ZEL_CallbackEvent_DeviceAttached);
            break;
        case DBT_DEVICEREMOVECOMPLETE:
            dispatchDeviceEvent(ZEL_CallbackEvent_DeviceDetached);
            break;
        case DBT_DEVICEQUERYREMOVE:
            break;
        case DBT_QUERYCHANGECONFIG:
            OutputDebugStringA("DBT_QUERYCHANGECONFIG\n");
            break;
        case DBT_CONFIGCHANGED:
            OutputDebugStringA("DBT_CONFIGCHANGED\n");
            break;
        case DBT_CONFIGCHANGECANCELED:
            OutputDebugStringA("DBT_CONFIGCHANGECANCELED\n");
            break;
        case DBT_DEVICEQUERYREMOVEFAILED:
            OutputDebugStringA("DBT_DEVICEQUERYREMOVEFAILED\n");
            break;
        case DBT_DEVICEREMOVEPENDING:
            OutputDebugStringA("DBT_DEVICEREMOVEPENDING\n");
            break;
        case DBT_DEVICETYPESPECIFIC:
            OutputDebugStringA("DBT_DEVICETYPESPECIFIC\n");
            break;
        case DBT_USERDEFINED:
            OutputDebugStringA("DBT_USERDEFINED\n");
            break;
        default:
            break;
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void dispatchDeviceEvent(int event)
{
    if (panelLink == nullptr) {
        panelLink = new (std::nothrow) DeviceLink();
        if (panelLink == nullptr)
            return;
    }
    const bool held = panelLink->count > 0;
    if (!held)
        panelLink->enumerateDevices(GUID_DEVINTERFACE_USB_CONTROL, kHandshakeReply0C, kHandshakeReply10);
    if (panelLink->count == 0) {
        // No device: the handler still hears the event, with an empty link
        // that is deleted right after.
        if (eventCallback != nullptr) {
            eventCallback(eventContext, panelLink, event);
            if (event == ZEL_CallbackEvent_DeviceDetached)
                panelLink->closeAll();
        }
        delete panelLink;
        panelLink = nullptr;
        return;
    }
    panelLink->current = panelLink->count - 1;
    if (eventCallback == nullptr)
        return;
    if (event == ZEL_CallbackEvent_Init) {
        eventCallback(eventContext, panelLink, ZEL_CallbackEvent_DeviceAttached);
    } else if (event == ZEL_CallbackEvent_DeviceDetached ||
               (event == ZEL_CallbackEvent_DeviceAttached && held)) {
        // The handler unmaps the MeterBlock through the handles first; the
        // link stays allocated and the next event enumerates again.
        eventCallback(eventContext, panelLink, ZEL_CallbackEvent_DeviceDetached);
        if (panelLink != nullptr)
            panelLink->closeAll();
        // With two instruments the link is taken anew at every arrival and
        // removal, so that its device 0 stays the one TavikAsio's link
        // calls device 0 (the interface accepted last): the panel carries
        // on with the device 0 of those present, as if it had just arrived.
        if (panelLink != nullptr &&
            panelLink->enumerateDevices(GUID_DEVINTERFACE_USB_CONTROL, kHandshakeReply0C, kHandshakeReply10) > 0) {
            panelLink->current = panelLink->count - 1;
            eventCallback(eventContext, panelLink, ZEL_CallbackEvent_DeviceAttached);
        }
    } else {
        eventCallback(eventContext, panelLink, event);
    }
}

// ---- device operations ------------------------------------------------------------------------

bool changeSampleRate(double rate)
{
    // The whole state goes back to the device: never a stale or empty copy.
    if (panelLink == nullptr || !panelLink->queryMixerState(&mixerStateCache))
        return false;
    const ULONG newRate = static_cast<ULONG>(rate);
    notifyRateChangePending(mixerStateCache.SampleRate, newRate);
    mixerStateCache.SampleRate = newRate;
    setMixerState(&mixerStateCache);
    // Only a rate read back from the device counts: a link emptied by a
    // removal would otherwise confirm the copy's own new value.
    if (!panelLink->queryMixerState(&mixerStateCache) || static_cast<double>(mixerStateCache.SampleRate) != rate)
        return false;
    notifyRateChanged(newRate);
    return true;
}

void setMixerState(const MIXER_STATE *state)
{
    // The request carries the address of a copy in this process; TavikDRV
    // reads the 304 bytes from there.
    auto *copy = static_cast<MIXER_STATE *>(malloc(sizeof(MIXER_STATE)));
    if (copy == nullptr)
        return;
    memcpy(copy, state, sizeof(MIXER_STATE));
    CONTROL_REQUEST request = {};
    request.Category = CONTROL_CATEGORY_PANEL;
    request.Command = CONTROL_PANEL_SET_MIXER_STATE;
    request.MixerStateAddress = reinterpret_cast<ULONG64>(copy);
    sendControlRequest(currentHandle(), &request);
    free(copy);
}

bool setUsbBuffers(int count)
{
    if (panelLink == nullptr || !panelLink->queryMixerState(&mixerStateCache))
        return false;
    mixerStateCache.UsbBufferCount = static_cast<ULONG>(count);
    setMixerState(&mixerStateCache);
    return true;
}

bool setVolume(int channel, double attenuation)
{
    if (panelLink == nullptr || channel < 0 || channel > 1 || !panelLink->queryMixerState(&mixerStateCache))
        return false;
    mixerStateCache.Attenuation[channel] = static_cast<LONG>(attenuation);
    setMixerState(&mixerStateCache);
    return true;
}

bool setUsbLatency(int frames)
{
    bool succeeded = false;
    // Why the change did not happen, for the caller's alert: no interface
    // opened means no device.
    DWORD error = ERROR_DEVICE_NOT_CONNECTED;
    const HANDLE handle = openControlInterface();
    if (handle != INVALID_HANDLE_VALUE) {
        CONTROL_REQUEST request = {};
        request.Category = CONTROL_CATEGORY_PANEL;
        request.Command = CONTROL_PANEL_SET_BUFFER_SIZE;
        request.BufferFrames = static_cast<ULONG>(frames);
        request.RefuseWhileActive = 0;
        succeeded = sendControlRequest(handle, &request);
        error = succeeded ? ERROR_SUCCESS : GetLastError();
        CloseHandle(handle);
    }
    sendPanelCommand(PANEL_COMMAND_LATENCY, static_cast<unsigned>(frames));
    SetLastError(error);
    return succeeded;
}

void mapMeterBlock(int map, ULONG64 *cookie, void **view)
{
    CONTROL_REQUEST request = {};
    request.Category = CONTROL_CATEGORY_PANEL;
    request.Command = CONTROL_PANEL_MAP_METERS;
    request.Flag = static_cast<ULONG>(map);
    request.MeterAddress = view != nullptr ? reinterpret_cast<ULONG64>(*view) : 0;
    request.MeterCookie = cookie != nullptr ? *cookie : 0;
    if (sendControlRequest(currentHandle(), &request)) {
        if (request.MeterAddress != 0 && view != nullptr)
            *view = reinterpret_cast<void *>(request.MeterAddress);
        if (request.MeterCookie != 0 && cookie != nullptr)
            *cookie = request.MeterCookie;
        return;
    }
    if (view != nullptr)
        *view = nullptr;
    if (cookie != nullptr)
        *cookie = 0;
}

HANDLE openControlInterface()
{
    SetLastError(0);
    char *list = nullptr;
    getDeviceInterfaceList(GUID_DEVINTERFACE_USB_CONTROL, &list);
    // The last path of the list: the interface the link takes as device 0,
    // which every other setting of the panel goes to (with one device, the
    // only one). An empty list opens nothing.
    const char *path = list != nullptr ? list : "";
    for (const char *next = path; *next != '\0'; next += strlen(next) + 1)
        path = next;
    const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (list != nullptr)
        LocalFree(list);
    return handle;
}

void getDeviceInterfaceList(const GUID &guid, char **list)
{
    *list = nullptr;
    GUID classGuid = guid;
    ULONG length = 0;
    CONFIGRET result = CM_Get_Device_Interface_List_Size_ExA(&length, &classGuid, nullptr,
                                                             CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr);
    if (result != CR_SUCCESS)
        return;
    auto *buffer = static_cast<char *>(LocalAlloc(LMEM_ZEROINIT, length));
    if (buffer == nullptr)
        return;
    result = CM_Get_Device_Interface_List_ExA(&classGuid, nullptr, buffer, length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                              nullptr);
    if (result != CR_SUCCESS) {
        LocalFree(buffer);
        return;
    }
    *list = buffer;
}

void sendPipeMessage(const char *text)
{
    const HANDLE pipe =
        CreateFileA(PANEL_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return; // no TavikAsio serving, or its one instance busy: dropped
    PANEL_COMMAND message = {};
    strncpy(message.Text, text, PANEL_COMMAND_MAX_TEXT);
    DWORD written = 0;
    WriteFile(pipe, &message, sizeof(message), &written, nullptr);
    CloseHandle(pipe);
}

void sendPanelCommand(const char *command, unsigned value)
{
    char text[PANEL_COMMAND_BYTES];
    snprintf(text, sizeof(text), "%s%u", command, value);
    sendPipeMessage(text);
}

UINT startWindowsSoundPanel()
{
    return WinExec("rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl,@0,0", SW_SHOWNORMAL);
}
