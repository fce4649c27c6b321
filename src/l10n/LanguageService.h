// The interface language: the user's choice, kept in the settings, and the translation of
// English screen texts into the other languages of the language table (platform/Languages.h).
#pragma once

#include "platform/Languages.h"

#include <QLocale>
#include <QObject>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class LanguageService : public QObject
{
    Q_OBJECT
public:
    // Created on first use with the system locale's language.
    static LanguageService& shared();

    // The stored choice when it is one of the codes, else `systemLanguageCode` when it is,
    // else English. The choice made here is not stored.
    explicit LanguageService(std::string_view systemLanguageCode, QObject* parent = nullptr);

    AppLanguage currentLanguage() const { return currentLanguage_; }
    // Publishes the new value, stores its code under Settings::selectedLanguage, then announces the change.
    void setCurrentLanguage(AppLanguage language);

    // The translation of an English text for the current language; the text itself when the
    // language is English or the table has no row for it.
    std::string translate(std::string_view english) const;
    // Whether the screen table holds the text: a text from a lower layer is shown (translated where
    // its language has it, else in English) only when it is one of ours.
    static bool hasText(std::string_view english);
    // Whether every language of the table translates the text.
    static bool translatedEverywhere(std::string_view english);
    // The word that follows `count` ("days"), in the form the current language gives that count
    // ("1 day", "2 days"; "1 день", "2 дня", "5 дней"); a word without a plural row is translated
    // as a plain text.
    std::string translateCount(std::string_view english, long long count) const;
    // Same for the texts the dialogs take from the application's resources.
    std::string localized(std::string_view key) const;

    // Dates and month names follow the chosen language, not the system's.
    static QLocale locale(AppLanguage language);
    QLocale locale() const { return locale(currentLanguage_); }

    // Shorthand for shared().translate(text).
    static std::string l(std::string_view english) { return shared().translate(english); }
    // The same, for a widget.
    static QString text(std::string_view english) { return QString::fromStdString(l(english)); }
    // Fills the first "%@" of a (translated) format text.
    static std::string format(std::string_view text, std::string_view argument);

signals:
    void currentLanguageChanged(orvo::AppLanguage language);
    // Sent after the choice is stored, so that every view redraws.
    void changed();

private:
    AppLanguage currentLanguage_ = AppLanguage::english;
};

} // namespace orvo
