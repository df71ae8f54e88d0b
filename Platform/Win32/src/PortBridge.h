/*
 * PortBridge.h - the user-mode stand-in's one way to the machine's kernel,
 * in plain types so that the Win32 units (which see <windows.h>) and the
 * transport units (which see the kernel's base types) never meet in one
 * translation unit. Host code of the user-mode stand-in.
 *
 * Statuses are NTSTATUS values; handles are the kernel's handle values of
 * this program's process, which is why a program can pass them to a driver.
 * Without a machine: opens fail with STATUS_OBJECT_NAME_NOT_FOUND, calls on
 * handles with STATUS_INVALID_HANDLE, lists are empty, subscriptions 0.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavik::win32 {

inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusTimeout = 0x00000102;

struct PortGuid {
    uint8_t bytes[16];
};

// The runtime folder of the machine this program uses (also where its
// named pipes live), whether or not that machine is reachable.
std::string RuntimeFolder();
bool PortAttached();
int32_t PortOpenDevice(const std::u16string &path, uint32_t access, void **handle);
int32_t PortDeviceIoControl(void *handle, uint32_t code, const void *input, uint32_t inputBytes, void *output,
                            uint32_t outputBytes, uint32_t *bytesReturned);
int32_t PortCloseHandle(void *handle);
// nullptr without a machine or when the machine refused.
void *PortCreateEvent(bool manualReset, bool initialState);
int32_t PortSetEvent(void *event);
int32_t PortResetEvent(void *event);
// kStatusSuccess when signalled, kStatusTimeout, or an error status.
int32_t PortWaitEvent(void *event, uint32_t timeoutMs);
std::vector<std::u16string> PortDeviceInterfaces(const PortGuid &classGuid);
// The callback runs on a thread of the transport and must not call back
// into the port. 0 when no subscription could be made.
uint64_t PortSubscribe(const PortGuid &classGuid, std::function<void(bool arrival, const std::u16string &path)> callback);
void PortUnsubscribe(uint64_t subscription);

} // namespace tavik::win32
