/*
 * SocketPort.cpp - the user-mode stand-in's client of the tavik-machine
 * socket (see SocketPort.h and MachineWire.h). Host code of the user-mode
 * stand-in; runs in the caller's threads plus one service and one notifier
 * thread per connected machine.
 */
#include "SocketPort.h"

#include "EventFd.h"

#include <HostScheduling.h>
#include <MachineWire.h>
#include <ntstatus.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tavik::win32 {

namespace {

using wire::Message;
using wire::Op;

// Kernel pool pages are Windows pages; the host's are the same size here.
constexpr size_t kPageBytes = 4096;

std::atomic<uint64_t> gNextPortSerial{1};

// A thread's request connection to one machine. Only its thread sends and
// receives on it; the port may shut it down from another thread, so the fd
// itself changes only under the lock.
struct Connection {
    std::mutex lock;
    int fd = -1;
    std::atomic<bool> dead{false};

    void shut()
    {
        dead = true;
        std::lock_guard<std::mutex> guard(lock);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }

    void closeFd()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// The calling thread's connections, one per port it used; closed at exit.
struct ThreadConnections {
    std::vector<std::pair<uint64_t, std::shared_ptr<Connection>>> entries;
    ~ThreadConnections()
    {
        for (auto &entry : entries)
            entry.second->closeFd();
    }
};
thread_local ThreadConnections tConnections;

int ConnectSocket(const std::string &socketPath, std::string *error)
{
    sockaddr_un address;
    if (!wire::UnixAddress(socketPath, &address)) {
        *error = "socket path too long: " + socketPath;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        *error = "no machine at " + socketPath + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Hello on a fresh connection; the reply, or status < 0 style failure.
bool Greet(int fd, wire::Role role, uint64_t token, const std::string &name, wire::HelloReply *reply)
{
    wire::HelloRequest hello{};
    hello.version = wire::kVersion;
    hello.role = static_cast<uint32_t>(role);
    hello.processToken = token;
    strncpy(hello.name, name.c_str(), sizeof(hello.name) - 1);
    Message answer;
    size_t offset = 0;
    if (!wire::SendStruct(fd, Op::Hello, hello) || !wire::Receive(fd, &answer))
        return false;
    if (answer.fd >= 0)
        close(answer.fd);
    return answer.op == Op::Reply && wire::Take(answer.payload, offset, reply) && reply->status == STATUS_SUCCESS;
}

// The pages of the machine's shared-memory pool, mapped contiguously at an
// address of this process's choosing: a reservation first, then one mapping
// per run of consecutive file pages.
void *MapPoolPages(int fd, const std::vector<uint64_t> &offsets)
{
    const size_t bytes = offsets.size() * kPageBytes;
    void *base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    for (size_t first = 0; first < offsets.size();) {
        size_t run = 1;
        while (first + run < offsets.size() && offsets[first + run] == offsets[first] + run * kPageBytes)
            ++run;
        void *at = mmap(static_cast<uint8_t *>(base) + first * kPageBytes, run * kPageBytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offsets[first]));
        if (at == MAP_FAILED) {
            munmap(base, bytes);
            return nullptr;
        }
        first += run;
    }
    return base;
}

HANDLE ToHandle(uint64_t value)
{
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

uint64_t FromHandle(HANDLE handle)
{
    return reinterpret_cast<uintptr_t>(handle);
}

} // namespace

struct SocketUserPort::Impl {
    uint64_t serial = gNextPortSerial++;
    std::string socketPath;
    std::string programName;
    int processFd = -1;
    uint64_t token = 0;
    std::atomic<bool> connected{false};
    PowerCallback power;
    std::thread service;
    std::thread notifier;

    std::mutex noticeLock;
    std::condition_variable noticeReady;
    std::deque<std::function<void()>> notices;
    bool noticesEnd = false;

    // Held while a callback runs and while a subscription is made, so that
    // a change never finds its callback missing or already gone.
    std::recursive_mutex subscriptionLock;
    std::map<uint64_t, InterfaceChange> subscriptions;

    // A real-time thread (an ASIO driver's streaming thread) looks its
    // event up here before each wait, beside the program's own threads.
    host::InheritingMutex eventLock;
    std::map<uint64_t, std::shared_ptr<EventFd>> events;

    // What the machine mapped here, so that an unmap touches nothing else.
    std::mutex mappingLock;
    std::map<uintptr_t, size_t> mappings;

    std::mutex connectionLock;
    std::vector<std::shared_ptr<Connection>> connections;

    std::shared_ptr<Connection> threadConnection()
    {
        auto &entries = tConnections.entries;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second->dead) {
                it->second->closeFd();
                it = entries.erase(it);
            } else if (it->first == serial) {
                return it->second;
            } else {
                ++it;
            }
        }
        if (!connected)
            return nullptr;
        std::string error;
        int fd = ConnectSocket(socketPath, &error);
        wire::HelloReply reply{};
        if (fd < 0)
            return nullptr;
        if (!Greet(fd, wire::Role::Thread, token, programName, &reply)) {
            close(fd);
            return nullptr;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        {
            std::lock_guard<std::mutex> guard(connectionLock);
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const std::shared_ptr<Connection> &c) { return c->dead.load(); }),
                              connections.end());
            connections.push_back(connection);
        }
        entries.emplace_back(serial, connection);
        return connection;
    }

    // One request of the calling thread and its reply; false when the
    // machine cannot be reached (the connection is then dropped). A
    // descriptor comes with the reply only where the request expects one.
    bool request(Op op, const std::vector<uint8_t> &payload, Message *reply, bool descriptorExpected = false)
    {
        std::shared_ptr<Connection> connection = threadConnection();
        if (connection == nullptr)
            return false;
        // Only this thread closes the fd, so it stays valid without the lock.
        const int fd = connection->fd;
        if (connection->dead || !wire::Send(fd, op, payload) || !wire::Receive(fd, reply)) {
            connection->dead = true;
            return false;
        }
        if (reply->fd >= 0 && (!descriptorExpected || reply->op != Op::Reply)) {
            close(reply->fd);
            reply->fd = -1;
        }
        if (reply->op != Op::Reply) {
            connection->dead = true;
            return false;
        }
        return true;
    }

    void post(std::function<void()> notice)
    {
        std::lock_guard<std::mutex> guard(noticeLock);
        notices.push_back(std::move(notice));
        noticeReady.notify_one();
    }

    void serve()
    {
        Message message;
        while (wire::Receive(processFd, &message)) {
            size_t offset = 0;
            switch (message.op) {
            case Op::MapPages: {
                wire::MapPagesRequest request{};
                std::vector<uint64_t> offsets;
                void *base = nullptr;
                if (wire::Take(message.payload, offset, &request) && request.pages != 0 && message.fd >= 0) {
                    offsets.resize(request.pages);
                    bool complete = true;
                    for (uint64_t &page : offsets)
                        complete = complete && wire::Take(message.payload, offset, &page);
                    base = complete ? MapPoolPages(message.fd, offsets) : nullptr;
                }
                if (base != nullptr) {
                    std::lock_guard<std::mutex> guard(mappingLock);
                    mappings[reinterpret_cast<uintptr_t>(base)] = request.pages;
                }
                wire::SendStruct(processFd, Op::Reply, wire::MapPagesReply{reinterpret_cast<uintptr_t>(base)});
                break;
            }
            case Op::UnmapPages: {
                wire::UnmapPagesRequest request{};
                NTSTATUS status = STATUS_INVALID_PARAMETER;
                if (wire::Take(message.payload, offset, &request)) {
                    std::lock_guard<std::mutex> guard(mappingLock);
                    auto it = mappings.find(static_cast<uintptr_t>(request.base));
                    if (it != mappings.end() && it->second == request.pages) {
                        munmap(reinterpret_cast<void *>(it->first), it->second * kPageBytes);
                        mappings.erase(it);
                        status = STATUS_SUCCESS;
                    }
                }
                wire::SendStruct(processFd, Op::Reply, wire::StatusReply{status});
                break;
            }
            case Op::InterfaceChange: {
                wire::InterfaceChangeNotice notice{};
                std::u16string path;
                if (wire::Take(message.payload, offset, &notice) &&
                    wire::TakeString16(message.payload, offset, notice.pathChars, &path))
                    post([this, notice, path] {
                        std::lock_guard<std::recursive_mutex> guard(subscriptionLock);
                        auto it = subscriptions.find(notice.subscription);
                        if (it != subscriptions.end())
                            it->second(notice.arrival != 0, path);
                    });
                break;
            }
            case Op::PowerBroadcast: {
                wire::PowerNotice notice{};
                if (wire::Take(message.payload, offset, &notice) && power)
                    post([this, notice] { power(notice.event); });
                break;
            }
            default:
                break;
            }
            // Only the pages of a MapPages come with a descriptor, and the
            // mapping keeps what it needs of them.
            if (message.fd >= 0)
                close(message.fd);
            message.fd = -1;
        }
        connected = false;
        detachMappings();
        std::lock_guard<std::mutex> guard(noticeLock);
        noticesEnd = true;
        noticeReady.notify_all();
    }

    // The machine ended this program's process or went away, and will not
    // unmap what it mapped here: the views become memory of this program
    // with their last contents, so its pointers into them stay good (its
    // requests fail from now on) and its writes no longer reach pool pages
    // the machine may have given to others. Each view is replaced at once
    // (mremap over it), so no reader ever finds it unmapped.
    void detachMappings()
    {
        std::lock_guard<std::mutex> guard(mappingLock);
        for (const auto &mapping : mappings) {
            void *view = reinterpret_cast<void *>(mapping.first);
            const size_t bytes = mapping.second * kPageBytes;
            void *copy = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (copy == MAP_FAILED)
                continue; // left as it is: still memory of this program
            memcpy(copy, view, bytes);
            if (mremap(copy, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, view) == MAP_FAILED)
                munmap(copy, bytes);
        }
        mappings.clear();
    }

    void runNotices()
    {
        for (;;) {
            std::function<void()> notice;
            {
                std::unique_lock<std::mutex> guard(noticeLock);
                noticeReady.wait(guard, [this] { return noticesEnd || !notices.empty(); });
                if (notices.empty())
                    return;
                notice = std::move(notices.front());
                notices.pop_front();
            }
            notice();
        }
    }

    std::shared_ptr<EventFd> event(HANDLE handle)
    {
        std::lock_guard<host::InheritingMutex> guard(eventLock);
        auto it = events.find(FromHandle(handle));
        return it == events.end() ? nullptr : it->second;
    }

    // Set and reset act on the eventfd the kernel event is mirrored in.
    NTSTATUS changeEvent(HANDLE handle, void (EventFd::*change)())
    {
        std::shared_ptr<EventFd> mirror = event(handle);
        if (mirror == nullptr)
            return STATUS_INVALID_HANDLE;
        ((*mirror).*change)();
        return STATUS_SUCCESS;
    }
};

