/*
 * PortBridge.cpp - which machine this program's kernel calls go to: a port
 * the host installed (a machine in this process, for tests), or the
 * tavik-machine of the runtime folder, attached to on first use and again
 * after it went away. Host code of the user-mode stand-in; any thread.
 */
#include "PortBridge.h"

#include "SocketPort.h"

#include <MachineWire.h>
#include <Win32Host.h>
#include <ntstatus.h>

#include <errno.h>

#include <map>
#include <memory>
#include <mutex>

namespace tavik::win32 {

namespace {

struct BRIDGE {
    std::mutex lock;
    machine::UserPort *hostPort = nullptr;
    std::shared_ptr<SocketUserPort> socketPort;
    std::string runtimeFolder; // "" for the default
    // Subscriptions belong to the port they were made on.
    struct SUBSCRIPTION {
        std::shared_ptr<machine::UserPort> port;
        uint64_t id;
    };
    std::map<uint64_t, SUBSCRIPTION> subscriptions;
    uint64_t nextSubscription = 1;
};

// Never destroyed: a port's threads may still run while the program exits.
BRIDGE &Bridge()
{
    // The state is created on first use and shared by every caller on any thread; each field below
    // is read or written only under `lock`.
    static BRIDGE *state = new BRIDGE;
    return *state;
}

// Picks the port for one call. An installed host port wins. Otherwise the existing socket port is
// reused while it reports connected, or a new connection is attempted. The result is null when no
// machine could be reached, and the next call tries again.
std::shared_ptr<machine::UserPort> CurrentPort()
{
    BRIDGE &b = Bridge();
    // Declared before the guard so that it is destroyed after the lock is released. Destroying a
    // socket port joins its service and notifier threads, which must not happen while other
    // callers wait on `lock`.
    std::shared_ptr<SocketUserPort> stale;
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.hostPort != nullptr)
        return std::shared_ptr<machine::UserPort>(b.hostPort, [](machine::UserPort *) {});
    // `connected()` turns false once the port's service loop stops receiving from the machine, so
    // a machine that went away leads to a fresh connection here.
    if (b.socketPort != nullptr && b.socketPort->connected())
        return b.socketPort;
    stale = std::move(b.socketPort);
    const std::string folder = b.runtimeFolder.empty() ? wire::DefaultRuntimeFolder() : b.runtimeFolder;
    std::string error;
    // On failure this stores null. `CurrentPort` then returns null and the callers fall back to
    // the statuses of PortBridge.h. Power events from the machine are forwarded to the host's
    // broadcast.
    b.socketPort = SocketUserPort::Connect(wire::SocketPath(folder), program_invocation_short_name,
                                           [](uint32_t event) { Win32HostBroadcastPower(event); }, &error);
    return b.socketPort;
}

} // namespace

std::string RuntimeFolder()
{
    BRIDGE &b = Bridge();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.runtimeFolder.empty() ? wire::DefaultRuntimeFolder() : b.runtimeFolder;
}

// This has the side effect of attempting a connection when none is held, so checking for a machine
// can attach to one.
bool PortAttached()
{
    return CurrentPort() != nullptr;
}

