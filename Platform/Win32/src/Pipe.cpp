/*
 * Pipe.cpp - named pipes in the user-mode stand-in: a pipe "\\.\<name>" is
 * a Unix stream socket "<runtime folder>/pipes/<name>" that programs of one
 * machine meet at (see winbase.h for what a program sees). Host code; any
 * thread.
 *
 * A name has as many instances across programs as its servers allow
 * (nMaxInstances): instance k is the socket "<socket>" for k = 0 and
 * "<socket>.k" after it, and holds an exclusive lock on "<its socket>.lock"
 * for its life, so a further server takes the next free one, is refused
 * when all are taken, and takes over an instance as soon as it is gone
 * (also when its program died without closing it). An instance listens
 * until a client connects, then stops listening, so that a further client
 * goes to another instance or, with none listening, is refused as busy;
 * it listens again after DisconnectNamedPipe.
 */
#include "PortBridge.h"
#include "Win32Private.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

namespace tavik::win32 {

namespace {

constexpr char kPipePrefix[] = "\\\\.\\";

/* The socket path of a pipe name, "" when the name is no pipe name or too
   long for a socket. Names are case-insensitive; their backslashes become
   '#' so that one file holds the whole name. */
std::string PipeSocketPath(const char *name)
{
    if (name == nullptr || strncmp(name, kPipePrefix, 4) != 0 || name[4] == '\0')
        return std::string();
    std::string file;
    for (const char *c = name + 4; *c != '\0'; ++c)
        file += *c == '\\' || *c == '/' ? '#' : static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    const std::string path = RuntimeFolder() + "/pipes/" + file;
    return path.size() < sizeof(sockaddr_un{}.sun_path) - 5 ? path : std::string();
}

bool MakeFolders(const std::string &socketPath)
{
    const std::string pipes = socketPath.substr(0, socketPath.rfind('/'));
    const std::string runtime = pipes.substr(0, pipes.rfind('/'));
    for (const std::string &folder : {runtime, pipes})
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    return true;
}

/* The socket of instance k of a name whose instance 0 is at path. */
std::string InstancePath(const std::string &path, DWORD instance)
{
    return instance == 0 ? path : path + "." + std::to_string(instance);
}

/* The sockets of the name's instances that exist, instance 0 first. */
std::vector<std::string> InstanceSockets(const std::string &path)
{
    std::vector<std::string> sockets;
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        sockets.push_back(path);
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const std::string prefix = path.substr(slash + 1) + ".";
    if (DIR *directory = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(directory)) {
            const char *name = entry->d_name;
            if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
                continue;
            const char *number = name + prefix.size();
            if (*number == '\0' || strspn(number, "0123456789") != strlen(number))
                continue;
            sockets.push_back(folder + "/" + name);
        }
        closedir(directory);
    }
    return sockets;
}

sockaddr_un SocketAddress(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int Listen(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    const sockaddr_un address = SocketAddress(path);
    /* No backlog beyond the one client the instance serves: a second one
       finds the queue full and is told the pipe is busy. */
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* What both ends of a connection read and write through. A descriptor
   that a call of another thread may still be using is shut down (the call
   wakes and fails) and closed once the last such call has left, so its
   number is never reused under that call. */
struct PIPE_END : LOCAL_OBJECT {
    std::mutex lock;
    bool isClosed = false;
    int connection = -1;
    unsigned callsRunning = 0;
    std::vector<int> retired;

    ~PIPE_END() override
    {
        if (connection >= 0)
            close(connection);
        for (int fd : retired)
            close(fd);
    }

    /* With the lock held: a call that used a descriptor has left. */
    void leave()
    {
        if (--callsRunning == 0) {
            for (int fd : retired)
                close(fd);
            retired.clear();
        }
    }

    /* With the lock held. */
    void retire(int &fd)
    {
        if (fd < 0)
            return;
        shutdown(fd, SHUT_RDWR);
        if (callsRunning == 0)
            close(fd);
        else
            retired.push_back(fd);
        fd = -1;
    }
};

/* One read or write on the connection: its descriptor stays open while the
   call runs. */
class CONNECTION_USE {
public:
    explicit CONNECTION_USE(PIPE_END &end) : end_(end)
    {
        std::lock_guard<std::mutex> guard(end_.lock);
        fd_ = end_.isClosed ? -1 : end_.connection;
        ++end_.callsRunning;
    }
    ~CONNECTION_USE()
    {
        std::lock_guard<std::mutex> guard(end_.lock);
        end_.leave();
    }
    int fd() const { return fd_; }

private:
    PIPE_END &end_;
    int fd_;
};

struct PIPE_SERVER final : PIPE_END {
    std::string path;
    int lockFd = -1;
    int listener = -1;

    ~PIPE_SERVER() override
    {
        if (listener >= 0)
            close(listener);
    }

    void closed() override
    {
        std::lock_guard<std::mutex> guard(lock);
        isClosed = true;
        retire(connection);
        retire(listener);
        /* The name is free again once the socket is gone. */
        unlink(path.c_str());
        close(lockFd);
        lockFd = -1;
    }
};

struct PIPE_CLIENT final : PIPE_END {
    void closed() override
    {
        std::lock_guard<std::mutex> guard(lock);
        isClosed = true;
        retire(connection);
    }
};

std::shared_ptr<PIPE_SERVER> FindServer(HANDLE handle)
{
    std::shared_ptr<PIPE_SERVER> server = LocalHandleFindAs<PIPE_SERVER>(handle);
    if (server == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return server;
}

std::shared_ptr<PIPE_END> FindEnd(HANDLE handle)
{
    std::shared_ptr<PIPE_END> end = LocalHandleFindAs<PIPE_END>(handle);
    if (end == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return end;
}

/* What ReadFile and WriteFile share: the checks, the connection held open
   while the call moves data, the count and the error. */
BOOL Transfer(HANDLE file, void *buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped,
              DWORD (*move)(int fd, void *buffer, DWORD bytes, DWORD *moved))
{
    if (done != nullptr)
        *done = 0;
    if (overlapped != nullptr)
        return FailWith(ERROR_NOT_SUPPORTED);
    if (buffer == nullptr && bytes > 0)
        return FailWith(ERROR_INVALID_USER_BUFFER);
    std::shared_ptr<PIPE_END> end = FindEnd(file);
    if (end == nullptr)
        return FALSE;
    CONNECTION_USE use(*end);
    if (use.fd() < 0)
        return FailWith(ERROR_PIPE_NOT_CONNECTED);
    if (bytes == 0)
        return TRUE;
    DWORD moved = 0;
    DWORD error;
    {
        TERMINATION_POINT terminable;
        error = move(use.fd(), buffer, bytes, &moved);
    }
    if (done != nullptr)
        *done = moved;
    return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

} // namespace

bool PipeOpenByName(const char *name, HANDLE *handle)
{
    const std::string path = PipeSocketPath(name);
    if (path.empty())
        return false;
    /* "\\.\pipe\..." is always a pipe; another "\\.\" name is one while a
       server serves it, and a device path otherwise. */
    const bool pipeNamespace = strncasecmp(name + 4, "pipe\\", 5) == 0;
    const std::vector<std::string> instances = InstanceSockets(path);
    if (!pipeNamespace && instances.empty())
        return false;
    *handle = INVALID_HANDLE_VALUE;
    /* The first instance that listens takes the client. One without a
       listener, or with a client already waiting, is busy. */
    int fd = -1;
    bool busy = false;
    for (const std::string &instance : instances) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return true;
        }
        const sockaddr_un address = SocketAddress(instance);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
            break;
        busy |= errno != ENOENT;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        SetLastError(busy ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
        return true;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto client = std::make_shared<PIPE_CLIENT>();
    client->connection = fd;
    *handle = LocalHandleAdd(std::move(client));
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace tavik::win32

using namespace tavik::win32;

/* The lock of the first free instance of a pipe name (its number at
 * *Instance), or -1. A program of this process being spawned holds a lock
 * file's descriptor for a moment before its exec closes it, so a lock just
 * given up may still look taken: a busy answer is only final once it has
 * lasted about 100 ms. */
static int LockInstance(const std::string &Path, DWORD MaxInstances, DWORD *Instance)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        for (DWORD k = 0; k < MaxInstances; ++k) {
            const int lockFd = open((InstancePath(Path, k) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lockFd < 0)
                return -1;
            if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
                *Instance = k;
                return lockFd;
            }
            const int error = errno;
            close(lockFd);
            if (error != EWOULDBLOCK)
                return -1;
        }
        usleep(5000);
    }
    return -1;
}

WINBASEAPI HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                          DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    const std::string path = PipeSocketPath(lpName);
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if ((dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 || nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((dwPipeMode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (!MakeFolders(path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto server = std::make_shared<PIPE_SERVER>();
    DWORD instance = 0;
    server->lockFd = LockInstance(path, nMaxInstances, &instance);
    if (server->lockFd < 0) {
        SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    server->path = InstancePath(path, instance);
    server->listener = Listen(server->path);
    if (server->listener < 0) {
        close(server->lockFd);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    return LocalHandleAdd(std::move(server));
}

WINBASEAPI BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped != nullptr)
        return FailWith(ERROR_NOT_SUPPORTED);
    std::shared_ptr<PIPE_SERVER> server = FindServer(hNamedPipe);
    if (server == nullptr)
        return FALSE;
    int listener;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        if (server->isClosed)
            return FailWith(ERROR_INVALID_HANDLE);
        if (server->connection >= 0 || server->listener < 0)
            return FailWith(ERROR_PIPE_CONNECTED);
        listener = server->listener;
        ++server->callsRunning;
    }
    pollfd waiting{listener, POLLIN, 0};
    const bool alreadyThere = poll(&waiting, 1, 0) == 1;
    int connection;
    {
        /* The listener stays open while this call waits on it. */
        struct LISTENING {
            PIPE_SERVER &server;
            ~LISTENING()
            {
                std::lock_guard<std::mutex> guard(server.lock);
                server.leave();
            }
        } listening{*server};
        TERMINATION_POINT terminable;
        do
            connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        while (connection < 0 && errno == EINTR);
    }
    std::lock_guard<std::mutex> guard(server->lock);
    if (connection < 0 || server->isClosed) {
        if (connection >= 0)
            close(connection);
        return FailWith(ERROR_BROKEN_PIPE);
    }
    server->connection = connection;
    /* Busy until disconnected: further clients are refused. */
    server->retire(server->listener);
    return alreadyThere ? FailWith(ERROR_PIPE_CONNECTED) : TRUE;
}

WINBASEAPI BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    std::shared_ptr<PIPE_SERVER> server = FindServer(hNamedPipe);
    if (server == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> guard(server->lock);
    if (server->isClosed)
        return FailWith(ERROR_INVALID_HANDLE);
    if (server->connection < 0)
        return FailWith(ERROR_PIPE_NOT_CONNECTED);
    server->retire(server->connection);
    server->listener = Listen(server->path);
    return server->listener >= 0 ? TRUE : FailWith(ERROR_NO_SYSTEM_RESOURCES);
}

WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    /* What has arrived, at most the bytes asked for. */
    return Transfer(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                    [](int fd, void *buffer, DWORD bytes, DWORD *moved) -> DWORD {
                        ssize_t got;
                        do
                            got = read(fd, buffer, bytes);
                        while (got < 0 && errno == EINTR);
                        *moved = got > 0 ? static_cast<DWORD>(got) : 0;
                        return got > 0 ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
                    });
}

WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    /* Everything, or an error. */
    return Transfer(hFile, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped,
                    [](int fd, void *buffer, DWORD bytes, DWORD *moved) -> DWORD {
                        const auto *data = static_cast<const uint8_t *>(buffer);
                        while (*moved < bytes) {
                            const ssize_t sent = send(fd, data + *moved, bytes - *moved, MSG_NOSIGNAL);
                            if (sent < 0 && errno == EINTR)
                                continue;
                            if (sent <= 0)
                                return ERROR_NO_DATA;
                            *moved += static_cast<DWORD>(sent);
                        }
                        return ERROR_SUCCESS;
                    });
}
