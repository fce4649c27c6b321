/*
 * Builds Qt file dialogs that speak the interface language, and the open chooser that uses them.
 * installQtTranslation keeps a single application-wide translator for Qt's own texts, taken either
 * from a table in this file or from Qt's shipped catalogue. localizeFileDialog calls it, forces
 * Qt's own dialog, sets that dialog's labels and wraps its file list in a proxy that redraws
 * sizes, kinds and dates. newFileDialog returns a self-deleting dialog already localized, and
 * openAndAnswerOnce shows it without blocking and reports one path or none. chooseFile chains
 * these, adding a name filter from describedFileFilter when extensions are given.
 */
#include "ui/shell/QtFileOpenChooser.h"

#include "l10n/LanguageService.h"
#include "ui/shell/WindowAppearance.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace orvo
{

namespace
{

// Qt's texts an Uzbek user meets in a file dialog and a message box, for which Qt ships no Uzbek
// translation: context, Qt's English, Uzbek (Latin, as the agent's screens).
// clang-format off
struct QtRow {
    const char* context;
    const char* english;
    const char* translated;
};
// Looked up linearly by exact strcmp on context and English, so a row must repeat Qt's source text
// byte for byte, including its '&' mnemonics, "%1" and "\n". With duplicate keys the first row
// wins. "Open" appears under two contexts and matches separately in each.
constexpr QtRow uzbekQtRows[] = {
    { "QFileSystemModel", "Name", "Nomi" },
    { "QFileSystemModel", "Size", "Hajmi" },
    { "QFileSystemModel", "Type", "Turi" },
    { "QFileSystemModel", "Kind", "Turi" },
    { "QFileSystemModel", "Date Modified", "O'zgartirilgan sana" },
    { "QFileSystemModel", "My Computer", "Mening kompyuterim" },
    { "QFileSystemModel", "Computer", "Kompyuter" },
    { "QAbstractFileIconProvider", "Folder", "Papka" },
    { "QAbstractFileIconProvider", "File Folder", "Papka" },
    { "QAbstractFileIconProvider", "%1 File", "%1 fayl" },
    { "QAbstractFileIconProvider", "File", "Fayl" },
    { "QAbstractFileIconProvider", "Drive", "Disk" },
    { "QFileDialog", "Back", "Orqaga" },
    { "QFileDialog", "Forward", "Oldinga" },
    { "QFileDialog", "Parent Directory", "Yuqori papka" },
    { "QFileDialog", "Create New Folder", "Yangi papka yaratish" },
    { "QFileDialog", "List View", "Ro'yxat" },
    { "QFileDialog", "Detail View", "Batafsil" },
    { "QFileDialog", "New Folder", "Yangi papka" },
    { "QFileDialog", "&New Folder", "&Yangi papka" },
    { "QFileDialog", "&Rename", "&Nomini o'zgartirish" },
    { "QFileDialog", "&Delete", "&O'chirish" },
    { "QFileDialog", "Delete", "O'chirish" },
    { "QFileDialog", "Show &hidden files", "&Yashirin fayllarni ko'rsatish" },
    { "QFileDialog", "Recent Places", "So'nggi joylar" },
    { "QFileDialog", "Are you sure you want to delete '%1'?", "'%1' o'chirilsinmi?" },
    { "QFileDialog", "All Files (*)", "Barcha fayllar (*)" },
    { "QFileDialog", "Directory:", "Papka:" },
    { "QFileDialog", "Directories", "Papkalar" },
    { "QFileDialog", "Open", "Ochish" },
    { "QFileDialog", "Save As", "Boshqacha saqlash" },
    { "QFileDialog", "&Choose", "&Tanlash" },
    { "QFileDialog", "%1 already exists.\nDo you want to replace it?", "%1 allaqachon bor.\nUning o'rniga yozilsinmi?" },
    { "QFileDialog", "Go back", "Orqaga qaytish" },
    { "QFileDialog", "Go forward", "Oldinga o'tish" },
    { "QFileDialog", "Go to the parent directory", "Yuqori papkaga o'tish" },
    { "QFileDialog", "Create a New Folder", "Yangi papka yaratish" },
    { "QFileDialog", "Change to list view mode", "Ro'yxat ko'rinishiga o'tish" },
    { "QFileDialog", "Change to detail view mode", "Batafsil ko'rinishga o'tish" },
    { "QFileDialog", "Sidebar", "Yon panel" },
    { "QFileDialog", "List of places and bookmarks", "Joylar va xatcho'plar ro'yxati" },
    { "QFileDialog", "Files", "Fayllar" },
    { "QFileDialog", "File", "Fayl" },
    { "QFileDialog", "File Folder", "Papka" },
    { "QFileDialog", "Folder", "Papka" },
    { "QFileDialog", "Shortcut", "Yorliq" },
    { "QFileDialog", "Unknown", "Noma'lum" },
    { "QPlatformTheme", "OK", "OK" },
    { "QPlatformTheme", "Save", "Saqlash" },
    { "QPlatformTheme", "Open", "Ochish" },
    { "QPlatformTheme", "Cancel", "Bekor qilish" },
    { "QPlatformTheme", "Close", "Yopish" },
    { "QPlatformTheme", "Yes", "Ha" },
    { "QPlatformTheme", "No", "Yo'q" },
};
// clang-format on

// The languages Qt ships no translation of its own for, by their code in the language table.
struct OwnQtTexts {
    std::string_view code;
    std::span<const QtRow> rows;
};
// Each code is compared with rawValue(language) in installQtTranslation. A language listed here
// never loads Qt's catalogue, even if one exists.
constexpr OwnQtTexts ownQtTexts[] = { { "uz", uzbekQtRows } };

// One of the tables above as a translator Qt asks like its own.
class OwnQtTranslator : public QTranslator
{
public:
    explicit OwnQtTranslator(std::span<const QtRow> rows)
        : rows_(rows)
    {
    }
    // Qt asks the installed translators for each text. An empty answer means "not mine", so Qt
    // keeps its English. Disambiguation and plural count are ignored: a row matches whatever they
    // are.
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        if (!context || !sourceText)
            return {};
        for (const QtRow& row : rows_) {
            if (std::strcmp(row.context, context) == 0 && std::strcmp(row.english, sourceText) == 0)
                return QString::fromUtf8(row.translated);
        }
        return {};
    }
    // A plain QTranslator with nothing loaded reports empty. This one has its rows and no loaded
    // file, so it reports false.
    bool isEmpty() const override { return false; }

private:
    std::span<const QtRow> rows_;
};

// The file list with its sizes and dates written in the chosen language's conventions and its kinds
// in its words: Qt's model writes the first with the system locale and takes the kinds from the
// system's MIME descriptions, neither of which a chosen language moves. The rest, sorting included,
// is the model's own.
class ChosenLocaleFileList : public QIdentityProxyModel
{
public:
    ChosenLocaleFileList(const QLocale& locale, QObject* parent)
        : QIdentityProxyModel(parent)
        , locale_(locale)
    {
    }

    // Only the display text of the size, kind and date columns is replaced, and only over a
    // QFileSystemModel. Every other role and column passes through, so sorting still uses the
    // model's own values. Example: a folder shows no size and "Folder". "report.pdf" shows "%@
    // file" filled with "PDF". A file without a suffix shows "File".
    QVariant data(const QModelIndex& index, int role) const override
    {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        const bool ours = index.column() == sizeColumn || index.column() == kindColumn || index.column() == dateColumn;
        if (role != Qt::DisplayRole || !files || !ours)
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == sizeColumn)
            return files->isDir(source) ? QString() : locale_.formattedDataSize(files->size(source));
        if (index.column() == kindColumn) {
            if (files->isDir(source))
                return LanguageService::text("Folder");
            const QString suffix = files->fileInfo(source).suffix().toUpper();
            return suffix.isEmpty()
                ? LanguageService::text("File")
                : QString::fromStdString(LanguageService::format(LanguageService::l("%@ file"), suffix.toStdString()));
        }
        const QDateTime modified = files->lastModified(source);
        // A file with no valid modification time shows an empty date instead of an invalid one.
        return modified.isValid() ? locale_.toString(modified, QLocale::ShortFormat) : QString();
    }

private:
    // QFileSystemModel's columns: name, size, type, date modified.
    static constexpr int sizeColumn = 1;
    static constexpr int kindColumn = 2;
    static constexpr int dateColumn = 3;
    QLocale locale_;
};

} // namespace

