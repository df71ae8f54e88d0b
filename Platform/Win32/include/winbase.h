/*
 * winbase.h - the kernel32 subset of the user-mode stand-in: device files
 * and device I/O control, events and waits, the thread's last error, local
 * memory, debug output, modules, threads, critical sections, named pipes
 * and WinExec. User mode. The interlocked operations are winnt.h's.
 *
 * Device paths ("\\?\..." from SetupDi or CM_Get_Device_Interface_List, or
 * "\\.\...") are opened on the simulated machine the program is attached
 * to; events are kernel objects there, so a handle can be given to a driver,
 * and a driver's KeSetEvent wakes WaitForSingleObject without a round trip.
 * Named pipes connect programs directly (see the pipe section below):
 * CreateFileA opens a "\\.\..." name as a pipe while a server serves it,
 * and as a device path otherwise.
 */
#pragma once

#include <windef.h>
#include <winnt.h>

#include <stdarg.h>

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

/* ---- modules ------------------------------------------------------------------- */

#define MAX_PATH 260

/* DllMain reasons. */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3

#define GET_MODULE_HANDLE_EX_FLAG_PIN                0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS       0x00000004

/* A generic procedure pointer that callers cast to the procedure's real
   type (declared returning void so that the cast is a clean one). */
typedef void(WINAPI *FARPROC)(void);

/* A module is a shared object. LoadLibraryA loads one (by path, or a system
   library of this stand-in such as "avrt.dll") and calls its exported
   DllMain with DLL_PROCESS_ATTACH; FreeLibrary of the last reference calls
   it with DLL_PROCESS_DETACH, forgets the window classes the module
   registered and unloads it. A module's handle is its load address, the
   value GetModuleHandleExA gives for any address inside it. */
WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WINBASEAPI BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE *phModule);
WINBASEAPI DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
WINBASEAPI BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);

/* ---- threads ------------------------------------------------------------------- */

#define STILL_ACTIVE 259

/* Relative priorities: recorded (GetThreadPriority), scheduling is left to
   the host. */
#define THREAD_PRIORITY_IDLE          (-15)
#define THREAD_PRIORITY_LOWEST        (-2)
#define THREAD_PRIORITY_BELOW_NORMAL  (-1)
#define THREAD_PRIORITY_NORMAL        0
#define THREAD_PRIORITY_ABOVE_NORMAL  1
#define THREAD_PRIORITY_HIGHEST       2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN  0x7FFFFFFF

#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

/* A thread's handle is signalled once the thread has ended. The stack size
   is a minimum: smaller sizes get the host's default stack. No creation
   flags are supported. */
WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId);
WINBASEAPI BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
WINBASEAPI int WINAPI GetThreadPriority(HANDLE hThread);
/* Ends another thread of this program with the exit code. The host cannot
   stop a thread at an arbitrary instruction, so the thread ends at its next
   wait inside a blocking call of this stand-in (a pipe's connect, read or
   write, or Sleep); TerminateThread returns once it has ended. */
WINBASEAPI BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);
WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
WINBASEAPI DWORD WINAPI GetThreadId(HANDLE Thread);
WINBASEAPI DWORD WINAPI GetCurrentThreadId(void);
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);

/* ---- critical sections ------------------------------------------------------------------ */

/* x64 layout. A critical section is owned by one thread at a time and may
   be entered again by its owner (each EnterCriticalSection needs its
   LeaveCriticalSection); it is used between the threads of one program
   only. InitializeCriticalSection before the first use,
   DeleteCriticalSection after the last. */
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;  /* the owner's thread id, 0 when free */
    HANDLE LockSemaphore; /* the stand-in's lock */
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40, "x64 CRITICAL_SECTION");

WINBASEAPI void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* ---- system messages ------------------------------------------------------------------ */

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS  0x00000200
#define FORMAT_MESSAGE_FROM_STRING     0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE    0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM     0x00001000

#define LANG_NEUTRAL    0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

/* The text of a system error code (FORMAT_MESSAGE_FROM_SYSTEM only); with
   FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really an LPSTR * that
   receives a LocalAlloc block. The characters stored, 0 on failure. */
WINBASEAPI DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPSTR lpBuffer, DWORD nSize, va_list *Arguments);

/* ---- named pipes and their reads and writes ---------------------------------------------- */

#define PIPE_ACCESS_INBOUND  0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX   0x00000003

#define PIPE_TYPE_BYTE        0x00000000
#define PIPE_TYPE_MESSAGE     0x00000004
#define PIPE_READMODE_BYTE    0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002
#define PIPE_WAIT             0x00000000
#define PIPE_NOWAIT           0x00000001

#define PIPE_UNLIMITED_INSTANCES 255

/* A pipe "\\.\<name>" (any name under "\\.\", case-insensitive) is a
   socket in the "pipes" folder of the machine's runtime folder, so it
   joins the programs of one machine. A name has up to nMaxInstances
   instances at a time across programs (the creating server's limit):
   CreateNamedPipeA fails with ERROR_PIPE_BUSY while that many exist. Byte
   mode, blocking, no OVERLAPPED records. An instance listens from its
   creation; ConnectNamedPipe waits for one client (FALSE with
   ERROR_PIPE_CONNECTED when it had connected before the call); the
   instance then takes no other client until DisconnectNamedPipe. A client
   goes to an instance that listens; one that comes while none does fails
   CreateFileA with ERROR_PIPE_BUSY, one that comes while no instance
   exists with ERROR_FILE_NOT_FOUND. ReadFile returns what has arrived, at
   most the bytes asked for (FALSE with ERROR_BROKEN_PIPE once the other end
   has gone); WriteFile writes everything or fails with ERROR_NO_DATA. */
WINBASEAPI HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                          DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes);
WINBASEAPI BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe);
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

/* ---- WinExec ------------------------------------------------------------------------ */

/* Starts a program from a command line, the old way. The stand-in looks for
   the program in the machine's program folder, as ShellExecute does
   ($TAVIK_PROGRAM_FOLDER, else the folder of the running program); a program
   that is not there gives ERROR_FILE_NOT_FOUND and a debug text naming the
   command line. Greater than 31 when the program started; else
   ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or 0 (out of resources). */
WINBASEAPI UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow);
