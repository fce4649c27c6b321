#include "l10n/LanguageService.h"

#include "l10n/Translations.h"
#include "platform/AppConfig.h"

#include <QLocale>
#include <map>

namespace orvo
{

namespace
{

using Table = std::map<std::string, std::string, std::less<>>;

struct Tables {
    Table russian;
    Table uzbek;
};

Tables build(std::span<const Translations::Row> rows)
{
    Tables tables;
    for (const auto& row : rows) {
        tables.russian.emplace(row.english, row.russian);
        if (!row.uzbek.empty())
            tables.uzbek.emplace(row.english, row.uzbek);
    }
    return tables;
}

std::string lookup(const Tables& tables, AppLanguage language, std::string_view english)
{
    const Table* table = nullptr;
    switch (language) {
    case AppLanguage::english:
        return std::string(english);
    case AppLanguage::russian:
        table = &tables.russian;
        break;
    case AppLanguage::uzbek:
        table = &tables.uzbek;
        break;
    }
    const auto found = table->find(english);
    return found == table->end() ? std::string(english) : found->second;
}

// What is shown and used of each language, in the order of the enumeration.
struct LanguageFacts {
    std::string_view displayName;
    std::string_view flag;
    QLocale::Language language;
    QLocale::Script script;
    QLocale::Territory territory;
};

constexpr std::array<LanguageFacts, 3> languageFacts { {
    { "English", "\U0001F1EC\U0001F1E7", QLocale::English, QLocale::AnyScript, QLocale::UnitedStates },
    { "Русский", "\U0001F1F7\U0001F1FA", QLocale::Russian, QLocale::AnyScript, QLocale::Russia },
    { "O‘zbek", "\U0001F1FA\U0001F1FF", QLocale::Uzbek, QLocale::LatinScript, QLocale::Uzbekistan },
} };
static_assert(languageFacts.size() == allLanguages.size());

const LanguageFacts& factsOf(AppLanguage language)
{
    const auto index = std::size_t(language);
    return index < languageFacts.size() ? languageFacts[index] : languageFacts.front();
}

} // namespace

std::string_view rawValue(AppLanguage language)
{
    // The catalogue lists the codes in the order of the enumeration.
    static_assert(Settings::languages.size() == allLanguages.size());
    const auto index = std::size_t(language);
    return index < Settings::languages.size() ? Settings::languages[index] : Settings::languages.front();
}

std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw)
{
    for (const auto language : allLanguages) {
        if (rawValue(language) == raw)
            return language;
    }
    return std::nullopt;
}

std::string_view displayName(AppLanguage language)
{
    return factsOf(language).displayName;
}

std::string_view flag(AppLanguage language)
{
    return factsOf(language).flag;
}

QLocale LanguageService::locale(AppLanguage language)
{
    const LanguageFacts& facts = factsOf(language);
    return QLocale(facts.language, facts.script, facts.territory);
}

LanguageService& LanguageService::shared()
{
    static LanguageService* instance = [] {
        const QString name = QLocale::system().name(); // e.g. "ru_RU"; "C" when unset
        return new LanguageService(name.section(u'_', 0, 0).toStdString());
    }();
    return *instance;
}

LanguageService::LanguageService(std::string_view systemLanguageCode, QObject* parent)
    : QObject(parent)
{
    const std::string stored = SettingsStore::shared().read(Settings::selectedLanguage);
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
    if (currentLanguage_ == AppLanguage::english)
        return std::string(english);
    static const Tables tables = build(Translations::table());
    return lookup(tables, currentLanguage_, english);
}

bool LanguageService::hasRow(std::string_view english)
{
    static const Tables tables = build(Translations::table());
    return tables.russian.contains(english) && tables.uzbek.contains(english);
}

std::string LanguageService::translateCount(std::string_view english, long long count) const
{
    const long long n = count < 0 ? -count : count;
    for (const auto& row : Translations::pluralTable()) {
        if (row.english != english)
            continue;
        if (currentLanguage_ == AppLanguage::english)
            return std::string(n == 1 ? row.englishOne : row.english);
        if (currentLanguage_ == AppLanguage::uzbek)
            return std::string(row.uzbek);
        if (n % 10 == 1 && n % 100 != 11)
            return std::string(row.russianOne);
        if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14))
            return std::string(row.russianFew);
        return std::string(row.russianMany);
    }
    return translate(english);
}

std::string LanguageService::localized(std::string_view key) const
{
    if (currentLanguage_ == AppLanguage::english)
        return std::string(key);
    static const Tables tables = build(Translations::resourceTable());
    return lookup(tables, currentLanguage_, key);
}

std::string LanguageService::format(std::string_view text, std::string_view argument)
{
    std::string result(text);
    if (const auto at = result.find("%@"); at != std::string::npos)
        result.replace(at, 2, argument);
    return result;
}

} // namespace orvo

#include "moc_LanguageService.cpp"