// Both statics live across calls. A repeat with the same language returns at once. The first call
// always proceeds, because an empty optional equals no language. The previous translator is
// removed and deleted before any new one, so this function never leaves two installed. The source
// language gets none and Qt's English stands.
void installQtTranslation(AppLanguage language)
{
    static QTranslator* installed = nullptr;
    static std::optional<AppLanguage> loaded;
    if (loaded == language)
        return;
    loaded = language;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    // The file list's dates and sizes are the file dialog's own matter (localizeFileDialog): Qt
    // writes them with QLocale::system(), which no default locale moves.
    if (language == sourceLanguage)
        return;
    const std::string_view raw = rawValue(language);
    // The in-file tables are tried before Qt's catalogues. For Uzbek, Qt's files are never
    // searched.
    for (const OwnQtTexts& own : ownQtTexts) {
        if (own.code == raw) {
            installed = new OwnQtTranslator(own.rows);
            QCoreApplication::installTranslator(installed);
            return;
        }
    }
    // If the catalogue is missing or fails to load, the unique_ptr frees the translator and
    // nothing stays installed. The previous one was already removed above, so Qt falls back to
    // English.
    auto translator = std::make_unique<QTranslator>();
    const QString code = QString::fromLatin1(raw.data(), qsizetype(raw.size()));
    if (translator->load(QStringLiteral("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        installed = translator.release();
        QCoreApplication::installTranslator(installed);
    }
}

// The callback sits in a shared_ptr and is moved out and cleared before it runs. Any later
// finished signal, including one raised while it runs, therefore finds it empty and does nothing.
// Connecting with the dialog as context ties the connection to the dialog's life. open() returns
// at once.
void openAndAnswerOnce(QFileDialog* dialog, std::function<void(std::optional<std::filesystem::path>)> done)
{
    auto callback = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, callback](int result) {
        if (!*callback)
            return;
        auto chosen = std::move(*callback);
        *callback = nullptr;
        const QStringList files = dialog->selectedFiles();
        // Accepted with no selection, or with an empty first path, is reported as no choice. Only
        // the first selected file is passed on.
        if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
            chosen(std::filesystem::path(files.front().toStdString()));
        else
            chosen(std::nullopt);
    });
    dialog->open();
}

