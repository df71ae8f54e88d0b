/*
 * MessageQueue.cpp - user32's per-thread message queues in the user-mode
 * stand-in: posted messages, the system's sent notices, WM_QUIT, timers,
 * GetMessageA/PeekMessageA/DispatchMessageA, and the pollable fd of a
 * queue. Host code; every routine acts on the calling thread's queue except
 * posting and sending, which reach the queue of a window's thread.
 *
 * Retrieval order is Windows': sent notices are handed to their window
 * procedures first (inside the retrieving call), then the first posted
 * message that passes the filter (WM_QUIT is posted like any other), then
 * a due timer. The fd a
 * thread can poll is an epoll set of an eventfd (readable while something
 * waits in the queue) and a timerfd (armed for the next due timer); the
 * retrieving calls themselves wait on a condition variable.
 */
#include "EventFd.h"
#include "Win32Private.h"
#include <Win32Host.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavik::win32 {

namespace {

struct QUEUED_MESSAGE {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    std::shared_ptr<std::vector<uint8_t>> payload; // a sent notice's lParam points into it
};

struct TIMER {
    HWND window;
    UINT_PTR id;
    UINT periodMs;
    TIMERPROC procedure;
    int64_t dueMs;
};

/* Timers without a window get ids of their own, above what programs pick. */
constexpr UINT_PTR kFirstThreadTimerId = 0x7FFF;

} // namespace

struct THREAD_QUEUE {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QUEUED_MESSAGE> posted;
    std::deque<QUEUED_MESSAGE> sent;
    std::vector<TIMER> timers;
    bool ended = false;
    UINT_PTR nextThreadTimerId = kFirstThreadTimerId;
    int wakeFd = -1;
    int timerFd = -1;
    int pollFd = -1;

    THREAD_QUEUE()
    {
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        pollFd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event wake{EPOLLIN, {}};
        epoll_event timer{EPOLLIN, {}};
        epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &wake);
        epoll_ctl(pollFd, EPOLL_CTL_ADD, timerFd, &timer);
    }

    ~THREAD_QUEUE()
    {
        close(pollFd);
        close(timerFd);
        close(wakeFd);
    }

    /* Called with the lock held after anything was added. */
    void signal()
    {
        const uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof(one));
        changed.notify_all();
    }

    /* The earliest due time of the timers (there is at least one); called
       with the lock held. */
    int64_t nextDueMs() const
    {
        return std::min_element(timers.begin(), timers.end(),
                                [](const TIMER &a, const TIMER &b) { return a.dueMs < b.dueMs; })
            ->dueMs;
    }

    /* Called with the lock held after a retrieval or a timer change: the fd
       polls readable exactly while something waits or a timer is due. */
    void refresh()
    {
        if (posted.empty() && sent.empty()) {
            uint64_t count;
            (void)!read(wakeFd, &count, sizeof(count));
        }
        uint64_t expirations;
        (void)!read(timerFd, &expirations, sizeof(expirations));
        itimerspec arm{};
        if (!timers.empty()) {
            const int64_t due = std::max<int64_t>(nextDueMs(), 1);
            arm.it_value.tv_sec = due / 1000;
            arm.it_value.tv_nsec = (due % 1000) * 1000000;
        }
        timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &arm, nullptr);
    }
};

namespace {

/* The thread's queue; when the thread ends, so do its windows. */
struct QUEUE_HOLDER {
    std::shared_ptr<THREAD_QUEUE> queue;
    ~QUEUE_HOLDER()
    {
        if (queue == nullptr)
            return;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            queue->ended = true;
        }
        ForgetThreadWindows(queue.get());
    }
};
thread_local QUEUE_HOLDER tQueue;

bool InRange(UINT message, UINT filterMin, UINT filterMax)
{
    return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

/* NULL: any window and the thread's own messages; -1: the thread's own only. */
bool ForWindow(HWND window, HWND filter)
{
    if (filter == nullptr)
        return true;
    if (filter == reinterpret_cast<HWND>(LONG_PTR(-1)))
        return window == nullptr;
    return window == filter;
}

bool Enqueue(THREAD_QUEUE &queue, std::deque<QUEUED_MESSAGE> THREAD_QUEUE::*list, QUEUED_MESSAGE message)
{
    std::lock_guard<std::mutex> guard(queue.lock);
    if (queue.ended)
        return false;
    (queue.*list).push_back(std::move(message));
    queue.signal();
    return true;
}

/* One message for GetMessageA/PeekMessageA; false when nothing passed the
   filter and wait is false. */
bool Retrieve(MSG *out, HWND filter, UINT filterMin, UINT filterMax, bool remove, bool wait)
{
    std::shared_ptr<THREAD_QUEUE> queue = CurrentQueue();
    THREAD_QUEUE &q = *queue;
    std::unique_lock<std::mutex> guard(q.lock);
    for (;;) {
        if (!q.sent.empty()) {
            QUEUED_MESSAGE notice = std::move(q.sent.front());
            q.sent.pop_front();
            q.refresh();
            guard.unlock();
            const LPARAM lParam =
                notice.payload != nullptr ? reinterpret_cast<LPARAM>(notice.payload->data()) : notice.lParam;
            CallWindow(notice.window, notice.message, notice.wParam, lParam);
            guard.lock();
            continue;
        }
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (!ForWindow(it->window, filter) || !InRange(it->message, filterMin, filterMax))
                continue;
            *out = MSG{it->window, it->message, it->wParam, it->lParam, it->time, {0, 0}, 0};
            if (remove)
                q.posted.erase(it);
            q.refresh();
            return true;
        }
        const int64_t now = MonotonicMs();
        TIMER *due = nullptr;
        if (InRange(WM_TIMER, filterMin, filterMax))
            for (TIMER &t : q.timers)
                if (t.dueMs <= now && ForWindow(t.window, filter) && (due == nullptr || t.dueMs < due->dueMs))
                    due = &t;
        if (due != nullptr) {
            *out = MSG{due->window, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->procedure), DWORD(now), {0, 0}, 0};
            if (remove)
                due->dueMs = now + due->periodMs;
            q.refresh();
            return true;
        }
        q.refresh();
        if (!wait)
            return false;
        if (q.timers.empty()) {
            q.changed.wait(guard);
        } else {
            q.changed.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(q.nextDueMs() - now, 1)));
        }
    }
}

} // namespace

