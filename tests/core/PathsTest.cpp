/*
 * Checks how the application picks its folders. Home comes from a list of candidates and must be
 * an absolute, existing folder owned by the user that others cannot write. Config, data and state
 * follow the XDG variables, with fallbacks below the password entry's home. Folders are created
 * owner-only, including their parents. The runtime folder for sockets must be private and short
 * enough for a socket address; otherwise it falls back to a folder the user owns in the shared
 * temporary directory, which refuses anything planted there first. Tests change the environment
 * through ScopedEnvironment, build fixtures in a TempDir, and run the other-user cases only as
 * root.
 */
#include "core/Paths.h"

#include "support/ScopedEnvironment.h"
#include "support/SharedSocketFolder.h"
#include "support/TempDir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace orvo
{
namespace
{

using std::filesystem::perms;
namespace fs = std::filesystem;

// Masks the status down to permission bits, dropping the set-id and sticky bits, so a comparison
// with owner_all (0700) is exact.
perms mode(const fs::path& path)
{
    return fs::status(path).permissions() & perms::all;
}

// A folder of another user exists only where the test may give one away.
std::optional<fs::path> foreignFolder(const test::TempDir& dir)
{
    // Only root can hand a folder to another user. Elsewhere the caller skips that case.
    if (::geteuid() != 0)
        return std::nullopt;
    const auto folder = dir / "foreign";
    fs::create_directory(folder);
    // Gives the folder to another uid and gid. If that fails, the case is skipped.
    if (::chown(folder.c_str(), 65534, 65534) != 0)
        return std::nullopt;
    return folder;
}

TEST(Paths, HomeIsAPrivateFolderOrNothing)
{
    test::TempDir dir;
    const auto own = dir / "own";
    fs::create_directory(own);
    // own is mode 0700, the private candidate.
    fs::permissions(own, perms::owner_all);
    const auto open = dir / "open";
    fs::create_directory(open);
    // open is mode 0777, writable by anyone.
    fs::permissions(open, perms::all);
    // A one-byte file stands where a folder is expected.
    const auto file = dir.write("file", { 1 });

    struct Case {
        const char* name;
        std::vector<fs::path> candidates;
        std::optional<fs::path> expected; // none: refused
    };
    std::vector<Case> cases = {
        { "a private home", { own }, own },
        { "a home others may write, then the password entry's", { open, own }, own },
        { "the shared temporary folder", { "/tmp" }, std::nullopt },
        { "a missing folder", { dir / "missing" }, std::nullopt },
        { "a file", { file }, std::nullopt },
        { "a relative path", { "relative/home" }, std::nullopt },
        { "no home at all", {}, std::nullopt },
    };
    // This case is added only when foreignFolder could give a folder away.
    if (const auto foreign = foreignFolder(dir))
        cases.push_back({ "another user's folder", { *foreign }, std::nullopt });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal shows as a thrown PathsError, not as an empty result.
        if (c.expected)
            EXPECT_EQ(Paths::privateHome(c.candidates), *c.expected);
        else
            EXPECT_THROW(Paths::privateHome(c.candidates), Paths::PathsError);
    }
}

// Without HOME and XDG folders, or with HOME in a shared folder, settings and logs go below the
// password entry's home, never into /tmp.
TEST(Paths, UnsetOrSharedHomeFallsBackToThePasswordEntry)
{
    // Reads the password entry of the effective user.
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const fs::path passwdHome = entry->pw_dir;
    std::optional<fs::path> expected;
    // The expected home is the password entry's home only if it passes privateHome itself.
    // Otherwise configHome must throw rather than fall back anywhere else.
    try {
        expected = Paths::privateHome({ passwdHome });
    } catch (const Paths::PathsError&) {
    }
    // Covers HOME unset, and HOME set to the shared /tmp.
    for (const std::optional<std::string>& home :
        { std::optional<std::string>(), std::optional<std::string>("/tmp") }) {
        SCOPED_TRACE(home.value_or("HOME unset"));
        // The XDG variables are given no value, so every folder must derive from the fallback
        // home.
        test::ScopedEnvironment environment(
            { { "HOME", home }, { "XDG_CONFIG_HOME", {} }, { "XDG_DATA_HOME", {} }, { "XDG_STATE_HOME", {} } });
        if (!expected) {
            EXPECT_THROW(Paths::configHome(), Paths::PathsError);
            continue;
        }
        EXPECT_EQ(Paths::home(), *expected);
        EXPECT_EQ(Paths::configHome(), *expected / ".config");
        EXPECT_EQ(Paths::dataHome(), *expected / ".local/share");
        EXPECT_EQ(Paths::stateHome(), *expected / ".local/state");
        EXPECT_EQ(Paths::configuration(), *expected / ".config/OrvoTokenManager");
    }
}

TEST(Paths, MissingFoldersAreCreatedPrivate)
{
    test::TempDir dir;
    // Neither folder exists yet, nor do its parents data and state.
    test::ScopedEnvironment environment({ { "XDG_DATA_HOME", (dir / "data" / "home").string() },
        { "XDG_STATE_HOME", (dir / "state" / "home").string() } });
    EXPECT_EQ(Paths::applicationSupport(), dir / "data/home/OrvoTokenManager");
    EXPECT_EQ(Paths::logs(), dir / "state/home/OrvoTokenManager/Logs");
    // Every level created, the parents included, must be 0700.
    for (const char* folder : { "data", "data/home", "data/home/OrvoTokenManager", "state", "state/home",
             "state/home/OrvoTokenManager", "state/home/OrvoTokenManager/Logs" })
        EXPECT_EQ(mode(dir / folder), perms::owner_all) << folder;
}

// The sockets of the running agent: the session's runtime folder when it is private, else the
// installation's own private folder; the user's own folder in /tmp where either is too deep for a
// local socket's path (a long home), so that every socket can be listened on.
TEST(Paths, RuntimeFolderIsPrivateAndShortEnoughForSockets)
{
    test::TempDir dir;
    fs::create_directories(dir / "private");
    fs::permissions(dir / "private", perms::owner_all);
    fs::create_directories(dir / "shared");
    // Mode 0750 lets the group read and enter, so this folder is not private.
    fs::permissions(dir / "shared", perms::owner_all | perms::group_read | perms::group_exec);
    // A path that alone takes the whole of a socket's address.
    const std::size_t used = dir.path().string().size();
    const fs::path deep
        = dir / std::string(used < Paths::longestSocketPath() ? Paths::longestSocketPath() - used : 8, 'd');
    fs::create_directories(deep / "data");
    fs::permissions(deep, perms::owner_all);
    // This is the fallback below XDG_DATA_HOME, which each case sets to dir / "data" unless it
    // names its own data folder.
    const fs::path support = dir / "data" / "OrvoTokenManager";
    const test::SharedSocketFolder shared;
    const fs::path temporary = shared.path;
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        fs::path expected;
        fs::path data = {};
    };
    // A relative path, a group-readable folder and a missing folder all fall back to the data
    // folder. A deep runtime folder, or a deep data folder, falls back to the shared temporary
    // one.
    const Case cases[] = {
        { "private", (dir / "private").string(), dir / "private" / "OrvoTokenManager" },
        { "unset", std::nullopt, support },
        { "relative", "private", support },
        { "open to the group", (dir / "shared").string(), support },
        { "missing", (dir / "missing").string(), support },
        { "private but too deep", deep.string(), temporary },
        { "unset, with the data folder too deep", std::nullopt, temporary, deep / "data" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnvironment environment({ { "XDG_DATA_HOME", (c.data.empty() ? dir / "data" : c.data).string() },
            { "XDG_RUNTIME_DIR", c.variable } });
        EXPECT_EQ(Paths::runtime(), c.expected);
        // Whichever folder is chosen ends up owner-only.
        EXPECT_EQ(mode(c.expected), perms::owner_all);
        // The socket path must fit a socket address in every case.
        EXPECT_LE(Paths::nativeMessagingSocket().string().size(), Paths::longestSocketPath());
        EXPECT_EQ(Paths::nativeMessagingSocket().parent_path(), c.expected);
    }
    // A runtime folder that is named but missing is not created.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_FALSE(fs::exists(deep / "OrvoTokenManager")) << "made only where it is used";
}

// The folder in the shared /tmp is the user's own, or none: whatever another user put there
// first (a folder, a link to one of theirs or to the user's own folder) is refused.
TEST(Paths, PrivateTemporaryFolderIsTheUsersOwn)
{
    test::TempDir dir;
    // The expected name carries the effective uid, so each user has a different folder.
    const fs::path mine = dir / ("OrvoTokenManager-" + std::to_string(::geteuid()));
    EXPECT_EQ(Paths::privateTemporaryFolder(dir.path()), mine);
    EXPECT_EQ(mode(mine), perms::owner_all);
    // Loosened to 0750, the user's own folder is still accepted on the next call, and its mode
    // narrowed again.
    fs::permissions(mine, perms::owner_all | perms::group_read | perms::group_exec);
    EXPECT_EQ(Paths::privateTemporaryFolder(dir.path()), mine);
    EXPECT_EQ(mode(mine), perms::owner_all) << "an existing folder of the user is made private";

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    std::vector<Case> cases = {
        { "a link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(mine, at); } },
        { "a file", [](const fs::path& at) { std::ofstream(at) << "x"; } },
    };
    if (const auto foreign = foreignFolder(dir))
        cases.push_back(
            { "another user's folder", [folder = *foreign](const fs::path& at) { fs::rename(folder, at); } });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir shared;
        // Plants the obstacle at exactly the name the function would use.
        c.plant(shared / ("OrvoTokenManager-" + std::to_string(::geteuid())));
        EXPECT_THROW(Paths::privateTemporaryFolder(shared.path()), Paths::PathsError);
    }
}

TEST(Paths, EnsurePrivateDirectoryFailsWhenItCannot)
{
    test::TempDir dir;
    const auto wide = dir / "wide";
    fs::create_directory(wide);
    fs::permissions(wide, perms::all);
    // An existing 0777 folder of the user is narrowed rather than refused.
    Paths::ensurePrivateDirectory(wide);
    EXPECT_EQ(mode(wide), perms::owner_all) << "an existing folder of the user is made private";

    struct Case {
        const char* name;
        fs::path folder;
    };
    std::vector<Case> cases = {
        { "its mode cannot be changed", "/proc/self" },
        { "a file stands there", dir.write("file", { 1 }) },
        { "a parent is a file", dir / "file" / "below" },
    };
    if (const auto foreign = foreignFolder(dir))
        cases.push_back({ "another user's folder", *foreign });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(Paths::ensurePrivateDirectory(c.folder), Paths::PathsError);
    }
}

TEST(Paths, ANamePerInstallation)
{
    const std::string name = Paths::instanceName("/home/ali/.local/share/OrvoTokenManager");
    // The name is "agent-" followed by 16 lowercase hex characters, 22 in all.
    EXPECT_EQ(name.size(), 6u + 16u);
    EXPECT_TRUE(name.starts_with("agent-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 6), std::string::npos) << name;
    // The same path gives the same name, and a path with "." in it gives that name too. A
    // different home gives a different one.
    EXPECT_EQ(Paths::instanceName("/home/ali/.local/share/OrvoTokenManager"), name);
    EXPECT_EQ(Paths::instanceName("/home/ali/.local/share/./OrvoTokenManager"), name);
    EXPECT_NE(Paths::instanceName("/home/vali/.local/share/OrvoTokenManager"), name);
}

} // namespace
} // namespace orvo
