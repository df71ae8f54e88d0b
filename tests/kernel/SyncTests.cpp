/*
 * SyncTests.cpp - IRQL, spin locks, events, waits, DPCs and timers of the
 * stand-in kernel, and the verifier's IRQL and spin-lock rules.
 */
#include <HostScheduling.h>
#include <KernelPnp.h>
#include <KernelTestFixture.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

LARGE_INTEGER RelativeMs(LONGLONG Ms)
{
    LARGE_INTEGER T;
    T.QuadPart = -Ms * 10000;
    return T;
}

class SyncTest : public KernelTest {};

/* N threads wait on one event; Sets calls of KeSetEvent follow once all of
   them block. Returns how many waits those sets satisfied (the rest are
   released afterwards so that every thread ends). */
int ReleasedWaiters(EVENT_TYPE Type, int Waiters, int Sets, int Expected)
{
    KEVENT Event;
    KeInitializeEvent(&Event, Type, FALSE);
    std::atomic<int> Released{0};
    std::vector<std::thread> Threads;
    for (int I = 0; I < Waiters; ++I)
        Threads.emplace_back([&] {
            if (KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS)
                ++Released;
        });
    while (__atomic_load_n(&Event.Header.Waiters, __ATOMIC_ACQUIRE) != Waiters)
        std::this_thread::yield();
    for (int I = 0; I < Sets; ++I)
        KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
    auto Deadline = Clock::now() + std::chrono::seconds(5);
    while (Released < Expected && Clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); /* room for a wrong extra release */
    int Result = Released;
    for (int I = Result; I < Waiters; ++I)
        KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
    for (std::thread &T : Threads)
        T.join();
    return Result;
}

TEST_F(SyncTest, NotificationEventsReleaseEveryWaiterAndSynchronizationEventsOnePerSet)
{
    struct Case {
        EVENT_TYPE Type;
        int Waiters, Sets, Released;
    } const Cases[] = {
        {NotificationEvent, 3, 1, 3},
        {SynchronizationEvent, 3, 1, 1},
        {SynchronizationEvent, 3, 2, 2}, /* two sets while two wait: both go, as on Windows */
    };
    for (const Case &C : Cases)
        EXPECT_EQ(C.Released, ReleasedWaiters(C.Type, C.Waiters, C.Sets, C.Released))
            << "type " << C.Type << ", " << C.Sets << " set(s)";
}

TEST_F(SyncTest, EventStateAfterSetClearAndWait)
{
    LARGE_INTEGER Poll;
    Poll.QuadPart = 0;
    KEVENT Manual, Auto;
    KeInitializeEvent(&Manual, NotificationEvent, FALSE);
    KeInitializeEvent(&Auto, SynchronizationEvent, FALSE);

    EXPECT_EQ(0, KeSetEvent(&Manual, IO_NO_INCREMENT, FALSE));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&Manual, Executive, KernelMode, FALSE, &Poll));
    EXPECT_EQ(1, KeReadStateEvent(&Manual)); /* a wait leaves a manual-reset event set */
    EXPECT_EQ(1, KeResetEvent(&Manual));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&Manual, Executive, KernelMode, FALSE, &Poll));

    KeSetEvent(&Auto, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Auto, IO_NO_INCREMENT, FALSE); /* no waiter: the second set is lost */
    EXPECT_EQ(1, KeReadStateEvent(&Auto));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&Auto, Executive, KernelMode, FALSE, &Poll));
    EXPECT_EQ(0, KeReadStateEvent(&Auto));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&Auto, Executive, KernelMode, FALSE, &Poll));
}

TEST_F(SyncTest, WaitsTimeOutAfterRelativeAndAbsoluteDeadlines)
{
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    LARGE_INTEGER Timeout = RelativeMs(30);
    auto Start = Clock::now();
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Timeout));
    EXPECT_GE(Clock::now() - Start, std::chrono::milliseconds(30));

    LARGE_INTEGER Past;
    KeQuerySystemTime(&Past);
    Past.QuadPart -= 10000000;
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Past));

    LARGE_INTEGER Delay = RelativeMs(15);
    Start = Clock::now();
    EXPECT_EQ(STATUS_SUCCESS, KeDelayExecutionThread(KernelMode, FALSE, &Delay));
    EXPECT_GE(Clock::now() - Start, std::chrono::milliseconds(15));
}

