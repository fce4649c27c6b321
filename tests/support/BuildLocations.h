// Files of the build and source trees named in test code: CMake writes each relative to the build
// folder (orvo_test_locations), and the running program makes it whole here. A clone in another
// folder then compiles to the same objects, which the compiler cache hands over.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace orvo::test
{

// The build folder: the nearest folder above the running program that holds CMakeCache.txt.
inline const std::filesystem::path& buildFolder()
{
    static const std::filesystem::path folder = [] {
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        for (std::filesystem::path at = program.parent_path(); !at.empty(); at = at.parent_path()) {
            if (std::filesystem::exists(at / "CMakeCache.txt", error))
                return at;
            if (at == at.parent_path())
                break;
        }
        return program.parent_path();
    }();
    return folder;
}

// A path given relative to the build folder, made whole. The text lives as long as the process, as
// the string literal it stands for would.
inline const char* inBuild(const char* relative)
{
    static std::mutex mutex;
    static std::set<std::string> texts;
    const std::filesystem::path path(relative);
    std::string whole = path.is_absolute() ? path.string() : (buildFolder() / path).lexically_normal().string();
    const std::lock_guard lock(mutex);
    return texts.insert(std::move(whole)).first->c_str();
}

} // namespace orvo::test
