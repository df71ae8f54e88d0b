// LifetimeSystemTests.cpp - tavik-machine as a long-running host of
// programs that come, go and are killed: a killed program's end reaches
// its own connections and no other program's, a program whose machine goes
// away keeps its views and gets errors for its requests, and the machine
// gives back what ended programs, closed handles and silent connections
// held.
//
// Host test code: the programs under test are system_client (Win32 stand-in)
// and tavik-machine (its command line).
#include "Churn.h"

#include <MachineWire.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char *kControlClass = "{52AE7F9B-469C-4A00-A81D-95014538CCC6}";

std::unique_ptr<ChildProcess> StartClient(const MachineProcess &machine, const std::vector<std::string> &arguments)
{
    std::vector<std::string> line = {SYSTEM_CLIENT_PATH};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(line, std::vector<std::string>{machine.environment()});
}

// tavik-machine with TavikDRV started and its MixerState readable.
void StartTavikMachine(MachineProcess &machine)
{
    ASSERT_TRUE(machine.start({}));
    ASSERT_TRUE(machine.waitForStatus([](const json &s) {
        for (const json &entry : s["interfaces"])
            if (entry["class"] == kControlClass && entry["enabled"] == true)
                return !s["mixerState"].is_null();
        return false;
    }));
}

// Programs killed in the middle of their requests (their end waits for the
// control lock, so it comes late) while others come and go on connections
// of their own: a program that keeps its views, programs that open the
// device from new threads, and command lines. Not one of their
// connections may be cut by another program's end.
TEST(LifetimeSystemTest, KilledProgramsCutNoConnectionOfAnother)
{
    MachineProcess machine("killed");
    StartTavikMachine(machine);
    const json before = machine.status();
    constexpr double kSeconds = 25;
    std::unique_ptr<ChildProcess> keeper = StartClient(machine, {"tavik-keep", std::to_string(kSeconds)});
    ASSERT_TRUE(keeper->waitFor("mapped", 20s)) << keeper->transcript();
    std::vector<std::unique_ptr<ChildProcess>> visitors;
    for (int i = 0; i < 2; ++i)
        visitors.push_back(StartClient(machine, {"tavik-visits", std::to_string(kSeconds - 3)}));

    std::atomic<bool> victimsDone{false};
    std::atomic<unsigned> commands{0}, failedCommands{0};
    std::thread commandLine([&] {
        while (!victimsDone) {
            std::string output;
            if (machine.command({"status"}, &output) != 0) {
                ++failedCommands;
                ADD_FAILURE() << "status failed while the machine runs: " << output;
            }
            ++commands;
        }
    });
    std::mt19937 random(33);
    unsigned killed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds - 6);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::unique_ptr<ChildProcess>> victims;
        victims.push_back(StartClient(machine, {"tavik-change", "60", "size"}));
        victims.push_back(StartClient(machine, {"tavik-hold", "panel"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
        for (auto &victim : victims) {
            victim->signal(SIGKILL);
            EXPECT_EQ(victim->wait(10s), 128 + SIGKILL);
            ++killed;
        }
    }
    victimsDone = true;
    commandLine.join();

    for (auto &visitor : visitors) {
        EXPECT_EQ(visitor->wait(60s), 0) << visitor->transcript();
        EXPECT_NE(visitor->transcript().find("ok tavik-visits"), std::string::npos) << visitor->transcript();
    }
    EXPECT_EQ(keeper->wait(60s), 0) << keeper->transcript();
    EXPECT_NE(keeper->transcript().find("ok tavik-keep"), std::string::npos) << keeper->transcript();
    EXPECT_EQ(failedCommands, 0u) << "of " << commands << " commands, " << killed << " programs killed";
    EXPECT_TRUE(machine.waitForStatus([&before](const json &s) {
        for (const json &entry : s["pool"])
            if (entry["allocations"] != PoolAllocations(before, entry["tag"]))
                return false;
        return s["programs"].empty();
    })) << machine.status()["pool"].dump();
    const json last = machine.status();
    EXPECT_EQ(last["verifier"]["violations"], 0) << last["verifier"].dump();
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

// The machine killed under a program that holds views: the program keeps
// its memory, and its requests fail with an error.
TEST(LifetimeSystemTest, AProgramOutlivesItsMachineWithItsViews)
{
    MachineProcess machine("outlive");
    StartTavikMachine(machine);
    std::unique_ptr<ChildProcess> program = StartClient(machine, {"tavik-outlive"});
    ASSERT_TRUE(program->waitFor("mapped", 20s)) << program->transcript();
    ASSERT_GT(machine.pid(), 0);
    kill(machine.pid(), SIGKILL);
    EXPECT_EQ(program->wait(60s), 0) << program->transcript();
    EXPECT_NE(program->transcript().find("ok tavik-outlive"), std::string::npos) << program->transcript();
}

// Connections that never say Hello get a thread each only up to a bound
// and are let go after a few seconds; then programs on the raw wire come
// and go by the thousand, each with events made and closed, and once the
// machine is warm its memory stays where it was.
TEST(LifetimeSystemTest, TheMachineLetsGoOfSilenceAndOfWhatEndedProgramsHeld)
{
    MachineProcess machine("churn");
    StartTavikMachine(machine);
    const std::filesystem::path socketPath = tavik::wire::SocketPath(machine.runtime().string());
    const Footprint idle = FootprintOf(machine.pid());

    std::vector<int> silent;
    for (int i = 0; i < 150; ++i) {
        const int fd = Connect(socketPath);
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const Footprint held = FootprintOf(machine.pid());
    EXPECT_LE(held.threads, idle.threads + 64 + 8) << "threads for 150 silent connections";
    const size_t ended = AwaitEnds(silent, 20s);
    EXPECT_EQ(ended, silent.size()) << "silent connections the machine let go of";

    // Each raw program is two connections and leaves two lines in the
    // kernel's capture, which is full after the warm-up.
    auto churn = [&](unsigned programs) {
        for (unsigned n = 0; n < programs; ++n) {
            std::string error;
            if (!RawProgram(socketPath, "churn", 4, &error)) {
                ADD_FAILURE() << "raw program " << n << ": " << error;
                return;
            }
        }
        std::this_thread::sleep_for(1s);
    };
    constexpr unsigned kPrograms = 6000;
    churn(kPrograms);
    [[maybe_unused]] const Footprint warm = FootprintOf(machine.pid());
    churn(kPrograms);
    const Footprint after = FootprintOf(machine.pid());
    EXPECT_LE(after.threads, idle.threads + 2);
    EXPECT_LE(after.descriptors, idle.descriptors + 2);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory back in its quarantine.)
    const double kilobytesPerThousand =
        (double(after.residentBytes) - double(warm.residentBytes)) / 1024.0 / (2 * kPrograms / 1000.0);
    EXPECT_LT(kilobytesPerThousand, 100.0)
        << "resident " << warm.residentBytes / 1024 << " kB after the warm-up, " << after.residentBytes / 1024
        << " kB after " << 2 * kPrograms << " more connections";
#endif
    const json last = machine.status();
    EXPECT_TRUE(last["programs"].empty()) << last["programs"].dump();
    EXPECT_EQ(last["verifier"]["violations"], 0) << last["verifier"].dump();
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

} // namespace
