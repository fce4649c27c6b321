// A private X display for desktop tests: Xvfb on a free display number (several test processes
// may run one at a time), an optional tray host, screenshots and xdotool.
#pragma once

#include "support/Process.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvo::test
{

class XvfbDisplay
{
public:
    // Xvfb, xdotool, trayer and ImageMagick's import are installed.
    static bool available();

    // Starts Xvfb (the size given, 24 bits) and waits until it accepts clients; throws when it cannot.
    explicit XvfbDisplay(const std::string& size = "1280x800");
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":<n>"
    const std::string& name() const { return name_; }
    // DISPLAY for child processes.
    Environment environment() const { return { { "DISPLAY", name_ } }; }

    // Starts trayer, a system-tray host, at the top right; throws when it cannot.
    void startTrayHost();
    // Starts openbox, so that windows get frames and focus as on a desktop; false without it.
    bool startWindowManager();

    // The whole screen as a PNG (ImageMagick's import); false when it fails.
    bool screenshot(const std::filesystem::path& file) const;
    // xdotool with the arguments on this display.
    ProcessResult xdotool(
        const std::vector<std::string>& arguments, std::chrono::seconds timeout = std::chrono::seconds(20)) const;
    // Freezes the X server for a while, as a loaded desktop is slow to map a window: requests made
    // meanwhile are answered afterwards. Returns at once; the server runs again after `pause`.
    void stall(std::chrono::milliseconds pause);

    // The first window whose name matches, waiting up to the time-out.
    std::optional<std::string> waitForWindow(
        const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until the window of that name and id is no longer shown; false after the time-out.
    bool waitForWindowGone(const std::string& name, const std::string& id,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    pid_t spawn(const std::vector<std::string>& argv, int displayFd = -1) const;
    static void stop(pid_t& pid);

    std::string name_;
    std::jthread resumer_;
    pid_t server_ = -1;
    pid_t trayHost_ = -1;
    pid_t windowManager_ = -1;
};

// What a screenshot shows beyond a blank frame.
struct PictureFacts {
    int width = 0;
    int height = 0;
    std::size_t distinctColours = 0;
    // Share of the pixels that differ from the most common colour.
    double foregroundShare = 0;
};
PictureFacts pictureFacts(const std::filesystem::path& png);

// The folder kept beside the test binaries for pictures a person may look at.
std::filesystem::path testArtifactFolder();

} // namespace orvo::test
