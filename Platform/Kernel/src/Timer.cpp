/*
 * Timer.cpp - DPCs and high-resolution timers of the stand-in kernel. Host
 * code.
 *
 * One kernel worker thread runs queued DPCs and fires due timers, each at
 * DISPATCH_LEVEL, as a processor's DPC queue would. DPCs run above every
 * thread on Windows, so the worker runs in the real-time class of the bus's
 * frames and completions where the process asked for real-time scheduling:
 * a DPC or timer must not wait behind normal threads. With the virtual clock
 * (stepped machine) timers fire instead inside KhClockAdvance, in the
 * stepping thread, so a stepped run stays deterministic. Timer objects are
 * pool blocks (tag ExTm), so a driver that never deletes its timer shows up
 * in the leak check.
 */
#include "KernelPrivate.h"

#include <HostScheduling.h>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Runs queued DPCs and fires high-resolution timers from one worker thread that is started on
// demand; when the clock is virtual, timers fire only from KiTimersAdvanceVirtual in the stepping
// thread. Every queue, list and flag lives in one DispatcherState behind a single mutex, and each
// routine drops that mutex around driver callbacks. The Changed condition variable wakes the
// worker, flush waiters and delete waiters after any change. A timer is armed by ExSetTimer,
// picked by EarliestDue, run by FireTimer, and freed by DestroyTimer, either at once from
// ExDeleteTimer or after its last expiry. StopWorker ends the worker at exit or on reset.
struct _EX_TIMER {
    PEXT_CALLBACK Callback;
    PVOID Context;
    ULONG Attributes;
    BOOLEAN Armed;
    BOOLEAN Running;
    // Set by ExDeleteTimer when the timer is still armed or running; FireTimer then frees it once
    // the callback has returned and the timer is no longer armed.
    BOOLEAN DeletePending;
    // Absolute interrupt time, compared by EarliestDue and the worker against
    // KiInterruptTime100ns.
    LONGLONG Due;    /* interrupt time, 100 ns */
    LONGLONG Period; /* 100 ns, 0 = one-shot */
    // Set only while FireTimer runs the callback, so ExDeleteTimer can spot a waiting delete
    // issued from inside that same callback.
    std::thread::id RunningThread;
    // Kept in the timer until DestroyTimer copies it out, because the delete callback runs after
    // the block is freed.
    EXT_DELETE_PARAMETERS DeleteParameters;
};

