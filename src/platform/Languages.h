// The interface languages: one row each, which everything else about a language is read from (the
// `language` setting's stored codes, the names and flags the pickers show, the locale of dates
// and numbers, the flag picture, the plural rule, the translation tables' columns).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvo
{

// In the order of the rows of `languageTable`; the first is the language the screens are written in.
enum class AppLanguage { english, russian, uzbek };

// How a word after a count takes its form; the forms of a plural row are in the rule's order.
enum class PluralRule {
    oneOther, // 1 day; 0, 2 days
    eastSlavic, // 1, 21 день; 2–4, 22 дня; 5–20, 11–14 дней
    invariable, // one form after any number
};

// Whether a language translates every text. A partial one (added a column at a time) shows each
// text it leaves out in English; the tests hold a complete one to every text and form.
enum class Coverage { complete, partial };

struct LanguageRow {
    AppLanguage language;
    // What the `language` setting stores (users' files hold it: never change one); also the
    // suffix of Qt's own translation file, qtbase_<code>.
    std::string_view code;
    std::string_view displayName;
    std::string_view flagEmoji;
    // The QLocale name dates and numbers are written with.
    std::string_view localeName;
    // The picture src/ui/main/flags/<flagPicture>.svg.
    std::string_view flagPicture;
    PluralRule plural;
    Coverage coverage;
};

// clang-format off
inline constexpr LanguageRow languageTable[] = {
    { AppLanguage::english, "en", "English", "\U0001F1EC\U0001F1E7", "en_US", "gb", PluralRule::oneOther, Coverage::complete },
    { AppLanguage::russian, "ru", "Русский", "\U0001F1F7\U0001F1FA", "ru_RU", "ru", PluralRule::eastSlavic, Coverage::complete },
    { AppLanguage::uzbek, "uz", "O'zbek", "\U0001F1FA\U0001F1FF", "uz_Latn_UZ", "uz", PluralRule::invariable, Coverage::complete },
};
// clang-format on

inline constexpr std::size_t languageCount = std::size(languageTable);

namespace detail
{
consteval bool rowsFollowTheEnumeration()
{
    for (std::size_t i = 0; i < languageCount; ++i) {
        if (std::size_t(languageTable[i].language) != i)
            return false;
        // The screens are written in the first: it has every text.
        if (i == 0 && languageTable[i].coverage != Coverage::complete)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (languageTable[j].code == languageTable[i].code)
                return false;
    }
    return true;
}
} // namespace detail
static_assert(detail::rowsFollowTheEnumeration(),
    "one row per language, in the enumeration's order, codes unique, the first complete");

inline constexpr std::array<AppLanguage, languageCount> allLanguages = [] {
    std::array<AppLanguage, languageCount> all {};
    for (std::size_t i = 0; i < languageCount; ++i)
        all[i] = languageTable[i].language;
    return all;
}();

// The language the screens are written in (the translation tables' keys).
inline constexpr AppLanguage sourceLanguage = languageTable[0].language;

constexpr std::size_t indexOf(AppLanguage language)
{
    const auto index = std::size_t(language);
    return index < languageCount ? index : 0;
}

constexpr const LanguageRow& languageRow(AppLanguage language)
{
    return languageTable[indexOf(language)];
}

// "en", "ru", "uz".
constexpr std::string_view rawValue(AppLanguage language)
{
    return languageRow(language).code;
}

// Exactly one of the codes (case-sensitive), else absent.
constexpr std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw)
{
    for (const auto& row : languageTable)
        if (row.code == raw)
            return row.language;
    return std::nullopt;
}

constexpr std::string_view displayName(AppLanguage language)
{
    return languageRow(language).displayName;
}

constexpr std::string_view flag(AppLanguage language)
{
    return languageRow(language).flagEmoji;
}

} // namespace orvo
