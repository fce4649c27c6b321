/*
 * Runs a private Xvfb server and the programs tests drive on it. The constructor starts Xvfb with
 * -displayfd and reads its display number from a pipe. Every later child (tray host, window
 * manager, xdotool, import) then gets DISPLAY set to that name through environment(). The wait
 * helpers poll xdotool under deadlines stretched by scaled(). The destructor joins any pending
 * resume thread before ending the window manager, tray host and server process groups.
 */
#include "support/XvfbDisplay.h"

#include "support/BuildLocations.h"
#include "support/TestTime.h"

#include <QColor>
#include <QImage>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvo::test
{

namespace
{

bool installed(const char* program)
{
    return ::access(program, X_OK) == 0;
}

} // namespace

bool XvfbDisplay::available()
{
    return installed("/usr/bin/Xvfb") && installed("/usr/bin/xdotool") && installed("/usr/bin/trayer")
        && installed("/usr/bin/import");
}

pid_t XvfbDisplay::spawn(const std::vector<std::string>& argv, int displayFd) const
{
    SpawnOptions options { .env = environment(), .unset = { "DISPLAY" } };
    // name_ is empty only while the constructor spawns Xvfb, so no empty DISPLAY is passed then;
    // "unset" still drops the test's own DISPLAY.
    if (name_.empty())
        options.env.clear();
    // The pipe's write end becomes Xvfb's fd 3, the one named by -displayfd.
    if (displayFd >= 0)
        options.descriptors.emplace_back(3, displayFd);
    return spawnProcess(argv, options);
}

XvfbDisplay::XvfbDisplay(const std::string& size)
{
    // Xvfb picks a free display number itself and writes it to fd 3 once it accepts clients.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe for Xvfb");
    server_
        = spawn({ "/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", size + "x24", "-nolisten", "tcp", "-dpi", "96" },
            ends[1]);
    ::close(ends[1]);
    // The parent's write end is already closed, so a Xvfb that dies without writing gives end of
    // file here instead of a 20 s wait.
    std::string number;
    pollfd wait { ends[0], POLLIN, 0 };
    // Each byte may take up to 20 s, and the number ends at a newline: "1\n" gives the name ":1".
    // A time-out, end of file or error keeps what was read so far.
    while (::poll(&wait, 1, 20000) > 0) {
        char c = 0;
        if (::read(ends[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(ends[0]);
    // No digits means Xvfb never accepted clients; it is stopped so no server outlives the throw.
    if (number.empty()) {
        stop(server_);
        throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay()
{
    if (resumer_.joinable())
        resumer_.join();
    stop(windowManager_);
    stop(trayHost_);
    stop(server_);
}

void XvfbDisplay::stall(std::chrono::milliseconds pause)
{
    // The previous stall's thread is joined first, so stalls never overlap and an earlier SIGCONT
    // cannot cut a new pause short.
    if (resumer_.joinable())
        resumer_.join();
    ::kill(server_, SIGSTOP);
    resumer_ = std::jthread([server = server_, pause] {
        std::this_thread::sleep_for(pause);
        ::kill(server, SIGCONT);
    });
}

bool XvfbDisplay::startWindowManager()
{
    if (!installed("/usr/bin/openbox"))
        return false;
    windowManager_ = spawn({ "/usr/bin/openbox", "--sm-disable" });
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < deadline) {
        // The desktop count is an EWMH property only a window manager sets.
        const ProcessResult desktops = xdotool({ "get_num_desktops" }, std::chrono::seconds(5));
        // Until openbox sets the property, xdotool fails or prints "0"; any other first digit, as
        // in "4", means the manager is up.
        if (desktops.exitCode == 0 && !desktops.out.empty() && desktops.out.front() != '0')
            return true;
        // openbox has exited; its pid is cleared so the destructor does not try to stop it again.
        if (reapProcessGroup(windowManager_, false)) {
            windowManager_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // At the deadline openbox still runs but has not been confirmed, and this counts as started.
    return true;
}

void XvfbDisplay::stop(pid_t& pid)
{
    endProcessGroup(pid, std::chrono::seconds(2));
    pid = -1;
}

void XvfbDisplay::startTrayHost()
{
    // On a loaded machine trayer now and then ends before its panel shows; another one is started.
    for (int attempt = 0; attempt < 3; ++attempt) {
        trayHost_ = spawn({ "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
            "--height", "28", "--transparent", "false", "--tint", "0xd8dde3", "--SetDockType", "false",
            "--SetPartialStrut", "false" });
        const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
        while (std::chrono::steady_clock::now() < deadline) {
            // Short 500 ms searches for trayer's "panel" window alternate with checks for an
            // exited trayer, so a dead one is replaced without waiting out the full deadline.
            if (waitForWindow("panel", std::chrono::milliseconds(500)))
                return;
            if (reapProcessGroup(trayHost_, false)) {
                trayHost_ = -1;
                break;
            }
        }
        // A trayer whose panel never showed is stopped before the next of three tries.
        stop(trayHost_);
    }
    throw std::runtime_error("trayer did not come up");
}

bool XvfbDisplay::screenshot(const std::filesystem::path& file) const
{
    std::filesystem::create_directories(file.parent_path());
    const ProcessResult result
        = runProcess({ "/usr/bin/import", "-window", "root", file.string() }, { .env = environment() });
    return result.exitCode == 0 && std::filesystem::exists(file);
}

ProcessResult XvfbDisplay::xdotool(const std::vector<std::string>& arguments, std::chrono::seconds timeout) const
{
    std::vector<std::string> argv { "/usr/bin/xdotool" };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, { .env = environment(), .timeout = timeout });
}

std::optional<std::string> XvfbDisplay::waitForWindow(const std::string& name, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        const ProcessResult found = xdotool({ "search", "--onlyvisible", "--name", name });
        if (found.exitCode == 0 && !found.out.empty())
            return found.out.substr(0, found.out.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

bool XvfbDisplay::waitForWindowGone(
    const std::string& name, const std::string& id, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        const ProcessResult found = xdotool({ "search", "--onlyvisible", "--name", name });
        // The added newlines make the id match whole lines only, so id "12" is not found in "123".
        // Empty or failed output also counts as gone.
        if (("\n" + found.out).find("\n" + id + "\n") == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

PictureFacts pictureFacts(const std::filesystem::path& png)
{
    PictureFacts facts;
    const QImage image(QString::fromStdString(png.string()));
    if (image.isNull())
        return facts;
    facts.width = image.width();
    facts.height = image.height();
    std::map<QRgb, std::size_t> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++colours[image.pixel(x, y)];
    }
    facts.distinctColours = colours.size();
    std::size_t most = 0;
    for (const auto& [colour, count] : colours)
        most = std::max(most, count);
    const double all = double(image.width()) * image.height();
    // One minus the share of the most common colour: 100 pixels, 90 of them background, gives 0.1.
    // An unreadable file leaves every fact at zero.
    facts.foregroundShare = all > 0 ? (all - double(most)) / all : 0;
    return facts;
}

std::filesystem::path testArtifactFolder()
{
    return ORVO_TEST_ARTIFACT_DIR;
}

} // namespace orvo::test
