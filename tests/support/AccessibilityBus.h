// A session bus of the test's own with the accessibility bus switched on, for an agent a test reads
// as a screen reader does (python3-pyatspi). It is switched on before the agent starts: a Qt
// program that finds it off never joins. What the bus starts (the accessibility bus and its
// registry) lives in the bus's process group and in the folder given.
#pragma once

#include "support/Process.h"
#include "support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvo::test
{

class AccessibilityBus
{
public:
    // What is missing to run one, or nothing.
    static std::optional<std::string> missing()
    {
        for (const char* program : { "/usr/bin/dbus-daemon", "/usr/bin/gdbus", "/usr/libexec/at-spi-bus-launcher" }) {
            if (!std::filesystem::exists(program))
                return std::string(program) + " (dbus, libglib2.0-bin, at-spi2-core)";
        }
        if (runProcess({ "/usr/bin/python3", "-c", "import pyatspi" }).exitCode != 0)
            return std::string("python3-pyatspi");
        return std::nullopt;
    }

    // Throws std::runtime_error when the bus does not start or refuses to switch it on.
    explicit AccessibilityBus(const TempDir& folder)
    {
        const auto runtime = folder / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        address_ = "unix:path=" + (folder / "bus").string();
        environment_ = { { "XDG_RUNTIME_DIR", runtime.string() }, { "HOME", folder.path().string() },
            { "XDG_CONFIG_HOME", (folder / "config").string() }, { "XDG_CACHE_HOME", (folder / "cache").string() },
            { "DBUS_SESSION_BUS_ADDRESS", address_ } };
        bus_ = spawnProcess({ "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_ },
            SpawnOptions { .env = environment_ });
        if (!waitForListener(folder / "bus", std::chrono::seconds(10)))
            throw std::runtime_error("the session bus did not start");
        const ProcessResult enabled = runProcess(
            { "/usr/bin/gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>" },
            ProcessOptions { .env = environment_ });
        if (enabled.exitCode != 0)
            throw std::runtime_error("the accessibility bus was not switched on: " + enabled.err);
    }

    ~AccessibilityBus()
    {
        if (bus_ > 0)
            endProcessGroup(bus_, std::chrono::seconds(5));
    }

    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // DBUS_SESSION_BUS_ADDRESS for the agent.
    const std::string& address() const { return address_; }
    // What a reader of the tree runs with.
    const Environment& environment() const { return environment_; }

private:
    pid_t bus_ = -1;
    std::string address_;
    Environment environment_;
};

} // namespace orvo::test
