/*
 * Sync.cpp - IRQL, spin locks, events, waits and time of the stand-in
 * kernel. Host code; runs in whatever host thread calls it.
 *
 * IRQL is a per-thread number. It makes the Windows rules checkable: waits,
 * delays, paged pool and pageable code above their level, spin locks taken
 * or released at the wrong level, and a thread that drops below
 * DISPATCH_LEVEL while it still holds a spin lock are all verifier
 * violations. Where the process runs real-time, a thread at DISPATCH_LEVEL
 * also runs at the DPCs' priority until it lowers again, as no thread
 * preempts a processor at DISPATCH_LEVEL on Windows (HostScheduling.h).
 *
 * KEVENTs sit on stacks and inside pool blocks and are never destroyed, so
 * their whole state lives in the 24-byte object: a futex word that every set
 * bumps, the signal state, the number of waiters and the number of
 * auto-reset sets handed directly to waiters (so that two sets release two
 * waiters, as on Windows), guarded by a one-byte lock inside the event.
 */
#include "KernelPrivate.h"

#include <HostScheduling.h>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace {

constexpr UCHAR EventSignature = 0xE7;
constexpr int MaxHeldLocks = 32;

struct ThreadState {
    KIRQL Irql = PASSIVE_LEVEL;
    bool Lifted = false; /* runs at the DPCs' priority while at DISPATCH_LEVEL */
    int HeldCount = 0;
    PKSPIN_LOCK Held[MaxHeldLocks] = {};

    ~ThreadState()
    {
        if (HeldCount > 0)
            VfReport(KH_VIOLATION::SpinLockHeldAtPassive, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION,
                     nullptr, 0, "thread exits holding %d spin lock(s), first %p", HeldCount,
                     (void *)Held[0]);
    }
};

thread_local ThreadState Thread;

std::atomic<void (*)(PKEVENT)> WaitHook{nullptr};

ULONG_PTR OwnerValue()
{
    /* Unique per live thread and never 0. */
    return (ULONG_PTR)&Thread | 1;
}

/*
 * The holder may be a descheduled host thread. A spinner that only yields
 * never lets it back when the spinner runs real-time (SCHED_FIFO) and the
 * holder does not: sched_yield gives the processor only to threads of the
 * spinner's own priority. So a long wait sleeps, which lets any holder run.
 */
inline void CpuRelax(unsigned &Spins)
{
    if (++Spins < 64) {
        __builtin_ia32_pause();
    } else if (Spins < 128) {
        sched_yield();
    } else {
        const timespec Nap = {0, 20000}; /* 20 us */
        nanosleep(&Nap, nullptr);
    }
}

LONGLONG TimespecTo100ns(const timespec &Ts)
{
    return (LONGLONG)Ts.tv_sec * 10000000LL + Ts.tv_nsec / 100;
}

LONGLONG BootTime100ns()
{
    static const LONGLONG Boot = [] {
        timespec Ts;
        clock_gettime(CLOCK_MONOTONIC, &Ts);
        return TimespecTo100ns(Ts);
    }();
    return Boot;
}

struct ClockState {
    std::atomic<bool> Virtual{false};
    std::atomic<LONGLONG> VirtualNow{0};
    std::atomic<ULONG> WaitDivisor{1};
};

ClockState &Clock()
{
    static ClockState *State = new ClockState;
    return *State;
}

/* Every change of the thread's IRQL: the steps across DISPATCH_LEVEL take
   the thread above every other thread and back. */
void SetIrql(KIRQL NewIrql)
{
    const KIRQL Old = Thread.Irql;
    Thread.Irql = NewIrql;
    if (Old < DISPATCH_LEVEL && NewIrql >= DISPATCH_LEVEL) {
        Thread.Lifted = tavik::host::RaiseToDispatchPriority();
    } else if (NewIrql < DISPATCH_LEVEL && Thread.Lifted) {
        Thread.Lifted = false;
        tavik::host::RestorePriority();
    }
}

/* ---- spin lock core --------------------------------------------------- */

