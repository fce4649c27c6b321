#include "ui/shell/QuestionDialog.h"

#include "app/ClassicAppInfo.h"
#include "ui/shell/WindowAppearance.h"

#include <QGridLayout>
#include <QPushButton>

namespace orvo
{

namespace
{

// The question's colours in the appearance it opens in. Written out, not palette roles: under the
// style sheet of the window it opens over, Qt gives a widget back the palette of the desktop. The
// default button is filled with the agent's accent: white on it reads 5:1, and it stands 3:1 from
// the light and the dark window; the other has an outline in the text's colour.
QString questionStyle(bool dark)
{
    const QString window = dark ? QStringLiteral("#1e1e20") : QStringLiteral("#f5f5f7");
    const QString ink = dark ? QStringLiteral("#f2f2f7") : QStringLiteral("#1c1c1e");
    const QString focus = dark ? QStringLiteral("#8aa4ff") : QStringLiteral("#0a60c8");
    return QStringLiteral(R"(
QMessageBox { background: %1; }
QLabel { color: %2; background: transparent; border: none; }
QLabel#qt_msgbox_label { font-weight: bold; font-size: 15px; }
QPushButton {
    color: %2; background: %1; border: 1px solid %2; border-radius: 6px; padding: 6px 16px; min-width: 64px;
}
QPushButton:focus { border: 2px solid %3; }
QPushButton:default { color: #ffffff; background: rgb(61, 99, 224); border: 1px solid rgb(61, 99, 224); font-weight: bold; }
QPushButton:default:focus { border: 2px solid %2; }
)")
        .arg(window, ink, focus);
}

} // namespace

QMessageBox* ask(const Question& question, QWidget* parent, std::function<void(bool acted)> answered)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, ClassicAppInfo::dialogTitle(question.title), question.title,
        QMessageBox::NoButton, parent);
    box->setObjectName(QLatin1String(question.name));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The appearance the user chose; the desktop's for "system", as the main window takes it.
    applyAppearance(*box);
    box->setStyleSheet(questionStyle(box->palette().color(QPalette::Window).lightness() < 128));
    QStringList said;
    for (const QString& part : { question.text, question.detail })
        if (!part.isEmpty())
            said << part;
    if (!said.isEmpty())
        box->setInformativeText(said.join(QStringLiteral("\n\n")));
    if (question.selectable)
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* act = box->addButton(question.actTitle, question.actRole);
    act->setObjectName(QLatin1String(question.actName));
    QPushButton* keep = nullptr;
    if (!question.keepTitle.isEmpty()) {
        keep = box->addButton(question.keepTitle, QMessageBox::RejectRole);
        if (question.keepName)
            keep->setObjectName(QLatin1String(question.keepName));
        box->setEscapeButton(keep);
    } else {
        box->setEscapeButton(act);
    }
    QPushButton* chosen = (question.actIsDefault || !keep) ? act : keep;
    box->setDefaultButton(chosen);
    // Escape and the close button press the escape button: the other answer.
    QObject::connect(box, &QMessageBox::finished, box, [box, act, answered = std::move(answered)](int) {
        if (answered)
            answered(box->clickedButton() == act);
    });
    // Never narrower than its title: a box sized to its words has the title bar cut the agent's name.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        const QMargins margins = grid->contentsMargins();
        grid->addItem(new QSpacerItem(widthForTitle(*box) - margins.left() - margins.right(), 0, QSizePolicy::Fixed,
                          QSizePolicy::Minimum),
            grid->rowCount(), 0, 1, grid->columnCount());
    }
    box->setWindowModality(parent && question.blocksParent ? Qt::WindowModal : Qt::NonModal);
    if (question.showNow)
        box->show();
    chosen->setFocus(Qt::OtherFocusReason);
    return box;
}

} // namespace orvo