TEST_F(SyncTest, SpinLocksRaiseToDispatchExcludeAndRestore)
{
    KSPIN_LOCK Lock;
    KeInitializeSpinLock(&Lock);
    LONG Counter = 0;
    auto Work = [&] {
        for (int I = 0; I < 20000; ++I) {
            KIRQL Old;
            KeAcquireSpinLock(&Lock, &Old);
            EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
            Counter = Counter + 1; /* plain increment: only the lock protects it */
            KeReleaseSpinLock(&Lock, Old);
        }
        EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    };
    std::vector<std::thread> Threads;
    for (int I = 0; I < 4; ++I)
        Threads.emplace_back(Work);
    for (std::thread &T : Threads)
        T.join();
    EXPECT_EQ(80000, Counter);

    KIRQL Old;
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
    KeAcquireSpinLockAtDpcLevel(&Lock);
    KeReleaseSpinLockFromDpcLevel(&Lock);
    KeLowerIrql(Old);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST_F(SyncTest, VerifierCatchesIrqlAndSpinLockMisuse)
{
    static PDRIVER_OBJECT Driver;
    static PDEVICE_OBJECT Device;
    Driver = KhCreateDriverObject(u"\\Driver\\IrqlTest");
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Device));
    static KSPIN_LOCK Lock;
    KeInitializeSpinLock(&Lock);
    static KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);

    struct Case {
        const char *Name;
        KH_VIOLATION Expected;
        void (*Provoke)();
    } const Cases[] = {
        {"blocking wait at DISPATCH_LEVEL", KH_VIOLATION::IrqlTooHigh,
         [] {
             LARGE_INTEGER T = RelativeMs(1);
             KhRunAtIrql(DISPATCH_LEVEL, [&] { KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &T); });
         }},
        {"delay at DISPATCH_LEVEL", KH_VIOLATION::IrqlTooHigh,
         [] {
             LARGE_INTEGER T = RelativeMs(1);
             KhRunAtIrql(DISPATCH_LEVEL, [&] { KeDelayExecutionThread(KernelMode, FALSE, &T); });
         }},
        {"pageable code at DISPATCH_LEVEL", KH_VIOLATION::IrqlTooHigh,
         [] { KhRunAtIrql(DISPATCH_LEVEL, [] { PAGED_CODE(); }); }},
        {"paged pool at DISPATCH_LEVEL", KH_VIOLATION::IrqlTooHigh,
         [] {
             PVOID P = nullptr;
             KhRunAtIrql(DISPATCH_LEVEL, [&] { P = ExAllocatePoolWithTag(PagedPool, 8, 'tseT'); });
             ExFreePoolWithTag(P, 'tseT');
         }},
        {"request built at DISPATCH_LEVEL", KH_VIOLATION::IrqlTooHigh,
         [] {
             PIRP Irp = nullptr;
             KEVENT Done;
             KeInitializeEvent(&Done, NotificationEvent, FALSE);
             IO_STATUS_BLOCK Iosb;
             KhRunAtIrql(DISPATCH_LEVEL, [&] {
                 Irp = IoBuildDeviceIoControlRequest(0x220003, Device, nullptr, 0, nullptr, 0, TRUE, &Done, &Iosb);
             });
             IoFreeIrp(Irp);
         }},
        {"release of a lock not held", KH_VIOLATION::SpinLockNotOwned,
         [] { KhRunAtIrql(DISPATCH_LEVEL, [] { KeReleaseSpinLockFromDpcLevel(&Lock); }); }},
        {"second acquire by the holder", KH_VIOLATION::SpinLockAlreadyOwned,
         [] {
             KhRunAtIrql(DISPATCH_LEVEL, [] {
                 KeAcquireSpinLockAtDpcLevel(&Lock);
                 KeAcquireSpinLockAtDpcLevel(&Lock);
                 KeReleaseSpinLockFromDpcLevel(&Lock);
             });
         }},
        {"acquire at DPC level from PASSIVE_LEVEL", KH_VIOLATION::SpinLockWrongIrql,
         [] {
             KeAcquireSpinLockAtDpcLevel(&Lock);
             KhRunAtIrql(DISPATCH_LEVEL, [] { KeReleaseSpinLockFromDpcLevel(&Lock); });
         }},
        {"IRQL dropped while holding a lock", KH_VIOLATION::SpinLockHeldAtPassive,
         [] {
             KIRQL Old = KeAcquireSpinLockRaiseToDpc(&Lock);
             KeLowerIrql(Old);
             KhRunAtIrql(DISPATCH_LEVEL, [] { KeReleaseSpinLockFromDpcLevel(&Lock); });
         }},
        {"lowering to a higher IRQL", KH_VIOLATION::IrqlBadLower, [] { KeLowerIrql(DISPATCH_LEVEL); }},
    };
    RecordViolations();
    for (const Case &C : Cases) {
        C.Provoke();
        std::vector<KH_VIOLATION_RECORD> Records = TakeViolations();
        ASSERT_FALSE(Records.empty()) << C.Name;
        EXPECT_EQ(C.Expected, Records.front().Kind) << C.Name << ": " << Records.front().Report;
        EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql()) << C.Name;
        EXPECT_EQ(0u, Lock) << C.Name;
    }
    IoDeleteDevice(Device);
    KhUnloadDriver(Driver);
}

