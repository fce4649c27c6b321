// A private (0700) temporary folder removed with the object (kept when ORVO_KEEP_TEST_FILES=1, for a
// post-mortem), with helpers to write and read its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvo::test
{

class TempDir
{
public:
    // `prefix` starts the folder's name under the system's temporary folder (TMPDIR).
    explicit TempDir(const std::string& prefix = "orvo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes (replacing) the file `name` in the folder and returns its path; throws when it cannot.
    std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& data) const;
    // The bytes of the file `name` in the folder; empty when it does not exist.
    std::vector<std::uint8_t> read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

} // namespace orvo::test
