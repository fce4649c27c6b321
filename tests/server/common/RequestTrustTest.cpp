// Which requests may act without the user: this user's loopback peers with no Origin or a listed one.
#include "server/common/RequestTrust.h"

#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "server/common/RequestTrust.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace orvo;

TEST(RequestTrust, LoopbackAddresses)
{
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        { "127.0.0.1", true },
        { "127.5.6.7", true },
        { "::1", true },
        { "[::1]", true },
        { "::ffff:127.0.0.1", true },
        { "10.0.0.1", false },
        { "::ffff:192.168.1.2", false },
        { "128.0.0.1", false },
        { "fe80::1", false },
        { "", false },
        { "localhost", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << c.address;
}

// requesterForRequest takes the peer address, its owner, the Origin header and the listed origins.
// It yields whether the request is trusted and the origin shown for it.
TEST(RequestTrust, Decisions)
{
    // The list is passed in directly, so these cases do not depend on the settings file.
    const std::vector<std::string> listed = { "https://bank.example" };
    constexpr PeerOwner mine = PeerOwner::thisUser;
    constexpr PeerOwner unknown = PeerOwner::unknown;
    struct Case {
        const char* name;
        const char* peer;
        PeerOwner owner;
        // std::nullopt means no Origin header was sent; an empty string means the header was
        // present but empty.
        std::optional<std::string> origin;
        bool trusted;
        // The origin shown: the header text as sent, "null" for an empty header, the peer address
        // when there is no header and the peer is not trusted, and empty for a trusted local
        // program.
        const char* shownOrigin;
    };
    // Trust needs a loopback peer owned by this user, plus either no Origin or one equal to a
    // listed origin. Equality ignores case and a written default port, but not another port or a
    // path.
    const Case cases[] = {
        { "local program", "127.0.0.1", mine, std::nullopt, true, "" },
        { "listed page", "::1", mine, "https://bank.example", true, "https://bank.example" },
        { "listed page, other case", "127.0.0.1", mine, "HTTPS://Bank.Example", true, "HTTPS://Bank.Example" },
        { "unlisted page", "127.0.0.1", mine, "https://evil.example", false, "https://evil.example" },
        { "listed page with a port is another origin", "127.0.0.1", mine, "https://bank.example:8443", false,
            "https://bank.example:8443" },
        { "listed page, default port written", "127.0.0.1", mine, "https://bank.example:443", true,
            "https://bank.example:443" },
        { "listed page with a path is not an origin", "127.0.0.1", mine, "https://bank.example/", false,
            "https://bank.example/" },
        { "null origin", "127.0.0.1", mine, "null", false, "null" },
        // An empty header names no site: the opaque origin, asked every time.
        { "empty Origin header", "127.0.0.1", mine, "", false, "null" },
        { "remote peer without origin", "192.168.1.5", mine, std::nullopt, false, "192.168.1.5" },
        { "remote peer with a listed origin", "192.168.1.5", mine, "https://bank.example", false,
            "https://bank.example" },
        // Whose program it is could not be learned: never a local program, nor a listed page.
        { "owner unknown, no origin", "127.0.0.1", unknown, std::nullopt, false, "127.0.0.1" },
        { "owner unknown, listed page", "::1", unknown, "https://bank.example", false, "https://bank.example" },
        { "owner unknown, empty Origin header", "127.0.0.1", unknown, "", false, "null" },
    };
    for (const auto& c : cases) {
        const auto requester = requesterForRequest(c.peer, c.owner, c.origin, listed);
        EXPECT_EQ(requester.trusted, c.trusted) << c.name;
        EXPECT_EQ(requester.origin, c.shownOrigin) << c.name;
    }
}

// The three-argument requesterForRequest takes its list from the trustedOrigins setting.
TEST(RequestTrust, TrustedOriginsSetting)
{
    test::TempDir dir;
    // The shared store is pointed at an empty file of the test's own, so the list starts empty.
    SettingsStore::shared().useFile((dir / "settings.conf").string());
    EXPECT_TRUE(AppConfig::trustedOrigins().empty());
    EXPECT_FALSE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://a.example")).trusted);

    SettingsStore::shared().setValue(
        Settings::trustedOrigins.key, QStringList { "https://a.example", " https://b.example " });
    EXPECT_EQ(AppConfig::trustedOrigins(), (std::vector<std::string> { "https://a.example", "https://b.example" }));
    // Reopening the same file shows the value was written to it, not only held in memory.
    SettingsStore::shared().useFile((dir / "settings.conf").string()); // read back from the file
    EXPECT_TRUE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://b.example")).trusted);
    // Even a listed origin is not trusted when the peer's owner is unknown.
    EXPECT_FALSE(requesterForRequest("127.0.0.1", PeerOwner::unknown, std::string("https://b.example")).trusted);

    // A single comma-separated string is split into entries as well.
    SettingsStore::shared().setValue(Settings::trustedOrigins.key, QString("https://c.example,https://d.example"));
    EXPECT_EQ(AppConfig::trustedOrigins(), (std::vector<std::string> { "https://c.example", "https://d.example" }));
}

TEST(RequestTrust, HostHeaderAgainstRebinding)
{
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        { "localhost", true },
        { "localhost:6210", true },
        { "LocalHost:6211", true },
        { "127.0.0.1", true },
        { "127.0.0.1:8181", true },
        { "[::1]", true },
        { "[::1]:6210", true },
        { "", false },
        { "evil.example", false },
        { "evil.example:6210", false },
        { "localhost.evil.example", false },
        { "127.0.0.1.nip.io", false },
        { "localhost:", false },
        { "localhost:abc", false },
        { "localhost:123456", false },
        { "localhost:6210:1", false },
        { "127.0.0.2", false },
        { "::1", false },
        { "[::1", false },
        { "[::ffff:127.0.0.1]", false },
        { "localhost.", false },
        { " localhost", false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAllowedHostHeader(c.host, false), c.allowed) << "'" << c.host << "'";
        // With the second argument true, every value passes, even an empty one.
        EXPECT_TRUE(isAllowedHostHeader(c.host, true)) << "'" << c.host << "' with remote connections allowed";
    }
}

