/*
 * Checks that StoredPFXPasswords::parse always lists the empty password first. It then lists the
 * comma-separated setting entries in order, trimmed of spaces, with empty entries dropped.
 */
#include "crypto/containers/StoredPFXPasswords.h"

#include <gtest/gtest.h>

namespace orvo
{
namespace
{

TEST(StoredPFXPasswords, EmptyPasswordFirstThenTheSettingsListInOrder)
{
    struct Case {
        const char* setting;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "", { "" } },
        { "a", { "", "a" } },
        { " a , b ,,c ", { "", "a", "b", "c" } },
        { "qzvt4mnd8063ruk2751,583920", { "", "qzvt4mnd8063ruk2751", "583920" } },
    };
    // An empty setting still yields the empty password, and ",," produces no extra entry.
    for (const auto& c : cases)
        EXPECT_EQ(StoredPFXPasswords::parse(c.setting), c.expected) << c.setting;
}

} // namespace
} // namespace orvo
