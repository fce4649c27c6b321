// The constant translation tables behind LanguageService.
#pragma once

#include "platform/Languages.h"

#include <array>
#include <span>
#include <string_view>

namespace orvo::Translations
{

// A text in the source language and its translations, one column per further row of the language
// table, in its order. An empty entry, or a column a row does not write, means that language's
// table has no row for the text: the English text is shown.
struct Row {
    std::string_view english;
    std::array<std::string_view, languageCount - 1> translated;

    // The text shown in `language`: its column, else the English text.
    constexpr std::string_view in(AppLanguage language) const
    {
        const std::size_t index = indexOf(language);
        const std::string_view text = index == 0 ? english : translated[index - 1];
        return text.empty() ? english : text;
    }
};

// A word after a count, in the forms of one language, in the order of its plural rule
// (PluralRule): "day", "days"; "день", "дня", "дней"; "kun".
using PluralForms = std::array<std::string_view, 3>;

struct PluralRow {
    std::string_view english; // the English plural, also the key
    PluralForms forms[languageCount];
};

// The screen texts of the agent.
std::span<const Row> table();
// Texts that the signing-PIN dialog takes from the application's own resources.
std::span<const Row> resourceTable();
// Words whose form follows a count.
std::span<const PluralRow> pluralTable();

} // namespace orvo::Translations
