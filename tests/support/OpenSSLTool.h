// The openssl program as the judge of what the agent writes.
#pragma once

#include "support/Process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orvo::test
{

// `openssl` with the given arguments; fails the current test on a non-zero exit. A new RSA key
// ("-newkey rsa:<bits>") is taken from the suite's pool (support/KeyPool.h): openssl writes it to
// -keyout as it would a key of its own.
ProcessResult runOpenSSL(
    const std::vector<std::string>& args, const std::filesystem::path& workDir, const Environment& extraEnv = {});

} // namespace orvo::test
