/*
 * Host.cpp - whole-kernel reset between tests. Host code.
 */
#include "SystemPrivate.h"

void KhReset()
{
    /* The machine-level services first: their workers must be stopped, and
       they only forget pool objects, which the pool reset then drops. */
    PnpReset();
    PoReset();
    IopWorkItemsReset();
    IopInterfaceReset();
    MmpReset();
    PspReset();
    CmReset();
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
    EtwReset();
    KiThreadReset();
}

void KhVerifierFlushQuarantines()
{
    IopIrpForgetFreed();
    PoolFlushQuarantine();
}
