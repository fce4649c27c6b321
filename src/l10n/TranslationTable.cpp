#include "l10n/TranslationTable.h"

#include <algorithm>

namespace orvo
{

TranslationTable::TranslationTable(std::span<const Translations::Row> rows)
{
    for (const Translations::Row& row : rows)
        rows_.emplace(row.english, row);
}

std::string TranslationTable::translate(AppLanguage language, std::string_view english) const
{
    if (language == sourceLanguage)
        return std::string(english);
    const auto found = rows_.find(english);
    return std::string(found == rows_.end() ? english : found->second.in(language));
}

bool TranslationTable::hasText(std::string_view english) const
{
    return rows_.contains(english);
}

bool TranslationTable::translatedEverywhere(std::string_view english) const
{
    const auto found = rows_.find(english);
    return found != rows_.end()
        && std::none_of(found->second.translated.begin(), found->second.translated.end(),
            [](std::string_view text) { return text.empty(); });
}

} // namespace orvo
