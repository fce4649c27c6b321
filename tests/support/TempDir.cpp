/*
 * Creates a uniquely named folder under the system temp directory and reads and writes files
 * inside it by name. On destruction it removes the folder and everything in it, unless
 * ORVO_KEEP_TEST_FILES is exactly "1".
 */
#include "support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace orvo::test
{

TempDir::TempDir(const std::string& prefix)
{
    // mkdtemp makes the folder with mode 0700.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, so `pattern` then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // A post-mortem may ask for the files a test made: they stay, and the run says where.
    const char* keep = std::getenv("ORVO_KEEP_TEST_FILES");
    // Only the exact value "1" keeps the folder.
    if (keep && std::string_view(keep) == "1") {
        std::fprintf(stderr, "kept the test folder %s (ORVO_KEEP_TEST_FILES=1)\n", path_.c_str());
        return;
    }
    std::error_code ignored;
    // Errors are ignored, so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::vector<std::uint8_t>& data) const
{
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The stream state is checked after the write, so a failed open or a short write throws.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::vector<std::uint8_t> TempDir::read(const std::string& name) const
{
    std::ifstream in(path_ / name, std::ios::binary);
    // A missing or unreadable file yields an empty vector rather than an exception.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace orvo::test