// A listed origin may carry the default port or another case; an entry with a path trusts nothing.
TEST(RequestTrust, ListedFormsCompareAsOrigins)
{
    const std::vector<std::string> listed = { "HTTPS://Bank.Example:443", "https://shop.example/pay" };
    constexpr PeerOwner mine = PeerOwner::thisUser;
    EXPECT_TRUE(requesterForRequest("127.0.0.1", mine, std::string("https://bank.example"), listed).trusted);
    EXPECT_FALSE(requesterForRequest("127.0.0.1", mine, std::string("https://shop.example"), listed).trusted);
    EXPECT_FALSE(requesterForRequest("127.0.0.1", mine, std::string("https://shop.example/pay"), listed).trusted);
}

// Editing the settings file while the agent runs changes who is trusted from the next request.
TEST(RequestTrust, FileEditedWhileRunningHoldsAtOnce)
{
    // The store follows edits to the file between calls, whether written in place or replaced by a
    // rename.
    test::TempDir dir;
    const std::string file = (dir / "settings.conf").string();
    SettingsStore::shared().useFile(file);
    EXPECT_FALSE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://live.example")).trusted);
    // Another writer: an editor, or an administrator's script.
    const auto writeFile = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
    writeFile("[General]\ntrustedOrigins=https://live.example\n");
    EXPECT_TRUE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://live.example")).trusted);
    // A file with no trustedOrigins key takes the trust away again.
    writeFile("[General]\n");
    EXPECT_FALSE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://live.example")).trusted);
    // An editor that writes a new file and renames it over the old one.
    std::ofstream(file + ".new", std::ios::trunc) << "[General]\ntrustedOrigins=https://live.example\n";
    // The rename puts a different file at the same path; the next call still sees its contents.
    std::filesystem::rename(file + ".new", file);
    EXPECT_TRUE(requesterForRequest("127.0.0.1", PeerOwner::thisUser, std::string("https://live.example")).trusted);
}
