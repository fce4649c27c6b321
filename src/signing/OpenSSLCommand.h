// Runs the openssl program for the command-line fallbacks: no shell, passwords through a pipe,
// files in a private folder, a time-out.
#pragma once

#include "platform/Settings.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

class OpenSSLCommand
{
public:
    // The program when the setting names none.
    static constexpr std::string_view defaultProgram = Settings::opensslPath.defaultValue;
    // What to put after "-passin" (or "-passout"): the child reads the password on descriptor 3,
    // so it never appears on a command line another user could list.
    static constexpr std::string_view passwordSource = "fd:3";

    struct Options {
        std::string program = std::string(defaultProgram);
        std::chrono::milliseconds timeout { 30'000 };
        // Kept output is capped; openssl's messages are short and files are read from disk.
        std::size_t maxOutput = 1 << 20;
    };

    struct Result {
        bool started = false;
        bool timedOut = false; // the time-out ended it, with every process of its group
        int exitStatus = -1; // -1 when it did not start, was killed or died of a signal
        std::string output; // standard output and standard error together; the reason when it did not start
        bool succeeded() const { return exitStatus == 0; }
    };

    OpenSSLCommand();
    explicit OpenSSLCommand(Options options);
    // The program from the settings (Settings::opensslPath), with the default time-out.
    static Options optionsFromSettings();

    // argv[0] is the program. With a password, the child finds it as one line on descriptor 3.
    Result run(
        const std::vector<std::string>& arguments, std::optional<std::string_view> password = std::nullopt) const;

    const Options& options() const { return options_; }
    // "openssl timed out after 30 s": what a run the time-out ended reports.
    std::string timedOutMessage() const;

private:
    Options options_;
};

// A folder only this user can enter (0700) for the files of one run, removed with everything in
// it when the object goes, on every path.
class PrivateWorkFolder
{
public:
    // Under $TMPDIR (else /tmp). Throws std::system_error when it cannot be made.
    PrivateWorkFolder();
    ~PrivateWorkFolder();
    PrivateWorkFolder(const PrivateWorkFolder&) = delete;
    PrivateWorkFolder& operator=(const PrivateWorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(std::string_view name) const { return path_ / name; }
    // Creates the file 0600 and writes the bytes. Throws std::system_error.
    std::filesystem::path write(std::string_view name, const Bytes& data) const;
    // None when the file is missing or cannot be read.
    std::optional<Bytes> read(std::string_view name) const;

private:
    std::filesystem::path path_;
};

} // namespace orvo