std::shared_ptr<SocketUserPort> SocketUserPort::Connect(const std::string &socketPath, const std::string &programName,
                                                        PowerCallback power, std::string *error)
{
    auto impl = std::make_unique<Impl>();
    impl->socketPath = socketPath;
    impl->programName = programName;
    impl->power = std::move(power);
    impl->processFd = ConnectSocket(socketPath, error);
    if (impl->processFd < 0)
        return nullptr;
    wire::HelloReply reply{};
    if (!Greet(impl->processFd, wire::Role::Process, 0, programName, &reply)) {
        *error = "the machine at " + socketPath + " refused this program";
        close(impl->processFd);
        return nullptr;
    }
    impl->token = reply.processToken;
    // The kernel reads and writes the buffers of a request in this process
    // (process_vm_readv/writev): let the machine do so where Yama restricts
    // it. Without Yama this fails harmlessly.
    ucred peer{};
    socklen_t peerBytes = sizeof(peer);
    pid_t machinePid = reply.machinePid;
    if (getsockopt(impl->processFd, SOL_SOCKET, SO_PEERCRED, &peer, &peerBytes) == 0)
        machinePid = peer.pid;
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(machinePid), 0, 0, 0);
    impl->connected = true;
    Impl *raw = impl.get();
    impl->service = std::thread([raw] { raw->serve(); });
    impl->notifier = std::thread([raw] { raw->runNotices(); });
    return std::shared_ptr<SocketUserPort>(new SocketUserPort(std::move(impl)));
}

