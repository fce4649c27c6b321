// Helpers of the engine tests: hex conversion and the `openssl` command with the gost engine as a judge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex);
std::string toHex(const std::vector<std::uint8_t>& bytes);
Bytes reversed(Bytes bytes);
Bytes randomBytes(std::size_t n, std::uint32_t seed);

struct CommandResult {
    int exitCode = -1;
    std::string output;   // standard output
    std::string errors;   // standard error
};

// Runs a program with an argument list (no shell), with extra environment variables.
CommandResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// A private 0700 folder removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path write(const std::string& name, const Bytes& data) const;
    Bytes read(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

// Empty when the openssl command can load the gost engine, else the reason it cannot.
std::optional<std::string> gostEngineUnavailable();

} // namespace orvo::test
