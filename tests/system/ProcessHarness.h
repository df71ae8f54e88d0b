// ProcessHarness.h - real processes for the system tests: a child process
// whose standard output is read line by line with time limits, and
// tavik-machine run in the background with runtime and state folders of
// its own, commanded and asked for its status like a user would.
//
// Host test code (no Windows or kernel headers).
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts the program with these arguments and extra environment
    // entries ("NAME=value"); its standard output comes through a pipe, its
    // standard error goes to the test's unless quiet.
    ChildProcess(const std::vector<std::string> &arguments, const std::vector<std::string> &environment = {},
                 bool quiet = false);
    ~ChildProcess(); // kills what still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The next line of output, or nothing when the time is up or the
    // output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Reads lines until one starts with prefix; that line, or nothing.
    std::optional<std::string> waitFor(const std::string &prefix, std::chrono::milliseconds limit);
    // Everything read so far.
    const std::string &transcript() const { return transcript_; }
    void signal(int number);
    // Exit code, 128 + signal for a signal, or -1 when still running at the end.
    int wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::string transcript_;
    bool exited_ = false;
    int exitCode_ = -1;
};

// tavik-machine in the background.
class MachineProcess {
public:
    explicit MachineProcess(const std::string &name);
    ~MachineProcess(); // stops it if it still runs, removes its folders

    // Starts "tavik-machine run" with these extra arguments and waits until
    // it answers; false (with its output in the test log) when it does not.
    bool start(const std::vector<std::string> &extraArguments);
    // A command of the command line against this machine: exit code and output.
    int command(const std::vector<std::string> &arguments, std::string *output = nullptr);
    nlohmann::json status();
    // Polls the status until the predicate holds or the time is up.
    bool waitForStatus(const std::function<bool(const nlohmann::json &)> &predicate,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    // "stop", then the machine's own exit code.
    int stop();

    const std::filesystem::path &runtime() const { return runtime_; }
    const std::filesystem::path &state() const { return state_; }
    // The machine's process id, -1 when it is not running.
    pid_t pid() const;
    // For programs that attach to this machine.
    std::string environment() const { return "TAVIK_MACHINE_RUNTIME=" + runtime_.string(); }
    std::string output() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path runtime_;
    std::filesystem::path state_;
    std::unique_ptr<ChildProcess> daemon_;
};

// Allocations of a pool tag in a status, 0 when the tag has none.
uint64_t PoolAllocations(const nlohmann::json &status, const std::string &tag);
