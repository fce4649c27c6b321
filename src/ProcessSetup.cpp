#include "ProcessSetup.h"

#include "app/ClassicAppInfo.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "platform/AppConfig.h"
#include "platform/OpenFileLimit.h"
#include "platform/SettingsStore.h"
#include "root/Application.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"

#include <QApplication>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <string>

namespace orvo::ProcessSetup
{

namespace
{

// What a show came to, said as it is: a desktop that wants a token (Wayland) keeps the window of a
// start from a terminal, which has none, where it is.
const char* shownText(SingleInstance::Shown shown)
{
    switch (shown) {
    case SingleInstance::Shown::dialogWaits:
        return "OrvoTokenManager is already running, and a dialog waits for your answer, but the desktop kept it\n"
               "from coming forward. Open it from its notice (in GNOME, the list under the clock) or from the\n"
               "agent's status icon.\n";
    case SingleInstance::Shown::notBroughtForward:
        return "OrvoTokenManager is already running, but the desktop kept its window from coming forward.\n"
               "Open it from the agent's status icon or the desktop's list of windows.\n";
    case SingleInstance::Shown::broughtForward:
        break;
    }
    return "OrvoTokenManager is already running: its window is brought forward.\n";
}

// A later start on an installation whose agent runs: the request goes to that agent, and this
// process ends before it starts a server or opens a store.
int handOver(const std::filesystem::path& lockFolder, const std::filesystem::path& socketFolder,
    const std::string& name, const CommandLine& command)
{
    constexpr std::chrono::seconds wait { 30 };
    const bool quit = command.action == CommandLineAction::quit;
    // A start at login while the agent already runs: nothing to bring forward.
    if (command.background) {
        std::printf("OrvoTokenManager is already running.\n");
        return 0;
    }
    // The desktop's token for this start lets the running agent come to the front (Wayland, or
    // X11's startup notification).
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (!token || !*token)
        token = std::getenv("DESKTOP_STARTUP_ID");
    SingleInstance::Shown shown = SingleInstance::Shown::broughtForward;
    const auto handover = SingleInstance::send(lockFolder, socketFolder, name,
        quit ? SingleInstance::Request::quit : SingleInstance::Request::show, wait, token ? token : "", &shown);
    if (quit && handover != SingleInstance::Handover::done) {
        std::fprintf(stderr, "OrvoTokenManager is running, but it did not answer the request to quit.\n");
        return 1;
    }
    if (quit)
        std::printf("OrvoTokenManager has quit.\n");
    else if (handover == SingleInstance::Handover::done)
        std::printf("%s", shownText(shown));
    else
        std::printf("OrvoTokenManager is already running.\n");
    return 0;
}

// A command that reaches this agent from another terminal: an installed agent by its name, one run
// from its build folder by its path.
std::string quitCommand()
{
    const char* searchPath = std::getenv("PATH");
    return commandToRun(QCoreApplication::applicationFilePath().toStdString(), searchPath ? searchPath : "", "--quit");
}

void sayWhereItListens(Application& application)
{
    const auto& http = application.httpServer();
    std::string webSocket;
    for (const quint16 port : application.webSocketServer().listeningPorts())
        webSocket += (webSocket.empty() ? "" : ", ") + std::string("ws://127.0.0.1:") + std::to_string(port);
    std::printf("OrvoTokenManager is listening on\n"
                "  HTTP       http://127.0.0.1:%u\n"
                "  HTTPS      https://localhost:%u%s\n"
                "  WebSocket  %s\n"
                "Stop it with Ctrl+C or %s.\n",
        unsigned(http.port()), unsigned(http.httpsPort()), http.isHTTPSRunning() ? "" : " (once its identity is made)",
        webSocket.empty() ? "not running" : webSocket.c_str(), quitCommand().c_str());
    std::fflush(stdout);
}

} // namespace

std::optional<int> answerAlone(const CommandLine& command, int argc, char* argv[])
{
    switch (command.action) {
    case CommandLineAction::version:
        std::printf("%s", versionText(PROJECT_VERSION).c_str());
        return 0;
    case CommandLineAction::help:
        std::printf("%s", usageText().c_str());
        return 0;
    case CommandLineAction::refused:
        std::fprintf(stderr, "OrvoTokenManager: %s\n\n%s", command.refusal.c_str(), usageText().c_str());
        return 2;
    case CommandLineAction::trustBrowsers:
    case CommandLineAction::untrustBrowsers:
        return runBrowserTrustCommand(argc, argv, command.action == CommandLineAction::trustBrowsers);
    case CommandLineAction::run:
    case CommandLineAction::quit:
        break;
    }
    return std::nullopt;
}

bool prepare()
{
    // A page's large message (up to 16 MiB, held in several buffers on its way) is mapped on its
    // own and unmapped when freed. By default glibc raises this threshold to the largest block
    // freed, after which such buffers stay in the heap and the agent keeps hundreds of megabytes
    // a page made it allocate once.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    // Settings, data and logs live only in private folders: without them the agent does not start.
    try {
        SettingsStore::shared();
        Paths::applicationSupport();
        Paths::logs();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "OrvoTokenManager cannot start: %s\n", error.what());
        return false;
    }

