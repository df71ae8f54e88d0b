/*
 * Thread.cpp - kernel32's threads in the user-mode stand-in: CreateThread
 * on a host thread, recorded priorities, waits on a thread's end,
 * TerminateThread at the thread's next blocking call of the stand-in,
 * Sleep, and critical sections. Host code; any thread.
 *
 * Threads made here start with host cancellation disabled; the blocking
 * calls of the stand-in open a TERMINATION_POINT around their wait, which
 * is the only place a TerminateThread request takes effect. The thread is
 * then unwound, so what the stand-in holds on its stack is released.
 */
#include "EventFd.h"
#include "Win32Private.h"
#include <HostScheduling.h>
#include <Win32Host.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace tavik::win32 {

namespace {

// The handle object of a thread made by CreateThread; lock guards id, ended, exitCode,
// terminateCode and priority, and changed is notified twice: once when the thread publishes its id
// and once when it ends.
struct LOCAL_THREAD final : LOCAL_OBJECT {
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    pthread_t thread{};
    std::mutex lock;
    std::condition_variable changed;
    // Zero until then; CreateThread does not return before it is set.
    DWORD id = 0;         // published by the thread itself
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    // Written by TerminateThread before it cancels the thread; finish uses it only when the
    // procedure did not return.
    DWORD terminateCode = 0;
    int priority = THREAD_PRIORITY_NORMAL;

    // The predicate is checked before any wait, so a thread that already ended gives WAIT_OBJECT_0
    // even for a zero timeout.
    DWORD wait(DWORD timeoutMs) override
    {
        std::unique_lock<std::mutex> guard(lock);
        if (timeoutMs == INFINITE) {
            changed.wait(guard, [this] { return ended; });
            return WAIT_OBJECT_0;
        }
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return ended; })
                   ? WAIT_OBJECT_0
                   : WAIT_TIMEOUT;
    }

    /* The procedure's result, or TerminateThread's code when it did not
       return. */
    void finish(bool returned, DWORD code)
    {
        std::lock_guard<std::mutex> guard(lock);
        exitCode = returned ? code : terminateCode;
        ended = true;
        changed.notify_all();
    }
};

// Every thread made here, held weakly so an ended thread whose handles are all closed drops out;
// ThreadPriorityOfId and Win32HostThreads search it by id.
struct THREADS {
    std::mutex lock;
    std::vector<std::weak_ptr<LOCAL_THREAD>> live;
};

THREADS &Threads()
{
    // Allocated once and never deleted, so no static destructor runs on it at process exit.
    static THREADS *state = new THREADS;
    return *state;
}

/* Whatever way the thread leaves (its procedure returns, or TerminateThread
   unwinds it), its handle is signalled with the right exit code. */
struct THREAD_END {
    // Holds the thread object alive until finish runs, even when every handle was closed while the
    // thread ran.
    std::shared_ptr<LOCAL_THREAD> thread;
    bool returned = false;
    DWORD code = 0;
    // Runs both on a normal return and during the unwind that cancellation starts, so waiters are
    // always woken.
    ~THREAD_END() { thread->finish(returned, code); }
};

// Cancellation is disabled before anything else, so a TerminateThread request can only act inside
// a TERMINATION_POINT, never while this setup runs.
void *ThreadMain(void *context)
{
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    // Takes ownership of the heap copy CreateThread handed over; its shared pointer is copied into
    // end and the copy is freed at once.
    std::unique_ptr<std::shared_ptr<LOCAL_THREAD>> handed(static_cast<std::shared_ptr<LOCAL_THREAD> *>(context));
    THREAD_END end{*handed};
    handed.reset();
    {
        std::lock_guard<std::mutex> guard(end.thread->lock);
        // The host thread id, the same value GetCurrentThreadId returns on this thread, which lets
        // TerminateThread and ThreadPriorityOfId compare them.
        end.thread->id = static_cast<DWORD>(gettid());
        end.thread->changed.notify_all();
    }
    // If the procedure is cancelled, returned stays false and THREAD_END records terminateCode
    // instead.
    end.code = end.thread->start(end.thread->parameter);
    end.returned = true;
    return nullptr;
}

// IDLE and TIME_CRITICAL are accepted alone; any other value must fall between LOWEST and HIGHEST,
// so a value between HIGHEST and TIME_CRITICAL is rejected.
bool ValidPriority(int priority)
{
    return priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
           (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
}

// Sets ERROR_INVALID_HANDLE when the handle is unknown or is not a thread.
std::shared_ptr<LOCAL_THREAD> FindThread(HANDLE handle)
{
    std::shared_ptr<LOCAL_THREAD> thread = LocalHandleFindAs<LOCAL_THREAD>(handle);
    if (thread == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return thread;
}

} // namespace

// Saves the earlier state, so a nested point restores "enabled" rather than disabling cancellation
// under an outer point.
TERMINATION_POINT::TERMINATION_POINT()
{
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous_);
}