SocketUserPort::SocketUserPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketUserPort::~SocketUserPort()
{
    // Closing the process channel ends this process in the machine; the
    // request connections are shut down so no thread waits on them.
    shutdown(impl_->processFd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> guard(impl_->connectionLock);
        for (auto &connection : impl_->connections)
            connection->shut();
    }
    impl_->service.join();
    impl_->notifier.join();
    close(impl_->processFd);
    // The service thread left the views to the program as it ended.
}

bool SocketUserPort::connected() const
{
    return impl_->connected;
}

NTSTATUS SocketUserPort::openDevice(const std::u16string &path, ACCESS_MASK access, HANDLE *handle)
{
    *handle = nullptr;
    std::vector<uint8_t> payload;
    wire::Append(payload, wire::OpenDeviceRequest{access, static_cast<uint32_t>(path.size())});
    wire::AppendBytes(payload, path.data(), path.size() * sizeof(char16_t));
    Message reply;
    wire::HandleReply answer{};
    size_t offset = 0;
    if (!impl_->request(Op::OpenDevice, payload, &reply) || !wire::Take(reply.payload, offset, &answer))
        return STATUS_DEVICE_NOT_CONNECTED;
    *handle = ToHandle(answer.handle);
    return answer.status;
}

NTSTATUS SocketUserPort::deviceIoControl(HANDLE handle, ULONG code, const void *input, ULONG inputBytes, void *output,
                                         ULONG outputBytes, ULONG *bytesReturned)
{
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    wire::DeviceIoControlRequest request{};
    request.handle = FromHandle(handle);
    request.code = code;
    request.inputBytes = inputBytes;
    request.outputBytes = outputBytes;
    request.inputAddress = reinterpret_cast<uintptr_t>(input);
    request.outputAddress = reinterpret_cast<uintptr_t>(output);
    std::vector<uint8_t> payload;
    wire::Append(payload, request);
    Message reply;
    wire::DeviceIoControlReply answer{};
    size_t offset = 0;
    if (!impl_->request(Op::DeviceIoControl, payload, &reply) || !wire::Take(reply.payload, offset, &answer))
        return STATUS_DEVICE_NOT_CONNECTED;
    if (bytesReturned != nullptr)
        *bytesReturned = answer.bytesReturned;
    return answer.status;
}

