// Start at login: the user's own autostart entry turns the installed one off and on, and entries
// the user wrote by other means are read the way a session reads them.
#include "platform/LoginAutostart.h"

#include "support/Process.h"
#include "support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

namespace fs = std::filesystem;

TEST(LoginAutostart, OffWritesTheUsersHiddenEntryAndOnRemovesIt)
{
    test::TempDir home;
    const LoginAutostart autostart(home / "config" / "autostart");
    EXPECT_TRUE(autostart.enabled());
    // Turning on what is on leaves nothing behind.
    autostart.setEnabled(true);
    EXPECT_FALSE(fs::exists(autostart.userEntry()));

    autostart.setEnabled(false);
    EXPECT_FALSE(autostart.enabled());
    EXPECT_EQ(autostart.userEntry().filename(), LoginAutostart::entryName);
    std::ifstream entry(autostart.userEntry());
    const std::string text((std::istreambuf_iterator<char>(entry)), {});
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nHidden=true\n"), std::string::npos);
    const auto validated = test::runProcess({ "/usr/bin/desktop-file-validate", autostart.userEntry().string() });
    EXPECT_EQ(validated.exitCode, 0) << validated.out << validated.err;

    autostart.setEnabled(true);
    EXPECT_TRUE(autostart.enabled());
    EXPECT_FALSE(fs::exists(autostart.userEntry()));
}

TEST(LoginAutostart, EntriesTheUserWroteThemselves)
{
    struct Case {
        const char* name;
        const char* text;
        bool enabled;
    };
    const Case cases[] = {
        { "hidden", "[Desktop Entry]\nType=Application\nHidden = true\n", false },
        { "turned off the GNOME way", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false },
        { "a copy that is not hidden", "[Desktop Entry]\nType=Application\nExec=OrvoTokenManager\nHidden=false\n",
            true },
        { "hidden only in another group", "[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n",
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        const LoginAutostart autostart(home.path());
        std::ofstream(autostart.userEntry()) << c.text;
        EXPECT_EQ(autostart.enabled(), c.enabled);
    }
}

} // namespace
} // namespace orvo
