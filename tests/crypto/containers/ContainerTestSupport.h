// Helpers of the key-container tests: the openssl command, test certificates.
#pragma once

#include "crypto/containers/DER.h"
#include "support/Bytes.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orvo::test
{

// `openssl` with the given arguments; fails the current test on a non-zero exit.
ProcessResult runOpenSSL(
    const std::vector<std::string>& args, const std::filesystem::path& workDir, const Environment& extraEnv = {});

// A self-signed EC P-256 certificate in DER.
Bytes makeCertificateDER(const std::string& commonName);

} // namespace orvo::test
