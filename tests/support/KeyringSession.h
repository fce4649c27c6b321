// A private D-Bus session bus with a real gnome-keyring in a chosen state, for tests of what the
// agent does with a locked, unlocked, missing or asking keychain.
#pragma once

#include "support/AgentProcess.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <memory>
#include <string>

namespace orvo::test
{

class KeyringSession
{
public:
    enum class Keyring {
        none, // a bus with no Secret Service at all
        unlocked, // the login keyring, unlocked with the password
        locked, // the login keyring as left by an earlier unlocked start, not unlocked (auto-login desktops)
        fresh, // no keyring yet: storing an item asks the user to create one
    };
    static constexpr const char* password = "orvo-keyring";

    // dbus-daemon, dbus-send and gnome-keyring-daemon are installed.
    static bool available();

    // Starts the bus and the keyring. `busEnvironment` reaches the programs the bus starts (the
    // keyring's prompter: DISPLAY). Throws when they cannot start.
    explicit KeyringSession(Keyring keyring, Environment busEnvironment = {});
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // DBUS_SESSION_BUS_ADDRESS for the programs that use this session.
    Environment environment() const { return { { "DBUS_SESSION_BUS_ADDRESS", address_ } }; }

    // Ends the keyring daemon and starts it again in the state given, on the same keyring files.
    void restart(Keyring keyring);
    // Unlocks the login keyring: a new daemon given the password takes over from the running one,
    // as `gnome-keyring-daemon --replace --unlock` does; clients keep their bus connection.
    void unlock();

private:
    void startKeyring(Keyring keyring);
    void stopKeyring();
    bool secretServiceAnswers() const;

    TempDir home_;
    Environment environment_;
    std::string address_;
    std::unique_ptr<BackgroundProcess> bus_;
    std::unique_ptr<BackgroundProcess> keyring_;
};

} // namespace orvo::test
