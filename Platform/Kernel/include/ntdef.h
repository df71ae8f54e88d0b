/*
 * ntdef.h - base types of the stand-in Windows platform.
 *
 * Widths follow x64 Windows, not the Linux host: LONG and ULONG are 32-bit
 * (the host's long is 64-bit), WCHAR is a 16-bit UTF-16 unit (wchar_t, wide
 * literals written L"..."; see below), BOOLEAN is one byte, pointers, handles and
 * ULONG_PTR are 64-bit. Every layout that crosses a driver boundary is built
 * from these types, so they must never follow the host.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sal.h>

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define NTSYSAPI
#define __stdcall
#define __cdecl
#define FORCEINLINE inline

#ifndef VOID
#define VOID void
#endif

typedef uint8_t  BOOLEAN, *PBOOLEAN;
typedef uint8_t  UCHAR, *PUCHAR;
typedef char     CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
typedef char     CCHAR;
typedef int16_t  SHORT, *PSHORT, CSHORT;
typedef uint16_t USHORT, *PUSHORT;
#ifdef _WIN32
typedef long          LONG, *PLONG;
typedef unsigned long ULONG, *PULONG;
#else
typedef int32_t  LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
#endif
typedef int32_t  INT;
typedef uint32_t UINT;
typedef int64_t  LONG64, *PLONG64, LONGLONG, *PLONGLONG;
typedef uint64_t ULONG64, *PULONG64, ULONGLONG, *PULONGLONG;
typedef uint8_t  BYTE, *PBYTE;
typedef uint16_t WORD;
typedef ULONG    DWORD, *PDWORD;
typedef int      BOOL;
typedef intptr_t  LONG_PTR, *PLONG_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef uintptr_t SIZE_T, *PSIZE_T;
typedef void    *PVOID, *LPVOID, **PPVOID;
typedef const void *PCVOID, *LPCVOID;
typedef void    *HANDLE, **PHANDLE;

#include <wchardef.h>

typedef KH_WCHAR WCHAR, *PWCHAR, *PWSTR, *LPWSTR;
typedef const KH_WCHAR *PCWSTR, *LPCWSTR, *PCWCH;

typedef LONG NTSTATUS, *PNTSTATUS;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LONG and ULONG are 32-bit");
static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 unit");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is one byte");
static_assert(sizeof(PVOID) == 8 && sizeof(HANDLE) == 8, "x64 pointers and handles");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type *)0)->field))
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define CONTAINING_RECORD(address, type, field) \
    ((type *)((PCHAR)(address) - offsetof(type, field)))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define C_ASSERT(e) static_assert(e, #e)

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID *LPCGUID, *PCGUID;
typedef GUID IID;
typedef GUID CLSID;
#define REFGUID const GUID &
#define REFIID const IID &
#define REFCLSID const CLSID &

inline bool IsEqualGUID(const GUID &a, const GUID &b)
{
    return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID &a, const GUID &b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID &a, const GUID &b) { return !IsEqualGUID(a, b); }

/* One definition per GUID: headers declare, exactly one unit defines. */
#define DEFINE_GUID_VALUE(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    DEFINE_GUID_VALUE(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

typedef struct _UNICODE_STRING {
    USHORT Length;        /* bytes, without a terminator */
    USHORT MaximumLength; /* bytes of Buffer */
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;
static_assert(sizeof(UNICODE_STRING) == 16, "x64 UNICODE_STRING");

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef ULONG ACCESS_MASK, *PACCESS_MASK;