namespace {

// One instance serves both clocks; Lock guards every field, and Changed is notified after each
// change a waiter could depend on.
struct DispatcherState {
    std::mutex Lock;
    std::condition_variable Changed;
    std::thread Worker;
    bool WorkerRunning = false;
    bool Stop = false;
    std::vector<PEX_TIMER> Timers;
    std::deque<PKDPC> Dpcs;
    // Counts routines running with the lock released, so KeFlushQueuedDpcs also waits for a DPC
    // already popped from the queue.
    int RunningDpcs = 0;
    void (*FlushHook)(void) = nullptr;
};

DispatcherState &Dispatcher()
{
    // Allocated and never deleted, so no static destructor runs at exit and the atexit StopWorker
    // still finds a live mutex.
    static DispatcherState *State = new DispatcherState;
    return *State;
}

// Declared ahead because EnsureWorker registers it with atexit.
void StopWorker();

void RunAtDispatch(const std::function<void()> &Function)
{
    KhRunAtIrql(DISPATCH_LEVEL, Function);
}

/* Frees a timer nobody can reach any more; called with the lock held. */
void DestroyTimer(DispatcherState &D, PEX_TIMER Timer, std::unique_lock<std::mutex> &Guard)
{
    // Removed from the list first, so EarliestDue cannot pick the timer once the lock is dropped.
    D.Timers.erase(std::remove(D.Timers.begin(), D.Timers.end(), Timer), D.Timers.end());
    EXT_DELETE_PARAMETERS Parameters = Timer->DeleteParameters;
    // The lock is dropped so the delete callback can call back into these routines without
    // deadlocking on the non-recursive mutex.
    Guard.unlock();
    PoolFree(Timer, KH_TAG_TIMER, TRUE, nullptr);
    if (Parameters.DeleteCallback != nullptr)
        Parameters.DeleteCallback(Parameters.DeleteContext);
    Guard.lock();
}

/* Fires Timer in this thread; called with the lock held, returns with it held. */
void FireTimer(DispatcherState &D, PEX_TIMER Timer, std::unique_lock<std::mutex> &Guard)
{
    // Advances from the previous due time rather than from now, so a late worker catches up: Due
    // 1000, Period 500, fired at 1700 gives Due 1500, which fires again on the next pass, then
    // 2000. A callback that calls ExSetTimer overrides this because it runs afterwards.
    if (Timer->Period > 0)
        Timer->Due += Timer->Period;
    else
        Timer->Armed = FALSE;
    // Running hides the timer from EarliestDue, so neither the worker nor the virtual stepper
    // fires it again while its callback runs unlocked.
    Timer->Running = TRUE;
    Timer->RunningThread = std::this_thread::get_id();
    PEXT_CALLBACK Callback = Timer->Callback;
    PVOID Context = Timer->Context;
    Guard.unlock();
    RunAtDispatch([&] { Callback(Timer, Context); });
    Guard.lock();
    Timer->Running = FALSE;
    Timer->RunningThread = std::thread::id();
    // Wakes ExDeleteTimer calls that wait for Running to clear.
    D.Changed.notify_all();
    // Frees the timer only if deletion was deferred and the callback did not re-arm it.
    if (Timer->DeletePending && !Timer->Armed)
        DestroyTimer(D, Timer, Guard);
}

// Linear scan over all timers; because the comparison is strict, a tie goes to the timer allocated
// first.
PEX_TIMER EarliestDue(DispatcherState &D)
{
    PEX_TIMER Best = nullptr;
    for (PEX_TIMER T : D.Timers)
        if (T->Armed && !T->Running && (Best == nullptr || T->Due < Best->Due))
            Best = T;
    return Best;
}

void WorkerMain()
{
    DispatcherState &D = Dispatcher();
    KhSetThreadIrql(PASSIVE_LEVEL);
    tavik::host::ScheduleCurrentThread(tavik::host::ThreadClass::Dispatch);
    std::unique_lock<std::mutex> Guard(D.Lock);
    while (!D.Stop) {
        // DPCs drain before any timer, one per pass, so a DPC queued by a timer callback runs
        // before the next timer fires.
        if (!D.Dpcs.empty()) {
            PKDPC Dpc = D.Dpcs.front();
            D.Dpcs.pop_front();
            Dpc->DpcData = nullptr; /* may be queued again while it runs */
            ++D.RunningDpcs;
            PKDEFERRED_ROUTINE Routine = Dpc->DeferredRoutine;
            // Copied under the lock, so a requeue during the routine changes the arguments only
            // for the next run.
            PVOID Context = Dpc->DeferredContext, A1 = Dpc->SystemArgument1, A2 = Dpc->SystemArgument2;
            Guard.unlock();
            RunAtDispatch([&] { Routine(Dpc, Context, A1, A2); });
            Guard.lock();
            --D.RunningDpcs;
            D.Changed.notify_all();
            continue;
        }
        PEX_TIMER Next = EarliestDue(D);
        // With the virtual clock the worker only runs DPCs and leaves timers to
        // KiTimersAdvanceVirtual.
        if (Next == nullptr || KiClockIsVirtual()) {
            D.Changed.wait(Guard);
            continue;
        }
        LONGLONG Now = KiInterruptTime100ns();
        if (Next->Due <= Now) {
            FireTimer(D, Next, Guard);
            continue;
        }
        // 100 ns units times 100 give nanoseconds: 250 becomes 25000 ns. A notification wakes the
        // worker early, so it rechecks a newly set earlier timer.
        D.Changed.wait_for(Guard, std::chrono::nanoseconds((Next->Due - Now) * 100));
    }
}

// Called with the lock held.
void EnsureWorker(DispatcherState &D)
{
    if (D.WorkerRunning)
        return;
    // Clearing Stop lets the worker start again after StopWorker or KiTimersReset.
    D.Stop = false;
    D.WorkerRunning = true;
    D.Worker = std::thread(WorkerMain);
    // Registered once per process, although the worker may start many times.
    static bool AtExitRegistered = false;
    if (!AtExitRegistered) {
        AtExitRegistered = true;
        atexit(StopWorker);
    }
}

void StopWorker()
{
    DispatcherState &D = Dispatcher();
    std::thread Worker;
    {
        std::lock_guard<std::mutex> Guard(D.Lock);
        if (!D.WorkerRunning)
            return;
        D.Stop = true;
        D.WorkerRunning = false;
        // The thread is moved out under the lock but joined without it, because the worker must
        // take the lock to see Stop.
        Worker = std::move(D.Worker);
        D.Changed.notify_all();
    }
    if (Worker.joinable())
        Worker.join();
}

// A negative DueTime is relative: -10000 gives Now + 10000, 1 ms later. A non-negative one is
// absolute system time, converted by its distance from the current system time; a past time, or 0,
// gives Now, so the timer fires at the next check.
LONGLONG DueFromTimeout(LONGLONG DueTime)
{
    LONGLONG Now = KiInterruptTime100ns();
    if (DueTime < 0)
        return Now - DueTime;
    LONGLONG Remaining = DueTime - KiSystemTime100ns();
    return Now + (Remaining > 0 ? Remaining : 0);
}

} // namespace

