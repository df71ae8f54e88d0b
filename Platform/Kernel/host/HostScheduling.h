/*
 * HostScheduling.h - Windows' thread priorities on the host's scheduler.
 *
 * On Windows the host controller and its completions (DPCs) run above every
 * thread, and time-critical threads, MMCSS "Pro Audio" tasks and the audio
 * engine's threads run above normal work. Here those threads ask for Linux
 * real-time scheduling (SCHED_FIFO) in the same order:
 *
 *     the USB bus thread (frames and their completions)   80
 *     the kernel's DPC and timer thread                    80
 *     any thread at DISPATCH_LEVEL (a spin lock held,      80 while there
 *       KeRaiseIrql), when it runs below 80
 *     MMCSS tasks: 70 + their AVRT priority (-2..+2)       68..72
 *     THREAD_PRIORITY_TIME_CRITICAL outside MMCSS          66
 *     everything else                                      normal
 *
 * tavik-machine's stall probe (a thread that only measures how late the
 * computer wakes it) runs at 90, above all of them.
 *
 * A process whose thread first runs real-time locks its memory resident
 * (mlockall), so that no page of it is evicted and faulted back in under a
 * real-time thread; what it maps later is locked as it is first touched.
 *
 * Real-time scheduling is used only where the process asked for it
 * (TAVIK_REALTIME=on in its environment; tavik-machine and the ASIO host set
 * it unless told not to, tests leave it off) and where the host allows it.
 * Where it does not (no CAP_SYS_NICE, RLIMIT_RTPRIO 0, a container), the
 * threads stay at normal priority and the refusal is said once on standard
 * error and kept for status reports.
 *
 * Host code; any thread.
 */
#pragma once

#include <pthread.h>

#include <string>

namespace tavik::host {

enum class ThreadClass {
    Normal,
    TimeCritical, /* THREAD_PRIORITY_TIME_CRITICAL without MMCSS */
    MultimediaTask, /* an MMCSS task (avrt), at its AVRT priority */
    UsbBus,         /* the hardware and its DPCs */
    Dispatch,       /* the kernel's queued DPCs and timer expiries, at DISPATCH_LEVEL */
    StallProbe,     /* the machine's measure of the computer's own wake-ups */
};

inline constexpr int kStallProbePriority = 90;
inline constexpr int kUsbBusPriority = 80;
inline constexpr int kMultimediaTaskPriority = 70;
inline constexpr int kTimeCriticalPriority = 66;

/* The SCHED_FIFO priority of a class (0 for Normal); avrtPriority is
 * AVRT_PRIORITY_VERYLOW (-2) .. AVRT_PRIORITY_CRITICAL (2). */
int RealTimePriorityOf(ThreadClass threadClass, int avrtPriority = 0);

/* Whether this process asked for real-time scheduling (TAVIK_REALTIME). */
bool RealTimeRequested();

/* Moves the calling thread to its class's scheduling: SCHED_FIFO at the
 * class's priority when requested and allowed, else SCHED_OTHER. Returns
 * true when the thread now runs real-time. */
bool ScheduleCurrentThread(ThreadClass threadClass, int avrtPriority = 0);
/* The same for another thread of this process, by its Linux thread id. */
bool ScheduleThread(int tid, ThreadClass threadClass, int avrtPriority = 0);

/*
 * On Windows no thread preempts a processor at DISPATCH_LEVEL: a thread that
 * holds a spin lock runs until it lets go, and the DPCs and the hardware
 * that want the same lock wait microseconds. Here the kernel lifts a thread
 * that raises to DISPATCH_LEVEL to the DPCs' priority (the Dispatch class)
 * and puts it back when it lowers, so that other programs cannot preempt it
 * while the bus thread spins behind it.
 *
 * RaiseToDispatchPriority is called on the calling thread's step from below
 * DISPATCH_LEVEL to DISPATCH_LEVEL or above; it returns true when it lifted
 * the thread, and only then RestorePriority gives the thread back exactly
 * the scheduling it had (policy, priority, nice). Nothing changes where the
 * process does not run real-time (not asked for, or refused) or where the
 * thread already runs at that priority or above (the bus, the DPC thread,
 * the stall probe): no system call, one look at what the thread was given.
 * A thread's scheduling is known from its own ScheduleCurrentThread, or read
 * once from the host (and again after a ScheduleThread on another thread).
 */
bool RaiseToDispatchPriority();
void RestorePriority();

struct RealTimeState {
    bool requested = false; /* TAVIK_REALTIME asked for it */
    bool tried = false;     /* a thread asked for a real-time class */
    bool granted = false;   /* the host gave it (at least once, none refused) */
    std::string refusal;    /* why the host refused, "" when it did not */
    bool memoryLocked = false;  /* resident since the first real-time thread */
    std::string memoryRefusal;  /* why it could not be locked, "" when it was or was not tried */
};
RealTimeState RealTimeStatus();

/* A lock that real-time threads share with threads of normal priority: its
 * holder is lent the priority of the highest thread it keeps waiting
 * (priority inheritance), so a normal thread preempted while it holds the
 * lock does not hold up a real-time one for as long as the computer leaves
 * it unscheduled. Free of system calls while nobody waits. */
class InheritingMutex {
public:
    InheritingMutex();
    ~InheritingMutex();
    InheritingMutex(const InheritingMutex &) = delete;
    InheritingMutex &operator=(const InheritingMutex &) = delete;
    void lock();
    void unlock();

private:
    pthread_mutex_t mutex_;
};

} // namespace tavik::host
