// Churn.cpp - programs coming and going against tavik-machine (see
// Churn.h). Host test code.
#include "Churn.h"

#include <MachineWire.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

namespace wire = tavik::wire;

namespace {

// Ask treats any reply status other than this as a failure.
constexpr int32_t kStatusSuccess = 0;

// A request and its reply, whose first field is a status.
template <typename Reply>
bool Ask(int fd, wire::Op op, const std::vector<uint8_t> &payload, Reply *reply, int *replyFd = nullptr)
{
    wire::Message answer;
    size_t offset = 0;
    // One message out and one back; a transport failure in either direction fails the exchange
    // before the reply is looked at.
    if (!wire::Send(fd, op, payload) || !wire::Receive(fd, &answer))
        return false;
    // A descriptor that came with the reply goes to the caller only if asked for; otherwise it is
    // closed here so repeated requests do not pile up descriptors in this process.
    if (replyFd != nullptr)
        *replyFd = answer.fd;
    else if (answer.fd >= 0)
        close(answer.fd);
    // The payload is parsed from offset 0, and the exchange succeeds only when it is a Reply, it
    // parses as Reply, and its status is success.
    return answer.op == wire::Op::Reply && wire::Take(answer.payload, offset, reply) && reply->status == kStatusSuccess;
}

bool Greet(int fd, wire::Role role, uint64_t token, const std::string &name, wire::HelloReply *reply)
{
    wire::HelloRequest hello{};
    hello.version = wire::kVersion;
    hello.role = static_cast<uint32_t>(role);
    hello.processToken = token;
    // The zero-initialised struct and the size minus one keep the name terminated; longer names
    // are cut short.
    strncpy(hello.name, name.c_str(), sizeof(hello.name) - 1);
    std::vector<uint8_t> payload;
    wire::Append(payload, hello);
    return Ask(fd, wire::Op::Hello, payload, reply);
}

} // namespace

Footprint FootprintOf(pid_t pid)
{
    Footprint footprint;
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream status(folder + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a prefix test. VmRSS is given in kB, so "VmRSS:   1234 kB"
        // becomes 1234 × 1024 = 1263616 bytes; stoull skips the leading blanks and stops at " kB".
        if (line.rfind("VmRSS:", 0) == 0)
            footprint.residentBytes = std::stoull(line.substr(6)) * 1024;
        else if (line.rfind("Threads:", 0) == 0)
            footprint.threads = std::stoul(line.substr(8));
    }
    std::error_code error;
    // The error_code form does not throw if the process is gone; descriptors then stays 0.
    const std::filesystem::directory_iterator entries(folder + "/fd", error);
    if (!error)
        footprint.descriptors = size_t(std::distance(entries, std::filesystem::directory_iterator()));
    return footprint;
}

bool RawProgram(const std::filesystem::path &socketPath, const std::string &name, int events, std::string *error)
{
    const int channel = Connect(socketPath);
    wire::HelloReply process{};
    // The process greets with token 0; the token in its reply is what the thread connection
    // presents below.
    if (channel < 0 || !Greet(channel, wire::Role::Process, 0, name, &process)) {
        *error = "the process channel was refused";
        if (channel >= 0)
            close(channel);
        return false;
    }
    const int thread = Connect(socketPath);
    wire::HelloReply attached{};
    bool ok = thread >= 0 && Greet(thread, wire::Role::Thread, process.processToken, name, &attached);
    if (!ok)
        *error = "the thread connection was refused";
    for (int i = 0; ok && i < events; ++i) {
        std::vector<uint8_t> create;
        wire::Append(create, wire::CreateEventRequest{uint32_t(i % 2), 0});
        wire::HandleReply made{};
        int mirror = -1;
        // An event counts as made only if a mirrored descriptor came back; it is closed at once
        // because only its arrival is checked.
        ok = Ask(thread, wire::Op::CreateEvent, create, &made, &mirror) && mirror >= 0;
        if (mirror >= 0)
            close(mirror);
        // Even-numbered events are closed explicitly, so with 4 events, 0 and 2 are closed and 1
        // and 3 stay open until the connections close.
        if (ok && i % 2 == 0) {
            std::vector<uint8_t> drop;
            wire::Append(drop, wire::HandleRequest{made.handle});
            wire::StatusReply closed{};
            ok = Ask(thread, wire::Op::CloseHandle, drop, &closed);
        }
        // The loop stops after the first failure because ok is false.
        if (!ok)
            *error = "event " + std::to_string(i) + " failed";
    }
    if (thread >= 0)
        close(thread);
    close(channel);
    return ok;
}

int Connect(const std::filesystem::path &socketPath, int flags)
{
    sockaddr_un address;
    if (!wire::UnixAddress(socketPath.string(), &address))
        return -1;
    // A non-blocking connect that cannot complete at once counts as a failure here; a socket()
    // failure returns its -1 unchanged.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t AwaitEnds(const std::vector<int> &connections, std::chrono::milliseconds limit)
{
    std::vector<pollfd> waiting;
    for (int fd : connections)
        waiting.push_back({fd, POLLIN, 0});
    size_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ended < waiting.size() && std::chrono::steady_clock::now() < deadline) {
        // Short poll slices let the deadline be checked; a timeout or error just retries.
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        // Any event (data, hangup, error) counts as ended; setting fd to -1 makes poll ignore the
        // entry and keeps it from being counted twice.
        for (pollfd &entry : waiting)
            if (entry.fd >= 0 && entry.revents != 0) {
                close(entry.fd);
                entry.fd = -1;
                ++ended;
            }
    }
    // Whatever the machine did not end is closed too, so the caller owns none of the descriptors
    // afterwards.
    for (pollfd &entry : waiting)
        if (entry.fd >= 0)
            close(entry.fd);
    return ended;
}

bool RunClientProgram(const MachineProcess &machine, const ClientRun &run, std::string *transcript)
{
    std::vector<std::string> line = {SYSTEM_CLIENT_PATH};
    line.insert(line.end(), run.arguments.begin(), run.arguments.end());
    ChildProcess client(line, {machine.environment()});
    bool ok;
    if (run.killAfter.empty()) {
        ok = client.wait(std::chrono::seconds(60)) == 0;
    } else {
        // SIGKILL is sent even if the line never appeared; success needs both the line and an exit
        // of 128 + SIGKILL.
        ok = client.waitFor(run.killAfter, std::chrono::seconds(20)).has_value();
        client.signal(SIGKILL);
        ok = client.wait(std::chrono::seconds(10)) == 128 + SIGKILL && ok;
    }
    *transcript = client.transcript();
    return ok;
}

ClientRun ChurnClient(unsigned index)
{
    // Indices 2 and 3 both fall to the loop client, so half of a churn's client runs are loops;
    // for example, index 6 gives 2.
    switch (index % 4) {
    case 0:
        return {{"tavik-hold", "panel"}, "mapped"};
    case 1:
        return {{"tavik-hold", "asio"}, "mapped"};
    default:
        return {{"tavik-loop", "0.02"}, ""};
    }
}