struct TimerLog {
    std::atomic<int> Fired{0};
    std::atomic<int> WrongIrql{0};
};

VOID CountExpiry(PEX_TIMER Timer, PVOID Context)
{
    auto Log = (TimerLog *)Context;
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        ++Log->WrongIrql;
    ++Log->Fired;
}

TEST_F(SyncTest, HighResolutionTimersFireAtDispatchLevelUntilDeleted)
{
    TimerLog Periodic, OneShot, Cancelled;
    PEX_TIMER P = ExAllocateTimer(CountExpiry, &Periodic, EX_TIMER_HIGH_RESOLUTION);
    PEX_TIMER O = ExAllocateTimer(CountExpiry, &OneShot, EX_TIMER_HIGH_RESOLUTION);
    PEX_TIMER C = ExAllocateTimer(CountExpiry, &Cancelled, EX_TIMER_HIGH_RESOLUTION);
    ASSERT_TRUE(P && O && C);
    EXPECT_FALSE(ExSetTimer(P, -20000, 20000, nullptr)); /* 2 ms, every 2 ms */
    ExSetTimer(O, -10000, 0, nullptr);
    ExSetTimer(C, -10000000, 0, nullptr);
    EXPECT_TRUE(ExCancelTimer(C, nullptr));

    auto Deadline = Clock::now() + std::chrono::seconds(5);
    while ((Periodic.Fired < 4 || OneShot.Fired < 1) && Clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ExDeleteTimer(P, TRUE, TRUE, nullptr)); /* was set: cancelled */
    int AfterDelete = Periodic.Fired;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(AfterDelete, 4);
    EXPECT_EQ(AfterDelete, Periodic.Fired);
    EXPECT_EQ(1, OneShot.Fired);
    EXPECT_EQ(0, Cancelled.Fired);
    EXPECT_EQ(0, Periodic.WrongIrql + OneShot.WrongIrql);
    ExDeleteTimer(O, TRUE, TRUE, nullptr);
    ExDeleteTimer(C, TRUE, TRUE, nullptr);
}

TEST_F(SyncTest, VirtualClockDrivesCounterAndTimersDeterministically)
{
    KhClockSetVirtual(TRUE);
    LARGE_INTEGER Frequency;
    LONGLONG Start = KeQueryPerformanceCounter(&Frequency).QuadPart;
    EXPECT_EQ(10000000, Frequency.QuadPart);

    TimerLog Log;
    PEX_TIMER Timer = ExAllocateTimer(CountExpiry, &Log, EX_TIMER_HIGH_RESOLUTION);
    ExSetTimer(Timer, -10000, 10000, nullptr); /* 1 ms period */
    KhClockAdvance(5000);
    EXPECT_EQ(0, Log.Fired);
    KhClockAdvance(5000);
    EXPECT_EQ(1, Log.Fired);
    KhClockAdvance(100000); /* ten more periods */
    EXPECT_EQ(11, Log.Fired);
    EXPECT_EQ(0, Log.WrongIrql);
    EXPECT_EQ(Start + 110000, KeQueryPerformanceCounter(nullptr).QuadPart);
    ExDeleteTimer(Timer, TRUE, FALSE, nullptr);
}

