/*
 * MachineCommand.h - one command of the tavik-machine command line sent to
 * the running machine over a control connection (MachineWire.h), and its
 * text answer: what `tavik-machine status` and the other commands send,
 * and what a program that wants the machine's status (the ASIO host asks
 * for the computer's stalls over its run) sends too. Host code.
 */
#pragma once

#include "MachineWire.h"

#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavik::wire {

inline constexpr int kNoMachine = -1; // no machine listens at the socket
inline constexpr int kNoAnswer = -2;  // it did not answer before the deadline

// Bounds the socket's next connect, send or receive by what is left until
// the deadline; false when nothing is left.
inline bool LimitTo(int fd, std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    const timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0;
}

// The command's exit code and answer; kNoMachine or kNoAnswer, or 2 for a
// socket path too long for a Unix socket. 'caller' names the program to
// the machine.
inline int SendCommand(const std::string &socketPath, const std::vector<std::string> &words,
                       std::chrono::steady_clock::time_point deadline, std::string *answer,
                       const char *caller = "tavik-machine")
{
    sockaddr_un address;
    if (!UnixAddress(socketPath, &address))
        return 2;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kNoMachine;
    // A machine that has stopped accepting leaves connect waiting for room
    // in its backlog.
    if (!LimitTo(fd, deadline) || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        const bool late = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ||
                          std::chrono::steady_clock::now() >= deadline;
        close(fd);
        return late ? kNoAnswer : kNoMachine;
    }
    HelloRequest hello{};
    hello.version = kVersion;
    hello.role = static_cast<uint32_t>(Role::Control);
    strncpy(hello.name, caller, sizeof(hello.name) - 1);
    std::vector<uint8_t> command;
    Append(command, CommandRequest{static_cast<uint32_t>(words.size())});
    for (const std::string &word : words) {
        Append(command, static_cast<uint32_t>(word.size()));
        AppendBytes(command, word.data(), word.size());
    }
    Message message;
    int exitCode = kNoMachine;
    auto received = [&] {
        const bool got = LimitTo(fd, deadline) && Receive(fd, &message);
        if (got && message.fd >= 0)
            close(message.fd);
        return got;
    };
    if (LimitTo(fd, deadline) && SendStruct(fd, Op::Hello, hello) && received() && LimitTo(fd, deadline) &&
        Send(fd, Op::Command, command)) {
        CommandReply reply{};
        do {
            size_t offset = 0;
            if (!received() || !Take(message.payload, offset, &reply)) {
                exitCode = kNoMachine;
                break;
            }
            answer->append(reinterpret_cast<const char *>(message.payload.data() + offset),
                           message.payload.size() - offset);
            exitCode = reply.exitCode;
        } while (reply.more != 0);
    }
    if (exitCode == kNoMachine && std::chrono::steady_clock::now() >= deadline)
        exitCode = kNoAnswer;
    close(fd);
    return exitCode;
}

} // namespace tavik::wire
