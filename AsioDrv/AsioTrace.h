/*
 * AsioTrace.h - TavikAsio's diagnostic texts: to OutputDebugStringA and to
 * the standard error stream. Texts the design fixes are printed as they
 * stand; the driver's own diagnostics carry the "TavikAsio: " prefix. User
 * mode, any thread.
 */
#pragma once

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

inline void AsioTrace(const char *format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    OutputDebugStringA(text);
    fputs(text, stderr);
}

#define ASIO_TRACE(Format, ...) AsioTrace("TavikAsio: " Format __VA_OPT__(, ) __VA_ARGS__)