/* ---- internal --------------------------------------------------------- */

void KiTimersAdvanceVirtual(LONGLONG Now)
{
    DispatcherState &D = Dispatcher();
    std::unique_lock<std::mutex> Guard(D.Lock);
    // Rescans after each firing because callbacks may set or cancel timers. A periodic timer
    // catches up in one call: Due 0, Period 100, Now 350 fires at 0, 100, 200 and 300, then stops
    // at 400.
    for (;;) {
        PEX_TIMER Next = EarliestDue(D);
        if (Next == nullptr || Next->Due > Now)
            break;
        FireTimer(D, Next, Guard);
    }
}

void KiTimersKick()
{
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    // Starts the worker only if a timer is armed; the notify wakes a worker waiting on a stale
    // deadline.
    if (EarliestDue(D) != nullptr)
        EnsureWorker(D);
    D.Changed.notify_all();
}

void KiTimersReset()
{
    // Stopped first, so no timer callback is running while the list is dropped.
    StopWorker();
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    /* The timer objects are pool blocks and go with the pool reset. */
    D.Timers.clear();
}

void KiDpcReset()
{
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    // Clearing the marker lets drivers queue the same DPC objects again.
    for (PKDPC Dpc : D.Dpcs)
        Dpc->DpcData = nullptr;
    D.Dpcs.clear();
    D.RunningDpcs = 0;
}

void KhSetFlushQueuedDpcsHook(void (*Hook)(void))
{
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    D.FlushHook = Hook;
}

/* ---- DPCs ------------------------------------------------------------- */

extern "C" VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                      PVOID DeferredContext)
{
    // Zeroing leaves DpcData null, the not-queued marker.
    memset(Dpc, 0, sizeof(*Dpc));
    Dpc->Type = 0x13; /* DpcObject */
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    // A second insert returns FALSE and keeps the first insert's arguments.
    if (Dpc->DpcData != nullptr)
        return FALSE; /* already queued */
    // Any non-null value marks the DPC as queued.
    Dpc->DpcData = (PVOID)&D;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    D.Dpcs.push_back(Dpc);
    EnsureWorker(D);
    D.Changed.notify_all();
    return TRUE;
}

extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc)
{
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    // Finds only a queued DPC; one already running is not stopped and yields FALSE.
    auto It = std::find(D.Dpcs.begin(), D.Dpcs.end(), Dpc);
    if (It == D.Dpcs.end())
        return FALSE;
    D.Dpcs.erase(It);
    Dpc->DpcData = nullptr;
    return TRUE;
}

extern "C" VOID NTAPI KeFlushQueuedDpcs(VOID)
{
    VfCheckIrql(PASSIVE_LEVEL, "KeFlushQueuedDpcs", KH_CALLER());
    DispatcherState &D = Dispatcher();
    void (*Hook)(void) = nullptr;
    {
        std::unique_lock<std::mutex> Guard(D.Lock);
        // DPCs queued during the wait extend it until the queue is empty and nothing is running.
        D.Changed.wait(Guard, [&] { return D.Dpcs.empty() && D.RunningDpcs == 0; });
        Hook = D.FlushHook;
    }
    // The hook is called after the lock is released.
    if (Hook != nullptr)
        Hook();
}