struct DpcLog {
    std::atomic<int> Runs{0};
    std::atomic<KIRQL> Irql{PASSIVE_LEVEL};
    std::atomic<PVOID> Argument{nullptr};
};

VOID RecordDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    auto Log = (DpcLog *)Context;
    Log->Irql = KeGetCurrentIrql();
    Log->Argument = Argument1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++Log->Runs;
}

int FlushHookCalls;
void CountFlush()
{
    ++FlushHookCalls;
}

TEST_F(SyncTest, QueuedDpcRunsAtDispatchLevelAndFlushWaitsForIt)
{
    DpcLog Log;
    KDPC Dpc;
    KeInitializeDpc(&Dpc, RecordDpc, &Log);
    FlushHookCalls = 0;
    KhSetFlushQueuedDpcsHook(CountFlush);
    EXPECT_TRUE(KeInsertQueueDpc(&Dpc, (PVOID)0x1234, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(1, Log.Runs);
    EXPECT_EQ(DISPATCH_LEVEL, Log.Irql);
    EXPECT_EQ((PVOID)0x1234, Log.Argument);
    EXPECT_EQ(1, FlushHookCalls);
    KhSetFlushQueuedDpcsHook(nullptr);
}

/* Where the process asked for real-time scheduling, DPCs and timers run in
   the class of the bus's frames and completions, above every audio thread,
   as Windows runs DPCs above every thread. In a child process, which keeps
   the class (and the locked memory that comes with it) to itself. */
void RecordScheduling(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto Seen = (int *)Context;
    sched_param Param{};
    Seen[0] = sched_getscheduler(0);
    sched_getparam(0, &Param);
    Seen[1] = Param.sched_priority;
}

bool HostRefusesRealTime()
{
    bool Refused = false;
    std::thread([&] {
        sched_param Param{};
        Param.sched_priority = 1;
        Refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &Param) != 0;
    }).join();
    return Refused;
}

/* Exits 0 when a DPC ran in the bus's class above every audio thread, or in
   the normal class because the host refuses real-time scheduling. */
[[noreturn]] void QueueDpcAndExitWithItsClass()
{
    setenv("TAVIK_REALTIME", "on", 1);
    int Seen[2] = {-1, -1};
    KDPC Dpc;
    KeInitializeDpc(&Dpc, RecordScheduling, Seen);
    KeInsertQueueDpc(&Dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    using namespace tavik::host;
    const bool Above = Seen[0] == SCHED_FIFO && Seen[1] == RealTimePriorityOf(ThreadClass::UsbBus) &&
                       Seen[1] > RealTimePriorityOf(ThreadClass::MultimediaTask, 2);
    fprintf(stderr, "DPC policy %d priority %d\n", Seen[0], Seen[1]);
    exit(Above || (Seen[0] == SCHED_OTHER && HostRefusesRealTime()) ? 0 : 1);
}

TEST_F(SyncTest, DpcsRunAboveEveryAudioThreadWhereRealTimeIsAllowed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(QueueDpcAndExitWithItsClass(), ::testing::ExitedWithCode(0), "DPC policy");
}

size_t ResidentPages(void *Base, size_t Pages)
{
    std::vector<unsigned char> Resident(Pages);
    if (mincore(Base, Pages * size_t(getpagesize()), Resident.data()) != 0)
        return SIZE_MAX;
    size_t Count = 0;
    for (unsigned char Page : Resident)
        Count += Page & 1;
    return Count;
}

/* Exits 0 when, with the process's memory locked for its first real-time
   thread, memory mapped before is resident and a heap grown later (a
   reserved range made writable, as glibc grows a thread's heap) is not
   brought in by the mprotect that grows it, which holds the memory map for
   writing, but page by page as it is touched. Also 0 where the host locks
   no memory (no real-time scheduling, the sanitizers). */
[[noreturn]] void GrowAHeapAndExitWithItsResidentPages()
{
    constexpr size_t Pages = 256;
    const size_t Bytes = Pages * size_t(getpagesize());
    void *Before = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    setenv("TAVIK_REALTIME", "on", 1);
    using namespace tavik::host;
    std::thread([] { ScheduleCurrentThread(ThreadClass::MultimediaTask); }).join();
    if (!RealTimeStatus().memoryLocked) {
        fprintf(stderr, "heap: memory not locked here\n");
        exit(0);
    }
    void *Heap = mmap(nullptr, Bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    mprotect(Heap, Bytes, PROT_READ | PROT_WRITE);
    const size_t Grown = ResidentPages(Heap, Pages);
    static_cast<volatile char *>(Heap)[0] = 1;
    const size_t Touched = ResidentPages(Heap, Pages);
    const size_t Earlier = ResidentPages(Before, Pages);
    fprintf(stderr, "heap: %zu pages resident after the mprotect, %zu after a touch; earlier mapping %zu of %zu\n",
            Grown, Touched, Earlier, Pages);
    exit(Grown == 0 && Touched == 1 && Earlier == Pages ? 0 : 1);
}

TEST_F(SyncTest, LockedMemoryIsNotBroughtInWhileTheMemoryMapIsHeldForWriting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GrowAHeapAndExitWithItsResidentPages(), ::testing::ExitedWithCode(0), "heap: ");
}

/* The calling thread's priority as the scheduler applies it now (field 18
   of its stat: 20 + nice for a normal thread, -1 - its priority for a
   real-time one, lent priority included). */
int EffectivePriority()
{
    FILE *Stat = fopen("/proc/thread-self/stat", "re");
    if (Stat == nullptr)
        return INT32_MIN;
    char Text[1024] = {};
    const size_t Read = fread(Text, 1, sizeof(Text) - 1, Stat);
    fclose(Stat);
    Text[Read] = '\0';
    const char *Field = strrchr(Text, ')'); /* after the name, which may hold spaces */
    int Priority = INT32_MIN;
    for (int Index = 2; Field != nullptr && Index < 18; ++Index)
        Field = strchr(Field + 1, ' ');
    if (Field != nullptr)
        sscanf(Field + 1, "%d", &Priority);
    return Priority;
}

/* Exits 0 when a normal thread holding an InheritingMutex runs at the
   priority of the bus thread that waits for it (as the bus waits for a
   request thread that closes or clears the event it sets), or where the
   host refuses real-time scheduling. */
[[noreturn]] void WaitForANormalHolderAndExitWithItsPriority()
{
    setenv("TAVIK_REALTIME", "on", 1);
    using namespace tavik::host;
    InheritingMutex Lock;
    std::atomic<int> Stage{0};
    int Alone = 0, Lent = 0;
    Lock.lock();
    Alone = EffectivePriority();
    std::thread Bus([&] {
        const bool RealTime = ScheduleCurrentThread(ThreadClass::UsbBus);
        Stage = RealTime ? 1 : 2;
        if (!RealTime)
            return;
        Lock.lock();
        Lock.unlock();
    });
    while (Stage.load() == 0)
        std::this_thread::yield();
    if (Stage.load() == 2) {
        Lock.unlock();
        Bus.join();
        fprintf(stderr, "holder: real-time refused here\n");
        exit(0);
    }
    /* Until the bus waits: then the holder runs at its priority. */
    for (int Tries = 0; Tries < 2000 && (Lent = EffectivePriority()) == Alone; ++Tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Lock.unlock();
    Bus.join();
    fprintf(stderr, "holder: priority %d alone, %d while the bus waited\n", Alone, Lent);
    exit(Lent == -1 - RealTimePriorityOf(ThreadClass::UsbBus) ? 0 : 1);
}

TEST_F(SyncTest, AThreadHoldingAnInheritingMutexRunsAtThePriorityOfItsWaiter)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WaitForANormalHolderAndExitWithItsPriority(), ::testing::ExitedWithCode(0), "holder: ");
}

/* The scheduling system calls the calling thread makes from now on are
   counted instead of made (a seccomp filter of this thread alone). */
std::atomic<int> SchedulingCalls{0};

void CountSchedulingCall(int)
{
    SchedulingCalls.fetch_add(1);
}

bool CountSchedulingCallsOfThisThread()
{
    struct sigaction Action = {};
    Action.sa_handler = CountSchedulingCall;
    sigaction(SIGSYS, &Action, nullptr);
    sock_filter Filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setscheduler, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_getscheduler, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setparam, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_getparam, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setattr, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_getattr, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog Program = {(unsigned short)(sizeof(Filter) / sizeof(Filter[0])), Filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program) == 0;
}

/* A thread of each kind takes a spin lock, raises again and takes a second
   one inside it, lets both go, then raises and lowers alone. Expected are its
   effective priorities (EffectivePriority) at DISPATCH_LEVEL and below, and
   whether it may make scheduling calls at all. */
struct DispatchCase {
    const char *Name;
    void (*Own)(); /* gives the thread its own scheduling */
    int AtDispatch;
    int Below;
    bool Untouched; /* no scheduling call */
};

void NormalAtNice5()
{
    setpriority(PRIO_PROCESS, 0, 5); /* this thread only */
}

template <tavik::host::ThreadClass Class>
void ScheduleAs()
{
    tavik::host::ScheduleCurrentThread(Class);
}

/* Returns whether the case's thread ran as expected, and says how it ran. */
bool RunDispatchCase(const DispatchCase &Case)
{
    int Seen[7] = {};
    bool Counted = true;
    SchedulingCalls = 0;
    std::thread([&] {
        Case.Own();
        if (Case.Untouched)
            Counted = CountSchedulingCallsOfThisThread();
        KSPIN_LOCK Outer, Inner;
        KeInitializeSpinLock(&Outer);
        KeInitializeSpinLock(&Inner);
        KIRQL OuterIrql, RaisedIrql, InnerIrql;
        Seen[0] = EffectivePriority();
        KeAcquireSpinLock(&Outer, &OuterIrql);
        Seen[1] = EffectivePriority();
        KeRaiseIrql(DISPATCH_LEVEL, &RaisedIrql);
        KeAcquireSpinLock(&Inner, &InnerIrql);
        Seen[2] = EffectivePriority();
        KeReleaseSpinLock(&Inner, InnerIrql);
        KeLowerIrql(RaisedIrql);
        Seen[3] = EffectivePriority();
        KeReleaseSpinLock(&Outer, OuterIrql);
        Seen[4] = EffectivePriority();
        KeRaiseIrql(DISPATCH_LEVEL, &RaisedIrql);
        Seen[5] = EffectivePriority();
        KeLowerIrql(RaisedIrql);
        Seen[6] = EffectivePriority();
    }).join();
    const int Calls = SchedulingCalls.load();
    fprintf(stderr, "dispatch: %-32s priority %d, at DISPATCH_LEVEL %d %d %d, below %d, raised %d, below %d; %d scheduling calls\n",
            Case.Name, Seen[0], Seen[1], Seen[2], Seen[3], Seen[4], Seen[5], Seen[6], Case.Untouched ? Calls : -1);
    return Counted && Seen[0] == Case.Below && Seen[1] == Case.AtDispatch && Seen[2] == Case.AtDispatch &&
           Seen[3] == Case.AtDispatch && Seen[4] == Case.Below && Seen[5] == Case.AtDispatch &&
           Seen[6] == Case.Below && (!Case.Untouched || Calls == 0);
}

/* Exits 0 when, where the process runs real-time, a thread below the DPCs'
   priority runs at it while at DISPATCH_LEVEL and is given back its own
   scheduling when it lowers, nested raises and locks included, and threads
   at or above it are left alone; and when nothing changes, without a system
   call, before real-time is asked for or where the host refuses it. */
[[noreturn]] void RaiseThreadsOfEachKindAndExitWithTheirPriorities()
{
    using namespace tavik::host;
    const int Dispatch = -1 - RealTimePriorityOf(ThreadClass::Dispatch);
    bool Clean = RunDispatchCase({"normal, real-time not asked for", NormalAtNice5, 25, 25, true});
    setenv("TAVIK_REALTIME", "on", 1);
    bool RealTime = false;
    std::thread([&] { RealTime = ScheduleCurrentThread(ThreadClass::TimeCritical); }).join();
    if (!RealTime) {
        fprintf(stderr, "dispatch: real-time refused here\n");
        exit(Clean && RunDispatchCase({"normal, real-time refused", NormalAtNice5, 25, 25, true}) ? 0 : 1);
    }
    const DispatchCase Cases[] = {
        {"normal at nice 5", NormalAtNice5, Dispatch, 25, false},
        {"MMCSS task", ScheduleAs<ThreadClass::MultimediaTask>, Dispatch,
         -1 - RealTimePriorityOf(ThreadClass::MultimediaTask), false},
        {"bus thread", ScheduleAs<ThreadClass::UsbBus>, Dispatch, Dispatch, true},
        {"stall probe", ScheduleAs<ThreadClass::StallProbe>, -1 - RealTimePriorityOf(ThreadClass::StallProbe),
         -1 - RealTimePriorityOf(ThreadClass::StallProbe), true},
    };
    for (const DispatchCase &Case : Cases)
        Clean = RunDispatchCase(Case) && Clean;
    exit(Clean ? 0 : 1);
}

TEST_F(SyncTest, AThreadAtDispatchLevelRunsAtTheDpcPriorityUntilItLowers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RaiseThreadsOfEachKindAndExitWithTheirPriorities(), ::testing::ExitedWithCode(0), "dispatch: ");
}

} // namespace

