/*
 * AsioPanel.cpp - the pipe server, the device listener window and the
 * control-panel request (see AsioPanel.h). User mode.
 */
#include "AsioPanel.h"

#include "AsioDirectSound.h"
#include "AsioHardware.h"

#include <TavikPanelCommand.h>

#include <stdlib.h>
#include <string.h>

HANDLE volatile pipeServerThread = nullptr;
HANDLE volatile pipeHandle = nullptr;
HWND listenerWindow = nullptr;
UINT_PTR listenerTimer = 0;
HDEVNOTIFY listenerNotification = nullptr;

namespace {

/* Driver objects that hold the listener window. */
LONG listenerUsers = 0;

constexpr SIZE_T kWorkerStackBytes = 4096;
constexpr DWORD kPipeDefaultTimeoutMs = 120000;
/* wParam of the WM_SHOWWINDOW that raises the panel. */
constexpr WPARAM kShowPanel = 9;

HANDLE CreatePipeInstance()
{
    HANDLE pipe = CreateNamedPipeA(PANEL_COMMAND_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, PANEL_COMMAND_BYTES,
                                   PANEL_COMMAND_BYTES, kPipeDefaultTimeoutMs, nullptr);
    return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

HANDLE TakePipeHandle()
{
    return InterlockedExchangePointer(const_cast<PVOID volatile *>(&pipeHandle), nullptr);
}

/* The decimal value after the two command letters: leading blanks and a
   sign allowed, ending at the first non-digit. */
LONG CommandValue(const char *message)
{
    return static_cast<LONG>(strtol(message + 2, nullptr, 10));
}

void AskHostToReset(ASIOCallbacks *host)
{
    if (host != nullptr && host->asioMessage != nullptr)
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

} // namespace

// ---- the pipe server ----------------------------------------------------------------------

HANDLE startWorkerThread(LPTHREAD_START_ROUTINE procedure, LPVOID parameter)
{
    HANDLE thread = CreateThread(nullptr, kWorkerStackBytes, procedure, parameter, 0, nullptr);
    if (thread != nullptr)
        SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
    return thread;
}

BOOL startPipeServer()
{
    pipeServerThread = startWorkerThread(pipeServerThreadProc, currentDriver);
    return pipeServerThread != nullptr;
}

BOOL handlePanelCommand(const char *message, DWORD bytes)
{
    if (bytes != PANEL_COMMAND_BYTES)
        return TRUE;
    /* The value is read from a copy that ends in a NUL whatever was sent. */
    char text[PANEL_COMMAND_BYTES + 1];
    memcpy(text, message, PANEL_COMMAND_BYTES);
    text[PANEL_COMMAND_BYTES] = '\0';
    const bool sampleRate = memcmp(text, PANEL_COMMAND_SAMPLE_RATE, 2) == 0;
    const bool latency = memcmp(text, PANEL_COMMAND_LATENCY, 2) == 0;
    const LONG value = CommandValue(text);

    /* The command acts under the driver lock, so that it never meets a host
       call halfway; the host hears of it once the lock is released. */
    ASIOCallbacks host = {};
    bool tellRate = false;
    bool tellBufferSize = false;
    bool tellLatencies = false;
    {
        DriverLockGuard guard;
        AsioDirectSound *d = NotifiedDriver();
        if (d == nullptr)
            return TRUE;
        if (memcmp(text, PANEL_COMMAND_END, 3) == 0)
            return FALSE;
        if (sampleRate) {
            /* The object's own rate is refreshed from the device only by
               init, getLatencies and a createBuffers that changes the
               period. */
            tellRate = IsTableSampleRate(value);
        } else if (latency && value > 0 && IsAsioBufferSize(ULONG(value))) {
            d->stop();
            tellBufferSize = setDeviceBufferSize(ULONG(value), 0) != FALSE;
        }
        /* The rate the panel set, or the period, moves what the device's
           pipeline holds. */
        tellLatencies = (tellRate || tellBufferSize) && d->latenciesChanged();
        if (d->callbacks != nullptr)
            host = *d->callbacks;
        else
            tellRate = tellBufferSize = tellLatencies = false;
    }
    if (tellRate) {
        if (host.sampleRateDidChange != nullptr)
            host.sampleRateDidChange(value);
        if (tellLatencies)
            NotifyLatenciesChanged(host);
        AskHostToReset(&host);
    }
    if (tellBufferSize && host.asioMessage != nullptr) {
        host.asioMessage(kAsioBufferSizeChange, value, nullptr, nullptr);
        if (tellLatencies)
            NotifyLatenciesChanged(host);
        AskHostToReset(&host);
    }
    return TRUE;
}

DWORD WINAPI pipeServerThreadProc(LPVOID parameter)
{
    SetLastError(0);
    pipeHandle = CreatePipeInstance();
    /* One instance at most: a second host process serving the pipe ends
       its server here. */
    while (pipeHandle != nullptr) {
        /* A client that connected before the call is served too. */
        ConnectNamedPipe(pipeHandle, nullptr);
        char message[PANEL_COMMAND_BYTES] = {};
        DWORD bytes = 0;
        if (!ReadFile(pipeHandle, message, sizeof(message), &bytes, nullptr))
            bytes = 0;
        if (!handlePanelCommand(message, bytes)) {
            HANDLE pipe = TakePipeHandle();
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            return 0;
        }
        /* One message per connection. */
        CloseHandle(TakePipeHandle());
        pipeHandle = CreatePipeInstance();
    }
    return 0;
}

void endPipeServer()
{
    HANDLE thread = InterlockedExchangePointer(const_cast<PVOID volatile *>(&pipeServerThread), nullptr);
    if (thread != nullptr) {
        TerminateThread(thread, 0);
        CloseHandle(thread);
    }
    /* The instance would keep the name busy for a later load. */
    if (HANDLE pipe = TakePipeHandle())
        CloseHandle(pipe);
}

// ---- the device listener --------------------------------------------------------------------

void createDeviceListener()
{
    /* One window per process: a second one would hear every removal again. */
    if (listenerUsers++ > 0 && listenerWindow != nullptr)
        return;
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&asioDeviceListenerWndProc), &module);
    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof(windowClass));
    windowClass.lpfnWndProc = asioDeviceListenerWndProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = LISTENER_WINDOW_CLASS;
    SetLastError(0);
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return;
    listenerWindow = CreateWindowExA(0, LISTENER_WINDOW_CLASS, "", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    listenerTimer = 0;
    if (listenerWindow != nullptr)
        listenerTimer = SetTimer(listenerWindow, LISTENER_TIMER_ID, LISTENER_TIMER_MS, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    memset(&filter, 0, sizeof(filter));
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_USB_CONTROL;
    /* Without the registration the listener hears nothing; init goes on. */
    listenerNotification = RegisterDeviceNotificationA(listenerWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void destroyDeviceListener()
{
    /* Another driver object of the process still listens through it. */
    if (listenerUsers > 0 && --listenerUsers > 0)
        return;
    if (listenerNotification != nullptr) {
        UnregisterDeviceNotification(listenerNotification);
        listenerNotification = nullptr;
    }
    if (listenerWindow != nullptr) {
        if (listenerTimer != 0)
            KillTimer(listenerWindow, listenerTimer);
        DestroyWindow(listenerWindow);
    }
    listenerWindow = nullptr;
    listenerTimer = 0;
}

LRESULT CALLBACK asioDeviceListenerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE) {
        const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(lParam);
        if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
            return 0;
        const auto *broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A *>(lParam);
        if (broadcast->dbcc_classguid != GUID_DEVINTERFACE_USB_CONTROL)
            return 0;
        ASIOCallbacks host = {};
        {
            DriverLockGuard guard;
            AsioDirectSound *d = NotifiedDriver();
            if (wParam == DBT_DEVICEREMOVECOMPLETE && d != nullptr && d->hwOpen && d->callbacks != nullptr)
                host = *d->callbacks;
        }
        AskHostToReset(&host);
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// ---- the control panel ------------------------------------------------------------------------

void raisePanel()
{
    if (pipeServerThread == nullptr && !startPipeServer())
        return;
    HWND window = FindWindowExA(nullptr, nullptr, PANEL_WINDOW_CLASS, nullptr);
    if (window == nullptr) {
        ShellExecuteA(nullptr, nullptr, PANEL_PROGRAM, PANEL_ARGUMENTS, nullptr, SW_SHOWNORMAL);
        window = FindWindowExA(nullptr, nullptr, PANEL_WINDOW_CLASS, nullptr);
    }
    if (window != nullptr) {
        PostMessageA(window, WM_SHOWWINDOW, kShowPanel, 0);
        if (SetForegroundWindow(window))
            return;
    }
    SHELLEXECUTEINFOA execute;
    memset(&execute, 0, sizeof(execute));
    execute.cbSize = sizeof(execute);
    execute.fMask = 0;
    execute.lpFile = PANEL_PROGRAM;
    execute.lpParameters = PANEL_ARGUMENTS;
    execute.nShow = SW_SHOWNORMAL;
    ShellExecuteExA(&execute);
}
