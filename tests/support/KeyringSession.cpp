/*
 * Starts a private dbus-daemon from a config written into a temporary folder, reads the bus
 * address from the daemon's first output line, and then runs gnome-keyring-daemon on that bus in
 * the requested state. Every child gets environment_, which points the XDG data and runtime
 * folders into that folder and, once the bus is up, carries its address. startKeyring and
 * stopKeyring manage keyring_ and both poll secretServiceAnswers. restart and unlock are a stop
 * followed by a start, and the destructor drops the keyring before its bus.
 */
#include "support/KeyringSession.h"

#include "support/TestTime.h"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace orvo::test
{

namespace
{

constexpr const char* keyringDaemon = "/usr/bin/gnome-keyring-daemon";

// Strips only trailing newline, carriage return and space characters, so the address line printed
// by dbus-daemon loses its line end; leading characters are kept.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

// Only checks that the three paths exist and are executable by this process, not that the programs
// work.
bool KeyringSession::available()
{
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access(keyringDaemon, X_OK) == 0
        && ::access("/usr/bin/dbus-send", X_OK) == 0;
}

KeyringSession::KeyringSession(Keyring keyring, Environment busEnvironment)
    : home_("orvo-keyring")
{
    std::filesystem::create_directories(home_ / "data");
    std::filesystem::create_directories(home_ / "runtime");
    // owner_all replaces every permission bit, leaving the runtime folder readable and writable by
    // its owner alone.
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    {
        // startKeyring's shell later feeds this file to the daemon's standard input when
        // unlocking.
        std::ofstream out(home_ / "password");
        out << password;
    }
    // The keyring keeps its files and sockets here, never in the test's own folders.
    environment_
        = { { "XDG_DATA_HOME", (home_ / "data").string() }, { "XDG_RUNTIME_DIR", (home_ / "runtime").string() } };
    // The caller's variables follow the XDG pair, so each child receives both.
    environment_.insert(environment_.end(), busEnvironment.begin(), busEnvironment.end());
    // A session bus of its own; without a keyring it cannot start one either (no service files).
    {
        std::ofstream config(home_ / "bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
               << home_.path().string()
               << "</listen>\n  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
               << (keyring == Keyring::none ? "" : "  <standard_session_servicedirs/>\n") << "</busconfig>\n";
    }
    bus_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string> {
            "/usr/bin/dbus-daemon", "--config-file=" + (home_ / "bus.conf").string(), "--nofork", "--print-address=1" },
        BackgroundOptions { .env = environment_, .errorFile = home_ / "bus-errors.log" });
    // Waits until a full line, the printed address, is in the daemon's output, for at most 10
    // seconds passed through scaled().
    if (!bus_->waitForLog("\n", scaled(std::chrono::seconds(10))))
        throw std::runtime_error("dbus-daemon did not start: " + bus_->errors());
    address_ = trimmed(bus_->log());
    environment_.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);

    // After this start and stop the data folder holds a login keyring with the password, which the
    // locked start below finds but does not open.
    if (keyring == Keyring::locked) {
        // A login keyring with a password exists only once a start has unlocked (made) it.
        startKeyring(Keyring::unlocked);
        stopKeyring();
    }
    startKeyring(keyring);
}

KeyringSession::~KeyringSession()
{
    // keyring_ is declared after bus_, so plain member destruction would give the same order; the
    // resets make it explicit.
    keyring_.reset();
    bus_.reset();
}

void KeyringSession::startKeyring(Keyring keyring)
{
    if (keyring == Keyring::none)
        return;
    // exec makes the daemon replace the shell. In the argument vector "sh" becomes $0 and the
    // password file becomes $1. The locked and fresh states get an empty standard input.
    std::string command = std::string("exec ") + keyringDaemon + " --foreground --components=secrets";
    if (keyring == Keyring::unlocked)
        command += " --unlock < \"$1\"";
    else
        command += " < /dev/null";
    keyring_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string> { "/bin/sh", "-c", command, "sh", (home_ / "password").string() },
        BackgroundOptions { .env = environment_ });
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    // Polls every 50 ms until the secrets name has an owner, and fails early with the daemon's log
    // if the daemon has exited.
    while (!secretServiceAnswers()) {
        if (std::chrono::steady_clock::now() > deadline || !keyring_->isRunning())
            throw std::runtime_error("gnome-keyring-daemon did not start: " + keyring_->log());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (keyring == Keyring::unlocked) {
        // The login keyring is there (made now, or opened) before anyone asks for it.
        const auto ready = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        for (;;) {
            const ProcessResult locked = runProcess(
                { "/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                    "string:org.freedesktop.Secret.Collection", "string:Locked" },
                { .env = environment_, .timeout = std::chrono::seconds(10) });
            // A reply naming "boolean false" means the login collection exists and is open. Any
            // other answer, including a failing dbus-send, waits another 50 ms until the deadline.
            if (locked.exitCode == 0 && locked.out.find("boolean false") != std::string::npos)
                break;
            if (std::chrono::steady_clock::now() > ready)
                throw std::runtime_error(
                    "the login keyring did not open: " + locked.out + locked.err + "\n" + keyring_->log());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Unlike startKeyring, nothing is thrown when the name is still owned after 10 seconds; the wait
// simply ends.
void KeyringSession::stopKeyring()
{
    if (keyring_)
        keyring_->terminate(SIGTERM);
    keyring_.reset();
    // The name leaves the bus with the daemon.
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (secretServiceAnswers() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Asks the bus daemon itself through NameHasOwner. Any dbus-send failure counts as no Secret
// Service.
bool KeyringSession::secretServiceAnswers() const
{
    const ProcessResult owner = runProcess(
        { "/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets" },
        { .env = environment_, .timeout = std::chrono::seconds(10) });
    return owner.exitCode == 0 && owner.out.find("boolean true") != std::string::npos;
}

// home_ is kept, so the new daemon uses the same keyring files in the data folder.
void KeyringSession::restart(Keyring keyring)
{
    stopKeyring();
    startKeyring(keyring);
}

// The bus process is untouched, so only the keyring daemon changes and clients stay connected to
// the same bus.
void KeyringSession::unlock()
{
    // What `gnome-keyring-daemon --replace --unlock` does, without its race: the new daemon asks
    // the old one to quit over the control socket and may find the bus name still taken.
    restart(Keyring::unlocked);
}

} // namespace orvo::test