void AcquireRaw(PKSPIN_LOCK SpinLock, PVOID Site)
{
    ULONG_PTR Me = OwnerValue();
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == Me) {
        VfReport(KH_VIOLATION::SpinLockAlreadyOwned, KH_BUGCHECK_SPIN_LOCK_ALREADY_OWNED, Site, 0,
                 "spin lock %p acquired again by the thread that holds it (deadlock)", (void *)SpinLock);
        return;
    }
    unsigned Spins = 0;
    for (;;) {
        ULONG_PTR Expected = 0;
        if (__atomic_compare_exchange_n(SpinLock, &Expected, Me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        CpuRelax(Spins);
    }
    if (Thread.HeldCount < MaxHeldLocks)
        Thread.Held[Thread.HeldCount] = SpinLock;
    ++Thread.HeldCount;
}

void ReleaseRaw(PKSPIN_LOCK SpinLock, PVOID Site)
{
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != OwnerValue()) {
        VfReport(KH_VIOLATION::SpinLockNotOwned, KH_BUGCHECK_SPIN_LOCK_NOT_OWNED, Site, 0,
                 "release of spin lock %p, which this thread does not hold (value 0x%lx)",
                 (void *)SpinLock, (unsigned long)*SpinLock);
        return;
    }
    int Count = Thread.HeldCount < MaxHeldLocks ? Thread.HeldCount : MaxHeldLocks;
    for (int I = Count - 1; I >= 0; --I) {
        if (Thread.Held[I] == SpinLock) {
            for (int J = I; J + 1 < Count; ++J)
                Thread.Held[J] = Thread.Held[J + 1];
            break;
        }
    }
    --Thread.HeldCount;
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

void LowerTo(KIRQL NewIrql, PVOID Site)
{
    if (NewIrql > Thread.Irql) {
        VfReport(KH_VIOLATION::IrqlBadLower, KH_BUGCHECK_IRQL_NOT_LESS_OR_EQUAL, Site, 0,
                 "KeLowerIrql from %u to the higher level %u", Thread.Irql, NewIrql);
        return;
    }
    if (NewIrql < DISPATCH_LEVEL && Thread.HeldCount > 0)
        VfReport(KH_VIOLATION::SpinLockHeldAtPassive, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
                 "IRQL lowered to %u while the thread holds %d spin lock(s), first %p", NewIrql,
                 Thread.HeldCount, (void *)Thread.Held[0]);
    SetIrql(NewIrql);
}

KIRQL RaiseTo(KIRQL NewIrql, PVOID Site)
{
    KIRQL Old = Thread.Irql;
    if (NewIrql < Old) {
        VfReport(KH_VIOLATION::IrqlBadRaise, KH_BUGCHECK_IRQL_NOT_GREATER_OR_EQUAL, Site, 0,
                 "KeRaiseIrql from %u to the lower level %u", Old, NewIrql);
        return Old;
    }
    SetIrql(NewIrql);
    return Old;
}

/* ---- event core ------------------------------------------------------- */

void EventLock(PKEVENT Event)
{
    unsigned Spins = 0;
    while (__atomic_exchange_n(&Event->Header.Lock, (UCHAR)1, __ATOMIC_ACQUIRE) != 0)
        CpuRelax(Spins);
}

void EventUnlock(PKEVENT Event)
{
    __atomic_store_n(&Event->Header.Lock, (UCHAR)0, __ATOMIC_RELEASE);
}

bool EventIsValid(PKEVENT Event, const char *Routine, PVOID Site)
{
    if (Event != nullptr && Event->Header.Signature == EventSignature &&
        (Event->Header.Type == NotificationEvent || Event->Header.Type == SynchronizationEvent))
        return true;
    VfReport(KH_VIOLATION::EventMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, 0,
             "%s on %p, which is not an initialised event", Routine, (void *)Event);
    return false;
}

/* Changed under the event's lock; KeReadStateEvent reads it without. */
void SetSignalState(DISPATCHER_HEADER &H, LONG State)
{
    __atomic_store_n(&H.SignalState, State, __ATOMIC_RELEASE);
}

/* Takes the event's signal for one wait; called with the event locked. */
bool EventTryConsume(PKEVENT Event)
{
    DISPATCHER_HEADER &H = Event->Header;
    if (H.Type == NotificationEvent)
        return H.SignalState != 0;
    if (H.Grants > 0) {
        --H.Grants;
        return true;
    }
    if (H.SignalState != 0) {
        SetSignalState(H, 0);
        return true;
    }
    return false;
}

/* The event's host signal, counted as in use until HostSignalLeave; called
   with the event's lock held, so a detach either sees the call or the call
   sees the detach. */
PKEVENT_HOST_SIGNAL HostSignalEnter(DISPATCHER_HEADER &H)
{
    PKEVENT_HOST_SIGNAL Hook = H.HostSignal;
    if (Hook != nullptr)
        __atomic_add_fetch(&Hook->Calls, 1, __ATOMIC_ACQ_REL);
    return Hook;
}

void HostSignalLeave(PKEVENT_HOST_SIGNAL Hook)
{
    if (Hook != nullptr)
        __atomic_sub_fetch(&Hook->Calls, 1, __ATOMIC_RELEASE);
}

LONG EventResetCore(PKEVENT Event)
{
    EventLock(Event);
    LONG Previous = Event->Header.SignalState;
    SetSignalState(Event->Header, 0);
    PKEVENT_HOST_SIGNAL Hook = HostSignalEnter(Event->Header);
    EventUnlock(Event);
    if (Hook != nullptr && Hook->Clear != nullptr)
        Hook->Clear(Hook, Event);
    HostSignalLeave(Hook);
    return Previous;
}

void FutexWait(volatile LONG *Word, LONG Expected, LONGLONG Timeout100ns)
{
    timespec Ts;
    timespec *Tp = nullptr;
    if (Timeout100ns >= 0) {
        Ts.tv_sec = Timeout100ns / 10000000LL;
        Ts.tv_nsec = (Timeout100ns % 10000000LL) * 100;
        Tp = &Ts;
    }
    syscall(SYS_futex, (LONG *)Word, FUTEX_WAIT_PRIVATE, Expected, Tp, nullptr, 0);
}

void FutexWakeAll(volatile LONG *Word)
{
    syscall(SYS_futex, (LONG *)Word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

/* ---- internal --------------------------------------------------------- */

KIRQL KiCurrentIrql()
{
    return Thread.Irql;
}

ULONG KiHeldSpinLockCount()
{
    return (ULONG)Thread.HeldCount;
}

LONGLONG KiMonotonic100ns()
{
    timespec Ts;
    clock_gettime(CLOCK_MONOTONIC, &Ts);
    return TimespecTo100ns(Ts);
}

LONGLONG KiSystemTime100ns()
{
    /* 100 ns units since 1 January 1601. */
    timespec Ts;
    clock_gettime(CLOCK_REALTIME, &Ts);
    return TimespecTo100ns(Ts) + 11644473600LL * 10000000LL;
}

LONGLONG KiInterruptTime100ns()
{
    ClockState &C = Clock();
    if (C.Virtual.load(std::memory_order_acquire))
        return C.VirtualNow.load(std::memory_order_acquire);
    return KiMonotonic100ns() - BootTime100ns();
}

LONGLONG KiDeadlineFromTimeout(LONGLONG Timeout)
{
    LONGLONG Now = KiMonotonic100ns();
    LONGLONG Divisor = Clock().WaitDivisor.load(std::memory_order_relaxed);
    if (Timeout < 0)
        return Now + -Timeout / Divisor;
    if (Timeout == 0)
        return Now;
    LONGLONG Remaining = Timeout - KiSystemTime100ns();
    return Now + (Remaining > 0 ? Remaining / Divisor : 0);
}

bool KiClockIsVirtual()
{
    return Clock().Virtual.load(std::memory_order_acquire);
}

void KiClockReset()
{
    Clock().Virtual.store(false);
    Clock().VirtualNow.store(0);
    Clock().WaitDivisor.store(1);
}

/* ---- IRQL ------------------------------------------------------------- */

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID)
{
    return Thread.Irql;
}

extern "C" KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql)
{
    return RaiseTo(NewIrql, KH_CALLER());
}

extern "C" VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
    LowerTo(NewIrql, KH_CALLER());
}

