// The browsers' trust of the local authority in a private home, with NSS's own certutil: which
// databases are found (Chromium's two folders, Firefox profiles from profiles.ini in the XDG and
// the older folder), that no database is made where a browser already has one, and that Remove
// undoes exactly what Trust did, the database it made included, and leaves the user's own
// certificates alone.
#include "server/common/BrowserTrust.h"

#include "support/Process.h"
#include "support/TempDir.h"

#include <QFile>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace orvo;
namespace fs = std::filesystem;

namespace
{

// The certutil path the class uses by default. SetUp skips every BrowserTrustHome test when that
// file is not executable.
constexpr const char* certutil = BrowserTrust::defaultCertutil;

// A self-signed certificate with this common name, made by openssl in `folder`.
QSslCertificate makeCertificate(const fs::path& folder, const std::string& commonName)
{
    const auto key = folder / (commonName + ".key");
    const auto pem = folder / (commonName + ".pem");
    // openssl makes a P-256 EC key with no passphrase and a 30-day self-signed certificate whose
    // subject is only the common name. The key and the PEM file are named after that name inside
    // the folder.
    const auto made
        = test::runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "30", "-subj", "/CN=" + commonName, "-keyout", key.string(), "-out", pem.string() });
    // On failure this returns a null certificate, which SetUp asserts against.
    if (made.exitCode != 0)
        return QSslCertificate();
    QFile file(QString::fromStdString(pem.string()));
    file.open(QIODevice::ReadOnly);
    return QSslCertificate(file.readAll(), QSsl::Pem);
}

// Creates the missing parent folders first, then overwrites the file with the text.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Each test gets its own temporary home. authority is this program's certificate; userAuthority
// stands for a certificate of the user's own, which Remove must leave in place.
class BrowserTrustHome : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::access(certutil, X_OK) != 0)
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        authority = makeCertificate(work.path(), "OrvoTokenManager local authority 0a1b");
        userAuthority = makeCertificate(work.path(), "Bank of the user");
        ASSERT_FALSE(authority.isNull());
        ASSERT_FALSE(userAuthority.isNull());
    }

    fs::path home() const { return work / "home"; }
    // xdgChromium is ~/.local/share/pki/nssdb and oldChromium is ~/.pki/nssdb. The record file
    // lives outside the home, so deleting the home does not erase it.
    fs::path xdgChromium() const { return home() / ".local/share/pki/nssdb"; }
    fs::path oldChromium() const { return home() / ".pki/nssdb"; }
    BrowserTrust browsers() const { return BrowserTrust(home(), work / "record.txt"); }

    // An NSS database as a browser makes it, with the user's own authority when asked.
    void makeDatabase(const fs::path& folder, bool withUsersAuthority = false) const
    {
        fs::create_directories(folder);
        // certutil -N makes an empty SQL database with no password. The user's certificate is then
        // added with trust C,,, which marks it as a trusted CA for SSL.
        ASSERT_EQ(test::runProcess({ certutil, "-N", "-d", "sql:" + folder.string(), "--empty-password" }).exitCode, 0);
        if (withUsersAuthority) {
            const auto der = work / "user.der";
            std::ofstream(der, std::ios::binary) << userAuthority.toDer().toStdString();
            ASSERT_EQ(test::runProcess({ certutil, "-A", "-d", "sql:" + folder.string(), "-n", "Bank of the user", "-t",
                                           "C,,", "-i", der.string() })
                          .exitCode,
                0);
        }
    }
    // Reads a database with certutil -L and parses the output with the class's own parser, which
    // ReadsNicknamesOfAListing checks separately.
    std::vector<std::string> nicknames(const fs::path& folder) const
    {
        const auto listed = test::runProcess({ certutil, "-L", "-d", "sql:" + folder.string() });
        return BrowserTrust::nicknamesOfListing(listed.out);
    }
    // Keeps the entries' order, so comparing the folders also checks the order in which the class
    // visits databases.
    static std::vector<fs::path> folders(const std::vector<BrowserTrust::Entry>& entries)
    {
        std::vector<fs::path> result;
        for (const auto& entry : entries)
            result.push_back(entry.database.folder);
        return result;
    }

    test::TempDir work { "orvo-browser-trust" };
    QSslCertificate authority;
    QSslCertificate userAuthority;
};

// The same text as the authority's common name. It is also the only nickname parseRecord accepts.
const std::string ownName = "OrvoTokenManager local authority 0a1b";

