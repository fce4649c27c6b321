#include "ui/shell/BrowserTrustNotice.h"

#include "app/BrowserTrustControl.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace orvo::BrowserTrustNotice
{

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

    auto* box = new QMessageBox(QMessageBox::Question, LanguageService::text("Trust in browsers"),
        LanguageService::text("Bank pages reach the agent over https://localhost. Add the agent's local authority to "
                              "your browsers (Chromium and Firefox) so that they connect without a certificate "
                              "warning? It can vouch for localhost only, and you can remove it in the settings."),
        QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("browserTrustNotice"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QPushButton* trust = box->addButton(LanguageService::text("Trust in browsers"), QMessageBox::AcceptRole);
    box->addButton(LanguageService::text("Not now"), QMessageBox::RejectRole);
    box->setDefaultButton(trust);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [trust](QAbstractButton* clicked) {
        // Asked once, whatever the answer, but only once answered: a notice closed unseen (the
        // agent quit meanwhile) comes again. The settings screen keeps both actions.
        BrowserTrustControl::markOffered();
        if (clicked != trust)
            return;
        // Outlives the box; gone once it has answered.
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
                text = names.isEmpty() ? LanguageService::text("Not trusted in any browser")
                                       : LanguageService::text("Trusted in: %1").arg(names.join(QStringLiteral(", ")));
            }
            auto* done = new QMessageBox(control->errorMessage() ? QMessageBox::Warning : QMessageBox::Information,
                LanguageService::text("Trust in browsers"), text);
            done->setAttribute(Qt::WA_DeleteOnClose);
            done->setWindowModality(Qt::NonModal);
            done->show();
            control->deleteLater();
        });
        control->trust();
    });
    waiting = box;
    Log::debug("🔐", "Offering to let the browsers trust the agent");
    box->show();
    // Centred on the window it belongs to once that has its place on the screen, and focused:
    // shown with the window, it would otherwise take the screen's corner and no keys.
    QTimer::singleShot(0, box, [box] {
        if (const QWidget* window = box->parentWidget(); window && window->isVisible())
            box->move(window->frameGeometry().center() - box->rect().center());
        box->raise();
        box->activateWindow();
    });
}

} // namespace orvo::BrowserTrustNotice
