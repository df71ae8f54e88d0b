// ProcessHarness.cpp - child processes and a background tavik-machine for
// the system tests (see ProcessHarness.h). Host test code.
#include "ProcessHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

ChildProcess::ChildProcess(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
                           bool quiet)
{
    int pipeFds[2];
    // Both pipe ends are close-on-exec, so no child inherits them. The dup2 in the spawn actions
    // gives this child a copy of the write end as its standard output, and that copy is not
    // close-on-exec. When pipe2 fails, pid_ and output_ stay -1, so wait returns -1 and readLine
    // returns nothing.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // In quiet mode the child's standard error is reopened on /dev/null; otherwise the child
    // writes to the test's standard error.
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    // argv and envp point into arguments and entries, which must live until posix_spawn returns.
    // argv[0] is used as a path, not looked up on PATH.
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    // The extra entries follow the inherited ones, so the child gets the whole parent environment
    // plus these.
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char *> envp;
    for (std::string &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // A failed spawn sets pid_ back to -1, which makes signal, wait and the destructor skip the
    // process.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that reads reach end of file once the child and any
    // process that inherited its standard output have closed it.
    close(pipeFds[1]);
    output_ = pipeFds[0];
}

ChildProcess::~ChildProcess()
{
    // An unfinished child is killed and then reaped; waitpid blocks until it is gone.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0)
        close(output_);
}

// Returns complete lines only. A last part without a newline stays in pending_ after the output
// ends and shows only in transcript().
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (output_ < 0)
            return std::nullopt;
        // A limit that has run out still takes what is already there.
        pollfd entry{output_, POLLIN, 0};
        // The remaining time is clamped at zero. A timeout or an interrupted poll with time left
        // goes round again, and an empty poll ends the call only once the limit is spent.
        if (poll(&entry, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) {
            if (left.count() <= 0)
                return std::nullopt;
            continue;
        }
        char buffer[4096];
        const ssize_t bytes = read(output_, buffer, sizeof(buffer));
        // End of file or a read error closes the pipe. The loop then returns any line still
        // pending, and nothing after that.
        if (bytes <= 0) {
            close(output_);
            output_ = -1;
            continue;
        }
        // pending_ is consumed line by line; transcript_ keeps every byte and is never trimmed.
        pending_.append(buffer, size_t(bytes));
        transcript_.append(buffer, size_t(bytes));
    }
}

// Lines that do not start with prefix are dropped, though they stay in the transcript. The time
// left is recomputed for each line, so the whole search shares one limit.
std::optional<std::string> ChildProcess::waitFor(const std::string &prefix, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::optional<std::string> line = readLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line)
            return std::nullopt;
        // rfind at position 0 can match only at the start, so this is a starts-with test.
        if (line->rfind(prefix, 0) == 0)
            return line;
    }
}

void ChildProcess::signal(int number)
{
    if (pid_ > 0 && !exited_)
        kill(pid_, number);
}

// Polls waitpid without blocking every 5 ms until the child is reaped or the limit passes. A child
// that never started skips the loop and gets -1.
int ChildProcess::wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !exited_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            // A death by signal maps to 128 plus the signal number: SIGKILL (9) gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // On timeout it returns -1 without draining the output, and the child keeps running.
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Keep what it printed for the test log.
    while (readLine(std::chrono::milliseconds(0)))
        ;
    // Once the child is reaped, every later call returns the stored code at once.
    return exitCode_;
}

MachineProcess::MachineProcess(const std::string &name)
{
    // The folder name carries the test's name and this process id, so test binaries running side
    // by side get separate folders. Leftovers under the same name are removed first. Only paths
    // are set here.
    folder_ = std::filesystem::temp_directory_path() / ("tavik-system-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    runtime_ = folder_ / "run";
    state_ = folder_ / "state";
}

MachineProcess::~MachineProcess()
{
    // SIGTERM gives the machine up to 20 s to end. reset then destroys the ChildProcess, which
    // kills it with SIGKILL if it still runs, before the folders are removed.
    if (daemon_ != nullptr) {
        daemon_->signal(SIGTERM);
        daemon_->wait(std::chrono::seconds(20));
    }
    daemon_.reset();
    std::filesystem::remove_all(folder_);
}

bool MachineProcess::start(const std::vector<std::string> &extraArguments)
{
    std::vector<std::string> arguments = {TAVIK_MACHINE_PATH, "run",   "--runtime", runtime_.string(),
                                          "--state",          state_.string(), "--quiet"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    daemon_ = std::make_unique<ChildProcess>(arguments);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each round runs "status" as a separate command. A 50 ms wait on the daemon that returns 0 or
    // more means it has exited, so the polling stops.
    while (std::chrono::steady_clock::now() < deadline) {
        if (command({"status"}) == 0)
            return true;
        if (daemon_->wait(std::chrono::milliseconds(50)) >= 0)
            break;
    }
    ADD_FAILURE() << "tavik-machine did not come up:\n" << output();
    return false;
}

int MachineProcess::command(const std::vector<std::string> &arguments, std::string *output)
{
    // "--runtime" comes after the command's own arguments, so every command addresses this
    // machine's runtime folder.
    std::vector<std::string> line = {TAVIK_MACHINE_PATH};
    line.insert(line.end(), arguments.begin(), arguments.end());
    line.push_back("--runtime");
    line.push_back(runtime_.string());
    // Polling a machine that is not up yet is expected to fail: quietly.
    ChildProcess child(line, {}, true);
    // A command still running after 60 s gives -1 and is then killed by the ChildProcess
    // destructor.
    const int exitCode = child.wait(std::chrono::seconds(60));
    if (output != nullptr)
        *output = child.transcript();
    return exitCode;
}

nlohmann::json MachineProcess::status()
{
    std::string text;
    // A failed command gives null. Text that does not parse gives a discarded value, since parse
    // is told not to throw. Neither is an object.
    if (command({"status", "--json"}, &text) != 0)
        return nlohmann::json();
    return nlohmann::json::parse(text, nullptr, false);
}

bool MachineProcess::waitForStatus(const std::function<bool(const nlohmann::json &)> &predicate,
                                   std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = status();
        // Only object statuses reach the predicate; the last status seen, whatever it was, goes
        // into the failure message.
        if (last.is_object() && predicate(last))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "status never got there; last:\n" << last.dump(2);
    return false;
}

int MachineProcess::stop()
{
    // A failed "stop" returns -1 without waiting. Otherwise it returns the machine's exit code, or
    // -1 when it has not exited within 30 s.
    if (command({"stop"}) != 0)
        return -1;
    const int exitCode = daemon_->wait(std::chrono::seconds(30));
    return exitCode;
}

pid_t MachineProcess::pid() const
{
    return daemon_ != nullptr ? daemon_->pid() : -1;
}

std::string MachineProcess::output() const
{
    return daemon_ != nullptr ? daemon_->transcript() : std::string();
}

uint64_t PoolAllocations(const nlohmann::json &status, const std::string &tag)
{
    // A status without a pool yields the empty default array and so gives 0. The first entry with
    // a matching tag wins.
    for (const auto &entry : status.value("pool", nlohmann::json::array()))
        if (entry.value("tag", "") == tag)
            return entry.value("allocations", uint64_t(0));
    return 0;
}
