#include "ui/shell/BrowserTrustNotice.h"

#include "app/BrowserTrustControl.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "ui/shell/QuestionDialog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <algorithm>

namespace orvo::BrowserTrustNotice
{

namespace
{

// Where the notice's frame goes: centred on the window, but whole on that window's screen, its
// title bar in reach, even over a short window at the screen's top edge.
QPoint placeOver(const QWidget& box, const QWidget& window)
{
    const QRect outer = window.frameGeometry();
    QSize frame = box.frameGeometry().size();
    // Not framed yet: a usual title bar stands in for the window manager's frame.
    constexpr int assumedTitleBar = 32;
    if (frame.height() <= box.height())
        frame = box.size() + QSize(0, assumedTitleBar);
    QPoint topLeft = outer.center() - QPoint(frame.width() / 2, frame.height() / 2);
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return topLeft;
    const QRect area = screen->availableGeometry();
    topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
    topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    return topLeft;
}

} // namespace

void offerOnce(QWidget* parent)
{
    if (BrowserTrustControl::offered())
        return;
    // One offer at a time: a start from the menu while it waits brings it forward again.
    static QPointer<QMessageBox> waiting;
    if (waiting) {
        waiting->raise();
        waiting->activateWindow();
        return;
    }

    QMessageBox* box
        = ask({ .name = "browserTrustNotice",
                  .actName = "trustButton",
                  .keepName = "notNowButton",
                  .title = LanguageService::text("Trust in browsers"),
                  .text = LanguageService::text(
                      "Bank pages reach the agent over https://localhost. Add the agent's local authority to "
                      "your browsers (Chromium and Firefox) so that they connect without a certificate "
                      "warning? It can vouch for localhost only, and you can remove it in the settings."),
                  .actTitle = LanguageService::text("Trust in browsers"),
                  .keepTitle = LanguageService::text("Not now"),
                  .actIsDefault = true,
                  .blocksParent = false },
            parent, [](bool trusted) {
                // Asked once, whatever the answer, but only once answered: a notice closed unseen (the
                // agent quit meanwhile) comes again. The settings screen keeps both actions.
                BrowserTrustControl::markOffered();
                if (!trusted)
                    return;
                // Outlives the notice; gone once it has answered.
                auto* control = new BrowserTrustControl(QCoreApplication::instance());
                QObject::connect(control, &BrowserTrustControl::changed, control, [control] {
                    if (control->isBusy())
                        return;
                    // What was done, said the way the settings screen says it.
                    QString text;
                    if (control->errorMessage()) {
                        Log::debug("⚠️ Browser trust:", *control->errorMessage());
                        text = QString::fromStdString(*control->errorMessage());
                    } else {
                        QStringList names;
                        for (const auto& browser : control->trustedIn())
                            names << QString::fromStdString(browser);
                        text = names.isEmpty()
                            ? LanguageService::text("Not trusted in any browser")
                            : LanguageService::text("Trusted in: %1").arg(names.join(QStringLiteral(", ")));
                    }
                    ask({ .name = "browserTrustDone",
                            .actName = "okButton",
                            .title = LanguageService::text("Trust in browsers"),
                            .text = text,
                            .actTitle = LanguageService::text("OK"),
                            .blocksParent = false },
                        nullptr);
                    control->deleteLater();
                });
                control->trust();
            });
    waiting = box;
    Log::debug("🔐", "Offering to let the browsers trust the agent");
    // Centred on the window it belongs to once that has its place on the screen, and focused:
    // shown with the window, it would otherwise take the screen's corner and no keys.
    QTimer::singleShot(0, box, [box] {
        if (const QWidget* window = box->parentWidget(); window && window->isVisible())
            box->move(placeOver(*box, *window));
        box->raise();
        box->activateWindow();
    });
}

} // namespace orvo::BrowserTrustNotice
