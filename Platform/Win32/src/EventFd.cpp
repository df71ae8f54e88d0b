/*
 * EventFd.cpp - Win32 event semantics on an eventfd (see EventFd.h). Host
 * code of the user-mode stand-in.
 */
#include "EventFd.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace tavik::win32 {

int64_t MonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

EventFd::EventFd(int fd, bool manualReset, bool initialState) : fd_(fd), manualReset_(manualReset)
{
    if (fd_ < 0)
        fd_ = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EventFd::~EventFd()
{
    if (fd_ >= 0)
        close(fd_);
}

void EventFd::set()
{
    const uint64_t one = 1;
    // EAGAIN only at a count near 2^64: the event is set either way.
    (void)!write(fd_, &one, sizeof(one));
}

void EventFd::reset()
{
    uint64_t count;
    (void)!read(fd_, &count, sizeof(count));
}

bool EventFd::wait(uint32_t timeoutMs)
{
    const bool forever = timeoutMs == UINT32_MAX;
    const int64_t deadline = MonotonicMs() + (forever ? 0 : timeoutMs);
    for (;;) {
        const int64_t left = forever ? -1 : deadline - MonotonicMs();
        pollfd entry{fd_, POLLIN, 0};
        const int ready = poll(&entry, 1, forever ? -1 : (left > 0 ? int(left) : 0));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            if (manualReset_)
                return true;
            uint64_t count;
            if (read(fd_, &count, sizeof(count)) == sizeof(count))
                return true;
            // Another waiter took it first: wait on.
        }
        if (!forever && MonotonicMs() >= deadline)
            return false;
    }
}

} // namespace tavik::win32
