// The language tables read as one voice: the product named one way, different acts in different
// words, and Uzbek's apostrophe written one way.
#include "l10n/TranslationTable.h"
#include "l10n/Translations.h"
#include "platform/Languages.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::test
{
namespace
{

// Every text of the tables in one language, with the English text it translates.
std::vector<std::pair<std::string_view, std::string_view>> textsIn(AppLanguage language)
{
    std::vector<std::pair<std::string_view, std::string_view>> texts;
    for (const auto rows : { Translations::table(), Translations::resourceTable() })
        for (const Translations::Row& row : rows)
            texts.emplace_back(row.english, row.in(language));
    for (const Translations::PluralRow& row : Translations::pluralTable())
        for (const std::string_view form : row.forms[indexOf(language)])
            if (!form.empty())
                texts.emplace_back(row.english, form);
    texts.emplace_back("language name", displayName(language));
    return texts;
}

// The product and its maker are named as the main window, the tray and the dialogs' titles write
// them, in every language: a translated product name ("Orvo Менеджер Токенов") is another product
// to a person reading a title.
TEST(LanguageTables, NameTheProductAsItsWindowDoes)
{
    constexpr std::string_view names[] = { "Orvo Token Manager", "Orvo Systems" };
    for (const AppLanguage language : allLanguages) {
        for (const auto& [english, text] : textsIn(language)) {
            for (std::size_t at = text.find("Orvo"); at != std::string_view::npos; at = text.find("Orvo", at + 1)) {
                const std::string_view named = text.substr(at);
                EXPECT_TRUE(named.starts_with(names[0]) || named.starts_with(names[1]))
                    << rawValue(language) << ": \"" << text << "\" for \"" << english << "\"";
            }
            for (const std::string_view name : names) {
                if (english.find(name) != std::string_view::npos) {
                    EXPECT_NE(text.find(name), std::string_view::npos)
                        << rawValue(language) << ": \"" << text << "\" leaves out " << name;
                }
            }
        }
    }
}

// Texts that name different acts read differently in every language: the tray's Quit ends the
// agent, the window's Logout and Exit and the tray's log-out end a token's login. A partial
// language that leaves one of them in English still shows two texts.
TEST(LanguageTables, DifferentActsInDifferentWords)
{
    const std::pair<const char*, const char*> pairs[] = {
        { "Quit", "Logout" },
        { "Quit", "Exit" },
        { "Quit", "Log out of the token" },
        { "Quit", "Close" },
    };
    const TranslationTable table(Translations::table());
    for (const AppLanguage language : allLanguages) {
        for (const auto& [one, other] : pairs) {
            SCOPED_TRACE(std::string(rawValue(language)) + ": " + one + " / " + other);
            ASSERT_TRUE(table.hasText(one));
            ASSERT_TRUE(table.hasText(other));
            EXPECT_NE(table.translate(language, one), table.translate(language, other));
        }
    }
}

// Uzbek Latin writes o', g' and the tutuq belgisi with the typewriter apostrophe throughout the
// tables; a turned comma, a right quotation mark, a modifier letter or a backtick beside it reads
// as two spellings of one word (and searches miss).
TEST(LanguageTables, UzbekWritesItsApostropheOneWay)
{
    constexpr std::string_view others[] = {
        "\u2018", // left single quotation mark
        "\u2019", // right single quotation mark
        "\u02BB", // modifier letter turned comma
        "\u02BC", // modifier letter apostrophe
        "\u02B9", // modifier letter prime
        "\u00B4", // acute accent
        "`",
    };
    int apostrophes = 0;
    for (const auto& [english, text] : textsIn(AppLanguage::uzbek)) {
        apostrophes += int(std::count(text.begin(), text.end(), '\''));
        for (const std::string_view other : others)
            EXPECT_EQ(text.find(other), std::string_view::npos) << "\"" << text << "\" for \"" << english << "\"";
    }
    // The table does write them: o'zbek, bo'sh, ta'minot.
    EXPECT_GT(apostrophes, 100);
    EXPECT_EQ(displayName(AppLanguage::uzbek), "O'zbek");
}

} // namespace
} // namespace orvo::test
