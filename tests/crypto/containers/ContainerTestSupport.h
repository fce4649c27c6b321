// Helpers of the key-container tests: openssl as a child process, log capture, byte utilities.
#pragma once

#include "crypto/containers/DER.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test
{

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the program with an argument list (no shell) in `workDir`, the extra variables added to
// the environment; killed after 30 s.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
    const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

// `openssl` with the given arguments; fails the current test on a non-zero exit.
ProcessResult runOpenSSL(const std::vector<std::string>& args, const std::filesystem::path& workDir,
    const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& data);

std::string toHex(const Bytes& data);
Bytes fromHex(std::string_view hex);
Bytes reversed(Bytes data);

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
