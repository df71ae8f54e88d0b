// UserSocketServer.h - the machine's side of the user socket: separate Linux
// processes attach to the running machine's kernel as user processes of it
// (wire format in Platform/Win32/host/MachineWire.h; the client is the Win32
// stand-in in each program).
//
// Host code. For every program that connects, the server creates a kernel
// process whose address space is the program's: pages the kernel maps into
// it (MmMapLockedPagesSpecifyCache(UserMode)) travel as a memfd that the
// program maps, at an address of its own choosing; addresses the kernel
// reads or writes inside a request are copied with process_vm_readv/writev
// (the program allows it), so a bad address fails the request instead of
// crashing anything. Events the program creates are kernel events mirrored
// in an eventfd that the program holds, so a driver's KeSetEvent wakes it
// without a round trip. Each program thread has its own connection and
// thread here, so a request blocks only its own thread. When the program's
// process channel closes (it exited or was killed), its kernel process ends:
// handles closed (IRP_MJ_CLEANUP and IRP_MJ_CLOSE reach the drivers),
// mappings released, events detached.
//
// Control connections carry one tavik-machine command each to a handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavik::machine {

class UserSocketServer {
public:
    struct CommandResult {
        int exitCode = 0;
        std::string text;
        // Runs once the whole answer has been sent (or could not be): what a
        // command must do only after its caller has its answer, e.g. stop.
        std::function<void()> afterReply;
    };
    // Runs on a connection thread, one command at a time per connection.
    using CommandHandler = std::function<CommandResult(const std::vector<std::string> &arguments)>;

    struct ProcessInfo {
        std::string name;
        int pid = 0;
        size_t handles = 0;
        size_t mappings = 0;
    };

    // The kernel must be running (a Machine exists) from start() until the
    // server is destroyed, which must come first.
    UserSocketServer(std::filesystem::path socketPath, CommandHandler commands);
    // Stops listening, ends every connected program's kernel process, waits
    // for the connection threads and removes the socket.
    ~UserSocketServer();
    UserSocketServer(const UserSocketServer &) = delete;
    UserSocketServer &operator=(const UserSocketServer &) = delete;

    // Binds and listens. A stale socket file is replaced; false (and why)
    // when another machine answers there or the socket cannot be made.
    bool start(std::string *error);

    // WM_POWERBROADCAST with this PBT_xxx code to every program's windows.
    void broadcastPower(uint32_t event);

    std::vector<ProcessInfo> processes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::machine
