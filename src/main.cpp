// Entry point of the signing agent: the process set-up (ProcessSetup), the composition root and
// the main window, and the event loop between start() and stop().
#include "ProcessSetup.h"
#include "app/TerminationSignals.h"
#include "core/BlockingThreads.h"
#include "core/Log.h"
#include "root/Application.h"
#include "ui/main/ClassicMainWindow.h"
#include "ui/shell/BrowserTrustNotice.h"
#include "ui/shell/DialogAttention.h"
#include "ui/virtual/VirtualTokenView.h"

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace orvo;

// A later start asked for the window: the dialog that waits for the person comes first (a second
// start is how many look for it). Where the desktop decides whether a window may come forward
// (Wayland: only with its token, which a start from a terminal lacks), the later start is told
// what came of it; elsewhere the request is the window manager's to honour.
void showForLaterStart(ClassicMainWindow& window, DialogAttention& attention, const QString& activationToken,
    const SingleInstance::ShowAnswer& answer)
{
    Log::debug("🪟",
        activationToken.isEmpty() ? "Another start asked for the window"
                                  : "Another start asked for the window, with an activation token");
    QWidget* dialog = attention.openDialog();
    if (dialog) {
        attention.raise(activationToken);
    } else {
        window.show();
        DialogAttention::prepareActivation(&window, activationToken);
        window.activate();
        // An agent started at login has not made the offer yet: a start from the menu makes it.
        BrowserTrustNotice::offerOnce(&window);
    }
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        answer(SingleInstance::Shown::broughtForward);
        return;
    }
    constexpr std::chrono::milliseconds wait { 1500 };
    const bool waits = dialog != nullptr;
    DialogAttention::whenActivated(
        dialog ? dialog : static_cast<QWidget*>(&window), wait, [answer, waits](bool active) {
            Log::debug("🪟", active ? "The window came forward" : "The desktop kept the window from coming forward");
            answer(active   ? SingleInstance::Shown::broughtForward
                    : waits ? SingleInstance::Shown::dialogWaits
                            : SingleInstance::Shown::notBroughtForward);
        });
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace orvo;
    const CommandLine command = parseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (const std::optional<int> status = ProcessSetup::answerAlone(command, argc, argv))
        return *status;
    if (!ProcessSetup::prepare())
        return 1;

    // Before the application: its threads are joined after everything else has ended.
    const BlockingThreads::JoinAtExit joinThreads { std::chrono::seconds(2) };
    QApplication app(argc, argv);
    ProcessSetup::nameApplication(app);
    std::unique_ptr<SingleInstance> instance;
    if (const std::optional<int> status = ProcessSetup::claimInstallation(command, instance))
        return *status;
    ProcessSetup::prepareRun();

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
    QObject::connect(instance.get(), &SingleInstance::showRequested, &window,
        [&window, &application](const QString& activationToken, const SingleInstance::ShowAnswer& answer) {
            showForLaterStart(window, application.dialogAttention(), activationToken, answer);
        });
    QObject::connect(instance.get(), &SingleInstance::quitRequested, &app, [] {
        Log::debug("🛑", "Another start asked the agent to quit");
        QCoreApplication::quit();
    });
    const bool offscreen = QApplication::platformName() == QLatin1String("offscreen");
    if (offscreen)
        ProcessSetup::sayWhereItListensOnceStarted(application);
    // Offscreen there is nobody to see it, and a start at login waits in the tray; the status
    // menu's requests still bring it up.
    const bool showWindow = !offscreen && !command.background;
    application.start(showWindow);
    if (showWindow) {
        window.activate();
        // In front of the window, never behind it.
        BrowserTrustNotice::offerOnce(&window);
    }
    const int status = app.exec();
    application.stop();
    return status;
}