TERMINATION_POINT::~TERMINATION_POINT()
{
    int ignored;
    pthread_setcancelstate(previous_, &ignored);
}

} // namespace tavik::win32

using namespace tavik::win32;

// Only STACK_SIZE_PARAM_IS_A_RESERVATION is accepted among the flags; any other flag,
// CREATE_SUSPENDED included, fails with ERROR_NOT_SUPPORTED, and a null start routine is reported
// first, as ERROR_INVALID_PARAMETER.
WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr || (dwCreationFlags & ~DWORD(STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        SetLastError(lpStartAddress == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<LOCAL_THREAD>();
    thread->start = lpStartAddress;
    thread->parameter = lpParameter;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Detached: nothing joins the host thread; its end is seen through ended and changed.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    /* The host's default stack unless more was asked for. */
    size_t stackBytes = 0;
    // The stack only grows: where the host default is 8 MiB, a request for 64 KiB keeps 8 MiB.
    pthread_attr_getstacksize(&attributes, &stackBytes);
    if (dwStackSize > stackBytes)
        pthread_attr_setstacksize(&attributes, dwStackSize);
    // The new thread frees this copy; if creation fails, it is freed just below instead.
    auto *handed = new std::shared_ptr<LOCAL_THREAD>(thread);
    const int error = pthread_create(&thread->thread, &attributes, ThreadMain, handed);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete handed;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> guard(thread->lock);
        // Waits for the thread to publish its id, so lpThreadId and GetThreadId are valid once
        // this returns.
        thread->changed.wait(guard, [&thread] { return thread->id != 0; });
        if (lpThreadId != nullptr)
            *lpThreadId = thread->id;
    }
    {
        THREADS &t = Threads();
        std::lock_guard<std::mutex> guard(t.lock);
        // Expired entries are pruned at each creation, which keeps the list from growing with
        // ended threads.
        std::erase_if(t.live, [](const std::weak_ptr<LOCAL_THREAD> &w) { return w.expired(); });
        t.live.push_back(thread);
    }
    return LocalHandleAdd(thread);
}

// Records the priority, then sets host scheduling: only TIME_CRITICAL maps to the time-critical
// class, and every other valid value, HIGHEST included, maps to Normal.
WINBASEAPI BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    std::shared_ptr<LOCAL_THREAD> thread = FindThread(hThread);
    if (thread == nullptr)
        return FALSE;
    if (!ValidPriority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD id;
    {
        std::lock_guard<std::mutex> guard(thread->lock);
        thread->priority = nPriority;
        // The id is copied under the lock so the scheduling calls below run without holding it.
        id = thread->id;
    }
    /* An MMCSS task keeps the task's scheduling; the priority counts again
       when the thread leaves the task. */
    std::string task;
    int taskPriority = 0;
    AvrtTaskOfThread(id, &task, &taskPriority);
    // A non-empty task name means the thread is in an MMCSS task, and its host scheduling is left
    // alone.
    if (task.empty())
        tavik::host::ScheduleThread(int(id), nPriority == THREAD_PRIORITY_TIME_CRITICAL
                                                 ? tavik::host::ThreadClass::TimeCritical
                                                 : tavik::host::ThreadClass::Normal);
    return TRUE;
}

/* The priority SetThreadPriority gave a thread of this process. */
int tavik::win32::ThreadPriorityOfId(DWORD threadId)
{
    // Takes the registry lock before each thread's lock; no code shown here takes them in the
    // other order.
    THREADS &t = Threads();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const std::weak_ptr<LOCAL_THREAD> &w : t.live)
        if (std::shared_ptr<LOCAL_THREAD> thread = w.lock()) {
            std::lock_guard<std::mutex> threadGuard(thread->lock);
            if (thread->id == threadId && !thread->ended)
                return thread->priority;
        }
    // Threads not made by CreateThread, and threads that have ended, count as normal priority.
    return THREAD_PRIORITY_NORMAL;
}

WINBASEAPI int WINAPI GetThreadPriority(HANDLE hThread)
{
    std::shared_ptr<LOCAL_THREAD> thread = FindThread(hThread);
    if (thread == nullptr)
        return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard<std::mutex> guard(thread->lock);
    return thread->priority;
}