/* ---- high-resolution timers ------------------------------------------- */

extern "C" PEX_TIMER NTAPI ExAllocateTimer(PEXT_CALLBACK Callback, PVOID CallbackContext, ULONG Attributes)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(DISPATCH_LEVEL, "ExAllocateTimer", Site);
    if (Callback == nullptr)
        return nullptr;
    auto Timer = (PEX_TIMER)PoolAllocate(KH_POOL::NonPaged, sizeof(_EX_TIMER), KH_TAG_TIMER, Site, TRUE);
    if (Timer == nullptr)
        return nullptr;
    // Value-initialised, so every flag is FALSE and Period is 0 until ExSetTimer.
    new (Timer) _EX_TIMER{};
    Timer->Callback = Callback;
    Timer->Context = CallbackContext;
    Timer->Attributes = Attributes;
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    // Listed from allocation on, but EarliestDue skips the timer until it is armed.
    D.Timers.push_back(Timer);
    return Timer;
}

extern "C" BOOLEAN NTAPI ExSetTimer(PEX_TIMER Timer, LONGLONG DueTime, LONGLONG Period,
                                    PEXT_SET_PARAMETERS Parameters)
{
    VfCheckIrql(DISPATCH_LEVEL, "ExSetTimer", KH_CALLER());
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    // The return value tells whether a pending expiry was replaced.
    BOOLEAN WasArmed = Timer->Armed;
    Timer->Due = DueFromTimeout(DueTime);
    Timer->Period = Period > 0 ? Period : 0;
    Timer->Armed = TRUE;
    // Under the virtual clock no worker is started; the stepping thread fires the timer.
    if (!KiClockIsVirtual())
        EnsureWorker(D);
    D.Changed.notify_all();
    return WasArmed;
}

extern "C" BOOLEAN NTAPI ExCancelTimer(PEX_TIMER Timer, PEXT_CANCEL_PARAMETERS Parameters)
{
    VfCheckIrql(DISPATCH_LEVEL, "ExCancelTimer", KH_CALLER());
    DispatcherState &D = Dispatcher();
    std::lock_guard<std::mutex> Guard(D.Lock);
    // Does not wait for a callback that is already running.
    BOOLEAN WasArmed = Timer->Armed;
    Timer->Armed = FALSE;
    D.Changed.notify_all();
    return WasArmed;
}

extern "C" BOOLEAN NTAPI ExDeleteTimer(PEX_TIMER Timer, BOOLEAN Cancel, BOOLEAN Wait,
                                       PEXT_DELETE_PARAMETERS Parameters)
{
    PVOID Site = KH_CALLER();
    VfCheckIrql(Wait ? PASSIVE_LEVEL : DISPATCH_LEVEL, "ExDeleteTimer", Site);
    DispatcherState &D = Dispatcher();
    std::unique_lock<std::mutex> Guard(D.Lock);
    // Waiting here would block on the callback's own Running flag; the misuse is reported and the
    // delete goes on without waiting.
    if (Wait && Timer->Running && Timer->RunningThread == std::this_thread::get_id()) {
        Guard.unlock();
        VfReport(KH_VIOLATION::TimerMisuse, KH_BUGCHECK_DRIVER_VERIFIER_DETECTED_VIOLATION, Site, KH_TAG_TIMER,
                 "ExDeleteTimer with Wait from the timer's own callback would never return");
        Guard.lock();
        Wait = FALSE;
    }
    if (Parameters != nullptr)
        Timer->DeleteParameters = *Parameters;
    BOOLEAN Cancelled = FALSE;
    /* A periodic timer cannot be left to expire; it is always cancelled. */
    if (Cancel || Timer->Period > 0) {
        Cancelled = Timer->Armed;
        Timer->Armed = FALSE;
    }
    // FireTimer clears Running and notifies, which ends this wait.
    if (Wait)
        D.Changed.wait(Guard, [&] { return !Timer->Running; });
    // A one-shot timer deleted without Cancel stays armed and is freed after it fires.
    if (Timer->Armed || Timer->Running) {
        /* Freed by the dispatcher after its last expiry. */
        Timer->DeletePending = TRUE;
        return Cancelled;
    }
    DestroyTimer(D, Timer, Guard);
    return Cancelled;
}
