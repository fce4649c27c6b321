// The file dialogs speak the interface language: title, labels, buttons, a described filter, and
// the file list's sizes and dates.
#include "l10n/LanguageService.h"
#include "platform/LogExport.h"
#include "support/TestTime.h"
#include "ui/shell/QtFileOpenChooser.h"
#include "ui/shell/QtFileSaveChooser.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace orvo::test
{
namespace
{

// Returns the first visible file dialog among the top-level widgets, or nullptr; hidden ones are
// passed over, so a dialog rejected in an earlier round is not found again, and callers poll it
// until the chooser's dialog shows.
QFileDialog* openDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

TEST(FileDialogTexts, TheOpenDialogInEachLanguage)
{
    // The texts each language must show; the filter lists every extension given to the chooser in
    // lower and then upper case, so { "pem", "crt", "pfx" } becomes "*.pem *.PEM *.crt *.CRT *.pfx
    // *.PFX" after the translated description.
    const struct {
        AppLanguage language;
        const char* title;
        const char* filter;
        const char* accept;
        const char* reject;
    } cases[] = {
        { AppLanguage::english, "Select a certificate file to import",
            "Certificates and key containers (*.pem *.PEM *.crt *.CRT *.pfx *.PFX)", "Open", "Cancel" },
        { AppLanguage::russian, "Выберите файл сертификата для импорта",
            "Сертификаты и контейнеры ключей (*.pem *.PEM *.crt *.CRT *.pfx *.PFX)", "Открыть", "Отмена" },
        { AppLanguage::uzbek, "Import uchun sertifikat faylini tanlang",
            "Sertifikatlar va kalit konteynerlari (*.pem *.PEM *.crt *.CRT *.pfx *.PFX)", "Ochish", "Bekor qilish" },
    };
    for (const auto& c : cases) {
        // Failures inside the loop name the language they happened in.
        SCOPED_TRACE(std::string(rawValue(c.language)));
        LanguageService::shared().setCurrentLanguage(c.language);
        QtFileOpenChooser chooser;
        // The outer optional stays empty until the chooser calls back; the inner one is empty when
        // the person cancelled, so the two can be told apart.
        std::optional<std::optional<std::filesystem::path>> answer;
        // The title is given in English and must come back in the current language, as the cases
        // expect.
        chooser.chooseFile({ "Select a certificate file to import", { "pem", "crt", "pfx" } },
            [&answer](std::optional<std::filesystem::path> chosen) { answer = chosen; });
        QFileDialog* dialog = nullptr;
        // The predicate keeps the dialog it found in `dialog` as it polls.
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog()) != nullptr; }));
        EXPECT_EQ(dialog->windowTitle().toStdString(), c.title);
        EXPECT_EQ(dialog->nameFilters(), QStringList { QString::fromUtf8(c.filter) });
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept).toStdString(), c.accept);
        EXPECT_EQ(dialog->labelText(QFileDialog::Reject).toStdString(), c.reject);
        // Rejecting must still call back, with no path.
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }));
        EXPECT_FALSE(answer->has_value()) << "cancelled: no file";
    }
    // Later tests start from English whatever the last case set.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// The log export's save dialog: its title and note, and Qt's own words in the file list (the
// column names; Qt's translation for Russian, the agent's table for Uzbek); then where the file
// went, in the same language.
TEST(FileDialogTexts, TheLogSaveDialogAndQtsOwnWordsInEachLanguage)
{
    // Besides the dialog's own texts, the four column headers of Qt's file list and the first line
    // of the message shown after saving.
    const struct {
        AppLanguage language;
        const char* title;
        const char* note;
        std::vector<const char*> columns;
        const char* saved;
    } cases[] = {
        { AppLanguage::english, "Save the encrypted log",
            "The file is encrypted. Only the holder of the private key can decrypt it.",
            { "Name", "Size", "Type", "Date Modified" }, "The log was saved to:" },
        { AppLanguage::russian, "Сохранить зашифрованный лог",
            "Файл зашифрован. Расшифровать сможет только владелец приватного ключа.",
            { "Имя", "Размер", "Тип", "Дата изменения" }, "Лог сохранён в файл:" },
        { AppLanguage::uzbek, "Shifrlangan logni saqlash", "Fayl shifrlangan. Uni faqat maxfiy kalit egasi ocha oladi.",
            { "Nomi", "Hajmi", "Turi", "O'zgartirilgan sana" }, "Log shu faylga saqlandi:" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)));
        LanguageService::shared().setCurrentLanguage(c.language);
        QtFileSaveChooser chooser;
        std::optional<std::optional<std::filesystem::path>> answer;
        // A suggested file name, then the title and note from the log exporter, which the chooser
        // shows translated.
        chooser.chooseSaveLocation(
            { "OrvoTokenManager-logs.zip", std::string(LogExporter::saveTitle), std::string(LogExporter::saveMessage) },
            [&answer](std::optional<std::filesystem::path> chosen) { answer = chosen; });
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog()) != nullptr; }));
        EXPECT_EQ(dialog->windowTitle().toStdString(), c.title);
        // The note is found by its object name; the file list by "treeView", the name Qt's own
        // dialog gives its detailed view.
        auto* note = dialog->findChild<QLabel*>(QStringLiteral("saveNote"));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->text().toStdString(), c.note);
        auto* files = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_TRUE(files);
        for (int column = 0; column < int(c.columns.size()); ++column) {
            SCOPED_TRACE(column);
            EXPECT_EQ(files->model()->headerData(column, Qt::Horizontal).toString().toStdString(), c.columns[column]);
        }
        dialog->reject();
        // The chooser must have answered before the saved message is asked for, or two windows
        // would compete.
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }));

        // The path goes into the box's informative text unchanged; only the line above it is
        // translated.
        chooser.reportSaved("/home/user/OrvoTokenManager-logs.zip");
        // A QPointer turns null if the box is deleted once accepted, which the later wait allows
        // for.
        QPointer<QMessageBox> saved;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                    saved = box;
            return saved != nullptr;
        }));
        EXPECT_EQ(saved->text().toStdString(), c.saved);
        EXPECT_EQ(saved->informativeText(), "/home/user/OrvoTokenManager-logs.zip");
        EXPECT_TRUE(saved->windowTitle().contains("Orvo")) << "the title names the agent";
        saved->accept();
        // The box may be hidden or already gone; either ends the round, and pending events run
        // before the next language's dialog opens.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !saved || !saved->isVisible(); }));
        QApplication::processEvents();
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    // Qt's own translation was switched with the language, as the Russian column names show, so it
    // is put back too.
    installQtTranslation(AppLanguage::english);
}

