/*
 * Host.cpp - whole-kernel reset between tests. Host code.
 */
#include "KernelPrivate.h"

void KhReset()
{
    /* Stop the dispatcher before the pool goes: timers are pool blocks. */
    KiTimersReset();
    KiDpcReset();
    KiClockReset();
    IopIrpReset();
    IopDriverReset();
    ObpReset();
    PoolReset();
    FaultReset();
    VfReset();
    LogReset();
    KiThreadReset();
}
