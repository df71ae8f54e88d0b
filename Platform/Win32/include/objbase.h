/*
 * objbase.h - the COM library calls of the user-mode stand-in. There is no
 * apartment to enter here: CoInitialize and CoUninitialize only count, so
 * hosts written for Windows run unchanged. User mode; needs <windows.h>
 * first.
 */
#pragma once

#include <unknwn.h>

#define WINOLEAPI WIN32_EXTERN_C WIN32_API_EXPORT HRESULT STDAPICALLTYPE

/* S_OK for the first call of a thread, S_FALSE for further ones. */
WINOLEAPI CoInitialize(LPVOID pvReserved);
WIN32_EXTERN_C WIN32_API_EXPORT void STDAPICALLTYPE CoUninitialize(void);
