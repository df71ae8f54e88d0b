/*
 * shellapi.h - the shell32 subset of the user-mode stand-in: starting a
 * program by name. User mode; needs <windows.h> first.
 *
 * A file name without a folder is looked up in the machine's program
 * folder: $TAVIK_PROGRAM_FOLDER, else the folder of the calling program.
 * A name ending in ".exe" also finds the program without that suffix. The
 * parameters are split at blanks into the program's arguments; the program
 * inherits the caller's environment, so it attaches to the same machine.
 * Only the default verb ("open", or NULL) starts programs.
 *
 * A web address ("http:" or "https:") opens in the desktop's browser, as
 * Windows opens it with the program associated with the protocol: the
 * desktop's opener (xdg-open) gets the address. Without one the result is
 * SE_ERR_NOASSOC. The opener is reaped when it ends, like every program
 * started here.
 */
#pragma once

#include <windef.h>

#define SHSTDAPI WIN32_EXTERN_C WIN32_API_EXPORT

/* ShellExecute results at or below 32 are errors. */
#define SE_ERR_FNF          2
#define SE_ERR_PNF          3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM          8
#define SE_ERR_NOASSOC      31

#define SEE_MASK_DEFAULT         0x00000000
#define SEE_MASK_NOCLOSEPROCESS  0x00000040

typedef struct _SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCSTR lpClass;
    HANDLE hkeyClass; /* HKEY */
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOA, *LPSHELLEXECUTEINFOA;
static_assert(sizeof(SHELLEXECUTEINFOA) == 112, "x64 SHELLEXECUTEINFOA");
static_assert(offsetof(SHELLEXECUTEINFOA, nShow) == 48, "x64 SHELLEXECUTEINFOA");
static_assert(offsetof(SHELLEXECUTEINFOA, hInstApp) == 56, "x64 SHELLEXECUTEINFOA");
static_assert(offsetof(SHELLEXECUTEINFOA, hProcess) == 104, "x64 SHELLEXECUTEINFOA");

/* A value above 32 when the program started, else an SE_ERR_ code. */
SHSTDAPI HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                                        LPCSTR lpDirectory, INT nShowCmd);
/* TRUE when the program started; hInstApp as ShellExecuteA's result.
   hProcess is never given (SEE_MASK_NOCLOSEPROCESS is not supported). */
SHSTDAPI BOOL WINAPI ShellExecuteExA(SHELLEXECUTEINFOA *pExecInfo);
