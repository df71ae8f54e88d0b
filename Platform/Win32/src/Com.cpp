/*
 * Com.cpp - the COM library calls of the user-mode stand-in. In-process
 * servers need no apartment here, so initialisation only counts per
 * thread. Host code; any thread.
 */
#include "Win32Private.h"

namespace {

thread_local unsigned tComInitialised = 0;

} // namespace

WINOLEAPI CoInitialize(LPVOID pvReserved)
{
    return tComInitialised++ == 0 ? S_OK : S_FALSE;
}

WIN32_EXTERN_C WIN32_API_EXPORT void STDAPICALLTYPE CoUninitialize(void)
{
    if (tComInitialised > 0)
        --tComInitialised;
}
