// The file dialogs speak the interface language: title, labels, buttons and a described filter.
#include "app/QtFileOpenChooser.h"
#include "app/QtFileSaveChooser.h"
#include "l10n/LanguageService.h"
#include "platform/LogExport.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace orvo::test
{
namespace
{

// Returns the first visible top-level QFileDialog, or null when none is up. The choosers return
// before the dialog is answered, so each test polls this until the dialog appears.
QFileDialog* openDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// For each language, the open dialog shows a translated title, filter description and button
// labels, and cancelling it reports that no file was chosen.
TEST(FileDialogTexts, TheOpenDialogInEachLanguage)
{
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
        SCOPED_TRACE(std::string(rawValue(c.language)));
        // The language is switched before the chooser is built, so the dialog it opens should
        // carry that language's texts.
        LanguageService::shared().setCurrentLanguage(c.language);
        QtFileOpenChooser chooser;
        // The outer optional says whether the callback has run at all. The inner one holds the
        // chosen path, which stays empty on cancel.
        std::optional<std::optional<std::filesystem::path>> answer;
        // The title is passed in English and expected back translated. The filter comes from the
        // bare extensions, each listed in lower and upper case, so "pem" gives "*.pem *.PEM".
        chooser.chooseFile({ "Select a certificate file to import", { "pem", "crt", "pfx" } },
            [&answer](std::optional<std::filesystem::path> chosen) { answer = chosen; });
        QFileDialog* dialog = nullptr;
        // The dialog pointer is set inside the polled lambda, so after the wait it points at the
        // dialog that was found.
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog()) != nullptr; }));
        EXPECT_EQ(dialog->windowTitle().toStdString(), c.title);
        EXPECT_EQ(dialog->nameFilters(), QStringList { QString::fromUtf8(c.filter) });
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept).toStdString(), c.accept);
        EXPECT_EQ(dialog->labelText(QFileDialog::Reject).toStdString(), c.reject);
        // Rejecting closes the dialog and should fire the callback with an empty path. The next
        // wait depends on this.
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }));
        EXPECT_FALSE(answer->has_value()) << "cancelled: no file";
    }
    // Puts the shared language back to English so that the next test starts from it.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

// The log export's save dialog: its title and note, and Qt's own words in the file list (the
// column names; Qt's translation for Russian, the agent's table for Uzbek); then where the file
// went, in the same language.
TEST(FileDialogTexts, TheLogSaveDialogAndQtsOwnWordsInEachLanguage)
{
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
        // The request gives a suggested file name, then the exporter's title and message, which
        // the dialog shows as its window title and its note.
        chooser.chooseSaveLocation(
            { "OrvoTokenManager-logs.zip", std::string(LogExporter::saveTitle), std::string(LogExporter::saveMessage) },
            [&answer](std::optional<std::filesystem::path> chosen) { answer = chosen; });
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog()) != nullptr; }));
        EXPECT_EQ(dialog->windowTitle().toStdString(), c.title);
        // The note and the file list are found by their object names. A null result fails the case
        // at once rather than crashing on a later read.
        auto* note = dialog->findChild<QLabel*>(QStringLiteral("saveNote"));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->text().toStdString(), c.note);
        auto* files = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_TRUE(files);
        for (int column = 0; column < int(c.columns.size()); ++column) {
            SCOPED_TRACE(column);
            // The column names come from the view's model header, so they show whichever
            // translation is installed for the current language.
            EXPECT_EQ(files->model()->headerData(column, Qt::Horizontal).toString().toStdString(), c.columns[column]);
        }
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }));

        // After the dialog is cancelled, reporting a save opens a message box. The wait below
        // picks up whichever visible QMessageBox it finds.
        chooser.reportSaved("/home/user/OrvoTokenManager-logs.zip");
        // Holding the box in a QPointer means that if it is destroyed, the pointer reads as null
        // instead of dangling. The later wait accepts that case.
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return !saved || !saved->isVisible(); }));
        // Lets pending events run so that the closed box is settled before the next language's
        // dialog is looked for.
        QApplication::processEvents();
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    // Qt's own words come from an installed translation, so that is reset to English along with
    // the shared language.
    installQtTranslation(AppLanguage::english);
}

} // namespace
} // namespace orvo::test
