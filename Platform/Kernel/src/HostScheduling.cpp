/*
 * HostScheduling.cpp - SCHED_FIFO for the threads that run above normal
 * work on Windows (see HostScheduling.h). Host code; any thread.
 */
#include <HostScheduling.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavik::host {

namespace {

struct STATE {
    std::mutex lock;
    bool tried = false;
    bool granted = false;
    std::string refusal;
    bool memoryTried = false;
    bool memoryLocked = false;
    std::string memoryRefusal;
};

STATE &State()
{
    static STATE *state = new STATE;
    return *state;
}

/* Some thread got real-time scheduling and none was refused: what a step to
   DISPATCH_LEVEL looks at before anything else. */
std::atomic<bool> Granted{false};

/* Bumped by every ScheduleThread on a thread other than the caller, whose
   record below the caller cannot reach: each thread then reads its own
   again. */
std::atomic<unsigned> ForeignChanges{0};

/* The calling thread's scheduling as it was given, so that its step to
   DISPATCH_LEVEL needs no system call to learn it. */
struct OWN_SCHEDULING {
    bool known = false;
    unsigned foreignChanges = 0; /* ForeignChanges when it was learnt */
    int policy = SCHED_OTHER;    /* as sched_getscheduler gives it, SCHED_RESET_ON_FORK included */
    int priority = 0;
};
thread_local OWN_SCHEDULING Own;

void LearnOwnScheduling()
{
    /* A change that comes after this load is seen by the next step. */
    const unsigned changes = ForeignChanges.load(std::memory_order_acquire);
    sched_param param{};
    const int policy = sched_getscheduler(0);
    Own.known = policy >= 0 && sched_getparam(0, &param) == 0;
    Own.foreignChanges = changes;
    Own.policy = policy;
    Own.priority = param.sched_priority;
}

void Note(bool realTime, int error)
{
    STATE &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.tried = true;
    if (realTime) {
        s.granted = s.refusal.empty();
        Granted.store(s.granted, std::memory_order_relaxed);
        return;
    }
    if (!s.refusal.empty())
        return;
    s.granted = false;
    Granted.store(false, std::memory_order_relaxed);
    s.refusal = std::string("real-time scheduling refused (") + strerror(error) +
                "): audio threads run at normal priority";
    /* Said once per process. */
    fprintf(stderr, "%s\n", s.refusal.c_str());
}

/*
 * A process with real-time threads keeps its memory resident, as a driver's
 * code and non-paged pool are on Windows: a page fault in a real-time thread
 * (its code or data evicted while the computer was short of memory) waits
 * for the disk or for reclaim, tens of milliseconds that no priority can win
 * back. Once per process, at its first real-time thread. Not under the
 * sanitizers, whose shadow memory is far larger than any computer's.
 *
 * What is mapped now is brought in and locked at once; what is mapped later
 * is locked page by page as it is first touched, not brought in whole by the
 * call that maps it. A mapping locked in advance is filled while its thread
 * holds the process's memory map for writing: every time glibc grows a
 * thread's heap (an mprotect), a normal thread allocating memory kept the
 * map for milliseconds, and longer when it was preempted meanwhile, and
 * every real-time thread that copies to or from a request's user buffer
 * (process_vm_readv/writev read the map) waited behind it - the engine's
 * two threads together, with the bus on time.
 */
void LockMemoryOnce()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#else
    STATE &s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.memoryTried)
            return;
        s.memoryTried = true;
    }
    const bool locked = mlockall(MCL_CURRENT) == 0 && mlockall(MCL_FUTURE | MCL_ONFAULT) == 0;
    const int error = errno;
    std::lock_guard<std::mutex> guard(s.lock);
    s.memoryLocked = locked;
    if (!locked) {
        s.memoryRefusal = std::string("memory not locked (") + strerror(error) + "): real-time threads may wait for page faults";
        fprintf(stderr, "%s\n", s.memoryRefusal.c_str());
    }
