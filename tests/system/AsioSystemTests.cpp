// AsioSystemTests.cpp - TavikAsio in ASIO host processes (tavik-asio-host)
// on tavik-machine: a host streams through TavikDRV; a panel's PanelCommand
// from another process reaches the host through the driver's pipe; a second
// host is refused while the first streams; a host killed in mid-stream
// leaves TavikDRV to the next one; the cable pulled reaches the host's
// listener window.
//
// Host test code: the programs under test are tavik-asio-host (the Win32
// stand-in with TavikAsio loaded) and tavik-machine.
#include "ProcessHarness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The hosts here are about the driver's ties to the machine, the panel and
// other hosts, not about audio in real time on a shared computer: they
// report what came back without judging it.
std::unique_ptr<ChildProcess> StartHost(const MachineProcess &machine, const std::vector<std::string> &arguments)
{
    std::vector<std::string> line = {ASIO_HOST_PATH, "--modules", TAVIK_MODULE_DIR, "--no-check"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(line, std::vector<std::string>{machine.environment()});
}

// The number after a "<prefix> " line of a host's output, or -1.
long long LastValue(const std::string &transcript, const std::string &prefix)
{
    long long value = -1;
    for (size_t at = transcript.find(prefix + " "); at != std::string::npos; at = transcript.find(prefix + " ", at + 1))
        if (at == 0 || transcript[at - 1] == '\n')
            value = atoll(transcript.c_str() + at + prefix.size() + 1);
    return value;
}

class AsioSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(TAVIKDRV_MODULE_PATH)) << TAVIKDRV_MODULE_PATH << " is not built";
        machine = std::make_unique<MachineProcess>("asio");
        ASSERT_TRUE(machine->start({}));
        ASSERT_TRUE(machine->waitForStatus([](const json &s) { return !s["mixerState"].is_null(); }));
    }

    void TearDown() override
    {
        if (machine == nullptr)
            return;
        const json last = machine->status();
        EXPECT_EQ(last["verifier"]["violations"], 0) << last["verifier"].dump();
        EXPECT_EQ(last["verifier"]["kernelErrors"], 0) << last["verifier"].dump();
        EXPECT_EQ(PoolAllocations(last, "Zel2"), 0u) << "no AsioSharedBuffer is left behind";
        EXPECT_EQ(machine->stop(), 0) << machine->output();
    }

    // A host that streams until it is asked to reset (or 30 s pass), once it
    // has started.
    std::unique_ptr<ChildProcess> StreamingHost()
    {
        std::unique_ptr<ChildProcess> host = StartHost(*machine, {"--seconds", "30", "--until-reset"});
        EXPECT_TRUE(host->waitFor("started", 20s)) << host->transcript();
        EXPECT_TRUE(host->waitFor("switches", 5s)) << host->transcript();
        return host;
    }

    std::unique_ptr<MachineProcess> machine;
};

