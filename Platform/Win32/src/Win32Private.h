/*
 * Win32Private.h - what the Win32 units of the user-mode stand-in share:
 * the NTSTATUS to Win32 error mapping, local handles, and the window and
 * message-queue internals that user32's units use among themselves. Host
 * code of the user-mode stand-in; included after <windows.h>.
 */
#pragma once

#include <windows.h>

#include <Utf16.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavik::win32 {

// ---- errors --------------------------------------------------------------

// The Win32 error a failing NTSTATUS becomes (RtlNtStatusToDosError for the
// statuses the machine's kernel and drivers give).
DWORD DosErrorFromStatus(int32_t status);
// SetLastError(DosErrorFromStatus(status)).
void SetLastStatus(int32_t status);
// SetLastError(error) for a call that fails with FALSE.
inline BOOL FailWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// ---- local handles -----------------------------------------------------------

// Objects of this program alone (events while no machine is attached,
// threads, pipe ends). Their handles lie far above the machine's process
// handles, so the two never meet; CloseHandle and WaitForSingleObject reach
// them through this table.
struct LOCAL_OBJECT {
    virtual ~LOCAL_OBJECT() = default;
    // WaitForSingleObject: WAIT_OBJECT_0 or WAIT_TIMEOUT; objects that are
    // never signalled fail the wait.
    virtual DWORD wait(DWORD timeoutMs)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // CloseHandle: the handle is gone; calls still running on the object
    // (holding a reference) should end.
    virtual void closed() {}
};

bool IsLocalHandle(HANDLE handle);
HANDLE LocalHandleAdd(std::shared_ptr<LOCAL_OBJECT> object);
std::shared_ptr<LOCAL_OBJECT> LocalHandleFind(HANDLE handle);
// Removes the handle; its object, or nullptr for an unknown handle.
std::shared_ptr<LOCAL_OBJECT> LocalHandleTake(HANDLE handle);
template <typename T>
std::shared_ptr<T> LocalHandleFindAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LocalHandleFind(handle));
}

// ---- modules, threads and pipes ---------------------------------------------

// CreateFileA on a pipe name: true when the name is a pipe's, with the
// client's handle or INVALID_HANDLE_VALUE and the error; false when the
// name is no pipe (a device path then).
bool PipeOpenByName(const char *name, HANDLE *handle);
// The running program's file ("" when it cannot be told).
std::string ProgramPath();
// The machine's program folder: $TAVIK_PROGRAM_FOLDER, else the folder of
// the running program.
std::string ProgramFolder();
// Starts a program of that folder by bare name (a name ending in ".exe"
// also finds it without the suffix) with these arguments and the caller's
// environment, without waiting for it: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// or ERROR_NOT_ENOUGH_MEMORY.
DWORD StartProgram(const std::string &file, const std::vector<std::string> &arguments);
// Forgets the window classes a module registered (it is being unloaded).
void ForgetModuleClasses(HINSTANCE instance);
// The multimedia task a thread joined and its priority; unchanged when it
// joined none.
void AvrtTaskOfThread(DWORD threadId, std::string *task, int *priority);
int ThreadPriorityOfId(DWORD threadId);
// Lets TerminateThread end the calling thread inside the blocking call
// that runs between construction and destruction (see TerminateThread).
class TERMINATION_POINT {
public:
    TERMINATION_POINT();
    ~TERMINATION_POINT();

private:
    int previous_;
};

// ---- objects held by pointer ---------------------------------------------------

// What a program holds by a pointer-like handle (device information sets,
// notification registrations): a stale or made-up handle is refused
// instead of followed.
template <typename T>
class LIVE_OBJECTS {
public:
    T *add(std::unique_ptr<T> object)
    {
        std::lock_guard<std::mutex> guard(lock_);
        T *handle = object.get();
        objects_[handle] = std::move(object);
        return handle;
    }
    T *find(const void *handle)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second.get();
    }
    std::unique_ptr<T> take(const void *handle)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = objects_.find(handle);
        if (it == objects_.end())
            return nullptr;
        std::unique_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    std::mutex lock_;
    std::map<const void *, std::unique_ptr<T>> objects_;
};

// ---- device interfaces -------------------------------------------------------

// A device path the machine gives as a program's ANSI text. The stand-in's
// ANSI code page is UTF-8, so the path CreateFileA is given back opens the
// same device whatever its characters.
inline std::string AnsiFromDevicePath(const std::u16string &path)
{
    return Utf16ToUtf8(path);
}

// Device paths ("\\?\...") of the enabled interfaces of a class on the
// machine, as a program sees them; when instancePath is given, only those
// of that device instance ("USB\VID_...\..."), case-insensitive.
std::vector<std::string> PresentInterfacePaths(const GUID &classGuid, const char *instancePath = nullptr);

// ---- message queues and windows --------------------------------------------

struct THREAD_QUEUE;

struct WINDOW {
    HWND handle = nullptr;
    WNDPROC procedure = nullptr;
    HINSTANCE instance = nullptr;
    std::string className;
    std::string title;
    std::shared_ptr<THREAD_QUEUE> queue; // of the thread that created it
};

// The calling thread's queue, created on first use.
std::shared_ptr<THREAD_QUEUE> CurrentQueue();
// A live window, or nullptr.
std::shared_ptr<WINDOW> FindWindowObject(HWND window);
std::vector<std::shared_ptr<WINDOW>> AllWindows();
// Ends the windows of a thread that exits.
void ForgetThreadWindows(const THREAD_QUEUE *queue);

// Posts to the queue; false once its thread has ended.
bool QueuePost(THREAD_QUEUE &queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A system notice to a window: the window's thread hands it to the window
// procedure inside GetMessageA/PeekMessageA. The payload (if any) is what
// lParam points to, kept alive for that call; nothing waits for the result.
bool QueueSend(THREAD_QUEUE &queue, HWND window, UINT message, WPARAM wParam,
               std::shared_ptr<std::vector<uint8_t>> payload);
// Drops what waits for a window that is being destroyed (messages, timers).
void QueueForgetWindow(THREAD_QUEUE &queue, HWND window);
bool QueueIsCurrentThread(const THREAD_QUEUE &queue);

// Calls the window procedure of a live window; 0 when there is none.
LRESULT CallWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace tavik::win32
