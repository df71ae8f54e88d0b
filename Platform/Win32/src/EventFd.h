/*
 * EventFd.h - a Win32 event (auto- or manual-reset) held in an eventfd, so
 * that another process (the machine, for events a driver references) or
 * another thread can signal it and a waiter wakes without a round trip.
 * Host code of the user-mode stand-in.
 *
 * The eventfd is non-blocking and its count is the signal: non-zero means
 * set. A manual-reset wait only looks; an auto-reset wait takes the whole
 * count, so several sets before a wait release one waiter, as on Windows.
 */
#pragma once

#include <cstdint>

namespace tavik::win32 {

// Milliseconds of the monotonic clock that waits and timers count in.
int64_t MonotonicMs();

class EventFd {
public:
    // Adopts fd (an eventfd opened with EFD_NONBLOCK); -1 makes a new one.
    EventFd(int fd, bool manualReset, bool initialState = false);
    ~EventFd();
    EventFd(const EventFd &) = delete;
    EventFd &operator=(const EventFd &) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool manualReset() const { return manualReset_; }

    void set();
    void reset();
    // True when the event was (and, for auto-reset, is now taken as)
    // signalled within timeoutMs; UINT32_MAX waits for ever.
    bool wait(uint32_t timeoutMs);

private:
    int fd_;
    bool manualReset_;
};

} // namespace tavik::win32