TEST_F(AsioSystemTest, AHostStreamsThroughTavikDrvAndLeavesNothingBehind)
{
    const json before = machine->status();
    std::unique_ptr<ChildProcess> host = StartHost(*machine, {"--seconds", "2", "--buffer", "128"});
    ASSERT_EQ(host->wait(60s), 0) << host->transcript();
    const std::string &out = host->transcript();
    EXPECT_NE(out.find("driver Tavik ASIO DRIVER version 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("channels 2 2\n"), std::string::npos) << out;
    // Input: the period and the 1 ms URB that ends it (128 + 48); output:
    // the rest of the round trip at 48000 Hz with four URBs (3 x 128 + 5 x 48).
    EXPECT_NE(out.find("buffers 128 latency 176 624\n"), std::string::npos) << out;
    // 2 s at 48000 Hz in periods of 128 frames, paced by the device.
    EXPECT_GT(LastValue(out, "switches"), 600) << out;
    EXPECT_LT(LastValue(out, "switches"), 800) << out;
    EXPECT_NE(out.find("dispose 0\nunloaded 0\n"), std::string::npos) << out;
    // It asked the machine for the computer's stalls over its run (known
    // where the machine's probes run, real-time).
    EXPECT_NE(out.find("\ncomputer-stalls "), std::string::npos) << out;
    EXPECT_EQ(out.find("no machine answered"), std::string::npos) << out;
    const json after = machine->status();
    EXPECT_GT(after["instrument"]["framesReceived"].get<uint64_t>(), before["instrument"]["framesReceived"].get<uint64_t>());
    EXPECT_EQ(after["mixerState"]["bufferSize"], 128);
}

TEST_F(AsioSystemTest, APanelCommandFromAnotherProgramAsksTheHostToReset)
{
    std::unique_ptr<ChildProcess> host = StreamingHost();
    std::unique_ptr<ChildProcess> panel = StartHost(*machine, {"--panel-command", "sr44100"});
    EXPECT_EQ(panel->wait(20s), 0) << panel->transcript();
    EXPECT_TRUE(host->waitFor("reset-request", 10s)) << host->transcript();
    EXPECT_EQ(host->wait(20s), 0) << host->transcript();
    EXPECT_NE(host->transcript().find("rate-change 44100\n"), std::string::npos) << host->transcript();
}

TEST_F(AsioSystemTest, ASecondHostIsRefusedAndAKilledHostLeavesTheDeviceToTheNext)
{
    std::unique_ptr<ChildProcess> first = StreamingHost();
    std::unique_ptr<ChildProcess> second = StartHost(*machine, {"--seconds", "1"});
    EXPECT_EQ(second->wait(30s), 1) << second->transcript();
    EXPECT_NE(second->transcript().find("init-failed Tavik ASIO DRIVER: Open ASIO failed: Could not open HW driver:  "
                                        "another ASIO program has taken the device over\n"),
              std::string::npos)
        << second->transcript();

    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(10s), 128 + SIGKILL);
    ASSERT_TRUE(machine->waitForStatus([](const json &s) { return s["programs"].empty(); }));
    // The dead host's channels still run until TavikDRV's watchdog, no
    // longer fed, has counted down: a few periods.
    std::unique_ptr<ChildProcess> next;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        next = StartHost(*machine, {"--seconds", "1"});
        next->wait(30s);
    } while (next->transcript().find("init-failed") != std::string::npos && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(100ms), true));
    EXPECT_NE(next->transcript().find("unloaded 0\n"), std::string::npos) << next->transcript();
    EXPECT_GT(LastValue(next->transcript(), "switches"), 100) << next->transcript();
}

