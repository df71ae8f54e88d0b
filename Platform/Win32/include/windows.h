/*
 * windows.h - the user-mode stand-in's master header: base types, error
 * codes, kernel32, user32 and device I/O control codes. User mode; the
 * contract headers in Inc/ may follow it.
 */
#pragma once

#include <windef.h>
#include <winerror.h>
#include <winbase.h>
#include <winuser.h>
#include <winioctl.h>