TEST(BrowserTrustFormats, ReadsFirefoxProfilesIni)
{
    struct Case {
        const char* name;
        std::string ini;
        std::vector<BrowserTrust::FirefoxProfile> profiles;
    };
    const fs::path root = "/home/u/.config/mozilla/firefox";
    // Sections are read in file order, which is why Profile1 comes first in the first case. A
    // missing Name becomes the folder's name, CRLF line endings are accepted, and only Profile
    // sections that have a Path resolving inside the root yield a profile.
    const Case cases[] = {
        { "a first start of Firefox ESR",
            "[Install3B6073811A6ABF12]\nDefault=abcd.default-esr\nLocked=1\n\n[Profile1]\nName=default\nIsRelative=1\n"
            "Path=efgh.default\nDefault=1\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\n\n"
            "[General]\nStartWithLastProfile=1\nVersion=2\n",
            { { "default", root / "efgh.default" }, { "default-esr", root / "abcd.default-esr" } } },
        { "an absolute path", "[Profile0]\r\nName=work\r\nIsRelative=0\r\nPath=/data/ff/work\r\n",
            { { "work", "/data/ff/work" } } },
        { "no name: the folder's", "[Profile0]\nPath=Profiles/x.y\n", { { "x.y", root / "Profiles/x.y" } } },
        { "a relative path out of the root", "[Profile0]\nName=out\nPath=../../elsewhere\n", {} },
        { "no path", "[Profile0]\nName=empty\n", {} },
        { "not a profile section", "[General]\nPath=general\n[Install1]\nPath=install\n", {} },
        { "nothing", "", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BrowserTrust::profilesOfIni(c.ini, root), c.profiles);
    }
}

TEST(BrowserTrustFormats, KeepsItsRecordAndReadsOnlyWhatItWrote)
{
    // The first list holds added entries as folder and nickname, the second holds folders the
    // class made. Writing the record and reading it back must give the same record, even with a
    // space in a path.
    const BrowserTrust::Record record { { { "/home/u/.local/share/pki/nssdb", ownName },
                                            { "/home/u/my profiles/a b", ownName } },
        { "/home/u/.local/share/pki/nssdb" } };
    EXPECT_EQ(BrowserTrust::parseRecord(BrowserTrust::recordText(record)), record);
    // Only this program's own authority, only absolute folders.
    const auto read = BrowserTrust::parseRecord("added\trelative/db\t" + ownName + "\nadded\t/db\tSomeone's CA\n"
        + "made\tnot/absolute\nremoved\t/db\nadded\t/db\t" + ownName + "\n");
    EXPECT_EQ(read, (BrowserTrust::Record { { { "/db", ownName } }, {} }));
}

TEST(BrowserTrustFormats, ReadsNicknamesOfAListing)
{
    // Header and blank lines are skipped. A nickname is the text before the padding that runs up
    // to the trust column, spaces inside it included.
    const std::string listing = "\nCertificate Nickname                                         Trust Attributes\n"
                                "                                                             SSL,S/MIME,JAR/XPI\n\n"
                                "Bank of the user                                             C,,  \n"
                                "OrvoTokenManager local authority 0a1b                        C,,  \n";
    EXPECT_EQ(BrowserTrust::nicknamesOfListing(listing),
        (std::vector<std::string> { "Bank of the user", "OrvoTokenManager local authority 0a1b" }));
}

