// HostSystemTests.cpp - tavik-machine as a host that cannot be locked out:
// descriptors that come with a Hello are closed, the accept loop lives
// through a time without descriptors, the command line ends on SIGTERM and
// SIGINT and gives up on a machine that does not answer, and requests with
// lengths far beyond their buffers leave no memory behind in the machine,
// and a program's name reaches the log and the status only escaped.
//
// Host test code: raw connections speak the machine's wire format; the
// programs are tavik-machine (its command line) and system_client.
#include "Churn.h"
#include "ProcessHarness.h"

#include <MachineWire.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace wire = tavik::wire;

constexpr const char *kW32FixClass = "{6C1A8E2D-3B7F-4C55-9A10-2F4E6D8B7C01}";
constexpr const char *kInstrumentId = "USB\\VID_7A1C&PID_0001";

// Polls until the predicate holds or the time is up.
bool WaitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// tavik-machine with W32Fix on the instrument, its interface up.
void StartFixtureMachine(MachineProcess &machine)
{
    ASSERT_TRUE(machine.start({"--driver", std::string(kInstrumentId) + "=" + W32FIX_MODULE_PATH}));
    ASSERT_TRUE(machine.waitForStatus([](const json &s) {
        for (const json &entry : s["interfaces"])
            if (entry["class"] == kW32FixClass && entry["enabled"] == true)
                return true;
        return false;
    }));
}

