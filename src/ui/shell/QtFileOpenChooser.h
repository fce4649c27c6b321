// The import form's file dialog as a Qt widget.
#pragma once

#include "l10n/LanguageService.h"
#include "platform/FileOpenChooser.h"

#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

namespace orvo
{

class QtFileOpenChooser : public FileOpenChooser
{
public:
    // The dialog is shown over the parent (none: a free-standing window).
    explicit QtFileOpenChooser(QWidget* parent = nullptr);

    void chooseFile(const Request& request, Chosen done) override;

private:
    QPointer<QWidget> parent_;
};

// Qt's own texts (file dialogs, message-box buttons) in `language`: Qt's translation where Debian
// ships one (qt6-translations-l10n), the agent's own table where it does not (Uzbek). Replaces the
// one installed before.
void installQtTranslation(AppLanguage language);

// The dialog in the interface language: Qt's own texts (where Qt has a translation), the labels
// and buttons the dialog shows, and the file list's sizes and dates in the language's conventions.
// Used by the open and the save dialogs.
void localizeFileDialog(QFileDialog& dialog);
// A dialog over `parent` that deletes itself when closed, starting in the home folder, localized:
// an open dialog takes an existing file, a save dialog any name.
QFileDialog* newFileDialog(QWidget* parent, const QString& title, QFileDialog::AcceptMode mode);
// Opens the dialog and calls done once: with the chosen path when it is accepted, else with none.
void openAndAnswerOnce(QFileDialog* dialog, std::function<void(std::optional<std::filesystem::path>)> done);
// "Certificates (*.pem *.PEM …)" in the interface language: a description, then the patterns in
// both letter cases (file names on Linux keep their case).
QString describedFileFilter(const std::vector<std::string>& extensions);

} // namespace orvo
