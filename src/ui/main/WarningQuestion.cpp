/*
 * Builds a warning box from a WarningQuestion, with the act's button and a translated Cancel that
 * takes Return, Escape and focus. It opens the box without blocking and reports through `answered`
 * whether the act's button was the one clicked.
 */
#include "ui/main/WarningQuestion.h"

#include "l10n/LanguageService.h"

#include <QPushButton>

namespace orvo
{

QMessageBox* askWarning(const WarningQuestion& question, QWidget* parent, std::function<void(bool acted)> answered)
{
    auto* box = new QMessageBox(QMessageBox::Warning, question.title, question.text, QMessageBox::NoButton, parent);
    box->setObjectName(QLatin1String(question.name));
    // Plain text, so markup in the question's strings is shown as written.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (!question.detail.isEmpty())
        box->setInformativeText(question.detail);
    QPushButton* act = box->addButton(question.actTitle, question.actRole);
    act->setObjectName(QLatin1String(question.actName));
    QPushButton* keep = box->addButton(LanguageService::text("Cancel"), QMessageBox::RejectRole);
    keep->setObjectName(QLatin1String(question.keepName));
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    keep->setFocus();
    QObject::connect(box, &QMessageBox::finished, box,
        [box, act, answered = std::move(answered)](int) { answered(box->clickedButton() == act); });
    box->open();
    return box;
}

} // namespace orvo
