/*
 * Time.cpp - winmm's timeGetTime in the user-mode stand-in. Host code; any
 * thread.
 */
#include "EventFd.h"
#include "Win32Private.h"

using namespace tavik::win32;

WINMMAPI DWORD WINAPI timeGetTime(void)
{
    return static_cast<DWORD>(MonotonicMs());
}
