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
/* The instance whose command the pipe server is handling, while pipeHandle
   listens for the next one. */
HANDLE volatile pipeConnection = nullptr;
/* The stream's pipe server and the instance it serves. */
HANDLE volatile streamPipeThread = nullptr;
HANDLE volatile streamPipeHandle = nullptr;
/* This process streams (announceStreaming). */
LONG volatile processStreams = 0;
/* The stream's pipe server's own instance it waits on while this process
   does not stream, and the thread id in its name. */
HANDLE volatile streamIdleHandle = nullptr;
LONG volatile streamPipeThreadId = 0;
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

/* How long the stream's pipe server waits before it tries a name taken
   again, and how long a command passed on waits for the stream's server
   to take it (it keeps one instance: the next one follows as soon as it
   has read a command). */
constexpr DWORD kStreamPollMs = 20;
constexpr DWORD kRelayWaitMs = 1000;
constexpr DWORD kRelayRetryMs = 2;

/* Every process that has the driver loaded serves the panel's pipe: any
   number of instances. The stream's pipe has one, its streaming process's. */
HANDLE CreatePipeInstance(const char *name = PANEL_COMMAND_PIPE_NAME, DWORD instances = PIPE_UNLIMITED_INSTANCES)
{
    HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   instances, PANEL_COMMAND_BYTES, PANEL_COMMAND_BYTES, kPipeDefaultTimeoutMs, nullptr);
    return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

HANDLE TakeHandle(HANDLE volatile *handle)
{
    return InterlockedExchangePointer(const_cast<PVOID volatile *>(handle), nullptr);
}

HANDLE CurrentHandle(HANDLE volatile *handle)
{
    return ReadPointerAcquire(const_cast<PVOID const volatile *>(handle));
}

void PublishHandle(HANDLE volatile *handle, HANDLE value)
{
    WritePointerRelease(const_cast<PVOID volatile *>(handle), value);
}

/* One message of a connection: what arrived of its 20 bytes. */
DWORD ReadCommand(HANDLE pipe, char *message)
{
    DWORD bytes = 0;
    if (!ReadFile(pipe, message, PANEL_COMMAND_BYTES, &bytes, nullptr))
        bytes = 0;
    return bytes;
}

bool Streams()
{
    return InterlockedCompareExchange(&processStreams, 0, 0) != 0;
}

/* Passes a command on to the process that streams; FALSE when none does
   (no instance of the stream's pipe). */
BOOL RelayToStream(const char *message)
{
    for (DWORD waited = 0;; waited += kRelayRetryMs) {
        HANDLE pipe =
            CreateFileA(STREAM_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            const BOOL sent = WriteFile(pipe, message, PANEL_COMMAND_BYTES, &written, nullptr);
            CloseHandle(pipe);
            return sent && written == PANEL_COMMAND_BYTES;
        }
        if (GetLastError() != ERROR_PIPE_BUSY || waited >= kRelayWaitMs)
            return FALSE;
        Sleep(kRelayRetryMs);
    }
}

/* The name of the stream's pipe server's own instance: the prefix and
   its thread's ID in hexadecimal (a narrow name, as CreateNamedPipeA
   takes). */
void IdlePipeName(char *name, LONG threadId)
{
    wsprintfA(name, "%s%X", STREAM_IDLE_PIPE_PREFIX, unsigned(threadId));
}

/* Wakes the stream's pipe server out of its wait for a connection on a
   pipe: the stream's, so that it sees the stream has ended, or its own,
   so that it sees one has begun. */
void PokePipe(const char *name)
{
    HANDLE pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE)
        CloseHandle(pipe);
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
    if (pipeServerThread != nullptr && streamPipeThread == nullptr)
        streamPipeThread = startWorkerThread(streamPipeThreadProc, nullptr);
    return pipeServerThread != nullptr;
}

void announceStreaming(BOOL streaming)
{
    const LONG was = InterlockedExchange(&processStreams, streaming ? 1 : 0);
    if (was != 0 && !streaming)
        PokePipe(STREAM_COMMAND_PIPE_NAME);
    const LONG server = InterlockedCompareExchange(&streamPipeThreadId, 0, 0);
    if (was == 0 && streaming && server != 0) {
        char name[64];
        IdlePipeName(name, server);
        PokePipe(name);
    }
}

