/*
 * Translates English texts into the current language and picks, per text, between the screen table
 * and the resource table. Both tables are built once, on first use, as function-local statics. The
 * language starts as the stored setting, else the system locale's language code, and
 * setCurrentLanguage changes and stores it. Counted words try the plural table first and fall back
 * to a plain translation.
 */
#include "l10n/LanguageService.h"

#include "l10n/TranslationTable.h"
#include "l10n/Translations.h"
#include "platform/SettingsStore.h"

#include <QLocale>

namespace orvo
{

namespace
{

const TranslationTable& screenTexts()
{
    // Built on the first call and kept for the process; the language makes that first
    // initialisation thread-safe.
    static const TranslationTable table(Translations::table());
    return table;
}

const TranslationTable& resourceTexts()
{
    static const TranslationTable table(Translations::resourceTable());
    return table;
}

// The table that holds the words: the screens', else the dialogs' (a token's last try and its few
// tries left are said by the dialog, the window and the tray alike).
const TranslationTable& textsOf(std::string_view english)
{
    // A text in both tables uses the screen table. A text in neither also uses the screen table,
    // which returns it in English and answers false to hasText.
    return !screenTexts().hasText(english) && resourceTexts().hasText(english) ? resourceTexts() : screenTexts();
}

} // namespace

QLocale LanguageService::locale(AppLanguage language)
{
    const std::string_view name = languageRow(language).localeName;
    // The view may lack a terminating null, so its size is passed explicitly.
    return QLocale(QString::fromLatin1(name.data(), qsizetype(name.size())));
}

LanguageService& LanguageService::shared()
{
    // Allocated once and never freed, so the reference that shared() returns stays valid until the
    // process ends.
    static LanguageService* instance = [] {
        const QString name = QLocale::system().name(); // e.g. "ru_RU"; "C" when unset
        // Keeps the part before the first underscore: "ru_RU" gives "ru", and "C" stays "C".
        return new LanguageService(name.section(u'_', 0, 0).toStdString());
    }();
    return *instance;
}

LanguageService::LanguageService(std::string_view systemLanguageCode, QObject* parent)
    : QObject(parent)
{
    const std::string stored = SettingsStore::shared().read(Settings::selectedLanguage);
    // A stored code wins over the system's. When neither code parses, currentLanguage_ keeps its
    // English default.
    if (const auto language = appLanguageFromRaw(stored))
        currentLanguage_ = *language;
    else if (const auto system = appLanguageFromRaw(systemLanguageCode))
        currentLanguage_ = *system;
}

void LanguageService::setCurrentLanguage(AppLanguage language)
{
    currentLanguage_ = language;
    emit currentLanguageChanged(language);
    SettingsStore::shared().write(Settings::selectedLanguage, rawValue(language));
    emit changed();
}

std::string LanguageService::translate(std::string_view english) const
{
    return textsOf(english).translate(currentLanguage_, english);
}

bool LanguageService::hasText(std::string_view english)
{
    return textsOf(english).hasText(english);
}

bool LanguageService::translatedEverywhere(std::string_view english)
{
    return textsOf(english).translatedEverywhere(english);
}

std::string LanguageService::translateCount(std::string_view english, long long count) const
{
    // countedWord is absent only when no plural row holds the word; only then is it translated as
    // a plain text.
    if (const auto word = countedWord(Translations::pluralTable(), currentLanguage_, english, count))
        return std::string(*word);
    return translate(english);
}

std::string LanguageService::localized(std::string_view key) const
{
    // Always the resource table, whereas translate() prefers the screen table.
    return resourceTexts().translate(currentLanguage_, key);
}

std::string LanguageService::format(std::string_view text, std::string_view argument)
{
    std::string result(text);
    // Only the first "%@" is replaced, and a text without one comes back unchanged. A "%@" inside
    // the argument is left as it is.
    if (const auto at = result.find("%@"); at != std::string::npos)
        result.replace(at, 2, argument);
    return result;
}

} // namespace orvo

#include "moc_LanguageService.cpp"
