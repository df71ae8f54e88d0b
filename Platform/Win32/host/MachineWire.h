/*
 * MachineWire.h - the wire format between a user program's Win32 stand-in
 * and tavik-machine, the simulated PC that serves it over a Unix socket.
 * Host code: the socket client in Platform/Win32 and the machine's server
 * include it; deliverable code never does.
 *
 * Connections are SOCK_SEQPACKET, so every message is one packet: a Header
 * and its payload, with at most one file descriptor attached (SCM_RIGHTS).
 * Both ends run on the same host, so payloads are plain structs.
 *
 * A program opens one process channel (Role::Process) first: the machine
 * creates a user process for it, answers with a token, and from then on
 * uses the channel for what it asks of the program (map or unmap pages,
 * interface changes, power notices); the program's service thread answers.
 * When the channel closes, the program is gone and the machine ends its
 * process. Every thread that calls the machine opens its own connection
 * (Role::Thread with the token) and sends one request at a time, each
 * answered by one Reply, so a request blocks only its own thread. A
 * control connection (Role::Control) carries one command of the
 * tavik-machine command line and its text answer.
 */
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavik::wire {

inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kMaxMessageBytes = 60 * 1024;
inline constexpr const char *kSocketName = "machine.sock";

// The runtime folder of the machine a program attaches to:
// $TAVIK_MACHINE_RUNTIME, else $XDG_RUNTIME_DIR/tavik-machine, else
// /tmp/tavik-machine-<uid>.
inline std::string DefaultRuntimeFolder()
{
    if (const char *folder = getenv("TAVIK_MACHINE_RUNTIME"); folder != nullptr && *folder != '\0')
        return folder;
    if (const char *runtime = getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/tavik-machine";
    return "/tmp/tavik-machine-" + std::to_string(getuid());
}

inline std::string SocketPath(const std::string &runtimeFolder)
{
    return runtimeFolder + "/" + kSocketName;
}

// The address of a Unix socket at this path; false when the path is too
// long for one.
inline bool UnixAddress(const std::string &path, sockaddr_un *address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path))
        return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

enum class Role : uint32_t { Process = 1, Thread = 2, Control = 3 };

enum class Op : uint32_t {
    Hello = 1,
    // Thread connection: program -> machine, each answered by Reply.
    OpenDevice = 10,
    DeviceIoControl = 11,
    CloseHandle = 12,
    CreateEvent = 13,
    DeviceInterfaces = 14,
    Subscribe = 15,
    Unsubscribe = 16,
    // Process channel: machine -> program; MapPages and UnmapPages are
    // answered by Reply, the notices are not.
    MapPages = 30,
    UnmapPages = 31,
    InterfaceChange = 32,
    PowerBroadcast = 33,
    // Control connection.
    Command = 50,
    Reply = 100,
};

struct Header {
    uint32_t op;
    uint32_t bytes; // payload bytes after the header
};

struct HelloRequest {
    uint32_t version;
    uint32_t role;
    uint64_t processToken; // Role::Thread: the token of the process channel
    char name[64];         // Role::Process: the program's name
};

struct HelloReply {
    int32_t status;
    int32_t machinePid; // the program lets this process read and write its memory
    uint64_t processToken;
};

struct OpenDeviceRequest {
    uint32_t access;
    uint32_t pathChars; // UTF-16 units of the path that follows
};

struct HandleReply {
    int32_t status;
    uint32_t reserved;
    uint64_t handle; // CreateEvent: an eventfd mirroring the event comes along
};

struct DeviceIoControlRequest {
    uint64_t handle;
    uint32_t code;
    uint32_t inputBytes;
    uint32_t outputBytes;
    uint32_t reserved;
    uint64_t inputAddress;  // in the program, read by the machine
    uint64_t outputAddress; // in the program, written by the machine
};

struct DeviceIoControlReply {
    int32_t status;
    uint32_t bytesReturned;
};

struct HandleRequest {
    uint64_t handle;
};

struct StatusReply {
    int32_t status;
};

struct CreateEventRequest {
    uint32_t manualReset;
    uint32_t initialState;
};

struct GuidRequest {
    uint8_t guid[16];
};

struct InterfacesReply {
    int32_t status;
    uint32_t count; // then per path: uint32_t chars, UTF-16 units
};

struct SubscribeReply {
    int32_t status;
    uint32_t reserved;
    uint64_t subscription;
};

struct UnsubscribeRequest {
    uint64_t subscription;
};

struct MapPagesRequest {
    uint32_t pages;
    uint32_t reserved;
    // then uint64_t file offsets, one per page; the memfd comes along
};

struct MapPagesReply {
    uint64_t base; // 0: not mapped
};

struct UnmapPagesRequest {
    uint64_t base;
    uint64_t pages;
};

struct InterfaceChangeNotice {
    uint64_t subscription;
    uint32_t arrival;
    uint32_t pathChars; // then the path
};

struct PowerNotice {
    uint32_t event; // PBT_xxx
};

struct CommandRequest {
    uint32_t argc; // then per argument: uint32_t bytes, UTF-8
};

struct CommandReply {
    int32_t exitCode;
    uint32_t more; // 1: another CommandReply with more text follows
    // then UTF-8 text
};

// ---- messages ---------------------------------------------------------------

struct Message {
    Op op = Op::Reply;
    std::vector<uint8_t> payload;
    int fd = -1; // owned by the receiver
};

// Appends plain data to a payload.
template <typename T>
inline void Append(std::vector<uint8_t> &payload, const T &value)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
    payload.insert(payload.end(), bytes, bytes + sizeof(T));
}