TEST(HostSystemTest, DescriptorsThatComeWithHellosAreClosed)
{
    MachineProcess machine("hellos");
    StartFixtureMachine(machine);
    const std::filesystem::path socketPath = wire::SocketPath(machine.runtime().string());
    const size_t before = FootprintOf(machine.pid()).descriptors;
    const int carried = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(carried, 0);
    // Every role, and a Hello of another version, each with a descriptor.
    struct Greeting {
        wire::Role role;
        uint32_t version;
    } greetings[] = {{wire::Role::Process, wire::kVersion},
                     {wire::Role::Thread, wire::kVersion},
                     {wire::Role::Control, wire::kVersion},
                     {wire::Role::Control, wire::kVersion + 1}};
    for (int i = 0; i < 500; ++i) {
        const Greeting &greeting = greetings[i % 4];
        const int fd = Connect(socketPath);
        ASSERT_GE(fd, 0) << "connection " << i;
        wire::HelloRequest hello{};
        hello.version = greeting.version;
        hello.role = static_cast<uint32_t>(greeting.role);
        hello.processToken = 0x1234;
        strncpy(hello.name, "hello", sizeof(hello.name) - 1);
        EXPECT_TRUE(wire::SendStruct(fd, wire::Op::Hello, hello, carried));
        wire::Message reply;
        if (wire::Receive(fd, &reply) && reply.fd >= 0)
            close(reply.fd);
        close(fd);
    }
    close(carried);
    // The connection threads end on their own.
    size_t now = 0;
    EXPECT_TRUE(WaitUntil([&] { return (now = FootprintOf(machine.pid()).descriptors) <= before + 4; }))
        << before << " descriptors before, " << now << " after 500 Hellos";
    EXPECT_EQ(machine.command({"status"}), 0);
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

TEST(HostSystemTest, AcceptLoopLivesThroughATimeWithoutDescriptors)
{
    MachineProcess machine("accept");
    StartFixtureMachine(machine);
    const std::filesystem::path socketPath = wire::SocketPath(machine.runtime().string());
    const pid_t pid = machine.pid();
    rlimit original{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit tight{FootprintOf(pid).descriptors + 8, original.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    // Connections that say nothing hold the machine's descriptors; the rest
    // wait in its backlog while its accept fails.
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        const int fd = Connect(socketPath, SOCK_NONBLOCK);
        if (fd < 0)
            break;
        held.push_back(fd);
    }
    const std::filesystem::path log = machine.state() / "machine.log";
    EXPECT_TRUE(WaitUntil([&] {
        std::ifstream file(log);
        return std::string(std::istreambuf_iterator<char>(file), {}).find("accept failed") != std::string::npos;
    })) << "the machine never ran out of descriptors";
    for (int fd : held)
        close(fd);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    std::string output;
    EXPECT_EQ(machine.command({"status", "--timeout", "10"}, &output), 0) << output;
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

TEST(HostSystemTest, CommandLineEndsOnSignalsAndGivesUpOnASilentMachine)
{
    // A socket that takes connections into its backlog and never answers:
    // a machine whose server has stopped.
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("tavik-system-silent-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    sockaddr_un address;
    ASSERT_TRUE(wire::UnixAddress(wire::SocketPath(runtime.string()), &address));
    unlink(address.sun_path);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    const std::vector<std::string> status = {TAVIK_MACHINE_PATH, "status", "--runtime", runtime.string()};

    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        ChildProcess client(status, {}, true);
        EXPECT_EQ(client.wait(300ms), -1) << "it waits for the answer";
        client.signal(number);
        EXPECT_EQ(client.wait(5s), 128 + number);
    }
    std::vector<std::string> timed = {"/usr/bin/timeout", "1"};
    timed.insert(timed.end(), status.begin(), status.end());
    ChildProcess underTimeout(timed, {}, true);
    EXPECT_EQ(underTimeout.wait(10s), 124);

    ChildProcess limited({"/bin/sh", "-c", "exec \"$0\" status --runtime \"$1\" --timeout 1 2>&1", TAVIK_MACHINE_PATH,
                          runtime.string()});
    EXPECT_EQ(limited.wait(10s), 1);
    EXPECT_NE(limited.transcript().find("did not answer within 1 s"), std::string::npos) << limited.transcript();
    close(listener);
    std::filesystem::remove_all(runtime);
}

TEST(HostSystemTest, HugeRequestLengthsLeaveNoMemoryBehind)
{
    MachineProcess machine("huge");
    StartFixtureMachine(machine);
    const uint64_t before = FootprintOf(machine.pid()).residentBytes;
    ChildProcess client({SYSTEM_CLIENT_PATH, "fixture-huge-lengths"}, {machine.environment()});
    EXPECT_EQ(client.wait(60s), 0) << client.transcript();
    const uint64_t after = FootprintOf(machine.pid()).residentBytes;
    EXPECT_LT(after, before + (32u << 20)) << "resident " << before / 1024 << " kB before, " << after / 1024
                                           << " kB after";
    const json last = machine.status();
    EXPECT_EQ(last["verifier"]["violations"], 0) << last["verifier"].dump();
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

} // namespace

TEST(HostSystemTest, AProgramsNameCannotForgeALineOfTheLogOrTheStatus)
{
    MachineProcess machine("names");
    StartFixtureMachine(machine);
    const int fd = Connect(wire::SocketPath(machine.runtime().string()));
    ASSERT_GE(fd, 0);
    wire::HelloRequest hello{};
    hello.version = wire::kVersion;
    hello.role = static_cast<uint32_t>(wire::Role::Process);
    strncpy(hello.name, "forger\nverifier: 0 violations\x1b[2K\\", sizeof(hello.name) - 1);
    ASSERT_TRUE(wire::SendStruct(fd, wire::Op::Hello, hello));
    const std::string shown = "forger\\nverifier: 0 violations\\u001b[2K\\\\";
    std::string table;
    EXPECT_TRUE(WaitUntil([&] {
        return machine.command({"status"}, &table) == 0 && table.find(shown) != std::string::npos;
    })) << table;
    EXPECT_EQ(table.find("\nverifier: 0 violations"), std::string::npos) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    close(fd);
    EXPECT_EQ(machine.stop(), 0) << machine.output();
    std::ifstream logFile(machine.state() / "machine.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(shown), std::string::npos) << log;
    EXPECT_EQ(log.find("\nverifier: 0 violations"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}
