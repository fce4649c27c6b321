/*
 * Opens Qt's own file dialog for choosing a file to open, with its labels and Qt's built-in texts
 * in the app's current language. newFileDialog builds a dialog that deletes itself on close, and
 * localizeFileDialog sets its labels. openAndAnswerOnce shows it without blocking and passes the
 * chosen path, or none, to a callback once. The name filter lists each extension in lower and
 * upper case.
 */
#include "app/QtFileOpenChooser.h"

#include "l10n/LanguageService.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QTranslator>
#include <algorithm>
#include <memory>
#include <optional>

namespace orvo
{

namespace
{

// Qt's own texts (column names, tooltips, message-box buttons) for the language chosen now.
void useQtTranslation(AppLanguage language)
{
    // These statics persist between dialogs, so the Qt translator is loaded again only when the
    // language changes.
    static QTranslator* installed = nullptr;
    static std::optional<AppLanguage> loaded;
    if (loaded == language)
        return;
    // The language is recorded before loading, so a failed load is not retried for the same
    // language.
    loaded = language;
    if (installed) {
        // The translator is removed before it is deleted, so the application never holds a deleted
        // translator.
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    // English uses Qt's built-in texts and needs no translator.
    if (language == AppLanguage::english)
        return;
    auto translator = std::make_unique<QTranslator>();
    const QString code = QString::fromLatin1(rawValue(language).data(), qsizetype(rawValue(language).size()));
    // If loading fails, the unique_ptr frees the translator and Qt's English texts stay.
    if (translator->load(QStringLiteral("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        installed = translator.release();
        QCoreApplication::installTranslator(installed);
    }
}

} // namespace

void openAndAnswerOnce(QFileDialog* dialog, std::function<void(std::optional<std::filesystem::path>)> done)
{
    // The callback is shared and emptied after its first call, so a second finished signal answers
    // nothing.
    auto callback = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, callback](int result) {
        if (!*callback)
            return;
        // It is moved out first, so a call made from inside the callback finds it empty.
        auto chosen = std::move(*callback);
        *callback = nullptr;
        const QStringList files = dialog->selectedFiles();
        // Only an accepted dialog with a non-empty first selection gives a path; a cancel or an
        // empty selection gives nullopt.
        if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
            chosen(std::filesystem::path(files.front().toStdString()));
        else
            chosen(std::nullopt);
    });
    // open() returns at once, and the answer arrives later through finished.
    dialog->open();
}

void localizeFileDialog(QFileDialog& dialog)
{
    useQtTranslation(LanguageService::shared().currentLanguage());
    // Qt's dialog, so that its labels can be set; a desktop's own dialog speaks the desktop's language.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::LookIn, LanguageService::text("Look in:"));
    dialog.setLabelText(QFileDialog::FileName, LanguageService::text("File name:"));
    dialog.setLabelText(QFileDialog::FileType, LanguageService::text("Files of type:"));
    // The accept label depends on the accept mode, which must be set before this call.
    dialog.setLabelText(
        QFileDialog::Accept, LanguageService::text(dialog.acceptMode() == QFileDialog::AcceptSave ? "Save" : "Open"));
    dialog.setLabelText(QFileDialog::Reject, LanguageService::text("Cancel"));
}

QFileDialog* newFileDialog(QWidget* parent, const QString& title, QFileDialog::AcceptMode mode)
{
    auto* dialog = new QFileDialog(parent, title);
    // The dialog deletes itself on close, and the connection to finished ends with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(mode);
    // Saving allows a new name; opening needs an existing file.
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setDirectory(QDir::homePath());
    localizeFileDialog(*dialog);
    return dialog;
}

QString describedFileFilter(const std::vector<std::string>& extensions)
{
    QStringList patterns;
    for (const auto& extension : extensions) {
        const QString e = QString::fromStdString(extension);
        // For example, {"pem", "pfx"} gives *.pem *.PEM *.pfx *.PFX.
        patterns << QStringLiteral("*.") + e.toLower() << QStringLiteral("*.") + e.toUpper();
    }
    // The check is case-sensitive, so only lowercase pfx or p12 gives the key-container
    // description.
    const bool withKeys = std::any_of(
        extensions.begin(), extensions.end(), [](const std::string& e) { return e == "pfx" || e == "p12"; });
    return LanguageService::text(withKeys ? "Certificates and key containers" : "Certificates") + QStringLiteral(" (")
        + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QtFileOpenChooser::QtFileOpenChooser(QWidget* parent)
    : parent_(parent)
{
}

void QtFileOpenChooser::chooseFile(const Request& request, Chosen done)
{
    auto* dialog = newFileDialog(parent_, LanguageService::text(request.message), QFileDialog::AcceptOpen);
    // With no extensions, no filter is set and every file is shown.
    if (!request.extensions.empty())
        dialog->setNameFilter(describedFileFilter(request.extensions));
    openAndAnswerOnce(dialog, std::move(done));
}

} // namespace orvo
