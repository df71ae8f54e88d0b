/*
 * winuser.h - the user32 subset of the user-mode stand-in: window classes
 * and windows, the calling thread's message queue, timers and device
 * notifications. User mode.
 *
 * Every thread that calls these has its own message queue. Posted messages
 * wait in it for GetMessageA/PeekMessageA; the system's own notices to a
 * window (WM_DEVICECHANGE for a device interface it registered for,
 * WM_POWERBROADCAST) are sent messages: GetMessageA and PeekMessageA of the
 * window's thread hand them to the window procedure themselves, and their
 * lParam is valid only during that call. WM_TIMER is made when a timer is
 * due and nothing else is waiting.
 */
#pragma once

#include <windef.h>

typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef VOID(CALLBACK *TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
typedef PVOID HDEVNOTIFY;

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *PWNDCLASSA, *LPWNDCLASSA;
static_assert(sizeof(WNDCLASSA) == 72, "x64 WNDCLASSA");

typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
} MSG, *PMSG, *LPMSG;
static_assert(sizeof(MSG) == 48, "x64 MSG");
static_assert(offsetof(MSG, time) == 32, "x64 MSG");

/* Messages. */
#define WM_NULL           0x0000
#define WM_CREATE         0x0001
#define WM_DESTROY        0x0002
#define WM_CLOSE          0x0010
#define WM_QUIT           0x0012
#define WM_SHOWWINDOW     0x0018
#define WM_NCCREATE       0x0081
#define WM_NCDESTROY      0x0082
#define WM_TIMER          0x0113
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE   0x0219
#define WM_USER           0x0400
#define WM_APP            0x8000

/* wParam of WM_POWERBROADCAST. */
#define PBT_APMSUSPEND         0x0004
#define PBT_APMRESUMESUSPEND   0x0007
#define PBT_APMRESUMEAUTOMATIC 0x0012

/* PeekMessageA. */
#define PM_NOREMOVE 0x0000
#define PM_REMOVE   0x0001
#define PM_NOYIELD  0x0002

#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

/* Timers: shorter periods are raised to the minimum. */
#define USER_TIMER_MINIMUM 0x0000000A
#define USER_TIMER_MAXIMUM 0x7FFFFFFF

/* RegisterDeviceNotificationA. */
#define DEVICE_NOTIFY_WINDOW_HANDLE         0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE        0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

WINUSERAPI ATOM WINAPI RegisterClassA(const WNDCLASSA *lpWndClass);
WINUSERAPI HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                                       int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                                       HINSTANCE hInstance, LPVOID lpParam);
WINUSERAPI BOOL WINAPI DestroyWindow(HWND hWnd);
WINUSERAPI LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

WINUSERAPI BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
WINUSERAPI BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
WINUSERAPI LRESULT WINAPI DispatchMessageA(const MSG *lpMsg);
WINUSERAPI BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

WINUSERAPI UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
WINUSERAPI BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

WINUSERAPI HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
WINUSERAPI BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

/* ShowWindow codes (also wParam values programs send with WM_SHOWWINDOW). */
#define SW_HIDE           0
#define SW_SHOWNORMAL     1
#define SW_NORMAL         1
#define SW_SHOWMINIMIZED  2
#define SW_SHOWMAXIMIZED  3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW           5
#define SW_MINIMIZE       6
#define SW_RESTORE        9
#define SW_SHOWDEFAULT    10

/* The windows of this program, searched in the order they were made, by
   class name (case-insensitive) and, when given, title; parent NULL or
   HWND_MESSAGE searches the top-level and message-only windows alike. */
WINUSERAPI HWND WINAPI FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow);
WINUSERAPI HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
/* A message number of this program for the name (case-insensitive), the
   same for every call with that name: 0xC000 and up, as on Windows; 0 for
   an empty name. The desktop's shell sends "TaskbarCreated" to every window
   when its notification area is there anew. */
WINUSERAPI UINT WINAPI RegisterWindowMessageA(LPCSTR lpString);
/* Nothing is shown here: TRUE for a live window of this program. */
WINUSERAPI BOOL WINAPI SetForegroundWindow(HWND hWnd);

/* printf-style formatting into a buffer of at most 1024 characters plus the
   NUL; integers and strings only, as on Windows. The characters stored. */
WINUSERAPI int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
