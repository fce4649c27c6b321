// The guard every test runs under: what a test leaves behind (a process, however detached; a file
// in its temporary folder) fails it and is ended or removed, and a test that ends cleanly passes.

#include "support/BuildLocations.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace orvo::test
{
namespace
{

// Processes whose command line holds the text (this test's own folder names them).
std::vector<std::string> processesNaming(const std::string& text)
{
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string line;
        try {
            std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue; // it ended while read
        }
        for (char& c : line)
            c = c == '\0' ? ' ' : c;
        if (line.find(text) != std::string::npos && line.find("orvo_test_guard") == std::string::npos)
            found.push_back(std::string(entry->d_name) + " " + line);
    }
    if (proc)
        closedir(proc);
    return found;
}

struct GuardCase {
    const char* name;
    // Run by /bin/sh under the guard; $MARK is a path unique to the case, named by what it starts.
    std::string script;
    bool passes; // the guard's verdict: exit 0
    const char* told; // what the guard says, or "" for nothing
};

TEST(TestGuard, FailsATestThatLeavesSomethingAndEndsOrRemovesIt)
{
    // A script of the browser tests' own client opens Chromium in a profile under TMPDIR.
    const std::string withBrowser = std::string("/usr/bin/python3 -c 'import os, signal, sys; sys.path.insert(0, \"")
        + ORVO_API_TEST_DIR + "\"); import cdp\n";
    const std::vector<GuardCase> cases = {
        { "a clean test", "true", true, "" },
        { "a failing clean test keeps its own code", "exit 3", false, "" },
        { "a process left in the background", "sh -c 'sleep 300; true' \"$MARK\" & exit 0", false, "still running" },
        { "a daemon in a session of its own", "setsid sh -c 'sleep 300; true' \"$MARK\" & sleep 0.2; exit 0", false,
            "still running" },
        { "a file in the temporary folder", "touch \"$TMPDIR/left\"", false, "left left in its temporary folder" },
        { "a test that fails mid-way with its browser open",
            withBrowser
                + "with cdp.Chromium([\"--marker=\" + sys.argv[1]]):\n    print(\"opened\", flush=True)\n    raise "
                  "SystemExit(1)' \"$MARK\"",
            false, "" },
        { "a test killed with its browser open",
            withBrowser
                + "b = cdp.Chromium([\"--marker=\" + sys.argv[1]])\nos.kill(os.getpid(), signal.SIGKILL)' "
                  "\"$MARK\"",
            false, "still running" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A short name: the browser's socket lies five folders below it.
        TempDir base("g");
        const std::string mark = (base / "mark").string();
        const ProcessResult run = runProcess({ ORVO_TEST_GUARD_PATH, "/bin/sh", "-c", c.script },
            { .env = { { "TMPDIR", base.path().string() }, { "MARK", mark }, { "ORVO_GUARD_GRACE_MS", "3000" } },
                .timeout = std::chrono::seconds(120) });
        ASSERT_TRUE(run.started) << run.err;
        // (A browser killed with its script is seen by the guard's own words.)
        if (c.script.find("with cdp.Chromium") != std::string::npos) {
            EXPECT_NE(run.out.find("opened"), std::string::npos) << "the browser did not start: " << run.err;
        }
        EXPECT_EQ(run.exitCode == 0, c.passes) << run.err;
        if (*c.told)
            EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err.find("orvo_test_guard:"), std::string::npos) << run.err;
        // Nothing of the case is left, whatever the verdict: no process, no file.
        EXPECT_EQ(processesNaming(mark), std::vector<std::string> {});
        EXPECT_TRUE(std::filesystem::is_empty(base.path()));
    }
}

} // namespace
} // namespace orvo::test
