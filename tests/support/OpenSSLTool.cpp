/*
 * Runs the openssl program with the caller's arguments. Before running, a "-newkey rsa:N" pair
 * becomes "-key" followed by a pooled N-bit key file, so openssl generates no key.
 */
#include "support/OpenSSLTool.h"

#include "support/KeyPool.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace orvo::test
{

ProcessResult runOpenSSL(
    const std::vector<std::string>& args, const std::filesystem::path& workDir, const Environment& extraEnv)
{
    std::vector<std::string> argv { "/usr/bin/openssl" };
    argv.insert(argv.end(), args.begin(), args.end());
    // Stops one short of the end because it reads argv[i + 1]. Only the first such pair is
    // rewritten.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-newkey" && argv[i + 1].starts_with("rsa:")) {
            argv[i] = "-key";
            argv[i + 1] = pooledRSAKey(std::stoi(argv[i + 1].substr(4))).string();
            // -newkey implied a new request; -key alone would read one.
            if (std::find(argv.begin(), argv.end(), "-new") == argv.end())
                argv.insert(argv.begin() + 2, "-new");
            break;
        }
    }
    ProcessResult result = runProcess(argv, { .env = extraEnv, .workDir = workDir });
    // An expectation, not an assertion: the test continues and the result is still returned.
    EXPECT_EQ(result.exitCode, 0) << "openssl " << args.front() << ": " << result.err;
    return result;
}

} // namespace orvo::test
