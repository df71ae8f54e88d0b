/*
 * HostScheduling.cpp - SCHED_FIFO for the threads that run above normal
 * work on Windows (see HostScheduling.h). Host code; any thread.
 */
#include <HostScheduling.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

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
};

STATE &State()
{
    static STATE *state = new STATE;
    return *state;
}

void Note(bool realTime, int error)
{
    STATE &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.tried = true;
    if (realTime) {
        s.granted = s.refusal.empty();
        return;
    }
    if (!s.refusal.empty())
        return;
    s.granted = false;
    s.refusal = std::string("real-time scheduling refused (") + strerror(error) +
                "): audio threads run at normal priority";
    /* Said once per process. */
    fprintf(stderr, "%s\n", s.refusal.c_str());
}

bool Apply(int tid, ThreadClass threadClass, int avrtPriority)
{
    const int priority = RealTimeRequested() ? RealTimePriorityOf(threadClass, avrtPriority) : 0;
    sched_param param{};
    param.sched_priority = priority;
    const int policy = priority > 0 ? SCHED_FIFO : SCHED_OTHER;
    if (sched_setscheduler(tid, policy, &param) == 0) {
        if (priority > 0)
            Note(true, 0);
        return priority > 0;
    }
    const int error = errno;
    if (priority > 0)
        Note(false, error);
    return false;
}

} // namespace

int RealTimePriorityOf(ThreadClass threadClass, int avrtPriority)
{
    switch (threadClass) {
    case ThreadClass::UsbBus: return kUsbBusPriority;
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

RealTimeState RealTimeStatus()
{
    STATE &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    RealTimeState state;
    state.requested = RealTimeRequested();
    state.tried = s.tried;
    state.granted = s.granted;
    state.refusal = s.refusal;
    return state;
}

} // namespace tavik::host