extern "C" KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID)
{
    return RaiseTo(DISPATCH_LEVEL, KH_CALLER());
}

/* ---- spin locks ------------------------------------------------------- */

extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

extern "C" KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    PVOID Site = KH_CALLER();
    if (Thread.Irql > DISPATCH_LEVEL)
        VfReport(KH_VIOLATION::SpinLockWrongIrql, KH_BUGCHECK_IRQL_NOT_LESS_OR_EQUAL, Site, 0,
                 "KeAcquireSpinLock of %p at IRQL %u, above DISPATCH_LEVEL", (void *)SpinLock, Thread.Irql);
    KIRQL Old = Thread.Irql;
    if (Old < DISPATCH_LEVEL)
        SetIrql(DISPATCH_LEVEL);
    AcquireRaw(SpinLock, Site);
    return Old;
}

namespace {

/* Locks are taken and released at DISPATCH_LEVEL exactly. */
void CheckAtDispatch(PKSPIN_LOCK SpinLock, const char *Routine, PVOID Site)
{
    if (Thread.Irql != DISPATCH_LEVEL)
        VfReport(KH_VIOLATION::SpinLockWrongIrql, KH_BUGCHECK_IRQL_NOT_GREATER_OR_EQUAL, Site, 0,
                 "%s of %p at IRQL %u; spin locks are held at DISPATCH_LEVEL", Routine, (void *)SpinLock,
                 Thread.Irql);
}

} // namespace

