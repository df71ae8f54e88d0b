// UserSocketServer.cpp - the machine's side of the user socket (see
// UserSocketServer.h and MachineWire.h).
//
// Host code. One accept thread; one thread per connection. A program's
// process channel thread reads the program's answers to what the kernel
// asks of it (map, unmap) and ends the kernel process when the channel
// closes; a thread connection's thread runs that program thread's requests
// in the kernel, attached to its process.
//
// A connection is an object, never a bare descriptor number: its descriptor
// is closed when the last of its owners lets go, so a shutdown from another
// thread (a process that ends, the server that stops) reaches that
// connection and no newer one that was given the same number.
//
// What a connection, a handle or a process held is freed when it ends, so
// programs may come and go for as long as the machine runs. A connection
// that has not said Hello yet is held for a short time only, and only so
// many of them at once.
#include <Machine/Machine.h>
#include <Machine/UserSocketServer.h>

#include <HostScheduling.h>
#include <MachineWire.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace tavik::machine {

namespace {

using wire::Message;
using wire::Op;

// A program that does not answer a map or unmap within this time is taken
// for gone: its channel is closed and its process ends.
constexpr auto kProgramAnswerTime = std::chrono::seconds(10);

// A connection must say Hello within this time (the Win32 stand-in does so
// as soon as it connects); at most this many wait for theirs at once, and a
// newer one ends the oldest, so that silence cannot lock programs out.
constexpr auto kHelloTime = std::chrono::seconds(5);
constexpr size_t kMaxAwaitingHello = 64;

// A program's name as the log and the status table show it: control
// characters and the backslash are escaped as JSON escapes them (\n, \t,
// \u001b, \\), so a name cannot end a line or start a new one.
std::string PrintableName(const std::string &name)
{
    std::string printable;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': printable += "\\\\"; break;
        case '\n': printable += "\\n"; break;
        case '\r': printable += "\\r"; break;
        case '\t': printable += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escaped[8];
                snprintf(escaped, sizeof(escaped), "\\u%04x", unsigned(byte));
                printable += escaped;
            } else {
                printable += c;
            }
        }
    }
    return printable;
}

// Waits between attempts after a failed accept.
constexpr auto kAcceptFirstBackOff = std::chrono::milliseconds(10);
constexpr auto kAcceptLastBackOff = std::chrono::milliseconds(640);

// A connection's descriptor, closed with the object (see the file's head).
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(fd_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return fd_; }
    // Ends the connection for both sides; whoever waits on it wakes up.
    void shut() const { shutdown(fd_, SHUT_RDWR); }

private:
    const int fd_;
};

// The kernel event's state mirrored in the eventfd the program waits on.
// A mirror is freed once it is detached from its event: the detach waits
// for a KeSetEvent that read it just before. The bus thread sets a driver's
// period event here from its completions, so the lock it shares with the
// request threads (a close, a clear) lends them its priority.
struct EventMirror : KEVENT_HOST_SIGNAL {
    host::InheritingMutex lock;
    int fd = -1;

    explicit EventMirror(int eventFd) : KEVENT_HOST_SIGNAL{&OnSet, &OnClear}, fd(eventFd) {}

    static void OnSet(PKEVENT_HOST_SIGNAL self, PKEVENT)
    {
        auto *mirror = static_cast<EventMirror *>(self);
        std::lock_guard<host::InheritingMutex> guard(mirror->lock);
        const uint64_t one = 1;
        if (mirror->fd >= 0)
            (void)!write(mirror->fd, &one, sizeof(one));
    }

    static void OnClear(PKEVENT_HOST_SIGNAL self, PKEVENT)
    {
        auto *mirror = static_cast<EventMirror *>(self);
        std::lock_guard<host::InheritingMutex> guard(mirror->lock);
        uint64_t count;
        if (mirror->fd >= 0)
            (void)!read(mirror->fd, &count, sizeof(count));
    }

