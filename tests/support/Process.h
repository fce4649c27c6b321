// Runs a program as a child process (argument list, never a shell) and captures what it prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test
{

// Variables added to (or replacing those of) the test process's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessOptions {
    Environment env {};
    std::filesystem::path workDir {}; // empty: the test process's folder
    std::optional<std::string> input {}; // standard input; /dev/null when absent
    bool mergeErrors = false; // standard error goes to `out`, interleaved as written
    std::chrono::seconds timeout { 60 }; // times the tests' time factor (support/TestTime.h)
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
