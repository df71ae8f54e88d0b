/*
 * wchardef.h - the UTF-16 unit behind WCHAR, which Windows declares alike in
 * ntdef.h for drivers and in winnt.h for programs. ntdef.h and windef.h
 * include it; code includes one of those, never this header.
 *
 * WCHAR is wchar_t as on Windows wherever wchar_t is 16 bits: the
 * deliverables are built with -fshort-wchar, and the Windows target has it
 * so. The stand-in's own sources, the machine, the tests and TavikPan keep
 * the C library's 32-bit wchar_t (libstdc++, GoogleTest and JUCE are built
 * with it, and a std::wstring or a C library wide routine reached from a
 * 16-bit unit would read 32-bit units); there WCHAR is char16_t, the same
 * UTF-16 unit, so every layout and every extern "C" signature is the same
 * on both sides. A C++ routine that takes a WCHAR pointer is named
 * differently on the two sides, so a call across would not link: tests
 * reach such a driver routine through a unit built as the driver is.
 */
#pragma once

#if defined(_WIN32) || (defined(__SIZEOF_WCHAR_T__) && __SIZEOF_WCHAR_T__ == 2)
typedef wchar_t KH_WCHAR;
#define KH_WIDE_(quote) L##quote
#else
typedef char16_t KH_WCHAR;
#define KH_WIDE_(quote) u##quote
#endif

/* A wide literal in a stand-in header that both sides include. */
#define KH_WIDE(quote) KH_WIDE_(quote)

static_assert(sizeof(KH_WCHAR) == 2, "WCHAR is one UTF-16 unit");