// Returns TRUE without changing the exit code when the thread has already ended; otherwise it
// returns only after the target reaches a termination point and has unwound.
WINBASEAPI BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    std::shared_ptr<LOCAL_THREAD> thread = FindThread(hThread);
    if (thread == nullptr)
        return FALSE;
    {
        std::lock_guard<std::mutex> guard(thread->lock);
        if (thread->ended)
            return TRUE;
        /* Not on itself: the caller would unwind out of this call. */
        if (thread->id == GetCurrentThreadId()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        thread->terminateCode = dwExitCode;
        /* Under the lock and before the end is recorded, the host thread
           still exists. */
        pthread_cancel(thread->thread);
    }
    // Blocks until THREAD_END has recorded terminateCode, so GetExitCodeThread gives it once this
    // returns.
    thread->wait(INFINITE);
    return TRUE;
}

// Gives STILL_ACTIVE until the thread ends.
WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    std::shared_ptr<LOCAL_THREAD> thread = FindThread(hThread);
    if (thread == nullptr)
        return FALSE;
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(thread->lock);
    *lpExitCode = thread->exitCode;
    return TRUE;
}

WINBASEAPI DWORD WINAPI GetThreadId(HANDLE Thread)
{
    std::shared_ptr<LOCAL_THREAD> thread = FindThread(Thread);
    if (thread == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(thread->lock);
    return thread->id;
}

WINBASEAPI DWORD WINAPI GetCurrentThreadId(void)
{
    return static_cast<DWORD>(gettid());
}

// Zero only yields the processor; any other value sleeps under a TERMINATION_POINT, so
// TerminateThread can end a sleeping thread.
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    // 1500 ms becomes 1 second and 500000000 nanoseconds.
    timespec left{time_t(dwMilliseconds / 1000), long(dwMilliseconds % 1000) * 1000000};
    TERMINATION_POINT terminable;
    // A signal interrupts nanosleep, which writes the time left back into left, so the loop
    // resumes with only the remainder.
    while (nanosleep(&left, &left) != 0) {
    }
}

/* A critical section is a recursive host mutex behind LockSemaphore; the
   owner and recursion fields are kept as Windows keeps them, under it. */
namespace {

// The recursive mutex that InitializeCriticalSection stored in LockSemaphore.
std::recursive_mutex *CriticalSectionLock(LPCRITICAL_SECTION section)
{
    return static_cast<std::recursive_mutex *>(section->LockSemaphore);
}

// Called only after the mutex is held, so only the owner ever changes these fields.
void TakeOwnership(LPCRITICAL_SECTION section)
{
    section->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    ++section->RecursionCount;
    ++section->LockCount;
}

} // namespace

WINBASEAPI void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    lpCriticalSection->DebugInfo = nullptr;
    // Minus one means free; each entry adds one to both counts, so two entries by one thread leave
    // LockCount 1 and RecursionCount 2.
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
    lpCriticalSection->LockSemaphore = new std::recursive_mutex;
    lpCriticalSection->SpinCount = 0;
}

WINBASEAPI void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CriticalSectionLock(lpCriticalSection)->lock();
    TakeOwnership(lpCriticalSection);
}

WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (!CriticalSectionLock(lpCriticalSection)->try_lock())
        return FALSE;
    TakeOwnership(lpCriticalSection);
    return TRUE;
}

WINBASEAPI void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // The fields are updated before the unlock, while this thread still owns them, so the next
    // owner finds them consistent.
    --lpCriticalSection->LockCount;
    if (--lpCriticalSection->RecursionCount == 0)
        lpCriticalSection->OwningThread = nullptr;
    CriticalSectionLock(lpCriticalSection)->unlock();
}

WINBASEAPI void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Frees the mutex made by InitializeCriticalSection; the section must be initialized again
    // before further use.
    delete CriticalSectionLock(lpCriticalSection);
    lpCriticalSection->LockSemaphore = nullptr;
}

// Copies the live threads under the registry lock, then reads each under its own lock alone, and
// asks for MMCSS tasks with no lock held.
std::vector<Win32HostThread> Win32HostThreads()
{
    std::vector<std::shared_ptr<LOCAL_THREAD>> threads;
    {
        THREADS &t = Threads();
        std::lock_guard<std::mutex> guard(t.lock);
        for (const std::weak_ptr<LOCAL_THREAD> &w : t.live)
            if (std::shared_ptr<LOCAL_THREAD> thread = w.lock())
                threads.push_back(thread);
    }
    std::vector<Win32HostThread> result;
    for (const std::shared_ptr<LOCAL_THREAD> &thread : threads) {
        std::lock_guard<std::mutex> guard(thread->lock);
        if (thread->ended)
            continue;
        Win32HostThread entry;
        entry.id = thread->id;
        entry.priority = thread->priority;
        result.push_back(entry);
    }
    for (Win32HostThread &entry : result)
        AvrtTaskOfThread(entry.id, &entry.mmTask, &entry.mmPriority);
    return result;
}
