/*
 * winnt.h - the interlocked operations and the ordered reads and writes of
 * one variable (ReadULongAcquire, WriteULongRelease, ReadPointerAcquire,
 * ReadNoFence, ...) for user mode, with the same names and meanings as the
 * kernel's in wdm.h, whose implementation they share. User mode.
 */
#pragma once

#include <windef.h>

#ifndef FORCEINLINE
#define FORCEINLINE inline
#endif

#include <interlockedaccess.h>
