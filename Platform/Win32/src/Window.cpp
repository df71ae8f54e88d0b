/*
 * Window.cpp - user32's window classes and windows in the user-mode
 * stand-in. Windows here are message targets only: nothing is drawn. A
 * window belongs to the thread that created it; its messages and timers go
 * through that thread's queue (MessageQueue.cpp). Host code; runs in the
 * calling thread.
 */
#include "Win32Private.h"
#include <Win32Host.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace tavik::win32 {

namespace {

struct WINDOW_CLASS {
    std::string name; /* as registered */
    HINSTANCE instance;
    WNDPROC procedure;
    ATOM atom;
};

// Shared by every thread of the process and guarded by lock. Classes are keyed by their
// upper-cased name, and each name holds one entry per registering module. Windows are keyed by
// HWND; handles only grow, so iterating the map follows creation order.
struct WINDOWS {
    std::mutex lock;
    std::map<std::string, std::vector<WINDOW_CLASS>> classes; /* by upper-case name */
    std::map<HWND, std::shared_ptr<WINDOW>> windows;
    ATOM nextAtom = 0xC000; /* where registered class atoms start */
    // Window handles start here and grow by 2. They stay even and above the taskbar handle 0x10004
    // that FindWindowExA hands out.
    uintptr_t nextWindow = 0x10010;
};

WINDOWS &Windows()
{
    // Never deleted, so the state stays usable while static objects are destroyed at exit.
    static WINDOWS *state = new WINDOWS;
    return *state;
}

// Upper-cases ASCII letters only; other bytes, including UTF-8 sequences, compare exactly. So
// "myClass" finds "MYCLASS", but accented letters must match case.
std::string UpperName(const char *name)
{
    std::string upper = name;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

/* The class of a module, or failing that of any module. */
const WINDOW_CLASS *FindClass(WINDOWS &w, const char *name, HINSTANCE instance)
{
    // A class that hInstance registered under this name wins. Otherwise the earliest remaining
    // registration is used, so module B can create a window of a class only module A registered.
    auto it = w.classes.find(UpperName(name));
    if (it == w.classes.end() || it->second.empty())
        return nullptr;
    for (const WINDOW_CLASS &c : it->second)
        if (c.instance == instance)
            return &c;
    return &it->second.front();
}

// Removes the entry under the lock, then drops the window's queued messages and timers outside it.
// The copied shared_ptr keeps the WINDOW and its queue alive for that step. An unknown handle is
// ignored, so forgetting twice does nothing.
void Forget(HWND handle)
{
    std::shared_ptr<WINDOW> window;
    {
        WINDOWS &w = Windows();
        std::lock_guard<std::mutex> guard(w.lock);
        auto it = w.windows.find(handle);
        if (it == w.windows.end())
            return;
        window = it->second;
        w.windows.erase(it);
    }
    QueueForgetWindow(*window->queue, handle);
}

} // namespace

std::shared_ptr<WINDOW> FindWindowObject(HWND handle)
{
    WINDOWS &w = Windows();
    std::lock_guard<std::mutex> guard(w.lock);
    auto it = w.windows.find(handle);
    return it == w.windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WINDOW>> AllWindows()
{
    WINDOWS &w = Windows();
    std::lock_guard<std::mutex> guard(w.lock);
    std::vector<std::shared_ptr<WINDOW>> all;
    for (auto &entry : w.windows)
        all.push_back(entry.second);
    return all;
}

void ForgetThreadWindows(const THREAD_QUEUE *queue)
{
    // Handles are collected under the lock and forgotten afterwards, because Forget takes the same
    // non-recursive mutex.
    std::vector<HWND> ended;
    {
        WINDOWS &w = Windows();
        std::lock_guard<std::mutex> guard(w.lock);
        for (auto &entry : w.windows)
            if (entry.second->queue.get() == queue)
                ended.push_back(entry.first);
    }
    for (HWND handle : ended)
        Forget(handle);
}

// Windows already created keep working after their class goes, because each copied the procedure
// pointer when it was made.
void ForgetModuleClasses(HINSTANCE instance)
{
    WINDOWS &w = Windows();
    std::lock_guard<std::mutex> guard(w.lock);
    for (auto it = w.classes.begin(); it != w.classes.end();) {
        std::erase_if(it->second, [instance](const WINDOW_CLASS &c) { return c.instance == instance; });
        it = it->second.empty() ? w.classes.erase(it) : std::next(it);
    }
}

LRESULT CallWindow(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<WINDOW> window = FindWindowObject(handle);
    // The held shared_ptr keeps the WINDOW alive even when its procedure destroys the window
    // during the call.
    return window == nullptr ? 0 : window->procedure(handle, message, wParam, lParam);
}

} // namespace tavik::win32

using namespace tavik::win32;

WINUSERAPI ATOM WINAPI RegisterClassA(const WNDCLASSA *lpWndClass)
{
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WINDOWS &w = Windows();
    std::lock_guard<std::mutex> guard(w.lock);
    // operator[] creates the name's vector on first registration. A second registration of the
    // same name by the same hInstance fails; another module may register it again under a new
    // atom.
    std::vector<WINDOW_CLASS> &named = w.classes[UpperName(lpWndClass->lpszClassName)];
    for (const WINDOW_CLASS &c : named)
        if (c.instance == lpWndClass->hInstance) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    const ATOM atom = w.nextAtom++;
    named.push_back(WINDOW_CLASS{lpWndClass->lpszClassName, lpWndClass->hInstance, lpWndClass->lpfnWndProc, atom});
    return atom;
}

WINUSERAPI HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                                       int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                                       HINSTANCE hInstance, LPVOID lpParam)
{
    auto window = std::make_shared<WINDOW>();
    {
        WINDOWS &w = Windows();
        // The window enters the map, tied to the calling thread's queue, before WM_NCCREATE. The
        // lock is released before the procedure runs, so the procedure can call functions that
        // take it.
        std::lock_guard<std::mutex> guard(w.lock);
        const WINDOW_CLASS *windowClass = lpClassName != nullptr ? FindClass(w, lpClassName, hInstance) : nullptr;
        if (windowClass == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        window->handle = reinterpret_cast<HWND>(w.nextWindow);
        w.nextWindow += 2;
        window->procedure = windowClass->procedure;
        window->instance = hInstance;
        window->className = windowClass->name;
        window->title = lpWindowName != nullptr ? lpWindowName : "";
        window->queue = CurrentQueue();
        w.windows[window->handle] = window;
    }
    // Both creation messages get this stack structure through lParam; it is valid only during
    // those calls.
    CREATESTRUCTA create{lpParam, hInstance, hMenu,  hWndParent, nHeight, nWidth,
                         Y,       X,         LONG(dwStyle), lpWindowName, lpClassName, dwExStyle};
    const LPARAM createParam = reinterpret_cast<LPARAM>(&create);
    /* A window whose procedure refuses WM_NCCREATE or WM_CREATE is not made. */
    if (window->procedure(window->handle, WM_NCCREATE, 0, createParam) == FALSE) {
        // A refused WM_NCCREATE only removes the window. A refused WM_CREATE goes through
        // DestroyWindow, so the procedure still receives WM_DESTROY and WM_NCDESTROY.
        Forget(window->handle);
        return nullptr;
    }
    if (window->procedure(window->handle, WM_CREATE, 0, createParam) == -1) {
        DestroyWindow(window->handle);
        return nullptr;
    }
    return window->handle;
}

WINUSERAPI BOOL WINAPI DestroyWindow(HWND hWnd)
{
    std::shared_ptr<WINDOW> window = FindWindowObject(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the thread that created the window may destroy it; other threads get
    // ERROR_ACCESS_DENIED and the window stays.
    if (!QueueIsCurrentThread(*window->queue)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    window->procedure(hWnd, WM_DESTROY, 0, 0);
    window->procedure(hWnd, WM_NCDESTROY, 0, 0);
    Forget(hWnd);
    return TRUE;
}

WINUSERAPI LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    // TRUE lets creation proceed and grants power requests; WM_CLOSE destroys the window. Every
    // other message yields 0.
    switch (Msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_POWERBROADCAST:
        return TRUE;
    default:
        return 0;
    }
}

namespace {

std::atomic<bool (*)()> shellTrayProbe{nullptr};

/* The taskbar is the shell's window, not the program's: it has a handle of
 * its own below those the program's windows get. */
const HWND kShellTrayWindow = reinterpret_cast<HWND>(uintptr_t(0x10004));

} // namespace

void Win32HostSetShellTrayProbe(bool (*probe)())
{
    shellTrayProbe = probe;
}

WINUSERAPI HWND WINAPI FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow)
{
    // Only this exact taskbar query is answered from the host probe. Without a probe, or when it
    // answers false, no taskbar is found and the last error is cleared.
    if (hWndParent == nullptr && hWndChildAfter == nullptr && lpszClass != nullptr &&
        UpperName(lpszClass) == "SHELL_TRAYWND" && lpszWindow == nullptr) {
        bool (*probe)() = shellTrayProbe;
        if (probe != nullptr && probe())
            return kShellTrayWindow;
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    // Only top-level or message-only searches are served; both scan every window of the process.
    if (hWndParent != nullptr && hWndParent != HWND_MESSAGE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const std::string wanted = lpszClass != nullptr ? UpperName(lpszClass) : std::string();
    WINDOWS &w = Windows();
    std::lock_guard<std::mutex> guard(w.lock);
    /* Handles grow with creation, so the map is in creation order. */
    auto it = hWndChildAfter != nullptr ? w.windows.upper_bound(hWndChildAfter) : w.windows.begin();
    for (; it != w.windows.end(); ++it) {
        const WINDOW &window = *it->second;
        if (lpszClass != nullptr && UpperName(window.className.c_str()) != wanted)
            continue;
        if (lpszWindow != nullptr && window.title != lpszWindow)
            continue;
        return window.handle;
    }
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

WINUSERAPI UINT WINAPI RegisterWindowMessageA(LPCSTR lpString)
{
    if (lpString == nullptr || *lpString == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    static std::mutex lock;
    static std::vector<std::string> names;
    // Names match case-insensitively and get IDs in first-registration order. For example, "Ping"
    // gives 0xC000, then "pong" gives 0xC001, and "PING" again gives 0xC000.
    const std::string name = UpperName(lpString);
    std::lock_guard<std::mutex> guard(lock);
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        // The cap of 0x4000 names keeps every ID at or below 0xFFFF; past it, new names get 0.
        if (names.size() >= 0x4000)
            return 0;
        found = names.insert(names.end(), name);
    }
    return 0xC000u + static_cast<UINT>(found - names.begin());
}

WINUSERAPI HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName)
{
    return FindWindowExA(nullptr, nullptr, lpClassName, lpWindowName);
}

WINUSERAPI BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    // Only checks that the window is live; nothing else changes.
    return FindWindowObject(hWnd) != nullptr ? TRUE : FALSE;
}
