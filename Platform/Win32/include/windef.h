/*
 * windef.h - base types of the user-mode stand-in (kernel32, user32,
 * setupapi, cfgmgr32).
 *
 * User mode only: this header never includes a kernel header. The widths
 * are x64 Windows', not the Linux host's: LONG/ULONG/DWORD are 32-bit,
 * WCHAR is one UTF-16 unit (wchar_t, literals written L"..."), BOOLEAN is
 * one byte, pointers, handles, WPARAM/LPARAM are 64-bit. The contract
 * headers in Inc/ build on FIELD_OFFSET, DEFINE_GUID and these types alike
 * in kernel and user mode.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define WIN32_EXTERN_C extern "C"
#else
#define WIN32_EXTERN_C
#endif

/* Everything the stand-in's shared library exports is declared with one of
   these; the library is built with hidden visibility otherwise. */
#define WIN32_API_EXPORT __attribute__((visibility("default")))
#define WINBASEAPI WIN32_EXTERN_C WIN32_API_EXPORT
#define WINUSERAPI WIN32_EXTERN_C WIN32_API_EXPORT
#define WINSETUPAPI WIN32_EXTERN_C WIN32_API_EXPORT
#define CMAPI WIN32_EXTERN_C WIN32_API_EXPORT

/* Exports of a module (DllGetClassObject, DllMain, ...) are written as on
   Windows; here they become the module's visible symbols. (The Windows
   target's compiler has __declspec itself.) */
#if !defined(__declspec) && !defined(_MSC_VER)
#define __declspec(attribute) __declspec_##attribute
#define __declspec_dllexport __attribute__((visibility("default")))
#define __declspec_dllimport
#endif

#define WINAPI
#define WINAPIV
#define CALLBACK
#define APIENTRY
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#ifndef VOID
#define VOID void
#endif

typedef uint8_t  BOOLEAN, *PBOOLEAN;
typedef uint8_t  BYTE, *PBYTE, *LPBYTE;
typedef uint8_t  UCHAR, *PUCHAR;
typedef char     CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
typedef int16_t  SHORT;
typedef uint16_t USHORT, WORD, ATOM;
#ifdef _WIN32
typedef int           INT;
typedef long          LONG, *PLONG, *LPLONG;
typedef unsigned int  UINT;
typedef unsigned long ULONG, *PULONG, DWORD, *PDWORD, *LPDWORD;
#else
typedef int32_t  INT, LONG, *PLONG, *LPLONG;
typedef uint32_t UINT, ULONG, *PULONG, DWORD, *PDWORD, *LPDWORD;
#endif
typedef int      BOOL, *PBOOL, *LPBOOL;
typedef LONG     HRESULT;
typedef int64_t  LONGLONG, LONG64;
typedef uint64_t ULONGLONG, ULONG64, DWORD64;
typedef intptr_t  INT_PTR, LONG_PTR;
typedef uintptr_t UINT_PTR, ULONG_PTR, DWORD_PTR, SIZE_T;
typedef void *PVOID, *LPVOID;
typedef const void *LPCVOID;
typedef void *HANDLE, **PHANDLE, **LPHANDLE;

#include <wchardef.h>

typedef KH_WCHAR WCHAR, *PWSTR, *LPWSTR;
typedef const KH_WCHAR *PCWSTR, *LPCWSTR;

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4, "LONG, ULONG and DWORD are 32-bit");
static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 unit");
static_assert(sizeof(HANDLE) == 8 && sizeof(WPARAM) == 8 && sizeof(LPARAM) == 8, "x64 handles and message parameters");

/* Distinct handle types, as with STRICT. */
#define DECLARE_HANDLE(name) \
    struct name##__ {        \
        int unused;          \
    };                       \
    typedef struct name##__ *name
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HMENU);
typedef HICON HCURSOR;
typedef HINSTANCE HMODULE;
typedef HANDLE HLOCAL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define ANYSIZE_ARRAY 1
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type *)0)->field))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define UNREFERENCED_PARAMETER(P) ((void)(P))

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xFFFF))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xFFFF))

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID *LPCGUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

#ifdef __cplusplus
inline bool IsEqualGUID(const GUID &a, const GUID &b)
{
    return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID &a, const GUID &b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID &a, const GUID &b) { return !IsEqualGUID(a, b); }
/* One constant per GUID in every unit, as the kernel side does it: no
   INITGUID dance is needed. */
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "x64 SECURITY_ATTRIBUTES");