inline void AppendBytes(std::vector<uint8_t> &payload, const void *data, size_t bytes)
{
    const auto *first = static_cast<const uint8_t *>(data);
    payload.insert(payload.end(), first, first + bytes);
}

// Reads plain data from a payload at an offset that advances; false when
// the payload is too short.
template <typename T>
inline bool Take(const std::vector<uint8_t> &payload, size_t &offset, T *value)
{
    if (payload.size() < offset || payload.size() - offset < sizeof(T))
        return false;
    memcpy(value, payload.data() + offset, sizeof(T));
    offset += sizeof(T);
    return true;
}

inline bool TakeString16(const std::vector<uint8_t> &payload, size_t &offset, uint32_t chars, std::u16string *text)
{
    const size_t bytes = size_t(chars) * sizeof(char16_t);
    if (payload.size() < offset || payload.size() - offset < bytes)
        return false;
    text->resize(chars);
    memcpy(text->data(), payload.data() + offset, bytes);
    offset += bytes;
    return true;
}

// One message with an optional descriptor; false when the peer is gone or
// the message is too large. Never raises SIGPIPE.
inline bool Send(int socket, Op op, const std::vector<uint8_t> &payload, int fd = -1, int flags = 0)
{
    if (payload.size() > kMaxMessageBytes)
        return false;
    Header header{static_cast<uint32_t>(op), static_cast<uint32_t>(payload.size())};
    iovec parts[2] = {{&header, sizeof(header)}, {const_cast<uint8_t *>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = payload.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr *slot = CMSG_FIRSTHDR(&message);
        slot->cmsg_level = SOL_SOCKET;
        slot->cmsg_type = SCM_RIGHTS;
        slot->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(slot), &fd, sizeof(int));
    }
    ssize_t sent;
    do
        sent = sendmsg(socket, &message, MSG_NOSIGNAL | flags);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof(header) + payload.size());
}

template <typename T>
inline bool SendStruct(int socket, Op op, const T &value, int fd = -1)
{
    std::vector<uint8_t> payload;
    Append(payload, value);
    return Send(socket, op, payload, fd);
}

// The next message; false at the end of the connection or on a malformed
// message (the connection is then unusable).
inline bool Receive(int socket, Message *out)
{
    // One receive buffer per thread: messages are small but may be large.
    thread_local std::vector<uint8_t> buffer(sizeof(Header) + kMaxMessageBytes);
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do
        received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (received < 0 && errno == EINTR);
    out->fd = -1;
    for (cmsghdr *slot = CMSG_FIRSTHDR(&message); slot != nullptr; slot = CMSG_NXTHDR(&message, slot))
        if (slot->cmsg_level == SOL_SOCKET && slot->cmsg_type == SCM_RIGHTS && slot->cmsg_len >= CMSG_LEN(sizeof(int))) {
            const size_t count = (slot->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                memcpy(&fd, CMSG_DATA(slot) + i * sizeof(int), sizeof(int));
                if (out->fd < 0)
                    out->fd = fd;
                else
                    close(fd);
            }
        }
    Header header{};
    const bool wellFormed = received >= static_cast<ssize_t>(sizeof(Header)) && !(message.msg_flags & MSG_TRUNC) &&
                            (memcpy(&header, buffer.data(), sizeof(header)), true) &&
                            header.bytes == static_cast<size_t>(received) - sizeof(Header);
    if (!wellFormed) {
        if (out->fd >= 0)
            close(out->fd);
        out->fd = -1;
        return false;
    }
    out->op = static_cast<Op>(header.op);
    out->payload.assign(buffer.begin() + sizeof(Header), buffer.begin() + received);
    return true;
}

} // namespace tavik::wire
