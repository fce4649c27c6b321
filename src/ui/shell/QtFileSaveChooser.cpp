/*
 * Provides the log export's save dialog and notices. chooseSaveLocation reuses the open chooser's
 * localized, self-deleting dialog in save mode, pre-filling the suggested name and placing an
 * optional note under the file list, and reports one path or none. showNotice and reportSaved
 * install the Qt translation first, then open a non-blocking ask() notice. revealFolder hands the
 * folder to the desktop.
 */
#include "ui/shell/QtFileSaveChooser.h"

#include "app/ClassicAppInfo.h"
#include "l10n/LanguageService.h"
#include "ui/shell/QtFileOpenChooser.h"
#include "ui/shell/QuestionDialog.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QUrl>
#include <memory>

namespace orvo
{

QtFileSaveChooser::QtFileSaveChooser(QWidget* parent)
    : parent_(parent)
{
}

void QtFileSaveChooser::chooseSaveLocation(const Request& request, Chosen done)
{
    // The built-in dialog (so that the message can sit under the file list), in the interface language.
    auto* dialog = newFileDialog(parent_, LanguageService::text(request.title), QFileDialog::AcceptSave);
    dialog->selectFile(QString::fromStdString(request.suggestedName));
    // The note is added only when the dialog's layout is a grid, which Qt's own (non-native)
    // dialog uses. It goes on a new last row spanning every column.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()); grid && !request.message.empty()) {
        auto* label = new QLabel(LanguageService::text(request.message), dialog);
        label->setObjectName(QStringLiteral("saveNote"));
        label->setWordWrap(true);
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    }
    openAndAnswerOnce(dialog, std::move(done));
}

void QtFileSaveChooser::showNotice(const std::string& message, const std::string& informativeText)
{
    // Installed before the box is built, so the Qt texts the box takes from the translator follow
    // the current language.
    installQtTranslation(LanguageService::shared().currentLanguage());
    // A text from the export's own table is translated; an error the system gave stays as it is.
    ask({ .name = "exportNotice",
            .actName = "okButton",
            .title = LanguageService::text(message),
            .text = QString::fromStdString(
                LanguageService::hasText(informativeText) ? LanguageService::l(informativeText) : informativeText),
            .actTitle = LanguageService::text("OK") },
        parent_);
}

void QtFileSaveChooser::reportSaved(const std::filesystem::path& file)
{
    installQtTranslation(LanguageService::shared().currentLanguage());
    ask({ .name = "exportSaved",
            .actName = "okButton",
            .title = LanguageService::text("The log was saved to:"),
            .text = QString::fromStdString(file.string()),
            .actTitle = LanguageService::text("OK"),
            .selectable = true },
        parent_);
}

void QtFileSaveChooser::revealFolder(const std::filesystem::path& folder)
{
    // The folder is opened as a local file URL by whatever the desktop associates with folders.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

} // namespace orvo