NTSTATUS SocketUserPort::closeHandle(HANDLE handle)
{
    std::vector<uint8_t> payload;
    wire::Append(payload, wire::HandleRequest{FromHandle(handle)});
    Message reply;
    wire::StatusReply answer{STATUS_INVALID_HANDLE};
    size_t offset = 0;
    const bool answered = impl_->request(Op::CloseHandle, payload, &reply) && wire::Take(reply.payload, offset, &answer);
    {
        std::lock_guard<host::InheritingMutex> guard(impl_->eventLock);
        impl_->events.erase(FromHandle(handle));
    }
    return answered ? answer.status : STATUS_INVALID_HANDLE;
}

HANDLE SocketUserPort::createEvent(bool manualReset, bool initialState)
{
    std::vector<uint8_t> payload;
    wire::Append(payload, wire::CreateEventRequest{manualReset ? 1u : 0u, initialState ? 1u : 0u});
    Message reply;
    wire::HandleReply answer{};
    size_t offset = 0;
    if (!impl_->request(Op::CreateEvent, payload, &reply, true))
        return nullptr;
    auto mirror = std::make_shared<EventFd>(reply.fd, manualReset);
    if (!wire::Take(reply.payload, offset, &answer) || answer.status != STATUS_SUCCESS || !mirror->valid()) {
        if (answer.handle != 0)
            closeHandle(ToHandle(answer.handle));
        return nullptr;
    }
    std::lock_guard<host::InheritingMutex> guard(impl_->eventLock);
    impl_->events[answer.handle] = mirror;
    return ToHandle(answer.handle);
}

NTSTATUS SocketUserPort::setEvent(HANDLE event)
{
    return impl_->changeEvent(event, &EventFd::set);
}

NTSTATUS SocketUserPort::resetEvent(HANDLE event)
{
    return impl_->changeEvent(event, &EventFd::reset);
}

NTSTATUS SocketUserPort::waitEvent(HANDLE event, uint32_t timeoutMs)
{
    std::shared_ptr<EventFd> mirror = impl_->event(event);
    if (mirror == nullptr)
        return STATUS_INVALID_HANDLE;
    return mirror->wait(timeoutMs) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

std::vector<std::u16string> SocketUserPort::deviceInterfaces(const GUID &classGuid)
{
    std::vector<std::u16string> paths;
    wire::GuidRequest request{};
    memcpy(request.guid, &classGuid, sizeof(request.guid));
    std::vector<uint8_t> payload;
    wire::Append(payload, request);
    Message reply;
    wire::InterfacesReply answer{};
    size_t offset = 0;
    if (!impl_->request(Op::DeviceInterfaces, payload, &reply) || !wire::Take(reply.payload, offset, &answer) ||
        answer.status != STATUS_SUCCESS)
        return paths;
    for (uint32_t i = 0; i < answer.count; ++i) {
        uint32_t chars = 0;
        std::u16string path;
        if (!wire::Take(reply.payload, offset, &chars) || !wire::TakeString16(reply.payload, offset, chars, &path))
            break;
        paths.push_back(std::move(path));
    }
    return paths;
}

uint64_t SocketUserPort::subscribeInterfaceChanges(const GUID &classGuid, InterfaceChange callback)
{
    wire::GuidRequest request{};
    memcpy(request.guid, &classGuid, sizeof(request.guid));
    std::vector<uint8_t> payload;
    wire::Append(payload, request);
    std::lock_guard<std::recursive_mutex> guard(impl_->subscriptionLock);
    Message reply;
    wire::SubscribeReply answer{};
    size_t offset = 0;
    if (!impl_->request(Op::Subscribe, payload, &reply) || !wire::Take(reply.payload, offset, &answer) ||
        answer.status != STATUS_SUCCESS)
        return 0;
    impl_->subscriptions[answer.subscription] = std::move(callback);
    return answer.subscription;
}

void SocketUserPort::unsubscribe(uint64_t subscription)
{
    std::vector<uint8_t> payload;
    wire::Append(payload, wire::UnsubscribeRequest{subscription});
    Message reply;
    impl_->request(Op::Unsubscribe, payload, &reply);
    std::lock_guard<std::recursive_mutex> guard(impl_->subscriptionLock);
    impl_->subscriptions.erase(subscription);
}

} // namespace tavik::win32
