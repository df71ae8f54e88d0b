// BootSystemTests.cpp - tavik-machine's boot from the outside: a damaged
// registry file in its state folder boots at once and says what it dropped,
// and an interrupt ends a boot that does not finish.
//
// Host test code: the program under test is tavik-machine.
#include "ProcessHarness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A key 20,000 levels deep appended to the registry of a machine that ran:
// the next boot drops that line alone, keeps the MixerState, says so in its
// log and keeps the file as it was beside the new one.
TEST(BootSystemTest, ADeepKeyInTheRegistryIsDroppedAndTheMachineBoots)
{
    MachineProcess machine("deep-registry");
    ASSERT_TRUE(machine.start({}));
    ASSERT_TRUE(machine.waitForStatus([](const nlohmann::json &s) { return !s["mixerState"].is_null(); }));
    EXPECT_EQ(machine.stop(), 0) << machine.output();
    const std::filesystem::path registry = machine.state() / "registry.txt";
    ASSERT_TRUE(std::filesystem::exists(registry));
    std::string deep = "K \\REGISTRY";
    for (int level = 0; level < 20000; ++level)
        deep += "\\a";
    std::ofstream(registry, std::ios::app) << deep << "\nE\n";
    const std::string damaged = ReadFile(registry);

    ASSERT_TRUE(machine.start({}));
    EXPECT_TRUE(machine.waitForStatus([](const nlohmann::json &s) { return !s["mixerState"].is_null(); }));
    const std::string log = ReadFile(machine.state() / "machine.log");
    EXPECT_NE(log.find("registry.txt: 1 of its "), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("the key lies deeper than 512 levels"), std::string::npos);
    EXPECT_TRUE(ReadFile(machine.state() / "registry.txt.damaged") == damaged) << "the file as it was, beside";
    EXPECT_LT(std::filesystem::file_size(registry), damaged.size() - deep.size() / 2) << "without the deep line";
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

// A boot that cannot finish (its driver module is a pipe nobody writes)
// ends on SIGTERM, as the running machine does.
TEST(BootSystemTest, AnInterruptEndsABootThatDoesNotFinish)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tavik-system-boot-interrupt-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path module = folder / "Stuck.so";
    ASSERT_EQ(mkfifo(module.c_str(), 0600), 0);
    ChildProcess run({TAVIK_MACHINE_PATH, "run", "--runtime", (folder / "run").string(), "--state",
                      (folder / "state").string(), "--quiet", "--root-device", "ROOT\\STUCK=" + module.string()},
                     {}, true);
    // The log says the machine is starting before the boot begins.
    const std::filesystem::path log = folder / "state" / "machine.log";
    for (int wait = 0; wait < 200 && ReadFile(log).find("starting") == std::string::npos; ++wait)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.wait(0ms), -1) << "the boot waits on the module";
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(10s), 128 + SIGTERM) << run.transcript();
    EXPECT_NE(ReadFile(log).find("boot ended by"), std::string::npos);
    std::filesystem::remove_all(folder);
}

}  // namespace
