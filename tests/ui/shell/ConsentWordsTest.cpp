// The words the consent dialog asks with come from the rows of the entry points: every route,
// command and native action that asks the user has them, in every language of the agent.
#include "l10n/LanguageService.h"
#include "server/http/Routes.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvo::test
{
namespace
{

std::vector<EntryPoint> routeRows()
{
    std::vector<EntryPoint> rows;
    for (const RouteDescription& route : routeDescriptions())
        rows.push_back(route.entry);
    return rows;
}

// A row without its words would show its raw name in the dialog, and words without a translation
// would show English to a Russian or Uzbek user (a partial language shows English by design).
TEST(ConsentWords, EveryRowThatAsksHasWordsInEveryLanguage)
{
    const struct {
        const char* table;
        std::vector<EntryPoint> rows;
    } tables[] = {
        { "route", routeRows() },
        { "command", OrvoProtocolHandler::entryPoints() },
        { "native action", NativeActionHandler::entryPoints() },
    };
    LanguageService& language = LanguageService::shared();
    const AppLanguage chosen = language.currentLanguage();
    std::size_t asking = 0;
    for (const auto& table : tables) {
        ASSERT_FALSE(table.rows.empty()) << table.table;
        for (const EntryPoint& row : table.rows) {
            SCOPED_TRACE(std::string(table.table) + " " + std::string(row.name));
            if (row.consent == Consent::none)
                continue;
            ++asking;
            ASSERT_FALSE(row.words.empty());
            EXPECT_TRUE(LanguageService::hasText(row.words)) << row.words;
            for (const LanguageRow& other : languageTable) {
                if (other.language == sourceLanguage || other.coverage == Coverage::partial)
                    continue;
                language.setCurrentLanguage(other.language);
                EXPECT_NE(language.translate(row.words), row.words) << other.code << ": " << row.words;
            }
            language.setCurrentLanguage(chosen);
        }
    }
    EXPECT_GT(asking, 0u) << "the tables ask the user for something";
}

} // namespace
} // namespace orvo::test
