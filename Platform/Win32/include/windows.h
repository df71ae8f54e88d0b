/*
 * windows.h - the user-mode stand-in's master header: base types, error
 * codes, kernel32, user32, device I/O control codes, winmm's time, shell32
 * and the COM basics. User mode; the contract headers in Inc/ may follow
 * it.
 */
#pragma once

#include <windef.h>
#include <winnt.h>
#include <winerror.h>
#include <winbase.h>
#include <winuser.h>
#include <winioctl.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <objbase.h>
