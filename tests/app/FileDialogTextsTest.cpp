// The file dialogs speak the interface language: title, labels, buttons and a described filter.
#include "app/QtFileOpenChooser.h"
#include "l10n/LanguageService.h"

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>

namespace orvo::test
{
namespace
{

QFileDialog* openDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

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
        LanguageService::shared().setCurrentLanguage(c.language);
        QtFileOpenChooser chooser;
        std::optional<std::optional<std::filesystem::path>> answer;
        chooser.chooseFile({ "Select a certificate file to import", { "pem", "crt", "pfx" } },
            [&answer](std::optional<std::filesystem::path> chosen) { answer = chosen; });
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = openDialog()) != nullptr; }));
        EXPECT_EQ(dialog->windowTitle().toStdString(), c.title);
        EXPECT_EQ(dialog->nameFilters(), QStringList { QString::fromUtf8(c.filter) });
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept).toStdString(), c.accept);
        EXPECT_EQ(dialog->labelText(QFileDialog::Reject).toStdString(), c.reject);
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }));
        EXPECT_FALSE(answer->has_value()) << "cancelled: no file";
    }
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

} // namespace
} // namespace orvo::test