void localizeFileDialog(QFileDialog& dialog)
{
    // Qt's translation is installed first, so the texts the dialog builds from it follow the
    // language. The labels set below override those for their own slots.
    installQtTranslation(LanguageService::shared().currentLanguage());
    // Qt's dialog, so that its labels can be set; a desktop's own dialog speaks the desktop's language.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::LookIn, LanguageService::text("Look in:"));
    dialog.setLabelText(QFileDialog::FileName, LanguageService::text("File name:"));
    dialog.setLabelText(QFileDialog::FileType, LanguageService::text("Files of type:"));
    dialog.setLabelText(
        QFileDialog::Accept, LanguageService::text(dialog.acceptMode() == QFileDialog::AcceptSave ? "Save" : "Open"));
    dialog.setLabelText(QFileDialog::Reject, LanguageService::text("Cancel"));
    // The proxy is parented to the dialog and dies with it. The locale comes from the language
    // service, not from QLocale::system().
    dialog.setProxyModel(new ChosenLocaleFileList(LanguageService::shared().locale(), &dialog));
    // The appearance the user chose, as the agent's other dialogs.
    applyAppearance(dialog);
}

QFileDialog* newFileDialog(QWidget* parent, const QString& title, QFileDialog::AcceptMode mode)
{
    auto* dialog = new QFileDialog(parent, title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(mode);
    // An open dialog accepts only existing files, so a typed name that does not exist is refused
    // by the dialog itself.
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setDirectory(QDir::homePath());
    // Localized last, after the accept mode is set, so the Accept button reads "Save" or "Open" to
    // match.
    localizeFileDialog(*dialog);
    return dialog;
}

QString describedFileFilter(const std::vector<std::string>& extensions)
{
    QStringList patterns;
    for (const auto& extension : extensions) {
        const QString e = QString::fromStdString(extension);
        // Each extension gives two patterns, lower and upper case. For example, {"pem", "pfx"}
        // gives "*.pem *.PEM *.pfx *.PFX", described as "Certificates and key containers" because
        // of the "pfx".
        patterns << QStringLiteral("*.") + e.toLower() << QStringLiteral("*.") + e.toUpper();
    }
    const bool withKeys = std::any_of(
        extensions.begin(), extensions.end(), [](const std::string& e) { return e == "pfx" || e == "p12"; });
    return LanguageService::text(withKeys ? "Certificates and key containers" : "Certificates") + QStringLiteral(" (")
        + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

// The QPointer turns null if the parent is deleted, and later dialogs then open without a parent.
QtFileOpenChooser::QtFileOpenChooser(QWidget* parent)
    : parent_(parent)
{
}

void QtFileOpenChooser::chooseFile(const Request& request, Chosen done)
{
    // The request's message is the window title, looked up in the language service. Without
    // extensions, Qt's default filter is kept.
    auto* dialog = newFileDialog(parent_, LanguageService::text(request.message), QFileDialog::AcceptOpen);
    if (!request.extensions.empty())
        dialog->setNameFilter(describedFileFilter(request.extensions));
    openAndAnswerOnce(dialog, std::move(done));
}

} // namespace orvo
