// The extension's table of user-facing texts, looked up by key in the user's language.
#include "extension/Bundle.h"

#include <cstdlib>

namespace tarvik
{

// language_ falls back to developmentLanguage when the table has no entry for language. The
// fallback itself is not checked against the table; localizedString handles a missing language.
Bundle::Bundle(Table table, std::string language, std::string developmentLanguage)
    : table_(std::move(table))
    , language_(table_.contains(language) ? std::move(language) : std::move(developmentLanguage))
{
}

Bundle Bundle::main(std::string language)
{
    return Bundle(
        Table {
            { "en", { { "WRONG_CONSTR", "The token does not support this kind of authentication." } } },
            { "ru", { { "WRONG_CONSTR", "Токен не поддерживает этот способ проверки подлинности." } } },
            { "uz", { { "WRONG_CONSTR", "Token bu autentifikatsiya usulini qo'llab-quvvatlamaydi." } } },
        },
        std::move(language));
}

std::string Bundle::preferredLanguage()
{
    // The first non-empty variable in this order decides. "ru_RU.UTF-8" is cut at the first '_',
    // '.' or '@' to give "ru". A C or POSIX value ends the search with "en", and lower-priority
    // variables are then not consulted.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale(value);
        std::string language = locale.substr(0, locale.find_first_of("_.@"));
        if (language == "C" || language == "POSIX")
            break;
        return language;
    }
    return "en";
}

std::string Bundle::localizedString(const std::string& key, const std::string& value) const
{
    if (auto language = table_.find(language_); language != table_.end()) {
        if (auto text = language->second.find(key); text != language->second.end())
            return text->second;
    }
    // Used when either the language or the key is missing.
    return value.empty() ? key : value;
}

} // namespace tarvik
