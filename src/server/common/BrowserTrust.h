// The browsers' trust of the local HTTPS authority: added to and removed from the user's own NSS
// databases with NSS's certutil, only when the user asks. The system's store is never touched.
//
// The databases are those the browsers read: Chromium's and Chrome's ~/.local/share/pki/nssdb, the
// older ~/.pki/nssdb only where it already exists (Chromium prefers it when it does, so making one
// would hide the user's real database), and each Firefox profile listed in profiles.ini under
// ~/.mozilla/firefox or ~/.config/mozilla/firefox. A database is made only when Chromium has none
// at all, where Chromium itself would make it. What was done is written down, so that Remove
// undoes exactly that, a database it made included.
#pragma once

#include <QSslCertificate>
#include <filesystem>
#include <string>
#include <vector>

namespace orvo
{

class BrowserTrust
{
public:
    // One NSS database of a browser.
    struct Database {
        std::string browser; // chromiumName or "Firefox"
        std::string profile; // the Firefox profile's name; empty for Chromium
        std::filesystem::path folder;
        // "Chromium/Chrome" or "Firefox (<profile>)".
        std::string title() const;
    };
    enum class Outcome { trusted, notTrusted, added, removed, failed };
    struct Entry {
        Database database;
        Outcome outcome = Outcome::notTrusted;
        std::string error; // why it failed
        bool databaseMade = false; // trust: the database was made for it
        bool databaseRemoved = false; // remove: the database made for it is gone again
    };
    // What trust() did, one line per database in the record file.
    struct Record {
        struct Added {
            std::filesystem::path folder;
            std::string nickname;
            bool operator==(const Added&) const = default;
        };
        std::vector<Added> added;
        std::vector<std::filesystem::path> made;
        bool operator==(const Record&) const = default;
    };
    // A Firefox profile as profiles.ini names it.
    struct FirefoxProfile {
        std::string name;
        std::filesystem::path folder;
        bool operator==(const FirefoxProfile&) const = default;
    };

    static constexpr const char* chromiumName = "Chromium/Chrome";
    // Runs with an argument list, never through a shell; each run has a time limit.
    static constexpr const char* defaultCertutil = "/usr/bin/certutil";
    static constexpr int timeoutMilliseconds = 30'000;

    // `record` is the file that keeps what was done (in the agent's private data folder);
    // `dataHome` the session's XDG data folder, as a browser started in it reads it (none:
    // `home`/.local/share).
    BrowserTrust(std::filesystem::path home, std::filesystem::path record, std::string certutil = defaultCertutil,
        std::filesystem::path dataHome = {});

    // The record of this user's installation: browser-trust.txt in the agent's data folder.
    static std::filesystem::path recordFile();

    // Every database a browser reads that exists now: Chromium's, then Firefox's profiles.
    std::vector<Database> databases() const;
    // The database Chromium reads, and makes when it has none: ~/.pki/nssdb when that folder
    // exists, else the one in the XDG data folder.
    std::filesystem::path chromiumDatabase() const;
    bool certutilAvailable() const;

    // Which databases trust this authority now (trusted / notTrusted, failed when unreadable).
    // Blocking (runs certutil): keep it off the main thread.
    std::vector<Entry> state(const QSslCertificate& authority) const;
    // Adds the authority as a trusted issuer of web sites (added, or trusted when it already was),
    // removing earlier authorities of this program first.
    std::vector<Entry> trust(const QSslCertificate& authority) const;
    // Removes every authority of this program from the databases recorded and those found (removed,
    // or notTrusted when none was there), and a database made for it when nothing else is in it.
    std::vector<Entry> remove() const;

    // The nickname an authority is kept under: its common name.
    static std::string nickname(const QSslCertificate& authority);
    // The nicknames of a `certutil -L` listing.
    static std::vector<std::string> nicknamesOfListing(const std::string& listing);
    // The profiles of a profiles.ini found in `root`, in its order; relative paths below `root`.
    static std::vector<FirefoxProfile> profilesOfIni(const std::string& ini, const std::filesystem::path& root);
    // The record file's text and back; lines it does not know are left out.
    static std::string recordText(const Record& record);
    static Record parseRecord(const std::string& text);
    // One line per entry for people ("Chromium/Chrome (/home/u/.local/share/pki/nssdb): trusted").
    static std::string describe(const Entry& entry);

private:
    struct Result {
        int exitCode = -1;
        std::string output;
    };
    Result run(const std::vector<std::string>& arguments) const;
    std::vector<std::string> ownNicknames(const Database& database, std::string& error) const;
    bool removeOwn(const Database& database, std::string& error) const;
    // Nothing of the user's in it: no certificate, no key, no module of their own.
    bool holdsNothing(const Database& database) const;
    Record readRecord() const;
    void writeRecord(const Record& record) const;

    std::filesystem::path home_;
    std::filesystem::path record_;
    std::string certutil_;
    std::filesystem::path dataHome_;
};

} // namespace orvo
