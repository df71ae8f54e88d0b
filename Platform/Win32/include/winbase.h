/*
 * winbase.h - the kernel32 subset of the user-mode stand-in: device files
 * and device I/O control, events and waits, the thread's last error, local
 * memory, debug output and the module handle. User mode.
 *
 * Device paths ("\\?\..." from SetupDi or CM_Get_Device_Interface_List, or
 * "\\.\...") are opened on the simulated machine the program is attached
 * to; events are kernel objects there, so a handle can be given to a driver,
 * and a driver's KeSetEvent wakes WaitForSingleObject without a round trip.
 */
#pragma once

#include <windef.h>

/* Access rights and CreateFile flags. */
#define GENERIC_READ    0x80000000UL
#define GENERIC_WRITE   0x40000000UL
#define GENERIC_EXECUTE 0x20000000UL
#define GENERIC_ALL     0x10000000UL

#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED  0x40000000

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;     /* status of the request */
    ULONG_PTR InternalHigh; /* bytes transferred */
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent; /* set when the request completes */
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32, "x64 OVERLAPPED");
static_assert(offsetof(OVERLAPPED, hEvent) == 24, "x64 OVERLAPPED");

/* Waits. */
#define INFINITE       0xFFFFFFFFUL
#define WAIT_OBJECT_0  0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
#define WAIT_TIMEOUT   0x00000102UL
#define WAIT_FAILED    0xFFFFFFFFUL

/* LocalAlloc. */
#define LMEM_FIXED    0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR          (LMEM_FIXED | LMEM_ZEROINIT)

WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped);

WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCSTR lpName);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

WINBASEAPI DWORD WINAPI GetLastError(void);
WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode);

WINBASEAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
WINBASEAPI HLOCAL WINAPI LocalFree(HLOCAL hMem);

WINBASEAPI void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
