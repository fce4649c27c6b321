// A table of texts and their translations found by the English text: a language that does not
// translate a text shows that text in English, and only that one.
#pragma once

#include "l10n/Translations.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo
{

class TranslationTable
{
public:
    explicit TranslationTable(std::span<const Translations::Row> rows);

    // The text in `language`: its translation, else the English text (also for a text not in the table).
    std::string translate(AppLanguage language, std::string_view english) const;
    // Whether the table holds the text, whatever its languages translate.
    bool hasText(std::string_view english) const;
    // Whether every language of the table translates the text.
    bool translatedEverywhere(std::string_view english) const;

private:
    std::map<std::string_view, Translations::Row, std::less<>> rows_;
};

// The form of a counted word ("days") that `language` gives `count`, from the word's row of
// `rows`; a language whose forms the row leaves out shows the English one. Absent when no row
// holds the word.
std::optional<std::string_view> countedWord(
    std::span<const Translations::PluralRow> rows, AppLanguage language, std::string_view english, long long count);

} // namespace orvo
