// Entry point of the signing agent.
#include "app/Application.h"
#include "app/ClassicAppInfo.h"
#include "app/TerminationSignals.h"
#include "core/Log.h"
#include "platform/AppConfig.h"
#include "platform/OpenFileLimit.h"
#include "platform/Paths.h"
#include "ui/main/ClassicMainWindow.h"
#include "ui/virtual/VirtualTokenView.h"

#include <QApplication>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>

int main(int argc, char* argv[])
{
    using namespace orvo;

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
        return 1;
    }

    // Without a display the agent still serves pages; its dialogs render offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    QApplication::setApplicationName("OrvoTokenManager");
    QApplication::setOrganizationName("OrvoTokenManager");
    QApplication::setApplicationVersion(PROJECT_VERSION);
#ifdef ORVO_BUILD_NUMBER
    app.setProperty(ClassicAppInfo::buildNumberProperty, QStringLiteral(ORVO_BUILD_NUMBER));
#endif
    QApplication::setQuitOnLastWindowClosed(false);
    // Background calls wait on tokens and files as much as they compute: a pool sized by the CPU
    // count alone would let one slow token call hold up every other on a small machine. On a single
    // CPU the spare threads also keep signing while the main thread answers (bench/http-signmsg).
    constexpr int fewestBackgroundThreads = 4;
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(QThread::idealThreadCount(), fewestBackgroundThreads));

    AppConfig::registerDefaults();
    Log::debug("🚀", "OrvoTokenManager starting");
    OpenFileLimit::raiseToHardLimit();

    // A signal ends the agent the way the menu's quit does: the loop returns, then stop().
    TerminationSignals termination { SIGTERM, SIGINT };
    QObject::connect(&termination, &TerminationSignals::received, &app, [](int number) {
        Log::debug("🛑", TerminationSignals::name(number), "received, quitting");
        QCoreApplication::quit();
    });

    Application application;
    MainWindowServices services = application.mainWindowServices();
    // The virtual-token manager sits above the main window's library; the panel gets it here.
    services.virtualTokenScreen
        = [&application](const QString& title, std::function<void()> onClose, QWidget* parent) -> QWidget* {
        return new VirtualTokenView(title, std::move(onClose),
            { application.virtualTokens(), application.kmsClient(), application.virtualPinAge(), application.language(),
                &application.activeCertificate() },
            parent);
    };
    ClassicMainWindow window(std::move(services));
    application.start();
    // Offscreen there is nobody to see it; the status menu's requests still bring it up.
    if (QApplication::platformName() != QLatin1String("offscreen"))
        window.activate();
    const int status = app.exec();
    application.stop();
    return status;
}
