/*
 * Kernel32.cpp - the kernel32 subset of the user-mode stand-in: device files
 * (and pipe clients, Pipe.cpp) and DeviceIoControl on the machine's kernel,
 * events, the thread's last error, local memory, debug output and the
 * program's module handle. Host code; runs in the calling thread.
 *
 * Handles of device files and events are the kernel's handles of this
 * program's process, so a program can hand an event to a driver in a
 * request. Only while no machine can be reached are events local (an
 * eventfd of this process); their handles are local handles, which never
 * meet a kernel handle value.
 */
#include "EventFd.h"
#include "PortBridge.h"
#include "Win32Private.h"
#include <Win32Host.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>

namespace tavik::win32 {

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

// ---- local events ---------------------------------------------------------------

/* An event of this program while no machine can be reached. */
struct LOCAL_EVENT final : LOCAL_OBJECT {
    EventFd event;
    LOCAL_EVENT(bool manualReset, bool initialState) : event(-1, manualReset, initialState) {}
    DWORD wait(DWORD timeoutMs) override { return event.wait(timeoutMs) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
};

bool IsDevicePath(const char *name)
{
    return strncmp(name, "\\\\?\\", 4) == 0 || strncmp(name, "\\\\.\\", 4) == 0;
}

/* SetEvent and ResetEvent: on the local eventfd, or through the machine. */
BOOL ChangeEvent(HANDLE handle, void (EventFd::*local)(), int32_t (*kernel)(void *))
{
    if (IsLocalHandle(handle)) {
        std::shared_ptr<LOCAL_EVENT> event = LocalHandleFindAs<LOCAL_EVENT>(handle);
        if (event == nullptr)
            return FailWith(ERROR_INVALID_HANDLE);
        ((event->event).*local)();
        return TRUE;
    }
    const int32_t status = kernel(handle);
    if (status < 0) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}

// ---- debug output -------------------------------------------------------------

struct DEBUG_OUTPUT {
    std::mutex lock;
    std::deque<std::string> texts;
    bool toStderr = false;
};

DEBUG_OUTPUT &Debug()
{
    static DEBUG_OUTPUT *state = [] {
        auto *d = new DEBUG_OUTPUT;
        const char *sink = getenv("TAVIK_DEBUG_OUTPUT");
        d->toStderr = sink != nullptr && strcmp(sink, "stderr") == 0;
        return d;
    }();
    return *state;
}

constexpr size_t kDebugTextsKept = 1000;

} // namespace

} // namespace tavik::win32

using namespace tavik::win32;

// ---- errors -------------------------------------------------------------------

WINBASEAPI DWORD WINAPI GetLastError(void)
{
    return tLastError;
}

WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode)
{
    tLastError = dwErrCode;
}

// ---- device files -----------------------------------------------------------------

WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE pipe;
    if (PipeOpenByName(lpFileName, &pipe))
        return pipe;
    /* Otherwise only device paths exist on this system; the kernel answers
       for them. FILE_FLAG_OVERLAPPED is accepted: every request completes
       at once. */
    if (!IsDevicePath(lpFileName)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    void *handle = nullptr;
    const int32_t status = PortOpenDevice(Utf8ToUtf16(lpFileName), dwDesiredAccess, &handle);
    if (status < 0) {
        SetLastStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE)
        return FailWith(ERROR_INVALID_HANDLE);
    if (IsLocalHandle(hObject)) {
        std::shared_ptr<LOCAL_OBJECT> object = LocalHandleTake(hObject);
        if (object == nullptr)
            return FailWith(ERROR_INVALID_HANDLE);
        object->closed();
        return TRUE;
    }
    const int32_t status = PortCloseHandle(hObject);
    if (status < 0) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}

WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped)
{
    if (lpBytesReturned == nullptr && lpOverlapped == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    if (hDevice == nullptr || hDevice == INVALID_HANDLE_VALUE)
        return FailWith(ERROR_INVALID_HANDLE);
    if (IsLocalHandle(hDevice))
        return FailWith(ERROR_INVALID_FUNCTION);
    uint32_t returned = 0;
    const int32_t status = PortDeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                               nOutBufferSize, &returned);
    /* An error status copies nothing back; a warning (e.g. a buffer
       overflow) does, and still fails the call. */
    const bool error = static_cast<uint32_t>(status) >= 0xC0000000u;
    if (error)
        returned = 0;
    if (lpBytesReturned != nullptr)
        *lpBytesReturned = returned;
    if (lpOverlapped != nullptr) {
        /* Every request has completed by now: the record and its event say
           so as they would after a pending request. */
        lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(status));
        lpOverlapped->InternalHigh = returned;
        if (lpOverlapped->hEvent != nullptr)
            SetEvent(lpOverlapped->hEvent);
    }
    /* Warnings and errors both fail the call (NT_SUCCESS is false). */
    if (status < 0) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}

// ---- events and waits ------------------------------------------------------------

WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCSTR lpName)
{
    /* Named events (shared by name between programs) are not part of this
       system; saying so beats handing out an unshared one. */
    if (lpName != nullptr && *lpName != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (PortAttached()) {
        void *handle = PortCreateEvent(bManualReset != FALSE, bInitialState != FALSE);
        if (handle == nullptr)
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return handle;
    }
    auto event = std::make_shared<LOCAL_EVENT>(bManualReset != FALSE, bInitialState != FALSE);
    if (!event->event.valid()) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return LocalHandleAdd(std::move(event));
}

WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent)
{
    return ChangeEvent(hEvent, &EventFd::set, PortSetEvent);
}

WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    return ChangeEvent(hEvent, &EventFd::reset, PortResetEvent);
}

WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    if (IsLocalHandle(hHandle)) {
        std::shared_ptr<LOCAL_OBJECT> object = LocalHandleFind(hHandle);
        if (object == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        return object->wait(dwMilliseconds);
    }
    const int32_t status = PortWaitEvent(hHandle, dwMilliseconds);
    if (status == kStatusSuccess)
        return WAIT_OBJECT_0;
    if (status == kStatusTimeout)
        return WAIT_TIMEOUT;
    SetLastStatus(status);
    return WAIT_FAILED;
}

// ---- local memory ----------------------------------------------------------------------

WINBASEAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    /* Movable blocks are handed out fixed: nothing here compacts memory. */
    void *block = (uFlags & LMEM_ZEROINIT) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

WINBASEAPI HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    free(hMem);
    return nullptr;
}

// ---- debug output and modules ------------------------------------------------------------

WINBASEAPI void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    if (lpOutputString == nullptr)
        return;
    DEBUG_OUTPUT &d = Debug();
    std::lock_guard<std::mutex> guard(d.lock);
    d.texts.emplace_back(lpOutputString);
    if (d.texts.size() > kDebugTextsKept)
        d.texts.pop_front();
    if (d.toStderr)
        fputs(lpOutputString, stderr);
}

WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    /* The program's own module: any stable non-null value serves as the
       instance that window classes are registered under. */
    static char programModule;
    if (lpModuleName == nullptr)
        return reinterpret_cast<HMODULE>(&programModule);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// ---- host API --------------------------------------------------------------------------

std::vector<std::string> Win32HostDebugOutput()
{
    DEBUG_OUTPUT &d = Debug();
    std::lock_guard<std::mutex> guard(d.lock);
    return std::vector<std::string>(d.texts.begin(), d.texts.end());
}

void Win32HostClearDebugOutput()
{
    DEBUG_OUTPUT &d = Debug();
    std::lock_guard<std::mutex> guard(d.lock);
    d.texts.clear();
}
