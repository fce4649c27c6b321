// A warning that asks before something is done that the user may not mean: Cancel is the default,
// so that Return as it opens, Escape or closing the window leave things as they are.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace orvo
{

struct WarningQuestion {
    // Object names, for tests and for the keyboard walk.
    const char* name;
    const char* actName;
    const char* keepName;
    QString title;
    QString text;
    // Said under the text; none when empty.
    QString detail;
    QString actTitle;
    QMessageBox::ButtonRole actRole;
};

// Opens the question over `parent` with the act's button and Cancel, the text plain; `answered`
// says whether the act's button was pressed. Never blocks: the question is a window of its own,
// deleted once answered.
QMessageBox* askWarning(const WarningQuestion& question, QWidget* parent, std::function<void(bool acted)> answered);

} // namespace orvo
