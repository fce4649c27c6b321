#include "crypto/containers/StoredPFXPasswords.h"

#include <gtest/gtest.h>

namespace orvo
{
namespace
{

TEST(StoredPFXPasswords, EmptyPasswordFirstThenTheSettingsListInOrder)
{
    const std::vector<std::string> builtIn { "", "qzvt4mnd8063ruk2751", "583920" };
    EXPECT_EQ(StoredPFXPasswords::candidates(), builtIn);

    struct Case {
        const char* setting;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "", { "" } },
        { "a", { "", "a" } },
        { " a , b ,,c ", { "", "a", "b", "c" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(StoredPFXPasswords::parse(c.setting), c.expected) << c.setting;
}

} // namespace
} // namespace orvo
