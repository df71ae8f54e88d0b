/*
 * Avrt.cpp - the multimedia class scheduler (avrt.dll) in the user-mode
 * stand-in: a thread joins a task of the system's list at a priority, and
 * leaves it again. A task's thread runs real-time where the process may
 * (HostScheduling.h), above normal and time-critical threads as MMCSS
 * raises it; the registrations are recorded so that hosts and tests can
 * see who asked for what. Host code; any thread.
 */
#include "Win32Private.h"
#include <HostScheduling.h>
#include <Win32Host.h>
#include <avrt.h>

#include <strings.h>

namespace tavik::win32 {

namespace {

struct AVRT_TASK {
    DWORD threadId;
    std::string name;
    DWORD index;
    int priority = AVRT_PRIORITY_NORMAL;
};

struct TASKS {
    std::mutex lock;
    DWORD nextIndex = 1;
};

TASKS &Tasks()
{
    static TASKS *state = new TASKS;
    return *state;
}

LIVE_OBJECTS<AVRT_TASK> &Registrations()
{
    static auto *live = new LIVE_OBJECTS<AVRT_TASK>;
    return *live;
}

/* The newest registration of each thread, by thread id. */
std::map<DWORD, AVRT_TASK *> &ByThread()
{
    static auto *map = new std::map<DWORD, AVRT_TASK *>;
    return *map;
}

constexpr const char *kTaskNames[] = {"Audio", "Capture", "Distribution", "Games", "Playback", "Pro Audio",
                                      "Window Manager"};

} // namespace

void AvrtTaskOfThread(DWORD threadId, std::string *task, int *priority)
{
    TASKS &t = Tasks();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = ByThread().find(threadId);
    if (it == ByThread().end())
        return;
    *task = it->second->name;
    *priority = it->second->priority;
}

} // namespace tavik::win32

using namespace tavik::win32;

AVRTAPI HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex)
{
    if (TaskName == nullptr || TaskIndex == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const char *known = nullptr;
    for (const char *name : kTaskNames)
        if (strcasecmp(name, TaskName) == 0)
            known = name;
    if (known == nullptr) {
        SetLastError(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    TASKS &t = Tasks();
    std::lock_guard<std::mutex> guard(t.lock);
    if (*TaskIndex == 0)
        *TaskIndex = t.nextIndex++;
    AVRT_TASK *task = Registrations().add(std::make_unique<AVRT_TASK>(AVRT_TASK{GetCurrentThreadId(), known, *TaskIndex}));
    ByThread()[task->threadId] = task;
    tavik::host::ScheduleThread(int(task->threadId), tavik::host::ThreadClass::MultimediaTask, task->priority);
    return task;
}

AVRTAPI BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority)
{
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TASKS &t = Tasks();
    std::lock_guard<std::mutex> guard(t.lock);
    AVRT_TASK *task = Registrations().find(AvrtHandle);
    if (task == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    task->priority = Priority;
    tavik::host::ScheduleThread(int(task->threadId), tavik::host::ThreadClass::MultimediaTask, task->priority);
    return TRUE;
}

AVRTAPI BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle)
{
    TASKS &t = Tasks();
    std::lock_guard<std::mutex> guard(t.lock);
    std::unique_ptr<AVRT_TASK> task = Registrations().take(AvrtHandle);
    if (task == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto it = ByThread().find(task->threadId);
    if (it != ByThread().end() && it->second == task.get()) {
        ByThread().erase(it);
        /* Back to what the thread's own priority gives it. */
        tavik::host::ScheduleThread(int(task->threadId), ThreadPriorityOfId(task->threadId) == THREAD_PRIORITY_TIME_CRITICAL
                                                      ? tavik::host::ThreadClass::TimeCritical
                                                      : tavik::host::ThreadClass::Normal);
    }
    return TRUE;
}