extern "C" VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    PVOID Site = KH_CALLER();
    CheckAtDispatch(SpinLock, "KeReleaseSpinLock", Site);
    ReleaseRaw(SpinLock, Site);
    LowerTo(NewIrql, Site);
}

extern "C" VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    PVOID Site = KH_CALLER();
    CheckAtDispatch(SpinLock, "KeAcquireSpinLockAtDpcLevel", Site);
    AcquireRaw(SpinLock, Site);
}

extern "C" VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    PVOID Site = KH_CALLER();
    CheckAtDispatch(SpinLock, "KeReleaseSpinLockFromDpcLevel", Site);
    ReleaseRaw(SpinLock, Site);
}

/* ---- events and waits ------------------------------------------------- */

extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    if (Type != NotificationEvent && Type != SynchronizationEvent) {
        VfReport(KH_VIOLATION::EventMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, KH_CALLER(), 0,
                 "KeInitializeEvent with invalid type %d", (int)Type);
        Type = NotificationEvent;
    }
    memset(Event, 0, sizeof(*Event));
    Event->Header.Type = (UCHAR)Type;
    Event->Header.SignalState = State ? 1 : 0;
    Event->Header.Signature = EventSignature;
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "KeSetEvent", Site);
    if (!EventIsValid(Event, "KeSetEvent", Site))
        return 0;
    DISPATCHER_HEADER &H = Event->Header;
    EventLock(Event);
    LONG Previous = H.SignalState;
    if (H.Type == NotificationEvent)
        SetSignalState(H, 1);
    else if (H.Waiters > H.Grants)
        ++H.Grants; /* satisfies one waiter without leaving the event signalled */
    else
        SetSignalState(H, 1);
    __atomic_add_fetch(&H.Generation, 1, __ATOMIC_RELEASE);
    bool Wake = H.Waiters > 0;
    PKEVENT_HOST_SIGNAL Hook = HostSignalEnter(H);
    EventUnlock(Event);
    if (Wake)
        FutexWakeAll(&H.Generation);
    if (Hook != nullptr && Hook->Set != nullptr)
        Hook->Set(Hook, Event);
    HostSignalLeave(Hook);
    return Previous;
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "KeClearEvent", Site);
    if (EventIsValid(Event, "KeClearEvent", Site))
        EventResetCore(Event);
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT Event)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "KeResetEvent", Site);
    if (!EventIsValid(Event, "KeResetEvent", Site))
        return 0;
    return EventResetCore(Event);
}

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    if (!EventIsValid(Event, "KeReadStateEvent", KH_CALLER()))
        return 0;
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE);
}

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                PLARGE_INTEGER Timeout)
{
    PVOID Site = KH_CALLER();
    PKEVENT Event = (PKEVENT)Object;
    /* Only a zero timeout (a poll) is allowed at DISPATCH_LEVEL. */
    if (Timeout == nullptr || Timeout->QuadPart != 0)
        VfCheckIrql(APC_LEVEL, "KeWaitForSingleObject (blocking)", Site);
    else
        VfCheckIrql(DISPATCH_LEVEL, "KeWaitForSingleObject", Site);
    if (!EventIsValid(Event, "KeWaitForSingleObject", Site))
        return STATUS_INVALID_PARAMETER;

    const LONGLONG Forever = -1;
    LONGLONG Deadline = Timeout ? KiDeadlineFromTimeout(Timeout->QuadPart) : Forever;
    DISPATCHER_HEADER &H = Event->Header;
    EventLock(Event);
    void (*Hook)(PKEVENT) = WaitHook.load(std::memory_order_acquire);
    if (Hook != nullptr && (Timeout == nullptr || Timeout->QuadPart != 0) && Thread.Irql < DISPATCH_LEVEL) {
        if (EventTryConsume(Event)) {
            EventUnlock(Event);
            return STATUS_SUCCESS;
        }
        EventUnlock(Event);
        Hook(Event);
        EventLock(Event);
    }
    for (;;) {
        if (EventTryConsume(Event)) {
            EventUnlock(Event);
            return STATUS_SUCCESS;
        }
        LONGLONG Remaining = -1;
        if (Deadline != Forever) {
            Remaining = Deadline - KiMonotonic100ns();
            if (Remaining <= 0) {
                EventUnlock(Event);
                return STATUS_TIMEOUT;
            }
        }
        LONG Generation = H.Generation;
        /* Changed under the event lock, but host code (a test waiting for
           its threads to block) reads the count without it. */
        __atomic_store_n(&H.Waiters, (USHORT)(H.Waiters + 1), __ATOMIC_RELEASE);
        EventUnlock(Event);
        FutexWait(&H.Generation, Generation, Remaining);
        EventLock(Event);
        __atomic_store_n(&H.Waiters, (USHORT)(H.Waiters - 1), __ATOMIC_RELEASE);
    }
}

