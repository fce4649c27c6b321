#include "ui/shell/QtFileSaveChooser.h"

#include "app/ClassicAppInfo.h"
#include "l10n/LanguageService.h"
#include "ui/shell/QtFileOpenChooser.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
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
    installQtTranslation(LanguageService::shared().currentLanguage());
    auto* box = new QMessageBox(QMessageBox::Warning, ClassicAppInfo::dialogTitle(LanguageService::text(message)),
        LanguageService::text(message), QMessageBox::Ok, parent_);
    box->setObjectName(QStringLiteral("exportNotice"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A text from the export's own table is translated; an error the system gave stays as it is.
    box->setInformativeText(QString::fromStdString(
        LanguageService::hasText(informativeText) ? LanguageService::l(informativeText) : informativeText));
    box->open();
}

void QtFileSaveChooser::reportSaved(const std::filesystem::path& file)
{
    installQtTranslation(LanguageService::shared().currentLanguage());
    const QString saved = LanguageService::text("The log was saved to:");
    auto* box = new QMessageBox(
        QMessageBox::Information, ClassicAppInfo::dialogTitle(saved), saved, QMessageBox::Ok, parent_);
    box->setObjectName(QStringLiteral("exportSaved"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(QString::fromStdString(file.string()));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
}

void QtFileSaveChooser::revealFolder(const std::filesystem::path& folder)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

} // namespace orvo
