/*
 * LocalHandles.cpp - the handle table of the objects that belong to this
 * program alone (see Win32Private.h). Host code of the user-mode stand-in;
 * any thread.
 */
#include "Win32Private.h"

namespace tavik::win32 {

namespace {

/* The machine's process handles count up from 4 in steps of 4; local ones
   live far above them. */
constexpr uintptr_t kLocalHandleBase = 0x40000000;

struct LOCAL_HANDLES {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<LOCAL_OBJECT>> objects;
    uintptr_t next = kLocalHandleBase;
};

LOCAL_HANDLES &Locals()
{
    static LOCAL_HANDLES *state = new LOCAL_HANDLES;
    return *state;
}

} // namespace

bool IsLocalHandle(HANDLE handle)
{
    const auto value = reinterpret_cast<uintptr_t>(handle);
    return value >= kLocalHandleBase && value != reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE);
}

HANDLE LocalHandleAdd(std::shared_ptr<LOCAL_OBJECT> object)
{
    LOCAL_HANDLES &l = Locals();
    std::lock_guard<std::mutex> guard(l.lock);
    const uintptr_t value = l.next;
    l.next += 4;
    l.objects[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<LOCAL_OBJECT> LocalHandleFind(HANDLE handle)
{
    LOCAL_HANDLES &l = Locals();
    std::lock_guard<std::mutex> guard(l.lock);
    auto it = l.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == l.objects.end() ? nullptr : it->second;
}

std::shared_ptr<LOCAL_OBJECT> LocalHandleTake(HANDLE handle)
{
    LOCAL_HANDLES &l = Locals();
    std::lock_guard<std::mutex> guard(l.lock);
    auto it = l.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == l.objects.end())
        return nullptr;
    std::shared_ptr<LOCAL_OBJECT> object = std::move(it->second);
    l.objects.erase(it);
    return object;
}

} // namespace tavik::win32