// Which Chromium database is used, made or left alone, and what Remove leaves.
TEST_F(BrowserTrustHome, ChromiumIsTrustedInTheDatabaseItReads)
{
    struct Case {
        const char* name;
        bool xdg; // $XDG_DATA_HOME/pki/nssdb exists (with the user's authority)
        bool old; // ~/.pki/nssdb exists (with the user's authority)
        bool elsewhere = false; // XDG_DATA_HOME is not ~/.local/share
        bool emptyOld = false; // ~/.pki/nssdb is a folder with no database yet
    };
    const Case cases[] = {
        { "none: the XDG one is made", false, false },
        { "the XDG one", true, false },
        { "only the older one", false, true },
        { "both", true, true },
        { "none, XDG_DATA_HOME elsewhere: made there", false, false, true },
        { "the XDG one, XDG_DATA_HOME elsewhere", true, false, true },
        { "an empty older folder: Chromium makes its database there", false, false, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no home, no other data folder and no record.
        fs::remove_all(home());
        fs::remove_all(work / "elsewhere");
        fs::remove(work / "record.txt");
        // An empty dataHome in the cases where the XDG database is the home's ~/.local/share one.
        const fs::path dataHome = c.elsewhere ? work / "elsewhere" : fs::path();
        const fs::path xdg = c.elsewhere ? dataHome / "pki/nssdb" : xdgChromium();
        // A new BrowserTrust for every call, so each trust, state and remove reads the disk and
        // the record afresh.
        const auto browsers = [&] { return BrowserTrust(home(), work / "record.txt", certutil, dataHome); };
        if (c.xdg)
            makeDatabase(xdg, true);
        if (c.old)
            makeDatabase(oldChromium(), true);
        if (c.emptyOld)
            fs::create_directories(oldChromium());
        // Where a database is made when there is none: the folder Chromium reads.
        const fs::path made = c.emptyOld ? oldChromium() : xdg;

        const auto trusted = browsers().trust(authority);
        // The older folder comes first whenever it holds a database. The XDG one follows if it
        // exists, or the made folder does when the older one is absent. So "both" gives old then
        // XDG, and "an empty older folder" gives only the older folder, made there.
        std::vector<fs::path> expected;
        if (c.old)
            expected.push_back(oldChromium());
        if (c.xdg || !c.old)
            expected.push_back(c.xdg ? xdg : made);
        EXPECT_EQ(folders(trusted), expected);
        for (const auto& entry : trusted) {
            EXPECT_EQ(entry.outcome, BrowserTrust::Outcome::added) << BrowserTrust::describe(entry);
            EXPECT_EQ(entry.database.browser, BrowserTrust::chromiumName);
            // A database is made only when neither Chromium folder already held one.
            EXPECT_EQ(entry.databaseMade, !c.xdg && !c.old);
            const auto names = nicknames(entry.database.folder);
            EXPECT_NE(std::find(names.begin(), names.end(), ownName), names.end());
        }
        EXPECT_EQ(fs::exists(oldChromium()), c.old || c.emptyOld) << "never a database Chromium would prefer";
        // In "only the older one" this is false: trust must not make an XDG database beside the
        // one Chromium already reads.
        EXPECT_EQ(fs::exists(home() / ".local/share/pki"), !c.elsewhere && (c.xdg || !c.old))
            << "none where this session's Chromium does not look";
        // Asked again, nothing changes.
        for (const auto& entry : browsers().trust(authority))
            EXPECT_EQ(entry.outcome, BrowserTrust::Outcome::trusted) << BrowserTrust::describe(entry);
        for (const auto& entry : browsers().state(authority))
            EXPECT_EQ(entry.outcome, BrowserTrust::Outcome::trusted) << BrowserTrust::describe(entry);

        // Remove visits the same folders in the same order. It deletes exactly the databases trust
        // made.
        const auto removed = browsers().remove();
        EXPECT_EQ(folders(removed), expected);
        for (const auto& entry : removed) {
            EXPECT_EQ(entry.outcome, BrowserTrust::Outcome::removed) << BrowserTrust::describe(entry);
            EXPECT_EQ(entry.databaseRemoved, !c.xdg && !c.old);
        }
        EXPECT_EQ(fs::exists(xdg), c.xdg) << "the database made for it goes with it";
        // The pki folder made to hold the XDG database goes too, unless a database was there
        // before.
        EXPECT_FALSE(fs::exists(xdg.parent_path()) && !c.xdg);
        EXPECT_EQ(fs::exists(oldChromium()), c.old) << "a folder that held nothing else goes with it";
        // The user's own databases keep what they had, and only that.
        for (const auto& [there, folder] : { std::pair { c.xdg, xdg }, std::pair { c.old, oldChromium() } }) {
            if (there) {
                EXPECT_EQ(nicknames(folder), std::vector<std::string> { "Bank of the user" }) << folder;
            }
        }
        // Once everything recorded has been undone, the record file itself is deleted.
        EXPECT_FALSE(fs::exists(work / "record.txt")) << "nothing left to undo";
    }
}

// A database made for the authority that the user has used since stays; so does an older
// ~/.pki/nssdb of the user's. One that earlier versions made holding nothing else goes.
TEST_F(BrowserTrustHome, RemoveKeepsWhatTheUserPutInADatabase)
{
    // Trust in an empty home makes the XDG database. The user then adds a certificate to it, so
    // Remove takes out the authority but keeps the database.
    ASSERT_EQ(folders(browsers().trust(authority)), std::vector<fs::path> { xdgChromium() });
    const auto der = work / "user.der";
    std::ofstream(der, std::ios::binary) << userAuthority.toDer().toStdString();
    ASSERT_EQ(test::runProcess({ certutil, "-A", "-d", "sql:" + xdgChromium().string(), "-n", "Bank of the user", "-t",
                                   "C,,", "-i", der.string() })
                  .exitCode,
        0);
    const auto removed = browsers().remove();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].outcome, BrowserTrust::Outcome::removed);
    EXPECT_FALSE(removed[0].databaseRemoved);
    EXPECT_EQ(nicknames(xdgChromium()), std::vector<std::string> { "Bank of the user" });

    // What an earlier version left: ~/.pki/nssdb with its authority alone, unrecorded.
    fs::remove_all(home());
    makeDatabase(oldChromium());
    makeDatabase(xdgChromium(), true);
    std::ofstream(der, std::ios::binary) << authority.toDer().toStdString();
    ASSERT_EQ(test::runProcess({ certutil, "-A", "-d", "sql:" + oldChromium().string(), "-n", ownName, "-t", "C,,",
                                   "-i", der.string() })
                  .exitCode,
        0);
    const auto cleaned = browsers().remove();
    ASSERT_EQ(folders(cleaned), (std::vector<fs::path> { oldChromium(), xdgChromium() }));
    EXPECT_EQ(cleaned[0].outcome, BrowserTrust::Outcome::removed);
    EXPECT_TRUE(cleaned[0].databaseRemoved);
    EXPECT_EQ(cleaned[1].outcome, BrowserTrust::Outcome::notTrusted);
    EXPECT_FALSE(fs::exists(home() / ".pki"));
    EXPECT_EQ(nicknames(xdgChromium()), std::vector<std::string> { "Bank of the user" });
}