/* ---- executive resources and work items ------------------------------ */

namespace {

class ResourceTest : public KernelTest {};

TEST_F(ResourceTest, AnExclusiveOwnerKeepsOthersOutUntilItsLastRelease)
{
    ERESOURCE Resource;
    ExInitializeResourceLite(&Resource);
    KeEnterCriticalRegion();
    ASSERT_TRUE(ExAcquireResourceExclusiveLite(&Resource, TRUE));
    ASSERT_TRUE(ExAcquireResourceSharedLite(&Resource, TRUE)); /* the owner again: recursion */
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&Resource));

    std::atomic<bool> Acquired{false};
    std::thread Other([&] {
        KeEnterCriticalRegion();
        EXPECT_FALSE(ExAcquireResourceSharedLite(&Resource, FALSE));
        EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Resource));
        ExAcquireResourceExclusiveLite(&Resource, TRUE);
        Acquired = true;
        ExReleaseResourceLite(&Resource);
        KeLeaveCriticalRegion();
    });
    while (__atomic_load_n(&Resource.Waiters, __ATOMIC_ACQUIRE) != 1)
        std::this_thread::yield();
    ExReleaseResourceLite(&Resource);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Acquired) << "the owner still holds one acquisition";
    ExReleaseResourceLite(&Resource);
    Other.join();
    EXPECT_TRUE(Acquired);

    /* Readers share; a writer that may not wait is refused meanwhile. */
    ASSERT_TRUE(ExAcquireResourceSharedLite(&Resource, TRUE));
    std::thread Reader([&] {
        KeEnterCriticalRegion();
        EXPECT_TRUE(ExAcquireResourceSharedLite(&Resource, FALSE));
        EXPECT_FALSE(ExAcquireResourceExclusiveLite(&Resource, FALSE));
        ExReleaseResourceLite(&Resource);
        KeLeaveCriticalRegion();
    });
    Reader.join();
    ExReleaseResourceLite(&Resource);
    KeLeaveCriticalRegion();
    ExDeleteResourceLite(&Resource);
}

