/*
 * Finds rows by their English text in a map with a transparent comparator, so lookups take a
 * string_view without building a string. Counted words pick their form by each language's plural
 * rule.
 */
#include "l10n/TranslationTable.h"

#include <algorithm>

namespace orvo
{

namespace
{

// The place of the form a count takes among a plural row's forms.
std::size_t pluralForm(PluralRule rule, long long count)
{
    // A negative count takes the form of its absolute value.
    const long long n = count < 0 ? -count : count;
    switch (rule) {
    case PluralRule::oneOther:
        return n == 1 ? 0 : 1;
    case PluralRule::eastSlavic:
        // Examples: 21 gives form 0, 22 gives form 1, and 11, 12 and 5 give form 2.
        if (n % 10 == 1 && n % 100 != 11)
            return 0;
        if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14))
            return 1;
        return 2;
    case PluralRule::invariable:
        break;
    }
    // The invariable rule always uses form 0.
    return 0;
}

} // namespace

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
    // Row::in already falls back to English for an empty column.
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

std::optional<std::string_view> countedWord(
    std::span<const Translations::PluralRow> rows, AppLanguage language, std::string_view english, long long count)
{
    for (const auto& row : rows) {
        if (row.english != english)
            continue;
        const std::size_t index = indexOf(language);
        // The form index follows the target language's rule. For example, Russian with count 5
        // gives form 2, "дней".
        const std::string_view form = row.forms[index][pluralForm(languageTable[index].plural, count)];
        if (!form.empty())
            return form;
        // An empty form falls back to column 0, with its form chosen by column 0's own rule. Only
        // the first matching row is used.
        return row.forms[0][pluralForm(languageTable[0].plural, count)];
    }
    return std::nullopt;
}

} // namespace orvo
