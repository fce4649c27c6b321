// Starts programs as child processes (argument list, never a shell): the one spawner of the tests,
// and a run that captures what the program prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orvo::test
{

// Variables added to (or replacing those of) the test process's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
    Environment env {};
    std::vector<std::string> unset {}; // variables of the test process the child does not get
    std::filesystem::path workDir {}; // empty: the test process's folder
    // Descriptors the child gets: {child's number, this process's descriptor}. Standard input,
    // output and error not given read from or write to /dev/null.
    std::vector<std::pair<int, int>> descriptors {};
};

// argv[0] is the program's full path. Returns the child's process id, to be reaped by the caller
// with reapProcessGroup; throws std::runtime_error when the program cannot start. The child leads a
// process group of its own, so that what it starts ends with it.
pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Once the child `leader` (from spawnProcess) has ended, kills what is left of its process group and
// reaps it: its wait status. Without `block`, none while it still runs.
std::optional<int> reapProcessGroup(pid_t leader, bool block);

// Asks the child's whole group to end (SIGTERM), kills it when it has not ended within `grace`, and
// reaps it: the way every fixture that started a program ends it.
void endProcessGroup(pid_t leader, std::chrono::milliseconds grace);

// Waits, for up to `timeout` times the tests' time factor, until a server just spawned accepts
// connections on the Unix socket `path`. The socket's file appears at bind(), before listen(): a
// connection made in between is refused.
bool waitForListener(const std::filesystem::path& path, std::chrono::milliseconds timeout);

struct ProcessOptions {
    Environment env {};
    std::filesystem::path workDir {}; // empty: the test process's folder
    std::optional<std::string> input {}; // standard input; /dev/null when absent
    bool mergeErrors = false; // standard error goes to `out`, interleaved as written
    std::chrono::seconds timeout { 60 }; // times the tests' time factor (support/TestTime.h)
    std::vector<std::string> unset {}; // variables of the test process the child does not get
};

struct ProcessResult {
    int exitCode = -1; // -1 when it could not start, was killed or died of a signal
    std::string out; // standard output
    std::string err; // standard error, or why the program did not run to its end
    bool started = false; // false: it could not be started (`err` tells why)
    bool timedOut = false;
};

// argv[0] is the program's full path. A program still running at the time-out is killed.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

} // namespace orvo::test
