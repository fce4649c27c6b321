// Helpers of the key-container tests: the openssl command, test certificates, log capture.
#pragma once

#include "crypto/containers/DER.h"
#include "support/Bytes.h"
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

// Collects debug-log entries while alive.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view line) const;
    std::size_t count(std::string_view line) const;
};

} // namespace orvo::test
