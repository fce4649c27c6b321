// The extension's table of user-facing texts, looked up by key in the user's language.
#pragma once

#include "extension/ExtensionExport.h"

#include <map>
#include <string>

namespace tarvik
{

class TARVIK_EXPORT Bundle
{
public:
    // language ("en", "ru", ...) to key to text
    using Table = std::map<std::string, std::map<std::string, std::string>>;

    explicit Bundle(Table table, std::string language = preferredLanguage(), std::string developmentLanguage = "en");

    // The extension's own texts.
    static Bundle main(std::string language = preferredLanguage());
    // From LC_ALL, LC_MESSAGES or LANG ("ru_RU.UTF-8" gives "ru"); "en" when none is set.
    static std::string preferredLanguage();

    // The text for key in the chosen language; value when the table has none and value is not
    // empty; otherwise the key itself.
    std::string localizedString(const std::string& key, const std::string& value = {}) const;
    const std::string& language() const { return language_; }

private:
    Table table_;
    std::string language_;
};

} // namespace tarvik