#endif
}

bool Apply(int tid, ThreadClass threadClass, int avrtPriority)
{
    const int priority = RealTimeRequested() ? RealTimePriorityOf(threadClass, avrtPriority) : 0;
    sched_param param{};
    param.sched_priority = priority;
    const int policy = priority > 0 ? SCHED_FIFO : SCHED_OTHER;
    const bool own = tid == 0 || tid == gettid();
    if (sched_setscheduler(tid, policy, &param) == 0) {
        if (own)
            Own = {true, ForeignChanges.load(std::memory_order_acquire), policy, priority};
        else
            ForeignChanges.fetch_add(1, std::memory_order_release);
        if (priority > 0) {
            Note(true, 0);
            LockMemoryOnce();
        }
        return priority > 0;
    }
    const int error = errno;
    if (own)
        Own.known = false;
    if (priority > 0)
        Note(false, error);
    return false;
}

} // namespace

int RealTimePriorityOf(ThreadClass threadClass, int avrtPriority)
{
    switch (threadClass) {
    case ThreadClass::StallProbe: return kStallProbePriority;
    case ThreadClass::UsbBus:
    case ThreadClass::Dispatch: return kUsbBusPriority;
    case ThreadClass::MultimediaTask:
        return kMultimediaTaskPriority + (avrtPriority < -2 ? -2 : avrtPriority > 2 ? 2 : avrtPriority);
    case ThreadClass::TimeCritical: return kTimeCriticalPriority;
    case ThreadClass::Normal: break;
    }
    return 0;
}

bool RealTimeRequested()
{
    const char *value = getenv("TAVIK_REALTIME");
    return value != nullptr && (strcmp(value, "on") == 0 || strcmp(value, "1") == 0);
}

bool ScheduleCurrentThread(ThreadClass threadClass, int avrtPriority)
{
    return Apply(0, threadClass, avrtPriority);
}

bool ScheduleThread(int tid, ThreadClass threadClass, int avrtPriority)
{
    return Apply(tid, threadClass, avrtPriority);
}

bool RaiseToDispatchPriority()
{
    if (!Granted.load(std::memory_order_relaxed))
        return false;
    if (!Own.known || Own.foreignChanges != ForeignChanges.load(std::memory_order_relaxed))
        LearnOwnScheduling();
    const int dispatchPriority = RealTimePriorityOf(ThreadClass::Dispatch);
    switch (Own.policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_OTHER:
    case SCHED_BATCH:
    case SCHED_IDLE: break;
    case SCHED_FIFO:
    case SCHED_RR:
        if (Own.priority < dispatchPriority)
            break;
        return false;
    default: return false; /* unknown, or above every fixed priority (SCHED_DEADLINE) */
    }
    if (!Own.known)
        return false;
    sched_param param{};
    param.sched_priority = dispatchPriority;
    return sched_setscheduler(0, SCHED_FIFO, &param) == 0;
}

void RestorePriority()
{
    /* sched_setscheduler keeps the nice value of a thread it moves. */
    sched_param param{};
    param.sched_priority = Own.priority;
    sched_setscheduler(0, Own.policy, &param);
}

RealTimeState RealTimeStatus()
{
    STATE &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    RealTimeState state;
    state.requested = RealTimeRequested();
    state.tried = s.tried;
    state.granted = s.granted;
    state.refusal = s.refusal;
    state.memoryLocked = s.memoryLocked;
    state.memoryRefusal = s.memoryRefusal;
    return state;
}

InheritingMutex::InheritingMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

InheritingMutex::~InheritingMutex()
{
    pthread_mutex_destroy(&mutex_);
}

void InheritingMutex::lock()
{
    pthread_mutex_lock(&mutex_);
}

void InheritingMutex::unlock()
{
    pthread_mutex_unlock(&mutex_);
}

} // namespace tavik::host
