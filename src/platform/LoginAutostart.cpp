/*
 * Reads and writes the user's own autostart desktop entry, which can hide the entry installed for
 * every user. enabled scans that entry's [Desktop Entry] group for the two hiding keys and treats
 * a missing or unreadable file as on. setEnabled turns start at login off by writing a new entry
 * to a temporary file and renaming it over the user entry. It turns it on by deleting that entry.
 */
#include "platform/LoginAutostart.h"

#include "core/Paths.h"

#include <fstream>
#include <string>
#include <system_error>

namespace orvo
{

namespace
{

// Strips spaces, tabs and carriage returns at both ends, so lines from CRLF files compare equal
// too: "  Hidden=true\r" gives "Hidden=true". An all-blank line gives an empty string, because
// npos from the first search means the second one would be meaningless.
std::string trimmed(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

LoginAutostart::LoginAutostart()
    : folder_(Paths::configHome() / "autostart")
{
}

LoginAutostart::LoginAutostart(std::filesystem::path userFolder)
    : folder_(std::move(userFolder))
{
}

bool LoginAutostart::enabled() const
{
    std::ifstream entry(userEntry());
    // With no user entry, the entry installed for every user applies unhidden, so this counts as
    // on.
    if (!entry)
        return true;
    // Only the [Desktop Entry] group counts; the keys a session reads to skip an entry.
    std::string line;
    bool inEntry = false;
    while (std::getline(entry, line)) {
        line = trimmed(line);
        if (!line.empty() && line.front() == '[') {
            // A group header switches the state, so keys in any later group are ignored until
            // another [Desktop Entry] header appears.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntry || equals == std::string::npos)
            continue;
        // Key and value are trimmed separately, so "Hidden = true" also matches. The comparison is
        // case-sensitive, so "Hidden=True" does not hide.
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

void LoginAutostart::setEnabled(bool on) const
{
    std::error_code error;
    if (on) {
        // std::filesystem::remove reports no error for a file that is not there, so turning on
        // twice succeeds.
        std::filesystem::remove(userEntry(), error);
        if (error)
            throw LoginAutostartError("cannot remove " + userEntry().string() + ": " + error.message());
        return;
    }
    std::filesystem::create_directories(folder_, error);
    // The entry is written beside its final name and renamed over it, so a session reading the
    // folder never sees a half-written entry.
    const auto temporary = userEntry().string() + ".tmp";
    {
        std::ofstream entry(temporary, std::ios::trunc);
        entry << "[Desktop Entry]\n"
                 "Type=Application\n"
                 "Name=OrvoTokenManager\n"
                 "Exec=OrvoTokenManager\n"
                 "Hidden=true\n";
        // flush returns the stream, which tests false if any of the writes above failed.
        if (!entry.flush())
            throw LoginAutostartError("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, userEntry(), error);
    if (error) {
        // The same error_code is reused here, so a failure to remove the temporary file is not
        // reported. The thrown message names the entry.
        std::filesystem::remove(temporary, error);
        throw LoginAutostartError("cannot write " + userEntry().string());
    }
}

} // namespace orvo
