// SystemTests.cpp - tavik-machine with separate user programs attached
// through its socket: device interfaces found and opened, requests and
// their errors, pool pages mapped into a program, events a driver sets, a
// listener window told of unplug and plug, sleep and wake, several programs
// at once, and a program killed while it holds a mapping. First against
// W32Fix (a fixture driver bound to the instrument in place of TavikDRV),
// then against TavikDRV itself once its module is built.
//
// Host test code: the programs under test are system_client (Win32 stand-in)
// and tavik-machine (its command line).
#include "ProcessHarness.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char *kW32FixClass = "{6C1A8E2D-3B7F-4C55-9A10-2F4E6D8B7C01}";
constexpr const char *kControlClass = "{52AE7F9B-469C-4A00-A81D-95014538CCC6}";
constexpr const char *kInstrumentId = "USB\\VID_7A1C&PID_0001";

bool InterfaceEnabled(const json &status, const std::string &classGuid)
{
    for (const json &entry : status["interfaces"])
        if (entry["class"] == classGuid && entry["enabled"] == true)
            return true;
    return false;
}

const json *Instrument(const json &status)
{
    for (const json &device : status["devices"])
        if (device["hardwareId"].get<std::string>().rfind(kInstrumentId, 0) == 0)
            return &device;
    return nullptr;
}

std::unique_ptr<ChildProcess> StartClient(const MachineProcess &machine, const std::vector<std::string> &arguments)
{
    std::vector<std::string> line = {SYSTEM_CLIENT_PATH};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(line, std::vector<std::string>{machine.environment()});
}

// Runs a client scenario to its end; its exit code, its output in the log.
int RunClient(const MachineProcess &machine, const std::vector<std::string> &arguments)
{
    std::unique_ptr<ChildProcess> client = StartClient(machine, arguments);
    const int exitCode = client->wait(60s);
    EXPECT_EQ(exitCode, 0) << arguments[0] << ":\n" << client->transcript();
    return exitCode;
}

// Two programs use the driver at the same time, each from several threads.
void ExpectTwoProgramsAtOnce(const MachineProcess &machine, const std::string &scenario)
{
    std::unique_ptr<ChildProcess> first = StartClient(machine, {scenario, "1.5"});
    std::unique_ptr<ChildProcess> second = StartClient(machine, {scenario, "1.5"});
    EXPECT_EQ(first->wait(60s), 0) << first->transcript();
    EXPECT_EQ(second->wait(60s), 0) << second->transcript();
    EXPECT_NE(first->transcript().find("ok " + scenario), std::string::npos) << first->transcript();
}

