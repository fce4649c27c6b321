// Start at login: the package installs an XDG autostart entry for every user; a user turns it off
// with an entry of the same name in their own autostart folder that says Hidden=true, and on again
// by removing that entry.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace orvo
{

class LoginAutostartError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class LoginAutostart
{
public:
    // The name of the desktop entry, here and in /etc/xdg/autostart.
    static constexpr const char* entryName = "uz.orvo.OrvoTokenManager.desktop";

    // configHome()/autostart by default.
    LoginAutostart();
    explicit LoginAutostart(std::filesystem::path userFolder);

    // The user's own entry.
    std::filesystem::path userEntry() const { return folder_ / entryName; }
    // Off when the user's own entry hides it (Hidden=true, or X-GNOME-Autostart-enabled=false).
    bool enabled() const;
    // Off writes the user's entry; on removes it. Throws LoginAutostartError.
    void setEnabled(bool on) const;

private:
    std::filesystem::path folder_;
};

} // namespace orvo