// The file list's sizes and dates in the chosen language's conventions and its kinds in its words,
// not the system's (which Qt's model writes them in); sorting by size still goes by the files' own
// sizes.
TEST(FileDialogTexts, TheFileListsSizesAndDatesFollowTheChosenLanguage)
{
    // A folder with two files of known sizes and a subfolder, so sizes, dates and kinds can be
    // checked row by row.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const struct {
        const char* name;
        qint64 size;
    } files[] = { { "small.txt", 12 }, { "larger.zip", 2600 } };
    for (const auto& file : files) {
        QFile written(folder.filePath(QString::fromLatin1(file.name)));
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        // Each file holds exactly its size in bytes: 12 and 2600.
        written.write(QByteArray(file.size, 'x'));
    }
    QDir(folder.path()).mkdir(QStringLiteral("inner"));
    const struct {
        AppLanguage language;
        const char* folder;
        const char* text;
        const char* zip;
    } kinds[] = {
        { AppLanguage::english, "Folder", "TXT file", "ZIP file" },
        { AppLanguage::russian, "Папка", "Файл TXT", "Файл ZIP" },
        { AppLanguage::uzbek, "Papka", "TXT fayl", "ZIP fayl" },
    };
    for (const auto& kind : kinds) {
        const AppLanguage language = kind.language;
        SCOPED_TRACE(std::string(rawValue(language)));
        LanguageService::shared().setCurrentLanguage(language);
        // The expected sizes and dates are formatted with this locale, not the system's; 12 stays
        // in bytes while 2600, above 1024, is shown in a larger unit.
        const QLocale chosen = LanguageService::locale(language);
        QtFileOpenChooser chooser;
        bool answered = false;
        // No extensions means no filter, so the text files and the folder are all listed.
        chooser.chooseFile({ "Select a certificate file to import", {} },
            [&answered](std::optional<std::filesystem::path>) { answered = true; });
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog()) != nullptr; }, scaledMs(5000)));
        // The folder is set after the dialog shows, on the dialog the chooser opened.
        dialog->setDirectory(folder.path());
        auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_TRUE(list);
        QAbstractItemModel* shown = list->model();
        // The row of a name once the folder is read (Qt reads it in the background).
        const auto rowOf = [&](const QString& name) {
            for (int row = 0; row < shown->rowCount(list->rootIndex()); ++row)
                if (shown->index(row, 0, list->rootIndex()).data().toString() == name)
                    return row;
            return -1;
        };
        // Every row checked below must exist first; a -1 row would read an invalid index.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return rowOf(QStringLiteral("small.txt")) >= 0 && rowOf(QStringLiteral("larger.zip")) >= 0
                    && rowOf(QStringLiteral("inner")) >= 0;
            },
            scaledMs(5000)));
        for (const auto& file : files) {
            SCOPED_TRACE(file.name);
            const int row = rowOf(QString::fromLatin1(file.name));
            const QDateTime modified = QFileInfo(folder.filePath(QString::fromLatin1(file.name))).lastModified();
            // Column 1 holds the size and column 3 the modification date in short format, both as
            // the chosen locale writes them.
            EXPECT_EQ(shown->index(row, 1, list->rootIndex()).data().toString(), chosen.formattedDataSize(file.size));
            EXPECT_EQ(shown->index(row, 3, list->rootIndex()).data().toString(),
                chosen.toString(modified, QLocale::ShortFormat));
        }
        // A folder's size column is empty, not a zero size.
        EXPECT_TRUE(shown->index(rowOf(QStringLiteral("inner")), 1, list->rootIndex()).data().toString().isEmpty())
            << "a folder has no size";
        // Column 2 holds the kind, in the chosen language's words.
        const auto kindOf = [&](const char* name) {
            return shown->index(rowOf(QString::fromLatin1(name)), 2, list->rootIndex()).data().toString().toStdString();
        };
        EXPECT_EQ(kindOf("inner"), kind.folder);
        EXPECT_EQ(kindOf("small.txt"), kind.text);
        EXPECT_EQ(kindOf("larger.zip"), kind.zip);
        // Sorted by size, largest first: the files' sizes decide, not their texts.
        shown->sort(1, Qt::DescendingOrder);
        // The new order is polled, as the model may apply it later.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return rowOf(QStringLiteral("larger.zip")) < rowOf(QStringLiteral("small.txt")); }, scaledMs(5000)));
        dialog->reject();
        // The chooser must answer before the next language opens its own dialog.
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, scaledMs(5000)));
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    // Qt's translation is restored along with the agent's language.
    installQtTranslation(AppLanguage::english);
}

} // namespace
} // namespace orvo::test