    void closeFd()
    {
        std::lock_guard<host::InheritingMutex> guard(lock);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

struct RemoteProcess;

// The address space of a program in another Linux process. The kernel's
// process object holds it, and it holds the program's state, until the
// kernel releases it (the process object's last reference went).
class RemoteAddressSpace final : public KH_USER_ADDRESS_SPACE {
public:
    explicit RemoteAddressSpace(std::shared_ptr<RemoteProcess> owner) : owner_(std::move(owner)) {}
    PVOID MapPages(int Fd, const ULONG64 *FileOffsets, SIZE_T Pages) override;
    void UnmapPages(PVOID Base, SIZE_T Pages) override;
    BOOLEAN Read(ULONG_PTR Address, PVOID Buffer, SIZE_T Bytes) override;
    BOOLEAN Write(ULONG_PTR Address, const VOID *Buffer, SIZE_T Bytes) override;
    void Released() override { delete this; }

private:
    BOOLEAN Copy(ULONG_PTR Address, void *Local, SIZE_T Bytes, bool write);
    const std::shared_ptr<RemoteProcess> owner_;
};

struct RemoteProcess {
    std::string name;
    pid_t pid = 0;
    uint64_t token = 0;
    PEPROCESS process = nullptr;
    std::shared_ptr<Connection> channel;

    std::mutex writeLock;       // one writer at a time on the channel
    std::mutex transactionLock; // one machine -> program request at a time
    std::mutex replyLock;
    std::condition_variable replyReady;
    std::optional<Message> reply;
    std::atomic<bool> gone{false}; // the channel closed: nothing reaches the program

    // Serialises handle bookkeeping against the end of the process.
    std::mutex stateLock;
    bool exited = false;
    std::map<uint64_t, std::unique_ptr<EventMirror>> events; // by handle
    std::map<uint64_t, ULONG64> subscriptions;              // our id -> the kernel's
    std::vector<std::shared_ptr<Connection>> connections;   // thread connections, shut at the end

    bool notify(Op op, const std::vector<uint8_t> &payload)
    {
        // Notices come from the PnP worker: never block it on a slow program.
        std::lock_guard<std::mutex> guard(writeLock);
        return !gone && wire::Send(channel->fd(), op, payload, -1, MSG_DONTWAIT);
    }

    // A request to the program and its answer; nullopt when it is gone or
    // does not answer in time (it is then taken for gone).
    std::optional<Message> transact(Op op, const std::vector<uint8_t> &payload, int fd)
    {
        std::lock_guard<std::mutex> transaction(transactionLock);
        {
            std::lock_guard<std::mutex> guard(replyLock);
            reply.reset();
        }
        {
            std::lock_guard<std::mutex> guard(writeLock);
            if (gone || !wire::Send(channel->fd(), op, payload, fd))
                return std::nullopt;
        }
        std::unique_lock<std::mutex> guard(replyLock);
        if (!replyReady.wait_for(guard, kProgramAnswerTime, [this] { return reply.has_value() || gone; })) {
            KH_TRACE(DPFLTR_WARNING_LEVEL, "user", "program '%s' (pid %d) did not answer; ending it\n", name.c_str(),
                     int(pid));
            channel->shut();
            return std::nullopt;
        }
        std::optional<Message> answer = std::move(reply);
        reply.reset();
        return answer;
    }
};

PVOID RemoteAddressSpace::MapPages(int Fd, const ULONG64 *FileOffsets, SIZE_T Pages)
{
    std::vector<uint8_t> payload;
    wire::Append(payload, wire::MapPagesRequest{static_cast<uint32_t>(Pages), 0});
    wire::AppendBytes(payload, FileOffsets, Pages * sizeof(ULONG64));
    std::optional<Message> answer = owner_->transact(Op::MapPages, payload, Fd);
    wire::MapPagesReply mapped{};
    size_t offset = 0;
    if (!answer || !wire::Take(answer->payload, offset, &mapped))
        return nullptr;
    return reinterpret_cast<PVOID>(static_cast<uintptr_t>(mapped.base));
}

void RemoteAddressSpace::UnmapPages(PVOID Base, SIZE_T Pages)
{
    // A program that is gone took its mappings with it.
    if (owner_->gone)
        return;
    std::vector<uint8_t> payload;
    wire::Append(payload, wire::UnmapPagesRequest{reinterpret_cast<uintptr_t>(Base), Pages});
    owner_->transact(Op::UnmapPages, payload, -1);
}

BOOLEAN RemoteAddressSpace::Read(ULONG_PTR Address, PVOID Buffer, SIZE_T Bytes)
{
    return Copy(Address, Buffer, Bytes, false);
}

BOOLEAN RemoteAddressSpace::Write(ULONG_PTR Address, const VOID *Buffer, SIZE_T Bytes)
{
    return Copy(Address, const_cast<void *>(Buffer), Bytes, true);
}

// process_vm_readv/writev fail with EFAULT for an address the program does
// not have. Where the system forbids them (seccomp), /proc/<pid>/mem does
// the same under the same permission check.
BOOLEAN RemoteAddressSpace::Copy(ULONG_PTR Address, void *Local, SIZE_T Bytes, bool write)
{
    // Once the channel closed the pid may name another process.
    if (owner_->gone)
        return FALSE;
    iovec local{Local, Bytes};
    iovec remote{reinterpret_cast<void *>(Address), Bytes};
    ssize_t done = write ? process_vm_writev(owner_->pid, &local, 1, &remote, 1, 0)
                         : process_vm_readv(owner_->pid, &local, 1, &remote, 1, 0);
    if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
        const std::string path = "/proc/" + std::to_string(owner_->pid) + "/mem";
        int mem = open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (mem < 0) {
            KH_TRACE(DPFLTR_ERROR_LEVEL, "user", "cannot reach the memory of program '%s' (pid %d): %s\n",
                     owner_->name.c_str(), int(owner_->pid), strerror(errno));
            return FALSE;
        }
        done = write ? pwrite(mem, Local, Bytes, static_cast<off_t>(Address))
                     : pread(mem, Local, Bytes, static_cast<off_t>(Address));
        close(mem);
    }
    return done == static_cast<ssize_t>(Bytes) ? TRUE : FALSE;
}

struct ConnectionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

struct UserSocketServer::Impl {
    std::filesystem::path socketPath;
    CommandHandler commands;
    int listener = -1;
    std::thread acceptor;
    std::atomic<bool> stopping{false};

