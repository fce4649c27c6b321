#include "support/OpenSSLTool.h"

#include <gtest/gtest.h>

namespace orvo::test
{

ProcessResult runOpenSSL(
    const std::vector<std::string>& args, const std::filesystem::path& workDir, const Environment& extraEnv)
{
    std::vector<std::string> argv { "/usr/bin/openssl" };
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = runProcess(argv, { .env = extraEnv, .workDir = workDir });
    EXPECT_EQ(result.exitCode, 0) << "openssl " << args.front() << ": " << result.err;
    return result;
}

} // namespace orvo::test
