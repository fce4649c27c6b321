// The agent's own question window, for every question and notice outside the PIN and consent
// dialogs: the appearance the user chose, in colours of its own (never a style of the window it
// opens over, such as a dark main window's white labels), a bold heading, the text, its buttons,
// and the agent's name in the window title.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace orvo
{

struct Question {
    // Object names, for tests and for the keyboard walk.
    const char* name;
    const char* actName;
    const char* keepName = nullptr;
    // The heading, and with the agent's name the window's title.
    QString title;
    // Said under the heading; none when empty.
    QString text;
    QString detail;
    QString actTitle;
    QMessageBox::ButtonRole actRole = QMessageBox::AcceptRole;
    // The other answer; a notice has only the act's button when this is empty.
    QString keepTitle;
    // Return presses the act's button; otherwise the other one (Cancel), so that Return as it
    // opens leaves things as they are.
    bool actIsDefault = false;
    // The texts can be selected and copied (a path).
    bool selectable = false;
    // The window it opens over takes no input until answered; an offer that can wait leaves it free.
    bool blocksParent = true;
    // Shown at once; otherwise the caller shows it when its time has come.
    bool showNow = true;
};

// Opens the question over `parent` (or alone when null) without blocking; `answered` says whether
// the act's button was pressed (the other one, Escape and the window's close button are not).
// The window is deleted once answered.
QMessageBox* ask(const Question& question, QWidget* parent, std::function<void(bool acted)> answered = {});

} // namespace orvo