// Two host processes with the driver loaded, one idle and one streaming, in
// either order, and the idle one gone before the command: wherever the
// panel's connection lands, the streaming host hears the command through
// its callbacks, as a host alone on the machine does.
TEST_F(AsioSystemTest, ThePanelsCommandReachesTheStreamingHostWhicheverHostServesThePipe)
{
    struct Case {
        const char *what;
        bool idleFirst;
        bool idleGone;
        const char *command;
        const char *heard;
    };
    const Case cases[] = {
        {"idle host first", true, false, "lc256", "buffer-size-change 256\n"},
        {"streaming host first", false, false, "sr44100", "rate-change 44100\n"},
        {"idle host first and gone", true, true, "sr88200", "rate-change 88200\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ChildProcess> idle, streaming;
        const auto startIdle = [&] {
            idle = StartHost(*machine, {"--idle", "--seconds", c.idleGone ? "1" : "30"});
            EXPECT_TRUE(idle->waitFor("idle", 20s)) << idle->transcript();
        };
        // The streaming host opens before or after the idle one and starts
        // once both are open (a second host cannot open while one streams).
        const std::string go = (machine->runtime() / (std::string("start-") + c.command)).string();
        if (c.idleFirst)
            startIdle();
        streaming = StartHost(*machine, {"--seconds", "30", "--until-reset", "--start-after", go});
        ASSERT_TRUE(streaming->waitFor("waiting", 20s)) << streaming->transcript();
        if (!c.idleFirst)
            startIdle();
        { std::ofstream(go.c_str()) << "go\n"; }
        ASSERT_TRUE(streaming->waitFor("switches", 20s)) << streaming->transcript();
        if (c.idleGone) {
            EXPECT_EQ(idle->wait(20s), 0) << idle->transcript();
        }
        std::unique_ptr<ChildProcess> panel = StartHost(*machine, {"--panel-command", c.command});
        EXPECT_EQ(panel->wait(20s), 0) << panel->transcript();
        EXPECT_TRUE(streaming->waitFor("reset-request", 10s)) << streaming->transcript();
        EXPECT_EQ(streaming->wait(20s), 0) << streaming->transcript();
        EXPECT_NE(streaming->transcript().find(c.heard), std::string::npos) << streaming->transcript();
        if (!c.idleGone) {
            idle->signal(SIGTERM);
            idle->wait(10s);
        }
        ASSERT_TRUE(machine->waitForStatus([](const json &s) { return s["programs"].empty(); }));
    }
}

// Host A makes its buffers and waits; host B opens the driver and streams
// (its buffer takes A's over). A's start then fails and says why, and
// nothing A does afterwards (start, stop, dispose, its exit) silences B.
TEST_F(AsioSystemTest, AHostWhoseBuffersAnotherTookOverCannotStartAndLeavesItsStreamAlone)
{
    const std::string go = (machine->runtime() / "start-a").string();
    std::unique_ptr<ChildProcess> a = StartHost(*machine, {"--seconds", "1", "--start-after", go});
    ASSERT_TRUE(a->waitFor("waiting", 20s)) << a->transcript();
    std::unique_ptr<ChildProcess> b = StartHost(*machine, {"--seconds", "4", "--buffer", "256"});
    ASSERT_TRUE(b->waitFor("switches", 20s)) << b->transcript();
    const long long switchesBefore = LastValue(b->transcript(), "switches");
    { std::ofstream(go.c_str()) << "go\n"; }
    EXPECT_EQ(a->wait(30s), 1) << a->transcript();
    EXPECT_NE(a->transcript().find("error start -1000: Tavik ASIO DRIVER: ASIO start fails: another ASIO program has "
                                   "taken the device over\n"),
              std::string::npos)
        << a->transcript();
    EXPECT_NE(a->transcript().find("dispose 0\nunloaded 0\n"), std::string::npos) << a->transcript();
    // B switched on to its end: 4 s of 256-frame periods at 48000 Hz, from a
    // count it had reached before A tried.
    EXPECT_EQ(b->wait(30s), 0) << b->transcript();
    EXPECT_GT(LastValue(b->transcript(), "switches"), switchesBefore + 300) << b->transcript();
    EXPECT_NE(b->transcript().find("dispose 0\nunloaded 0\n"), std::string::npos) << b->transcript();
}

// The round trip a host measures through the instrument's loop, less the
// latency the driver reports, is what it is on a fresh machine, also after
// the rate went up or down in between at the same size.
TEST_F(AsioSystemTest, TheLoopsShareOfTheRoundTripStaysOverRateChanges)
{
    // "input 0 round-trip MIN..MAX last LAST reported R": LAST - R.
    const auto loopFrames = [](const std::string &out) -> long long {
        long long first, last, latest, reported;
        const size_t at = out.find("input 0 round-trip ");
        if (at == std::string::npos ||
            sscanf(out.c_str() + at, "input 0 round-trip %lld..%lld last %lld reported %lld", &first, &last, &latest,
                   &reported) != 4)
            return -1;
        return latest - reported;
    };
    const auto session = [&](const char *rate) {
        std::unique_ptr<ChildProcess> host = StartHost(*machine, {"--rate", rate, "--buffer", "128", "--seconds", "1"});
        EXPECT_EQ(host->wait(60s), 0) << host->transcript();
        return loopFrames(host->transcript());
    };
    // This machine's instrument loops its output back.
    ASSERT_EQ(machine->stop(), 0);
    machine = std::make_unique<MachineProcess>("asio-loop");
    ASSERT_TRUE(machine->start({"--instrument-source", "loopback:64"}));
    ASSERT_TRUE(machine->waitForStatus([](const json &s) { return !s["mixerState"].is_null(); }));
    // The machine's first stream settles its own start; the second one at
    // the same rate is the fresh loop's.
    session("48000");
    const long long fresh = session("48000");
    EXPECT_EQ(fresh, 64);
    for (const char *rate : {"96000", "48000", "192000", "48000", "44100", "88200", "48000"})
        EXPECT_EQ(session(rate), fresh) << rate << " Hz after the one before";
}

TEST_F(AsioSystemTest, TheCablePulledReachesTheHostsListenerWindow)
{
    std::unique_ptr<ChildProcess> host = StreamingHost();
    EXPECT_EQ(machine->command({"unplug"}), 0);
    EXPECT_TRUE(host->waitFor("reset-request", 10s)) << host->transcript();
    EXPECT_EQ(host->wait(20s), 0) << host->transcript();
    EXPECT_EQ(machine->command({"plug"}), 0);
    ASSERT_TRUE(machine->waitForStatus([](const json &s) { return !s["mixerState"].is_null(); }));
    std::unique_ptr<ChildProcess> next = StartHost(*machine, {"--seconds", "1"});
    EXPECT_EQ(next->wait(30s), 0) << next->transcript();
}

}  // namespace
