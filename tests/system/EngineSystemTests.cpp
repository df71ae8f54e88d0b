// EngineSystemTests.cpp - tavik-machine running the audio engine on
// TavikWDM's endpoints: a counter played on "WaveSpeaker1" must reach the
// instrument whole and come back whole through its loopback to "WaveMic1",
// in every session the engine opens (at boot, after a replug, after a
// sleep), in notification and in polling mode; options it cannot use are
// refused before the machine boots.
//
// Host test code: the program under test is tavik-machine (its command line
// and its status); the analysers are the machine's own.
#include "ProcessHarness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The drivers the engine streams through.
// The machine binds both drivers from the module folder; without them it
// boots with nothing to stream on.
::testing::AssertionResult DriversBuilt()
{
    for (const char *module : {TAVIKDRV_MODULE_PATH, TAVIKWDM_MODULE_PATH})
        if (!std::filesystem::exists(module))
            return ::testing::AssertionFailure() << module << " is not built";
    return ::testing::AssertionSuccess();
}

const json &Stream(const json &status, const char *direction)
{
    return status["engine"][direction];
}

bool Streaming(const json &status, uint64_t sessions, uint64_t minimumFrames)
{
    for (const char *direction : {"render", "capture"}) {
        const json &stream = Stream(status, direction);
        if (stream.is_null() || stream["open"] != true || stream["sessions"] != sessions ||
            stream["check"]["frames"].get<uint64_t>() < minimumFrames)
            return false;
    }
    return true;
}

void ExpectIntact(const json &status, uint64_t sessions)
{
    for (const char *direction : {"render", "capture"}) {
        const json &check = Stream(status, direction)["check"];
        EXPECT_EQ(check["expected"], "counter") << direction;
        EXPECT_EQ(check["clean"], true) << direction << ": " << check.dump();
        EXPECT_EQ(check["lockedSessions"], sessions) << direction;
        EXPECT_EQ(Stream(status, direction)["lateErrors"], 0) << direction;
    }
}

// Half a second more of the pattern at both ends than the status had.
uint64_t FramesAfterHalfASecond(const json &status)
{
    const uint64_t rate = status["mixerState"].is_null() ? 48000 : status["mixerState"]["sampleRate"].get<uint64_t>();
    return std::max(Stream(status, "render")["check"]["frames"].get<uint64_t>(),
                    Stream(status, "capture")["check"]["frames"].get<uint64_t>()) +
           rate / 2;
}

TEST(EngineSystemTest, PlayedCounterArrivesIntactAcrossUnplugAndSleep)
{
    ASSERT_TRUE(DriversBuilt());
    MachineProcess machine("engine");
    // Two 50 ms packets on a bus at half speed: a loaded test machine still
    // serves every packet in time.
    ASSERT_TRUE(machine.start({"--play", "counter", "--engine-buffer-ms", "100", "--speed", "0.5"}));
    ASSERT_TRUE(machine.waitForStatus([](const json &s) { return Streaming(s, 1, 24000); }, 20s));
    ExpectIntact(machine.status(), 1);

    // The endpoints go with the cable: the streams close and open again on
    // the new device.
    ASSERT_EQ(machine.command({"unplug"}), 0);
    EXPECT_TRUE(machine.waitForStatus([](const json &s) {
        return Stream(s, "render")["open"] == false && Stream(s, "capture")["open"] == false;
    }));
    ASSERT_EQ(machine.command({"plug"}), 0);
    EXPECT_TRUE(machine.waitForStatus([](const json &s) { return Streaming(s, 2, 0); }, 20s));
    const uint64_t afterPlug = FramesAfterHalfASecond(machine.status());
    EXPECT_TRUE(machine.waitForStatus([afterPlug](const json &s) { return Streaming(s, 2, afterPlug); }, 20s));

    // A suspend returns once the engine has closed its streams.
    ASSERT_EQ(machine.command({"sleep"}), 0);
    json status = machine.status();
    EXPECT_EQ(status["engine"]["asleep"], true);
    EXPECT_EQ(Stream(status, "render")["open"], false);
    ASSERT_EQ(machine.command({"wake"}), 0);
    EXPECT_TRUE(machine.waitForStatus([](const json &s) { return Streaming(s, 3, 0); }, 20s));
    const uint64_t afterWake = FramesAfterHalfASecond(machine.status());
    EXPECT_TRUE(machine.waitForStatus([afterWake](const json &s) { return Streaming(s, 3, afterWake); }, 20s));

    status = machine.status();
    ExpectIntact(status, 3);
    EXPECT_GT(Stream(status, "render")["packets"].get<uint64_t>(), 0u);
    EXPECT_GT(Stream(status, "capture")["packets"].get<uint64_t>(), 0u);
    EXPECT_EQ(status["verifier"]["violations"], 0) << status["verifier"].dump();
    EXPECT_EQ(status["verifier"]["kernelErrors"], 0) << status["verifier"].dump();
    EXPECT_EQ(machine.stop(), 0) << machine.output();
    EXPECT_NE(machine.output().find("at the instrument: counter intact"), std::string::npos) << machine.output();
    EXPECT_NE(machine.output().find("recorded by the engine: counter intact"), std::string::npos) << machine.output();
}

