/*
 * SocketPort.h - the user-mode stand-in's side of the tavik-machine socket:
 * a UserPort whose kernel calls go to the machine's kernel in another
 * process (wire format in MachineWire.h). Host code of the user-mode
 * stand-in.
 *
 * One process channel is served by a service thread that maps and unmaps
 * the pages the machine sends (a memfd of kernel pool) and queues interface
 * changes and power notices for a notifier thread, which runs the
 * callbacks; each calling thread gets its own request connection on first
 * use. Events are kernel events whose eventfd the machine shares: set,
 * reset and wait act on the eventfd here, and a driver's KeSetEvent reaches
 * it directly. The program lets the machine read and write its memory
 * (PR_SET_PTRACER), which is how the kernel reaches the buffers and
 * addresses inside a request.
 */
#pragma once

#include <UserPort.h>

#include <functional>
#include <memory>
#include <string>

namespace tavik::win32 {

class SocketUserPort final : public machine::UserPort {
public:
    using PowerCallback = std::function<void(uint32_t event)>;

    // Connects to the machine's socket; nullptr (and why in *error) when no
    // machine answers there.
    static std::shared_ptr<SocketUserPort> Connect(const std::string &socketPath, const std::string &programName,
                                                   PowerCallback power, std::string *error);
    ~SocketUserPort() override;

    // False once the machine closed the process channel.
    bool connected() const;

    NTSTATUS openDevice(const std::u16string &path, ACCESS_MASK access, HANDLE *handle) override;
    NTSTATUS deviceIoControl(HANDLE handle, ULONG code, const void *input, ULONG inputBytes, void *output,
                             ULONG outputBytes, ULONG *bytesReturned) override;
    NTSTATUS closeHandle(HANDLE handle) override;
    HANDLE createEvent(bool manualReset, bool initialState) override;
    NTSTATUS setEvent(HANDLE event) override;
    NTSTATUS resetEvent(HANDLE event) override;
    NTSTATUS waitEvent(HANDLE event, uint32_t timeoutMs) override;
    std::vector<std::u16string> deviceInterfaces(const GUID &classGuid) override;
    uint64_t subscribeInterfaceChanges(const GUID &classGuid, InterfaceChange callback) override;
    void unsubscribe(uint64_t subscription) override;

    struct Impl;

private:
    explicit SocketUserPort(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace tavik::win32