TEST_F(ResourceTest, TheVerifierReportsEveryMisuse)
{
    RecordViolations();
    ERESOURCE Resource;
    ExInitializeResourceLite(&Resource);
    struct Case {
        const char *What;
        std::function<void()> Misuse;
    } const Cases[] = {
        {"acquired with normal kernel APCs enabled",
         [&] {
             ExAcquireResourceExclusiveLite(&Resource, TRUE);
             ExReleaseResourceLite(&Resource);
         }},
        {"acquired at DISPATCH_LEVEL",
         [&] {
             KIRQL Old;
             KeRaiseIrql(DISPATCH_LEVEL, &Old);
             ExAcquireResourceExclusiveLite(&Resource, FALSE);
             KeLowerIrql(Old);
         }},
        {"released by a thread that holds nothing", [&] { ExReleaseResourceLite(&Resource); }},
        {"deleted while held",
         [&] {
             ExEnterCriticalRegionAndAcquireResourceExclusive(&Resource);
             ExDeleteResourceLite(&Resource);
             ExInitializeResourceLite(&Resource);
             KeLeaveCriticalRegion();
         }},
        {"a critical region left that was never entered", [] { KeLeaveCriticalRegion(); }},
    };
    for (const Case &C : Cases) {
        C.Misuse();
        std::vector<KH_VIOLATION> Kinds = TakeViolationKinds();
        EXPECT_FALSE(Kinds.empty()) << C.What;
    }
    ExDeleteResourceLite(&Resource);
}