    mutable std::mutex lock;
    std::condition_variable stopped; // ends the accept loop's back-off
    std::vector<ConnectionThread> threads;
    std::vector<std::shared_ptr<Connection>> openConnections;
    std::deque<std::shared_ptr<Connection>> awaitingHello; // oldest first
    std::map<uint64_t, std::shared_ptr<RemoteProcess>> processes; // live, by token
    uint64_t nextSubscription = 1;
    std::mt19937_64 tokens{std::random_device{}()};

    // ---- connections -------------------------------------------------------

    // A failed accept (no descriptor or memory left) leaves the connection
    // waiting in the backlog: the loop backs off and tries again, so that
    // programs can attach once descriptors are free again.
    void acceptLoop()
    {
        auto backOff = kAcceptFirstBackOff;
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping)
                    return;
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (backOff == kAcceptFirstBackOff)
                    KH_TRACE(DPFLTR_ERROR_LEVEL, "user", "accept failed: %s; trying again\n", strerror(errno));
                std::unique_lock<std::mutex> guard(lock);
                stopped.wait_for(guard, backOff, [this] { return stopping.load(); });
                backOff = std::min(backOff * 2, kAcceptLastBackOff);
                continue;
            }
            if (backOff != kAcceptFirstBackOff)
                KH_TRACE(DPFLTR_INFO_LEVEL, "user", "accepting connections again\n");
            backOff = kAcceptFirstBackOff;
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) {
                close(fd);
                return;
            }
            reapFinished();
            auto finished = std::make_shared<std::atomic<bool>>(false);
            auto connection = std::make_shared<Connection>(fd);
            openConnections.push_back(connection);
            if (awaitingHello.size() >= kMaxAwaitingHello) {
                awaitingHello.front()->shut();
                awaitingHello.pop_front();
            }
            awaitingHello.push_back(connection);
            threads.push_back({std::thread([this, connection, finished]() mutable {
                                   serveConnection(connection);
                                   {
                                       std::lock_guard<std::mutex> guard(lock);
                                       openConnections.erase(std::remove(openConnections.begin(),
                                                                         openConnections.end(), connection),
                                                             openConnections.end());
                                   }
                                   // The descriptor closes with its last owner.
                                   connection.reset();
                                   *finished = true;
                               }),
                               finished});
        }
    }

    // Called with the lock held.
    void reapFinished()
    {
        for (auto it = threads.begin(); it != threads.end();) {
            if (*it->finished) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    void serveConnection(const std::shared_ptr<Connection> &connection)
    {
        const int fd = connection->fd();
        Message message;
        wire::HelloRequest hello{};
        size_t offset = 0;
        timeval helloTime{std::chrono::duration_cast<std::chrono::seconds>(kHelloTime).count(), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &helloTime, sizeof(helloTime));
        const bool received = wire::Receive(fd, &message);
        {
            // One that was ended for a newer one stays ended.
            std::lock_guard<std::mutex> guard(lock);
            auto it = std::find(awaitingHello.begin(), awaitingHello.end(), connection);
            if (it == awaitingHello.end()) {
                if (received && message.fd >= 0)
                    close(message.fd);
                return;
            }
            awaitingHello.erase(it);
        }
        if (!received)
            return;
        const timeval noLimit{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noLimit, sizeof(noLimit));
        // A Hello carries no descriptor.
        if (message.fd >= 0)
            close(message.fd);
        if (message.op != Op::Hello || !wire::Take(message.payload, offset, &hello) || hello.version != wire::kVersion)
            return;
        hello.name[sizeof(hello.name) - 1] = '\0';
        ucred peer{};
        socklen_t peerBytes = sizeof(peer);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerBytes) != 0)
            return;
        switch (static_cast<wire::Role>(hello.role)) {
        case wire::Role::Process:
            serveProcessChannel(connection, hello.name, peer.pid);
            break;
        case wire::Role::Thread:
            serveThread(connection, hello.processToken, peer.pid);
            break;
        case wire::Role::Control:
            serveControl(fd);
            break;
        }
    }

    // ---- process channel ------------------------------------------------

    void serveProcessChannel(const std::shared_ptr<Connection> &connection, const std::string &helloName, pid_t pid)
    {
        const int fd = connection->fd();
        auto program = std::make_shared<RemoteProcess>();
        // The name is the program's to choose: it reaches the log and the
        // status table only escaped, so it cannot forge a line of either.
        const std::string name = PrintableName(helloName);
        program->name = name;
        program->pid = pid;
        program->channel = connection;
        // The space is the kernel's once the process is made (see Released).
        auto *space = new RemoteAddressSpace(program);
        program->process = KhProcessCreate(name.c_str(), space);
        if (program->process == nullptr)
            delete space;
        {
            std::lock_guard<std::mutex> guard(lock);
            program->token = tokens() | 1;
            if (program->process != nullptr)
                processes[program->token] = program;
        }
        const wire::HelloReply reply{program->process != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES,
                                     int32_t(getpid()), program->token};
        if (program->process == nullptr) {
            wire::SendStruct(fd, Op::Reply, reply);
            std::lock_guard<std::mutex> guard(program->writeLock);
            program->channel.reset();
            return;
        }
        bool greeted = false;
        {
            std::lock_guard<std::mutex> guard(program->writeLock);
            greeted = wire::SendStruct(fd, Op::Reply, reply);
        }
        if (!greeted) {
            endProcess(*program);
            return;
        }
        KH_TRACE(DPFLTR_INFO_LEVEL, "user", "program '%s' (pid %d) attached\n", name.c_str(), int(pid));
        Message message;
        while (wire::Receive(fd, &message)) {
            if (message.fd >= 0)
                close(message.fd);
            if (message.op != Op::Reply)
                continue;
            std::lock_guard<std::mutex> guard(program->replyLock);
            program->reply = std::move(message);
            program->replyReady.notify_all();
        }
        endProcess(*program);
    }

    void endProcess(RemoteProcess &program)
    {
        {
            std::lock_guard<std::mutex> guard(program.replyLock);
            program.gone = true;
            program.replyReady.notify_all();
        }
        {
            // Nothing sends once gone is set; the channel closes with the
            // serving thread's reference.
            std::lock_guard<std::mutex> guard(program.writeLock);
            program.channel.reset();
        }
        std::map<uint64_t, ULONG64> subscriptions;
        std::vector<std::shared_ptr<Connection>> connections;
        {
            std::lock_guard<std::mutex> guard(program.stateLock);
            program.exited = true;
            subscriptions.swap(program.subscriptions);
            connections.swap(program.connections);
            for (auto &entry : program.events)
                dropMirror(program, entry.first, std::move(entry.second));
            program.events.clear();
        }
        for (auto &entry : subscriptions)
            KhDeviceInterfaceUnsubscribe(entry.second);
        KhProcessExit(program.process);
        for (const std::shared_ptr<Connection> &connection : connections)
            connection->shut();
        {
            std::lock_guard<std::mutex> guard(lock);
            processes.erase(program.token);
        }
        KH_TRACE(DPFLTR_INFO_LEVEL, "user", "program '%s' (pid %d) ended\n", program.name.c_str(), int(program.pid));
    }

    // ---- thread connections ---------------------------------------------

    void serveThread(const std::shared_ptr<Connection> &connection, uint64_t token, pid_t pid)
    {
        const int fd = connection->fd();
        std::shared_ptr<RemoteProcess> program;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = processes.find(token);
            if (it != processes.end() && it->second->pid == pid)
                program = it->second;
        }
        if (program != nullptr) {
            std::lock_guard<std::mutex> guard(program->stateLock);
            if (program->exited)
                program = nullptr;
            else
                program->connections.push_back(connection);
        }
        // Only a thread of the program that owns the process may act in it.
        const wire::HelloReply reply{program != nullptr ? STATUS_SUCCESS : STATUS_ACCESS_DENIED, int32_t(getpid()),
                                     token};
        if (!wire::SendStruct(fd, Op::Reply, reply) || program == nullptr)
            return;
        Message request;
        while (wire::Receive(fd, &request)) {
            if (request.fd >= 0)
                close(request.fd);
            int replyFd = -1;
            std::vector<uint8_t> answer = serveRequest(*program, request, &replyFd);
            const bool sent = wire::Send(fd, Op::Reply, answer, replyFd);
            if (replyFd >= 0)
                close(replyFd);
            if (!sent)
                break;
        }
        std::lock_guard<std::mutex> guard(program->stateLock);
        auto &list = program->connections;
        list.erase(std::remove(list.begin(), list.end(), connection), list.end());
    }

    std::vector<uint8_t> serveRequest(RemoteProcess &program, const Message &request, int *replyFd)
    {
        std::vector<uint8_t> answer;
        size_t offset = 0;
        switch (request.op) {
        case Op::OpenDevice: {
            wire::OpenDeviceRequest open{};
            std::u16string path;
            HANDLE handle = nullptr;
            NTSTATUS status = STATUS_INVALID_PARAMETER;
            if (wire::Take(request.payload, offset, &open) &&
                wire::TakeString16(request.payload, offset, open.pathChars, &path))
                status = KhProcessOpenDevice(program.process, path, open.access, &handle);
            wire::Append(answer, wire::HandleReply{status, 0, reinterpret_cast<uintptr_t>(handle)});
            break;
        }
        case Op::DeviceIoControl: {
            wire::DeviceIoControlRequest control{};
            ULONG returned = 0;
            NTSTATUS status = STATUS_INVALID_PARAMETER;
            if (wire::Take(request.payload, offset, &control))
                status = KhProcessDeviceIoControl(
                    program.process, reinterpret_cast<HANDLE>(control.handle), control.code,
                    reinterpret_cast<PVOID>(control.inputAddress), control.inputBytes,
                    reinterpret_cast<PVOID>(control.outputAddress), control.outputBytes, &returned);
            wire::Append(answer, wire::DeviceIoControlReply{status, returned});
            break;
        }
        case Op::CloseHandle: {
            wire::HandleRequest close{};
            NTSTATUS status = STATUS_INVALID_PARAMETER;
            if (wire::Take(request.payload, offset, &close))
                status = closeHandle(program, close.handle);
            wire::Append(answer, wire::StatusReply{status});
            break;
        }
        case Op::CreateEvent: {
            wire::CreateEventRequest create{};
            wire::HandleReply reply{STATUS_INVALID_PARAMETER, 0, 0};
            if (wire::Take(request.payload, offset, &create))
                reply = createEvent(program, create.manualReset != 0, create.initialState != 0, replyFd);
            wire::Append(answer, reply);
            break;
        }
        case Op::DeviceInterfaces: {
            wire::GuidRequest query{};
            std::vector<std::u16string> paths;
            GUID guid{};
            const bool valid = wire::Take(request.payload, offset, &query);
            if (valid) {
                memcpy(&guid, query.guid, sizeof(guid));
                for (const KH_DEVICE_INTERFACE &entry : KhDeviceInterfaces(&guid, TRUE))
                    paths.push_back(UserPathFromSymbolicLink(entry.SymbolicLink));
            }
            wire::Append(answer, wire::InterfacesReply{valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER,
                                                       static_cast<uint32_t>(paths.size())});
            for (const std::u16string &path : paths) {
                wire::Append(answer, static_cast<uint32_t>(path.size()));
                wire::AppendBytes(answer, path.data(), path.size() * sizeof(char16_t));
            }
            break;
        }
        case Op::Subscribe: {
            wire::GuidRequest query{};
            wire::SubscribeReply reply{STATUS_INVALID_PARAMETER, 0, 0};
            if (wire::Take(request.payload, offset, &query))
                reply = subscribe(program, query);
            wire::Append(answer, reply);
            break;
        }
        case Op::Unsubscribe: {
            wire::UnsubscribeRequest drop{};
            ULONG64 kernelId = 0;
            if (wire::Take(request.payload, offset, &drop)) {
                std::lock_guard<std::mutex> guard(program.stateLock);
                auto it = program.subscriptions.find(drop.subscription);
                if (it != program.subscriptions.end()) {
                    kernelId = it->second;
                    program.subscriptions.erase(it);
                }
            }
            if (kernelId != 0)
                KhDeviceInterfaceUnsubscribe(kernelId);
            wire::Append(answer, wire::StatusReply{kernelId != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER});
            break;
        }
        default:
            wire::Append(answer, wire::StatusReply{STATUS_NOT_SUPPORTED});
            break;
        }
        return answer;
    }

    wire::HandleReply createEvent(RemoteProcess &program, bool manualReset, bool initialState, int *replyFd)
    {
        std::lock_guard<std::mutex> guard(program.stateLock);
        if (program.exited)
            return {STATUS_PROCESS_IS_TERMINATING, 0, 0};
        const int fd = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            return {STATUS_INSUFFICIENT_RESOURCES, 0, 0};
        HANDLE handle = KhProcessCreateEvent(program.process, manualReset ? NotificationEvent : SynchronizationEvent,
                                             initialState ? TRUE : FALSE);
        PKEVENT event = handle != nullptr ? KhProcessEventObject(program.process, handle) : nullptr;
        if (event == nullptr) {
            close(fd);
            if (handle != nullptr)
                KhProcessCloseHandle(program.process, handle);
            return {STATUS_INSUFFICIENT_RESOURCES, 0, 0};
        }
        auto mirror = std::make_unique<EventMirror>(fd);
        KhEventAttachHostSignal(event, mirror.get());
        program.events[reinterpret_cast<uintptr_t>(handle)] = std::move(mirror);
        *replyFd = dup(fd);
        return {STATUS_SUCCESS, 0, reinterpret_cast<uintptr_t>(handle)};
    }

    NTSTATUS closeHandle(RemoteProcess &program, uint64_t handle)
    {
        std::lock_guard<std::mutex> guard(program.stateLock);
        auto it = program.events.find(handle);
        if (it != program.events.end()) {
            dropMirror(program, handle, std::move(it->second));
            program.events.erase(it);
        }
        return KhProcessCloseHandle(program.process, reinterpret_cast<HANDLE>(handle));
    }

    // Detaches an event's mirror while its handle still keeps the event
    // alive and frees it; a driver that referenced the event may set it
    // later, into nothing. Called with the program's state lock held.
    static void dropMirror(RemoteProcess &program, uint64_t handle, std::unique_ptr<EventMirror> mirror)
    {
        PKEVENT event = KhProcessEventObject(program.process, reinterpret_cast<HANDLE>(handle));
        mirror->closeFd();
        if (event != nullptr)
            KhEventAttachHostSignal(event, nullptr);
        else
            (void)mirror.release(); // not detached (no event behind the handle): never freed
    }

    wire::SubscribeReply subscribe(RemoteProcess &program, const wire::GuidRequest &query)
    {
        GUID guid{};
        memcpy(&guid, query.guid, sizeof(guid));
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            id = nextSubscription++;
        }
        RemoteProcess *target = &program;
        const ULONG64 kernelId =
            KhDeviceInterfaceSubscribe(guid, [target, id](BOOLEAN arrival, const GUID &, const std::u16string &link) {
                const std::u16string path = UserPathFromSymbolicLink(link);
                std::vector<uint8_t> notice;
                wire::Append(notice, wire::InterfaceChangeNotice{id, arrival ? 1u : 0u,
                                                                 static_cast<uint32_t>(path.size())});
                wire::AppendBytes(notice, path.data(), path.size() * sizeof(char16_t));
                if (!target->notify(Op::InterfaceChange, notice))
                    KH_TRACE(DPFLTR_WARNING_LEVEL, "user", "interface change not delivered to program '%s'\n",
                             target->name.c_str());
            });
        std::lock_guard<std::mutex> guard(program.stateLock);
        if (program.exited) {
            KhDeviceInterfaceUnsubscribe(kernelId);
            return {STATUS_PROCESS_IS_TERMINATING, 0, 0};
        }
        program.subscriptions[id] = kernelId;
        return {STATUS_SUCCESS, 0, id};
    }

    // ---- control connections ----------------------------------------------

    void serveControl(int fd)
    {
        Message message;
        if (!wire::SendStruct(fd, Op::Reply, wire::HelloReply{STATUS_SUCCESS, int32_t(getpid()), 0}) ||
            !wire::Receive(fd, &message) || message.op != Op::Command)
            return;
        if (message.fd >= 0)
            close(message.fd);
        size_t offset = 0;
        wire::CommandRequest request{};
        std::vector<std::string> arguments;
        bool wellFormed = wire::Take(message.payload, offset, &request);
        for (uint32_t i = 0; wellFormed && i < request.argc; ++i) {
            uint32_t bytes = 0;
            wellFormed = wire::Take(message.payload, offset, &bytes) && message.payload.size() - offset >= bytes;
            if (wellFormed) {
                arguments.emplace_back(reinterpret_cast<const char *>(message.payload.data() + offset), bytes);
                offset += bytes;
            }
        }
        CommandResult result = wellFormed ? commands(arguments) : CommandResult{2, "malformed command\n"};
        // The answer may be longer than one message.
        const size_t chunkBytes = wire::kMaxMessageBytes - sizeof(wire::CommandReply);
        size_t sent = 0;
        do {
            const size_t bytes = std::min(chunkBytes, result.text.size() - sent);
            std::vector<uint8_t> payload;
            wire::Append(payload, wire::CommandReply{result.exitCode, sent + bytes < result.text.size() ? 1u : 0u});
            wire::AppendBytes(payload, result.text.data() + sent, bytes);
            if (!wire::Send(fd, Op::Reply, payload))
                break;
            sent += bytes;
        } while (sent < result.text.size());
        if (result.afterReply)
            result.afterReply();
    }
};