// A program killed while it holds its mappings: its handles and mappings
// are released in the kernel, its driver's cleanup gives back what the
// driver kept for it, and the pool is back where it was without another
// program coming.
void ExpectKilledProgramReleasesItsMapping(MachineProcess &machine, const std::vector<std::string> &scenario,
                                           int mappings = 1)
{
    const json before = machine.status();
    std::unique_ptr<ChildProcess> holder = StartClient(machine, scenario);
    ASSERT_TRUE(holder->waitFor("mapped", 20s)) << holder->transcript();
    EXPECT_TRUE(machine.waitForStatus([mappings](const json &s) {
        return s["programs"].size() == 1 && s["programs"][0]["mappings"] == mappings &&
               s["programs"][0]["handles"] == 1;
    }));
    holder->signal(SIGKILL);
    EXPECT_EQ(holder->wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(machine.waitForStatus([&before](const json &s) {
        if (!s["programs"].empty())
            return false;
        for (const json &entry : s["pool"])
            if (entry["allocations"] != PoolAllocations(before, entry["tag"]))
                return false;
        return true;
    })) << machine.status()["pool"].dump();
}

// The panel's listener window hears the interface go with the cable and
// come back with it, and the power notices around sleep.
void ExpectListenerHearsUnplugPlugAndPower(MachineProcess &machine, const std::string &scenario)
{
    std::unique_ptr<ChildProcess> listener = StartClient(machine, {scenario});
    ASSERT_TRUE(listener->waitFor("ready 1", 20s)) << listener->transcript();
    EXPECT_EQ(machine.command({"unplug"}), 0);
    std::optional<std::string> removal = listener->waitFor("removal ", 10s);
    ASSERT_TRUE(removal) << listener->transcript();
    EXPECT_EQ(removal->find("removal \\\\?\\USB#VID_7A1C&PID_0001#"), 0u) << *removal;
    EXPECT_FALSE(Instrument(machine.status()));

    EXPECT_EQ(machine.command({"plug"}), 0);
    std::optional<std::string> arrival = listener->waitFor("arrival ", 10s);
    ASSERT_TRUE(arrival) << listener->transcript();
    EXPECT_EQ(arrival->substr(8), removal->substr(8));

    EXPECT_EQ(machine.command({"sleep"}), 0);
    EXPECT_TRUE(listener->waitFor("power 4", 10s)) << listener->transcript();
    EXPECT_EQ(machine.command({"wake"}), 0);
    EXPECT_TRUE(listener->waitFor("power 18", 10s)) << listener->transcript();
    EXPECT_TRUE(listener->waitFor("power 7", 10s)) << listener->transcript();
    listener->signal(SIGTERM);
}

TEST(SystemTest, ProgramsUseAFixtureDriverThroughTheMachinesSocket)
{
    MachineProcess machine("fixture");
    ASSERT_TRUE(machine.start({"--driver", std::string(kInstrumentId) + "=" + W32FIX_MODULE_PATH}));
    ASSERT_TRUE(machine.waitForStatus([](const json &s) {
        const json *instrument = Instrument(s);
        return instrument != nullptr && (*instrument)["driver"] == "w32fix" && (*instrument)["state"] == "Started" &&
               InterfaceEnabled(s, kW32FixClass);
    }));
    EXPECT_TRUE(machine.status()["mixerState"].is_null());

    RunClient(machine, {"fixture-session"});
    ExpectTwoProgramsAtOnce(machine, "fixture-loop");
    ExpectKilledProgramReleasesItsMapping(machine, {"fixture-hold"});
    ExpectListenerHearsUnplugPlugAndPower(machine, "listen-fixture");

    const json last = machine.status();
    EXPECT_EQ(last["verifier"]["violations"], 0) << last["verifier"].dump();
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

TEST(SystemTest, CommandLineAnswersWithoutAMachineAndRefusesASecondOne)
{
    MachineProcess machine("commands");
    std::string output;
    EXPECT_EQ(machine.command({"status"}, &output), 1);
    ASSERT_TRUE(machine.start({}));
    // The table names the same things as the JSON.
    EXPECT_EQ(machine.command({"status"}, &output), 0);
    EXPECT_NE(output.find("USB\\VID_7A1C&PID_0001"), std::string::npos) << output;
    EXPECT_NE(output.find("instrument  attached"), std::string::npos) << output;
    const json status = machine.status();
    for (const char *key : {"devices", "interfaces", "pool", "verifier", "usb", "instrument", "mixerState"})
        EXPECT_TRUE(status.contains(key)) << key;
    EXPECT_GT(status["usb"]["isoInCompleted"].get<uint64_t>() + status["usb"]["isoOutCompleted"].get<uint64_t>() +
                  status["usb"]["frames"].get<uint64_t>(),
              0u);
    // One machine per runtime folder.
    ChildProcess second({TAVIK_MACHINE_PATH, "run", "--runtime", machine.runtime().string(), "--quiet"});
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_EQ(machine.command({"unplug"}), 0);
    EXPECT_EQ(machine.command({"unplug"}), 1);
    EXPECT_EQ(machine.command({"plug"}), 0);
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

TEST(SystemTest, TwoProgramsUseTavikDrvThroughTheRealDevicePath)
{
    ASSERT_TRUE(std::filesystem::exists(TAVIKDRV_MODULE_PATH)) << TAVIKDRV_MODULE_PATH << " is not built";
    MachineProcess machine("tavikdrv");
    ASSERT_TRUE(machine.start({}));
    ASSERT_TRUE(machine.waitForStatus([](const json &s) {
        const json *instrument = Instrument(s);
        return instrument != nullptr && (*instrument)["driver"] == "TavikDRV" && (*instrument)["state"] == "Started" &&
               InterfaceEnabled(s, kControlClass) && !s["mixerState"].is_null();
    }));
    const json before = machine.status();
    const uint32_t otherRate = before["mixerState"]["sampleRate"] == 96000 ? 48000 : 96000;

    RunClient(machine, {"tavik-session", std::to_string(otherRate)});
    EXPECT_EQ(machine.status()["mixerState"]["sampleRate"], otherRate);
    ExpectTwoProgramsAtOnce(machine, "tavik-loop");
    // Two programs change the streams at once for a few seconds (the
    // buffer size against the rate, as a panel and an ASIO application
    // do): each of their requests succeeds, the verifier sees nothing and
    // the device runs at the rate the MixerState says.
    {
        std::unique_ptr<ChildProcess> sizes = StartClient(machine, {"tavik-change", "3", "size"});
        std::unique_ptr<ChildProcess> rates = StartClient(machine, {"tavik-change", "3", "rate"});
        EXPECT_EQ(sizes->wait(60s), 0) << sizes->transcript();
        EXPECT_EQ(rates->wait(60s), 0) << rates->transcript();
        const json after = machine.status();
        EXPECT_EQ(after["verifier"]["violations"], 0) << after["verifier"].dump();
        EXPECT_EQ(after["instrument"]["sampleRate"], after["mixerState"]["sampleRate"]) << after.dump();
    }
    ExpectKilledProgramReleasesItsMapping(machine, {"tavik-hold", "panel"});
    ExpectKilledProgramReleasesItsMapping(machine, {"tavik-hold", "asio"});
    ExpectKilledProgramReleasesItsMapping(machine, {"tavik-hold", "stream"}, 2);

    // A program keeps using its views and its buffer while two others take
    // them over in turn and end: its pages stay its own.
    {
        std::unique_ptr<ChildProcess> keeper = StartClient(machine, {"tavik-keep", "3"});
        ASSERT_TRUE(keeper->waitFor("mapped", 20s)) << keeper->transcript();
        RunClient(machine, {"tavik-take"});
        RunClient(machine, {"tavik-take"});
        EXPECT_EQ(keeper->wait(60s), 0) << keeper->transcript();
        EXPECT_NE(keeper->transcript().find("ok tavik-keep"), std::string::npos) << keeper->transcript();
        EXPECT_TRUE(machine.waitForStatus([&before](const json &s) {
            for (const json &entry : s["pool"])
                if (entry["allocations"] != PoolAllocations(before, entry["tag"]))
                    return false;
            return s["programs"].empty();
        })) << machine.status()["pool"].dump();
    }
    ExpectListenerHearsUnplugPlugAndPower(machine, "listen-tavik");

    const json last = machine.status();
    EXPECT_EQ(last["verifier"]["violations"], 0) << last["verifier"].dump();
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}

}  // namespace

TEST(SystemTest, TwoInstrumentsEachHaveTheirOwnCableAndStatus)
{
    for (const std::vector<std::string> &refused :
         {std::vector<std::string>{"run", "--instruments", "3"}, {"run", "--instruments", "1.5"},
          {"status", "--instrument", "2"}, {"unplug", "--instrument", "0"}, {"status", "--instruments", "2"}}) {
        std::vector<std::string> arguments = {TAVIK_MACHINE_PATH};
        arguments.insert(arguments.end(), refused.begin(), refused.end());
        ChildProcess refusedRun(arguments);
        EXPECT_EQ(refusedRun.wait(20s), 2) << refused[0] << " " << refused[1] << " " << refused[2];
    }

    MachineProcess machine("two");
    ASSERT_TRUE(machine.start({"--instruments", "2"}));
    ASSERT_TRUE(machine.waitForStatus([](const json &s) {
        return s["instruments"].size() == 2 && !s["instruments"][0]["mixerState"].is_null() &&
               !s["instruments"][1]["mixerState"].is_null();
    }));
    json status = machine.status();
    EXPECT_EQ(status["instruments"][0]["serialNumber"], "TVK-1");
    EXPECT_EQ(status["instruments"][1]["serialNumber"], "TVK-2");
    EXPECT_NE(status["instruments"][0]["instanceId"], status["instruments"][1]["instanceId"]);
    std::string table;
    EXPECT_EQ(machine.command({"status"}, &table), 0);
    EXPECT_NE(table.find("instrument 2 attached"), std::string::npos) << table;

    // Each cable is its own: the other instrument stays.
    EXPECT_EQ(machine.command({"unplug", "--instrument", "2"}), 0);
    EXPECT_EQ(machine.command({"unplug", "--instrument", "2"}), 1);
    status = machine.status();
    EXPECT_TRUE(status["instruments"][0]["attached"]);
    EXPECT_FALSE(status["instruments"][1]["attached"]);
    EXPECT_FALSE(status["instruments"][0]["mixerState"].is_null());
    EXPECT_EQ(machine.command({"plug", "--instrument", "2"}), 0);
    EXPECT_TRUE(machine.waitForStatus([](const json &s) { return !s["instruments"][1]["mixerState"].is_null(); }));
    EXPECT_EQ(machine.status()["verifier"]["violations"], 0);
    EXPECT_EQ(machine.stop(), 0) << machine.output();
}