TEST(EngineSystemTest, TimedPollingRunRecordsTheLoopbackAndSummarises)
{
    ASSERT_TRUE(DriversBuilt());
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tavik-system-engine-timed-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    const std::filesystem::path recording = folder / "recorded.wav";
    // Polling moves audio only when the engine looks: the bus at half speed
    // and looks every 5 ms leave a loaded test machine time for each look
    // (Windows' 10 ms period is played through on the stepped bus).
    ChildProcess run({TAVIK_MACHINE_PATH, "run", "--runtime", (folder / "run").string(), "--state",
                      (folder / "state").string(), "--quiet", "--seconds", "3", "--speed", "0.5", "--play", "counter",
                      "--engine-mode", "polling", "--engine-period-ms", "5", "--record", recording.string()});
    ASSERT_EQ(run.wait(60s), 0) << run.transcript();
    const std::string &output = run.transcript();
    EXPECT_NE(output.find("engine      polling mode, 20 ms buffer"), std::string::npos) << output;
    EXPECT_NE(output.find("at the instrument: counter intact"), std::string::npos) << output;
    EXPECT_NE(output.find("recorded by the engine: counter intact"), std::string::npos) << output;
    // A clean run from a fresh state (no stored MixerState yet) traces no
    // error: the drivers' banners and the registry's miss are news.
    EXPECT_NE(output.find("verifier: 0 violations, 0 kernel errors"), std::string::npos) << output;

    // A 24-bit stereo WAV with most of the run in it, its header completed.
    std::ifstream file(recording, std::ios::binary);
    char header[44] = {};
    ASSERT_TRUE(file.read(header, sizeof(header))) << recording;
    EXPECT_EQ(std::string(header, 4), "RIFF");
    EXPECT_EQ(std::string(header + 8, 4), "WAVE");
    uint32_t dataBytes = 0;
    memcpy(&dataBytes, header + 40, sizeof(dataBytes));
    EXPECT_EQ(dataBytes % 6, 0u);
    EXPECT_GT(dataBytes / 6, 48000u);
    EXPECT_EQ(std::filesystem::file_size(recording), 44u + dataBytes);
    std::filesystem::remove_all(folder);
}

TEST(EngineSystemTest, UnusableEngineOptionsAreRefusedBeforeBoot)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tavik-system-engine-options-" + std::to_string(getpid()));
    const std::vector<std::vector<std::string>> cases = {
        {"--play", (folder / "missing.wav").string()},
        {"--play", "loopback"},
        {"--play", "sine:0"},
        {"--play", "sine:1000:3"},
        {"--instrument-source", "loopback:-1"},
        {"--engine-mode", "push"},
        {"--engine-buffer-ms", "1"},
        {"--engine-buffer-ms", "ten"},
        // A bus frame shorter than the clock's nanosecond.
        {"--speed", "2e6"},
        {"--speed", "inf"},
        {"--speed", "nan"},
    };
    for (const std::vector<std::string> &options : cases) {
        std::vector<std::string> line = {TAVIK_MACHINE_PATH, "run", "--runtime", (folder / "run").string(),
                                         "--state", (folder / "state").string(), "--quiet", "--seconds", "1"};
        line.insert(line.end(), options.begin(), options.end());
        ChildProcess run(line, {}, true);
        EXPECT_EQ(run.wait(20s), 2) << options[0] << " " << options[1] << "\n" << run.transcript();
        EXPECT_EQ(run.transcript().find("running"), std::string::npos) << run.transcript();
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