UserSocketServer::UserSocketServer(std::filesystem::path socketPath, CommandHandler commands)
    : impl_(std::make_unique<Impl>())
{
    impl_->socketPath = std::move(socketPath);
    impl_->commands = std::move(commands);
}

bool UserSocketServer::start(std::string *error)
{
    const std::string path = impl_->socketPath.string();
    sockaddr_un address;
    if (!wire::UnixAddress(path, &address)) {
        *error = "socket path too long: " + path;
        return false;
    }
    std::filesystem::create_directories(impl_->socketPath.parent_path());
    // A socket that still answers belongs to a running machine; one that
    // does not was left by a machine that died.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        close(probe);
        *error = "a machine is already running at " + path;
        return false;
    }
    if (probe >= 0)
        close(probe);
    unlink(path.c_str());
    impl_->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0 || bind(impl_->listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(impl_->listener, 64) != 0) {
        *error = "cannot listen at " + path + ": " + strerror(errno);
        if (impl_->listener >= 0)
            close(impl_->listener);
        impl_->listener = -1;
        return false;
    }
    Impl *impl = impl_.get();
    impl_->acceptor = std::thread([impl] { impl->acceptLoop(); });
    return true;
}

UserSocketServer::~UserSocketServer()
{
    if (impl_->listener < 0)
        return;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stopping = true;
    }
    impl_->stopped.notify_all();
    shutdown(impl_->listener, SHUT_RDWR);
    impl_->acceptor.join();
    close(impl_->listener);
    unlink(impl_->socketPath.c_str());
    // Every connection ends; a process channel's end ends its process.
    std::vector<ConnectionThread> threads;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (const std::shared_ptr<Connection> &connection : impl_->openConnections)
            connection->shut();
        threads.swap(impl_->threads);
    }
    for (ConnectionThread &connection : threads)
        connection.thread.join();
}

void UserSocketServer::broadcastPower(uint32_t event)
{
    std::vector<std::shared_ptr<RemoteProcess>> live;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (auto &entry : impl_->processes)
            live.push_back(entry.second);
    }
    std::vector<uint8_t> payload;
    wire::Append(payload, wire::PowerNotice{event});
    for (auto &program : live)
        program->notify(Op::PowerBroadcast, payload);
}

std::vector<UserSocketServer::ProcessInfo> UserSocketServer::processes() const
{
    std::vector<std::shared_ptr<RemoteProcess>> live;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (auto &entry : impl_->processes)
            live.push_back(entry.second);
    }
    std::vector<ProcessInfo> info;
    for (auto &program : live)
        info.push_back(ProcessInfo{program->name, int(program->pid), KhProcessHandleCount(program->process),
                                   KhProcessMappings(program->process).size()});
    return info;
}

}  // namespace tavik::machine
