// UserPort.h - what a user program asks of the simulated machine's kernel.
//
// Host code. The Win32 stand-in in a user program (CreateFile on a device
// path, DeviceIoControl, CloseHandle, events, SetupDi/CM enumeration and
// device-change messages) and the user side of kernel streaming call these
// and nothing else, so that the same program runs on a machine in its own
// process (the machine's DirectUserPort) or on the tavik-machine daemon
// through the Win32 stand-in's socket client, both of which implement this
// interface. Buffers and addresses are the program's own; a request blocks
// only the calling thread.
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavik::machine {

class UserPort {
public:
    virtual ~UserPort() = default;

    // A device path: "\\?\" followed by a symbolic link of an enabled device
    // interface (as deviceInterfaces returns it), optionally followed by more
    // path; the driver sees IRP_MJ_CREATE with the rest as FileName.
    virtual NTSTATUS openDevice(const std::u16string &path, ACCESS_MASK access, HANDLE *handle) = 0;
    virtual NTSTATUS deviceIoControl(HANDLE handle, ULONG code, const void *input, ULONG inputBytes, void *output,
                                     ULONG outputBytes, ULONG *bytesReturned) = 0;
    virtual NTSTATUS closeHandle(HANDLE handle) = 0;

    // Event objects the process owns; the kernel may reference them through
    // their handles (ObReferenceObjectByHandle) and signal them.
    virtual HANDLE createEvent(bool manualReset, bool initialState) = 0;
    virtual NTSTATUS setEvent(HANDLE event) = 0;
    virtual NTSTATUS resetEvent(HANDLE event) = 0;
    // STATUS_SUCCESS when signalled, STATUS_TIMEOUT after timeoutMs
    // (UINT32_MAX waits for ever).
    virtual NTSTATUS waitEvent(HANDLE event, uint32_t timeoutMs) = 0;

    // Enabled interfaces of a class, as "\\?\..." paths.
    virtual std::vector<std::u16string> deviceInterfaces(const GUID &classGuid) = 0;
    // Arrival (true) and removal of interfaces of a class; the callback runs
    // on a machine thread. Returns an id for unsubscribe.
    using InterfaceChange = std::function<void(bool arrival, const std::u16string &path)>;
    virtual uint64_t subscribeInterfaceChanges(const GUID &classGuid, InterfaceChange callback) = 0;
    virtual void unsubscribe(uint64_t subscription) = 0;
};

// Kernel symbolic link ("\??\...") to the path a user program sees.
inline std::u16string UserPathFromSymbolicLink(const std::u16string &symbolicLink)
{
    if (symbolicLink.compare(0, 4, u"\\??\\") == 0)
        return u"\\\\?\\" + symbolicLink.substr(4);
    return symbolicLink;
}

}  // namespace tavik::machine