void KhSetWaitHook(void (*Hook)(PKEVENT Event))
{
    WaitHook.store(Hook, std::memory_order_release);
}

extern "C" NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Interval)
{
    VfCheckIrql(APC_LEVEL, "KeDelayExecutionThread", KH_CALLER());
    if (Interval == nullptr)
        return STATUS_INVALID_PARAMETER;
    LONGLONG Deadline = KiDeadlineFromTimeout(Interval->QuadPart);
    timespec Ts;
    Ts.tv_sec = Deadline / 10000000LL;
    Ts.tv_nsec = (Deadline % 10000000LL) * 100;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Ts, nullptr) != 0) {
    }
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds)
{
    LONGLONG End = KiMonotonic100ns() + (LONGLONG)MicroSeconds * 10 / Clock().WaitDivisor.load(std::memory_order_relaxed);
    while (KiMonotonic100ns() < End)
        __builtin_ia32_pause();
}

/* ---- time ------------------------------------------------------------- */

extern "C" LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = KH_PERFORMANCE_FREQUENCY;
    LARGE_INTEGER Counter;
    Counter.QuadPart = KiInterruptTime100ns();
    return Counter;
}

extern "C" VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = KiSystemTime100ns();
}

extern "C" VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = KiSystemTime100ns();
}

extern "C" ULONGLONG NTAPI KeQueryInterruptTime(VOID)
{
    return (ULONGLONG)KiInterruptTime100ns();
}

extern "C" ULONG NTAPI KeGetCurrentProcessorNumber(VOID)
{
    int Cpu = sched_getcpu();
    return Cpu < 0 ? 0 : (ULONG)Cpu;
}

extern "C" PKTHREAD NTAPI KeGetCurrentThread(VOID)
{
    return (PKTHREAD)&Thread;
}

/* ---- host API --------------------------------------------------------- */

void KhRunAtIrql(KIRQL Irql, const std::function<void()> &Function)
{
    KIRQL Old = Thread.Irql;
    int HeldBefore = Thread.HeldCount;
    SetIrql(Irql);
    Function();
    if (Thread.HeldCount > HeldBefore)
        VfReport(KH_VIOLATION::SpinLockHeldAtPassive, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, nullptr, 0,
                 "code run at IRQL %u returned holding %d spin lock(s), first %p", Irql,
                 Thread.HeldCount - HeldBefore, (void *)Thread.Held[HeldBefore < MaxHeldLocks ? HeldBefore : 0]);
    SetIrql(Old);
}

void KiThreadReset()
{
    SetIrql(PASSIVE_LEVEL);
    Thread.HeldCount = 0;
}

void KhSetThreadIrql(KIRQL Irql)
{
    SetIrql(Irql);
}

void KhEventAttachHostSignal(PKEVENT Event, PKEVENT_HOST_SIGNAL Signal)
{
    EventLock(Event);
    PKEVENT_HOST_SIGNAL Previous = Event->Header.HostSignal;
    Event->Header.HostSignal = Signal;
    EventUnlock(Event);
    /* A set or clear that read the old signal just before may still be in
       it: its owner frees it once we return. */
    while (Previous != nullptr && Previous != Signal && __atomic_load_n(&Previous->Calls, __ATOMIC_ACQUIRE) != 0)
        sched_yield();
}

void KhClockSetVirtual(BOOLEAN Virtual)
{
    ClockState &C = Clock();
    if (Virtual && !C.Virtual.load()) {
        C.VirtualNow.store(KiMonotonic100ns() - BootTime100ns());
        C.Virtual.store(true);
    } else if (!Virtual && C.Virtual.load()) {
        C.Virtual.store(false);
        KiTimersKick();
    }
}

void KhClockAdvance(LONGLONG Ticks100ns)
{
    ClockState &C = Clock();
    if (!C.Virtual.load())
        return;
    LONGLONG Now = C.VirtualNow.fetch_add(Ticks100ns) + Ticks100ns;
    KiTimersAdvanceVirtual(Now);
}

void KhClockSetWaitDivisor(ULONG Divisor)
{
    Clock().WaitDivisor.store(Divisor != 0 ? Divisor : 1);
}

LONGLONG KhClockNow()
{
    return KiInterruptTime100ns();
}