BOOL handlePanelCommand(const char *message, DWORD bytes, BOOL relayed)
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
            /* A second change of the period here would restart the device's
               streams under the stream of the process that has just taken
               the command. */
            if (relayed) {
                tellBufferSize = true;
            } else {
                d->stop();
                tellBufferSize = setDeviceBufferSize(ULONG(value), 0) != FALSE;
            }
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
    PublishHandle(&pipeHandle, CreatePipeInstance());
    while (CurrentHandle(&pipeHandle) != nullptr) {
        /* A client that connected before the call is served too. */
        ConnectNamedPipe(CurrentHandle(&pipeHandle), nullptr);
        /* The next instance listens while this one's command is handled:
           a panel that sends meanwhile is not turned away as busy. */
        PublishHandle(&pipeConnection, TakeHandle(&pipeHandle));
        PublishHandle(&pipeHandle, CreatePipeInstance());
        char message[PANEL_COMMAND_BYTES] = {};
        const DWORD bytes = ReadCommand(CurrentHandle(&pipeConnection), message);
        /* The process that streams must hear it, whichever process the
           panel reached; this one's own host hears it as well. */
        const BOOL relayed = bytes == PANEL_COMMAND_BYTES && memcmp(message, PANEL_COMMAND_END, 3) != 0 &&
                             !Streams() && RelayToStream(message);
        if (!handlePanelCommand(message, bytes, relayed)) {
            HANDLE pipe = TakeHandle(&pipeConnection);
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            if (HANDLE next = TakeHandle(&pipeHandle))
                CloseHandle(next);
            return 0;
        }
        /* One message per connection. */
        CloseHandle(TakeHandle(&pipeConnection));
        if (CurrentHandle(&pipeHandle) == nullptr)
            PublishHandle(&pipeHandle, CreatePipeInstance());
    }
    return 0;
}

DWORD WINAPI streamPipeThreadProc(LPVOID parameter)
{
    /* Its own instance, made before anyone can look for it: a start that
       comes before the thread waits on it finds it listening. */
    char idleName[64];
    IdlePipeName(idleName, LONG(GetCurrentThreadId()));
    PublishHandle(&streamIdleHandle, CreatePipeInstance(idleName, 1));
    InterlockedExchange(&streamPipeThreadId, LONG(GetCurrentThreadId()));
    for (;;) {
        if (!Streams()) {
            /* The name is free for another process's stream. */
            if (HANDLE pipe = TakeHandle(&streamPipeHandle))
                CloseHandle(pipe);
            /* Until a start wakes it (a pipe wait, where the process's
               detach can end the thread). */
            HANDLE idle = CurrentHandle(&streamIdleHandle);
            if (idle == nullptr) {
                Sleep(kStreamPollMs);
                continue;
            }
            ConnectNamedPipe(idle, nullptr);
            DisconnectNamedPipe(idle);
            continue;
        }
        if (CurrentHandle(&streamPipeHandle) == nullptr) {
            /* Another process may still hold the name as its stream ends. */
            HANDLE pipe = CreatePipeInstance(STREAM_COMMAND_PIPE_NAME, 1);
            if (pipe == nullptr) {
                Sleep(kStreamPollMs);
                continue;
            }
            PublishHandle(&streamPipeHandle, pipe);
        }
        ConnectNamedPipe(CurrentHandle(&streamPipeHandle), nullptr);
        HANDLE connection = TakeHandle(&streamPipeHandle);
        char message[PANEL_COMMAND_BYTES] = {};
        const DWORD bytes = ReadCommand(connection, message);
        CloseHandle(connection);
        /* The next instance listens while this command is handled. */
        if (Streams())
            PublishHandle(&streamPipeHandle, CreatePipeInstance(STREAM_COMMAND_PIPE_NAME, 1));
        handlePanelCommand(message, bytes);
    }
}

void endPipeServer()
{
    HANDLE volatile *const servers[] = {&pipeServerThread, &streamPipeThread};
    for (HANDLE volatile *server : servers) {
        if (HANDLE thread = TakeHandle(server)) {
            TerminateThread(thread, 0);
            CloseHandle(thread);
        }
    }
    /* An instance would keep the name busy for a later load. */
    HANDLE volatile *const instances[] = {&pipeHandle, &pipeConnection, &streamPipeHandle, &streamIdleHandle};
    for (HANDLE volatile *instance : instances)
        if (HANDLE pipe = TakeHandle(instance))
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