int32_t PortOpenDevice(const std::u16string &path, uint32_t access, void **handle)
{
    *handle = nullptr;
    auto port = CurrentPort();
    if (port == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The typed locals convert between the kernel's HANDLE and ULONG and the plain `void *` and
    // `uint32_t` of the header.
    HANDLE opened = nullptr;
    NTSTATUS status = port->openDevice(path, access, &opened);
    *handle = opened;
    return status;
}

int32_t PortDeviceIoControl(void *handle, uint32_t code, const void *input, uint32_t inputBytes, void *output,
                            uint32_t outputBytes, uint32_t *bytesReturned)
{
    *bytesReturned = 0;
    auto port = CurrentPort();
    if (port == nullptr)
        return STATUS_INVALID_HANDLE;
    ULONG returned = 0;
    NTSTATUS status = port->deviceIoControl(handle, code, input, inputBytes, output, outputBytes, &returned);
    *bytesReturned = returned;
    return status;
}

int32_t PortCloseHandle(void *handle)
{
    auto port = CurrentPort();
    return port == nullptr ? STATUS_INVALID_HANDLE : port->closeHandle(handle);
}

void *PortCreateEvent(bool manualReset, bool initialState)
{
    auto port = CurrentPort();
    return port == nullptr ? nullptr : port->createEvent(manualReset, initialState);
}

int32_t PortSetEvent(void *event)
{
    auto port = CurrentPort();
    return port == nullptr ? STATUS_INVALID_HANDLE : port->setEvent(event);
}

int32_t PortResetEvent(void *event)
{
    auto port = CurrentPort();
    return port == nullptr ? STATUS_INVALID_HANDLE : port->resetEvent(event);
}

int32_t PortWaitEvent(void *event, uint32_t timeoutMs)
{
    auto port = CurrentPort();
    return port == nullptr ? STATUS_INVALID_HANDLE : port->waitEvent(event, timeoutMs);
}

std::vector<std::u16string> PortDeviceInterfaces(const PortGuid &classGuid)
{
    auto port = CurrentPort();
    if (port == nullptr)
        return {};
    GUID guid;
    // PortGuid carries the 16 bytes of a GUID in memory order, so a byte copy rebuilds the GUID
    // unchanged.
    memcpy(&guid, classGuid.bytes, sizeof(guid));
    return port->deviceInterfaces(guid);
}

uint64_t PortSubscribe(const PortGuid &classGuid, std::function<void(bool arrival, const std::u16string &path)> callback)
{
    auto port = CurrentPort();
    if (port == nullptr)
        return 0;
    GUID guid;
    memcpy(&guid, classGuid.bytes, sizeof(guid));
    // The port's own ids are stored rather than returned. After a reconnect a new port may hand
    // out the same numbers, while the bridge's ids keep counting from 1, which leaves 0 free to
    // mean failure.
    uint64_t id = port->subscribeInterfaceChanges(guid, std::move(callback));
    if (id == 0)
        return 0;
    BRIDGE &b = Bridge();
    std::lock_guard<std::mutex> guard(b.lock);
    uint64_t mine = b.nextSubscription++;
    // Storing the port's shared pointer keeps that port alive until the unsubscribe. This holds
    // even if `CurrentPort` has since moved on to another machine.
    b.subscriptions[mine] = BRIDGE::SUBSCRIPTION{port, id};
    return mine;
}

void PortUnsubscribe(uint64_t subscription)
{
    // The entry is copied out under the lock and used after it. The unsubscribe is a round trip to
    // the machine, and releasing the last reference may destroy the port. Neither should hold up
    // other callers.
    BRIDGE::SUBSCRIPTION entry;
    {
        BRIDGE &b = Bridge();
        std::lock_guard<std::mutex> guard(b.lock);
        auto it = b.subscriptions.find(subscription);
        if (it == b.subscriptions.end())
            return;
        entry = it->second;
        b.subscriptions.erase(it);
    }
    entry.port->unsubscribe(entry.id);
}

} // namespace tavik::win32

using namespace tavik::win32;

void Win32HostUsePort(tavik::machine::UserPort *port)
{
    BRIDGE &b = Bridge();
    std::lock_guard<std::mutex> guard(b.lock);
    // Passing null returns the bridge to the socket port of the runtime folder.
    b.hostPort = port;
}

void Win32HostUseRuntimeFolder(const std::string &runtimeFolder)
{
    // Dropping the socket port makes the next call connect in the new folder. Because `dropped`
    // outlives the guard, the old port shuts down after the lock is released. Ports still held by
    // subscriptions live on until those are removed.
    std::shared_ptr<SocketUserPort> dropped;
    BRIDGE &b = Bridge();
    std::lock_guard<std::mutex> guard(b.lock);
    b.runtimeFolder = runtimeFolder;
    dropped = std::move(b.socketPort);
}

bool Win32HostMachineAvailable()
{
    return PortAttached();
}