std::shared_ptr<THREAD_QUEUE> CurrentQueue()
{
    if (tQueue.queue == nullptr)
        tQueue.queue = std::make_shared<THREAD_QUEUE>();
    return tQueue.queue;
}

bool QueuePost(THREAD_QUEUE &queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return Enqueue(queue, &THREAD_QUEUE::posted, QUEUED_MESSAGE{window, message, wParam, lParam, DWORD(MonotonicMs()), nullptr});
}

bool QueueSend(THREAD_QUEUE &queue, HWND window, UINT message, WPARAM wParam,
               std::shared_ptr<std::vector<uint8_t>> payload)
{
    return Enqueue(queue, &THREAD_QUEUE::sent, QUEUED_MESSAGE{window, message, wParam, 0, DWORD(MonotonicMs()), std::move(payload)});
}

void QueueForgetWindow(THREAD_QUEUE &queue, HWND window)
{
    std::lock_guard<std::mutex> guard(queue.lock);
    auto ofWindow = [window](const QUEUED_MESSAGE &m) { return m.window == window; };
    queue.posted.erase(std::remove_if(queue.posted.begin(), queue.posted.end(), ofWindow), queue.posted.end());
    queue.sent.erase(std::remove_if(queue.sent.begin(), queue.sent.end(), ofWindow), queue.sent.end());
    queue.timers.erase(std::remove_if(queue.timers.begin(), queue.timers.end(),
                                      [window](const TIMER &t) { return t.window == window; }),
                       queue.timers.end());
    queue.refresh();
}

bool QueueIsCurrentThread(const THREAD_QUEUE &queue)
{
    return tQueue.queue.get() == &queue;
}

} // namespace tavik::win32

using namespace tavik::win32;

WINUSERAPI BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr || (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(LONG_PTR(-1)) &&
                             FindWindowObject(hWnd) == nullptr)) {
        SetLastError(lpMsg == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

WINUSERAPI BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

WINUSERAPI LRESULT WINAPI DispatchMessageA(const MSG *lpMsg)
{
    if (lpMsg == nullptr)
        return 0;
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
        return 0;
    }
    if (lpMsg->hwnd == nullptr)
        return 0;
    std::shared_ptr<WINDOW> window = FindWindowObject(lpMsg->hwnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    /* A window's messages run on the thread that owns it. */
    if (!QueueIsCurrentThread(*window->queue)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return window->procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

WINUSERAPI BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr)
        return QueuePost(*CurrentQueue(), nullptr, Msg, wParam, lParam) ? TRUE : FALSE;
    std::shared_ptr<WINDOW> window = FindWindowObject(hWnd);
    if (window == nullptr || !QueuePost(*window->queue, hWnd, Msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

WINUSERAPI UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    std::shared_ptr<THREAD_QUEUE> queue = CurrentQueue();
    if (hWnd != nullptr) {
        /* A window's timers belong to its own thread. */
        std::shared_ptr<WINDOW> window = FindWindowObject(hWnd);
        if (window == nullptr || window->queue != queue) {
            SetLastError(window == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    const UINT periodMs = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    std::lock_guard<std::mutex> guard(queue->lock);
    auto existing = std::find_if(queue->timers.begin(), queue->timers.end(),
                                 [&](const TIMER &t) { return t.window == hWnd && t.id == nIDEvent; });
    UINT_PTR id = nIDEvent;
    /* Without a window an unknown id is ignored and a new one made. */
    if (hWnd == nullptr && existing == queue->timers.end())
        id = queue->nextThreadTimerId++;
    const TIMER timer{hWnd, id, periodMs, lpTimerFunc, MonotonicMs() + periodMs};
    if (existing != queue->timers.end())
        *existing = timer;
    else
        queue->timers.push_back(timer);
    queue->refresh();
    queue->changed.notify_all();
    return id != 0 ? id : 1;
}

WINUSERAPI BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::shared_ptr<THREAD_QUEUE> queue = CurrentQueue();
    if (hWnd != nullptr) {
        std::shared_ptr<WINDOW> window = FindWindowObject(hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = window->queue;
    }
    std::lock_guard<std::mutex> guard(queue->lock);
    auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                           [&](const TIMER &t) { return t.window == hWnd && t.id == uIDEvent; });
    if (it == queue->timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    queue->timers.erase(it);
    queue->refresh();
    return TRUE;
}

int Win32HostThreadQueueFd()
{
    return CurrentQueue()->pollFd;
}

void Win32HostBroadcastTaskbarCreated()
{
    const UINT message = RegisterWindowMessageA("TaskbarCreated");
    for (const std::shared_ptr<WINDOW> &window : AllWindows())
        QueueSend(*window->queue, window->handle, message, 0, nullptr);
}

void Win32HostBroadcastPower(unsigned event)
{
    for (const std::shared_ptr<WINDOW> &window : AllWindows())
        QueueSend(*window->queue, window->handle, WM_POWERBROADCAST, event, nullptr);
}
