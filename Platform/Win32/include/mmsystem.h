/*
 * mmsystem.h - the winmm subset of the user-mode stand-in: the system time
 * in milliseconds. User mode; needs <windows.h> first.
 */
#pragma once

#include <windef.h>

#define WINMMAPI WIN32_EXTERN_C WIN32_API_EXPORT

/* Milliseconds since an arbitrary start (the host's monotonic clock),
   wrapping at 2^32. */
WINMMAPI DWORD WINAPI timeGetTime(void);