TEST_F(ResourceTest, AWorkItemRunsLaterAtPassiveLevelAndIsQueuedOnceAtATime)
{
    RecordViolations();
    PDRIVER_OBJECT Driver = KhCreateDriverObject(u"\\Driver\\WorkItemTest");
    PDEVICE_OBJECT Device = nullptr;
    ASSERT_EQ(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Device), STATUS_SUCCESS);

    struct Seen {
        KEVENT Release;
        std::atomic<int> Runs{0};
        std::atomic<KIRQL> Irql{HIGH_LEVEL};
        std::atomic<PDEVICE_OBJECT> Device{nullptr};
        std::thread::id Thread;
    } S;
    KeInitializeEvent(&S.Release, NotificationEvent, FALSE);
    auto Routine = [](PDEVICE_OBJECT DeviceObject, PVOID Context) {
        Seen *State = static_cast<Seen *>(Context);
        State->Irql = KeGetCurrentIrql();
        State->Device = DeviceObject;
        State->Thread = std::this_thread::get_id();
        KeWaitForSingleObject(&State->Release, Executive, KernelMode, FALSE, nullptr);
        ++State->Runs;
    };
    PIO_WORKITEM Blocking = IoAllocateWorkItem(Device);
    PIO_WORKITEM Waiting = IoAllocateWorkItem(Device);
    ASSERT_NE(Blocking, nullptr);
    ASSERT_NE(Waiting, nullptr);

    /* Queued from DISPATCH_LEVEL, as from a completion routine. */
    KIRQL Old;
    KeRaiseIrql(DISPATCH_LEVEL, &Old);
    IoQueueWorkItem(Blocking, Routine, DelayedWorkQueue, &S);
    IoQueueWorkItem(Waiting, Routine, DelayedWorkQueue, &S);
    KeLowerIrql(Old);
    EXPECT_TRUE(TakeViolationKinds().empty());

    /* The second waits behind the first: queuing or freeing it again now is
     * a misuse. */
    IoQueueWorkItem(Waiting, Routine, DelayedWorkQueue, &S);
    IoFreeWorkItem(Waiting);
    EXPECT_EQ(TakeViolationKinds(), (std::vector<KH_VIOLATION>{KH_VIOLATION::WorkItemMisuse,
                                                               KH_VIOLATION::WorkItemMisuse}));

    KeSetEvent(&S.Release, IO_NO_INCREMENT, FALSE);
    KhPnpWaitIdle();
    EXPECT_EQ(S.Runs, 2);
    EXPECT_EQ(S.Irql, PASSIVE_LEVEL);
    EXPECT_EQ(S.Device, Device);
    EXPECT_NE(S.Thread, std::this_thread::get_id());
    EXPECT_TRUE(TakeViolationKinds().empty());

    IoFreeWorkItem(Blocking);
    IoFreeWorkItem(Waiting);
    IoDeleteDevice(Device);
    KhUnloadDriver(Driver);
}

} // namespace
