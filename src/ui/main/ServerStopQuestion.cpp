#include "ui/main/ServerStopQuestion.h"

#include "app/ClassicAppInfo.h"
#include "l10n/LanguageService.h"

#include <QMessageBox>
#include <QPushButton>

namespace orvo
{

QMessageBox* askToStopServers(QWidget* parent, std::function<void()> stop)
{
    const QString question = LanguageService::text("Stop the servers?");
    auto* box = new QMessageBox(
        QMessageBox::Warning, ClassicAppInfo::dialogTitle(question), question, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("stopServersQuestion"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(
        LanguageService::text("Pages in the browser cannot reach the agent until you start the servers again."));
    QPushButton* confirm = box->addButton(LanguageService::text("Stop Servers"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmStopButton"));
    QPushButton* keep = box->addButton(LanguageService::text("Cancel"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepRunningButton"));
    // Return on the question as it opens, and Escape, keep the servers running.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    keep->setFocus();
    QObject::connect(box, &QMessageBox::finished, box, [box, confirm, stop = std::move(stop)](int) {
        if (box->clickedButton() == confirm && stop)
            stop();
    });
    box->open();
    return box;
}

} // namespace orvo