// Firefox profiles in both places, read from profiles.ini: a profile not listed, or listed but
// never started, is left alone; one that went away after Trust is left out of Remove quietly.
TEST_F(BrowserTrustHome, FirefoxProfilesOfBothFoldersAreTrusted)
{
    // unlisted.default is not in profiles.ini, and new.profile is listed but has no folder, so
    // both must stay untouched. The Chromium database exists before trust, so trust does not make
    // it.
    const auto xdgRoot = home() / ".config/mozilla/firefox";
    const auto oldRoot = home() / ".mozilla/firefox";
    makeDatabase(xdgRoot / "abcd.default-esr", true);
    makeDatabase(xdgRoot / "unlisted.default");
    makeDatabase(oldRoot / "efgh.work");
    writeFile(xdgRoot / "profiles.ini",
        "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\nDefault=1\n\n"
        "[Profile1]\nName=never-started\nIsRelative=1\nPath=new.profile\n");
    writeFile(oldRoot / "profiles.ini",
        "[Profile0]\nName=work\nIsRelative=0\nPath=" + (oldRoot / "efgh.work").string() + "\n");
    makeDatabase(xdgChromium());

    const auto trusted = browsers().trust(authority);
    // Chromium comes first, then the XDG Firefox profiles, then those of the older ~/.mozilla
    // folder.
    EXPECT_EQ(folders(trusted),
        (std::vector<fs::path> { xdgChromium(), xdgRoot / "abcd.default-esr", oldRoot / "efgh.work" }));
    std::vector<std::string> lines;
    for (const auto& entry : trusted)
        lines.push_back(BrowserTrust::describe(entry));
    // describe gives the browser, then for Firefox the profile name in parentheses, then the
    // folder in parentheses, then the outcome.
    EXPECT_EQ(lines,
        (std::vector<std::string> { "Chromium/Chrome (" + xdgChromium().string() + "): trust added",
            "Firefox (default-esr) (" + (xdgRoot / "abcd.default-esr").string() + "): trust added",
            "Firefox (work) (" + (oldRoot / "efgh.work").string() + "): trust added" }));
    EXPECT_TRUE(nicknames(xdgRoot / "unlisted.default").empty());
    EXPECT_FALSE(fs::exists(xdgRoot / "new.profile"));

    // A profile deleted after trust comes back from Remove as not trusted and raises no error. The
    // record is still deleted.
    fs::remove_all(oldRoot / "efgh.work");
    const auto removed = browsers().remove();
    ASSERT_EQ(folders(removed),
        (std::vector<fs::path> { xdgChromium(), xdgRoot / "abcd.default-esr", oldRoot / "efgh.work" }));
    EXPECT_EQ(removed[0].outcome, BrowserTrust::Outcome::removed);
    EXPECT_FALSE(removed[0].databaseRemoved) << "the user's own database stays";
    EXPECT_EQ(removed[1].outcome, BrowserTrust::Outcome::removed);
    EXPECT_EQ(removed[2].outcome, BrowserTrust::Outcome::notTrusted);
    EXPECT_EQ(nicknames(xdgRoot / "abcd.default-esr"), std::vector<std::string> { "Bank of the user" });
    // The Chromium database stays because trust did not make it, even though it now holds nothing.
    EXPECT_TRUE(fs::exists(xdgChromium() / "cert9.db"));
    EXPECT_FALSE(fs::exists(work / "record.txt"));
}

} // namespace