    // Without a display the agent still serves pages; its dialogs render offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

void nameApplication(QApplication& app)
{
    QApplication::setApplicationName("OrvoTokenManager");
    QApplication::setOrganizationName("OrvoTokenManager");
    QApplication::setApplicationVersion(PROJECT_VERSION);
    // The desktop file installed beside the program: GNOME takes the agent's icon and name from it
    // and matches its windows and notifications to it.
    QGuiApplication::setDesktopFileName(QStringLiteral("uz.orvo.OrvoTokenManager"));
#ifdef ORVO_BUILD_NUMBER
    app.setProperty(ClassicAppInfo::buildNumberProperty, QStringLiteral(ORVO_BUILD_NUMBER));
#else
    (void)app;
#endif
    QApplication::setQuitOnLastWindowClosed(false);
}

std::optional<int> claimInstallation(const CommandLine& command, std::unique_ptr<SingleInstance>& instance)
{
    // One agent per installation: the lock is taken before anything of the installation is opened.
    // It lives in the installation's own folder, which every start finds: a runtime folder depends
    // on the session's environment, and two starts that disagreed on it would both run.
    try {
        const auto lockFolder = Paths::applicationSupport();
        const auto socketFolder = Paths::runtime();
        const auto name = Paths::instanceName(lockFolder);
        instance = SingleInstance::claim(lockFolder, socketFolder, name);
        if (!instance)
            return handOver(lockFolder, socketFolder, name, command);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "OrvoTokenManager cannot start: %s\n", error.what());
        return 1;
    }
    if (command.action == CommandLineAction::quit) {
        std::fprintf(stderr, "OrvoTokenManager is not running.\n");
        return 1;
    }
    // Said where the person who started it looks: without the socket, neither --quit nor a start
    // from the menu reaches this agent.
    if (std::string why; !instance->listen(&why))
        std::fprintf(
            stderr, "OrvoTokenManager: later starts (--quit, the menu) cannot reach this agent: %s\n", why.c_str());
    return std::nullopt;
}

void prepareRun()
{
    // Background calls wait on tokens and files as much as they compute: a pool sized by the CPU
    // count alone would let one slow token call hold up every other on a small machine. On a single
    // CPU the spare threads also keep signing while the main thread answers (bench/http-signmsg).
    constexpr int fewestBackgroundThreads = 4;
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(QThread::idealThreadCount(), fewestBackgroundThreads));

    AppConfig::registerDefaults();
    Log::debug("🚀", "OrvoTokenManager starting");
    OpenFileLimit::raiseToHardLimit();
}

void sayWhereItListensOnceStarted(Application& application)
{
    QObject::connect(
        &application, &Application::serversStarted, &application, [&application] { sayWhereItListens(application); });
}

} // namespace orvo::ProcessSetup
