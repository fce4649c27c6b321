// The browsers' trust of the local HTTPS authority: added to and removed from the user's own NSS
// databases (Chromium's ~/.pki/nssdb, each Firefox profile's cert9.db) with NSS's certutil, only
// when the user asks. The system's store is never touched.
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
        std::string browser; // "Chromium" or "Firefox"
        std::string profile; // the Firefox profile's folder name; empty for Chromium
        std::filesystem::path folder;
        // "Chromium" or "Firefox (<profile>)".
        std::string title() const;
    };
    enum class Outcome { trusted, notTrusted, added, removed, failed };
    struct Entry {
        Database database;
        Outcome outcome = Outcome::notTrusted;
        std::string error; // why it failed
    };

    // Runs with an argument list, never through a shell; each run has a time limit.
    static constexpr const char* defaultCertutil = "/usr/bin/certutil";
    static constexpr int timeoutMilliseconds = 30'000;

    explicit BrowserTrust(std::filesystem::path home, std::string certutil = defaultCertutil);

    // Chromium's database (listed even before it exists: trusting creates it) and every Firefox
    // profile that has a cert9.db.
    std::vector<Database> databases() const;
    bool certutilAvailable() const;

    // Which databases trust this authority now (trusted / notTrusted, failed when unreadable).
    // Blocking (runs certutil): keep it off the main thread.
    std::vector<Entry> state(const QSslCertificate& authority) const;
    // Adds the authority as a trusted issuer of web sites (added, or trusted when it already was),
    // removing earlier authorities of this program first.
    std::vector<Entry> trust(const QSslCertificate& authority) const;
    // Removes every authority of this program (removed, or notTrusted when none was there).
    std::vector<Entry> remove() const;

    // The nickname an authority is kept under: its common name.
    static std::string nickname(const QSslCertificate& authority);
    // The nicknames of a `certutil -L` listing.
    static std::vector<std::string> nicknamesOfListing(const std::string& listing);
    // One line per entry for people ("Chromium (~/.pki/nssdb): trusted").
    static std::string describe(const Entry& entry);

private:
    struct Result {
        int exitCode = -1;
        std::string output;
    };
    Result run(const std::vector<std::string>& arguments) const;
    std::vector<std::string> ownNicknames(const Database& database, std::string& error) const;
    bool removeOwn(const Database& database, std::string& error) const;

    std::filesystem::path home_;
    std::string certutil_;
};

} // namespace orvo
