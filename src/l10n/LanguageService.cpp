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

// One table per language, in the order of the language table; the source language's stays empty.
using Tables = std::array<Table, languageCount>;

Tables build(std::span<const Translations::Row> rows)
{
    Tables tables;
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.translated.size(); ++column) {
            if (!row.translated[column].empty())
                tables[column + 1].emplace(row.english, row.translated[column]);
        }
    }
    return tables;
}

std::string lookup(const Tables& tables, AppLanguage language, std::string_view english)
{
    const Table& table = tables[indexOf(language)];
    const auto found = table.find(english);
    return found == table.end() ? std::string(english) : found->second;
}

// The place of the form a count takes among a plural row's forms.
std::size_t pluralForm(PluralRule rule, long long count)
{
    const long long n = count < 0 ? -count : count;
    switch (rule) {
    case PluralRule::oneOther:
        return n == 1 ? 0 : 1;
    case PluralRule::eastSlavic:
        if (n % 10 == 1 && n % 100 != 11)
            return 0;
        if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14))
            return 1;
        return 2;
    case PluralRule::invariable:
        break;
    }
    return 0;
}

} // namespace

QLocale LanguageService::locale(AppLanguage language)
{
    const std::string_view name = languageRow(language).localeName;
    return QLocale(QString::fromLatin1(name.data(), qsizetype(name.size())));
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
    if (currentLanguage_ == sourceLanguage)
        return std::string(english);
    static const Tables tables = build(Translations::table());
    return lookup(tables, currentLanguage_, english);
}

bool LanguageService::hasRow(std::string_view english)
{
    static const Tables tables = build(Translations::table());
    for (std::size_t index = 1; index < tables.size(); ++index) {
        if (!tables[index].contains(english))
            return false;
    }
    return true;
}

std::string LanguageService::translateCount(std::string_view english, long long count) const
{
    for (const auto& row : Translations::pluralTable()) {
        if (row.english != english)
            continue;
        const std::size_t index = indexOf(currentLanguage_);
        const std::string_view form = row.forms[index][pluralForm(languageTable[index].plural, count)];
        if (!form.empty())
            return std::string(form);
        // A language whose forms the row does not give shows the English word.
        return std::string(row.forms[0][pluralForm(languageTable[0].plural, count)]);
    }
    return translate(english);
}

std::string LanguageService::localized(std::string_view key) const
{
    if (currentLanguage_ == sourceLanguage)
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
