// The constant translation tables behind LanguageService.
#pragma once

#include <span>
#include <string_view>

namespace orvo::Translations
{

struct Row {
    std::string_view english;
    std::string_view russian;
    std::string_view uzbek; // empty: no Uzbek row, the English text is shown
};

// A word after a count: English has two forms (1 day; 0, 2 days), Russian three (1, 21 день;
// 2–4, 22 дня; 5–20, 11–14 дней), Uzbek one.
struct PluralRow {
    std::string_view english; // the plural, also the key
    std::string_view englishOne;
    std::string_view russianOne;
    std::string_view russianFew;
    std::string_view russianMany;
    std::string_view uzbek;
};

// The screen texts of the agent.
std::span<const Row> table();
// Texts that the signing-PIN dialog takes from the application's own resources.
std::span<const Row> resourceTable();
// Words whose form follows a count.
std::span<const PluralRow> pluralTable();

} // namespace orvo::Translations
