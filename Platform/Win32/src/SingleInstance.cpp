/*
 * SingleInstance.cpp - the single-instance claim and command-line relay of
 * the user-mode stand-in (Win32HostInstance.h). Host code.
 *
 * The claim is an flock on "<name>.lock" in the machine's runtime folder,
 * so it ends with the process whatever way it ends; the holder listens on
 * the Unix socket "<name>.instance" beside it. A relay is one connection
 * carrying the command line, ended by closing the connection.
 */
#include <Win32HostInstance.h>

#include <MachineWire.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr size_t kMaxCommandLineBytes = 32 * 1024;

std::mutex claimsLock;
std::map<int, int> claims; // listening socket -> lock file

std::string InstancePath(const std::string &name, const char *suffix)
{
    return tavik::wire::DefaultRuntimeFolder() + "/" + name + suffix;
}

}  // namespace

int Win32HostClaimInstance(const std::string &name)
{
    std::error_code error;
    std::filesystem::create_directories(tavik::wire::DefaultRuntimeFolder(), error);
    const int lockFd = open(InstancePath(name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return -1;
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        close(lockFd);
        return -1;
    }
    // The lock is ours, so a socket file left there belongs to a holder
    // that is gone.
    const std::string socketPath = InstancePath(name, ".instance");
    sockaddr_un address;
    const int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0 || !tavik::wire::UnixAddress(socketPath, &address)) {
        if (listenFd >= 0)
            close(listenFd);
        close(lockFd);
        return -1;
    }
    unlink(socketPath.c_str());
    if (bind(listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(listenFd, 8) != 0) {
        close(listenFd);
        close(lockFd);
        return -1;
    }
    std::lock_guard<std::mutex> guard(claimsLock);
    claims[listenFd] = lockFd;
    return listenFd;
}

bool Win32HostRelayToInstance(const std::string &name, const std::string &commandLine)
{
    sockaddr_un address;
    if (!tavik::wire::UnixAddress(InstancePath(name, ".instance"), &address))
        return false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
            size_t sent = 0;
            while (sent < commandLine.size()) {
                const ssize_t n = send(fd, commandLine.data() + sent, commandLine.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(fd);
            return sent == commandLine.size();
        }
        close(fd);
        // The holder may have its lock but not yet its socket.
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Win32HostTakeRelayedCommandLine(int instanceFd, std::string *commandLine)
{
    const int fd = accept4(instanceFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    // The sender writes the line and closes at once; a sender that stalls
    // is dropped after a second rather than blocking the caller's thread.
    std::string text;
    bool whole = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (text.size() <= kMaxCommandLineBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[1024];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0) {
            whole = true;
            break;
        }
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (!whole || text.size() > kMaxCommandLineBytes)
        return false;
    *commandLine = std::move(text);
    return true;
}

void Win32HostReleaseInstance(int instanceFd)
{
    std::lock_guard<std::mutex> guard(claimsLock);
    const auto claim = claims.find(instanceFd);
    if (claim == claims.end())
        return;
    close(claim->first);
    close(claim->second);
    claims.erase(claim);
}
