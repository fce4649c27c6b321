#include "server/common/BrowserTrust.h"

#include "core/Log.h"
#include "server/common/TLSIdentity.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cctype>
#include <unistd.h>
#include <sstream>
#include <stdexcept>

namespace orvo
{

namespace
{

std::string databaseArgument(const BrowserTrust::Database& database)
{
    return "sql:" + database.folder.string();
}

bool hasDatabase(const BrowserTrust::Database& database)
{
    std::error_code ignored;
    return std::filesystem::exists(database.folder / "cert9.db", ignored);
}

bool ownNickname(const std::string& nickname)
{
    return nickname.rfind(TLSIdentity::authorityNamePrefix, 0) == 0;
}

// A nickname can name more than one certificate; each -D takes one.
constexpr int mostCertificatesUnderOneNickname = 16;

} // namespace

std::string BrowserTrust::Database::title() const
{
    return profile.empty() ? browser : browser + " (" + profile + ")";
}

BrowserTrust::BrowserTrust(std::filesystem::path home, std::string certutil)
    : home_(std::move(home))
    , certutil_(std::move(certutil))
{
}

std::vector<BrowserTrust::Database> BrowserTrust::databases() const
{
    std::vector<Database> found { { "Chromium", {}, home_ / ".pki" / "nssdb" } };
    // Firefox from Debian's package, and from a snap.
    const std::filesystem::path firefoxRoots[]
        = { home_ / ".mozilla" / "firefox", home_ / "snap" / "firefox" / "common" / ".mozilla" / "firefox" };
    for (const auto& root : firefoxRoots) {
        std::error_code error;
        std::vector<Database> profiles;
        for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
            Database database { "Firefox", entry.path().filename().string(), entry.path() };
            if (entry.is_directory(error) && hasDatabase(database))
                profiles.push_back(std::move(database));
        }
        std::sort(profiles.begin(), profiles.end(),
            [](const Database& a, const Database& b) { return a.folder < b.folder; });
        found.insert(found.end(), profiles.begin(), profiles.end());
    }
    return found;
}

bool BrowserTrust::certutilAvailable() const
{
    return ::access(certutil_.c_str(), X_OK) == 0;
}

BrowserTrust::Result BrowserTrust::run(const std::vector<std::string>& arguments) const
{
    QProcess process;
    process.setProgram(QString::fromStdString(certutil_));
    QStringList list;
    for (const auto& argument : arguments)
        list << QString::fromStdString(argument);
    process.setArguments(list);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(timeoutMilliseconds))
        return { -1, "cannot run " + certutil_ + " (install libnss3-tools)" };
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMilliseconds)) {
        process.kill();
        process.waitForFinished(1000);
        return { -1, certutil_ + " did not finish in time" };
    }
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return { code, process.readAll().trimmed().toStdString() };
}

std::vector<std::string> BrowserTrust::nicknamesOfListing(const std::string& listing)
{
    std::vector<std::string> nicknames;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (line.empty() || line.rfind("Certificate Nickname", 0) == 0 || std::isspace(static_cast<unsigned char>(line[0])))
            continue;
        // The trust attributes are the last word ("C,,"); the nickname, spaces and all, is before.
        const auto split = line.find_last_of(" \t");
        if (split == std::string::npos || line.find(',', split) == std::string::npos)
            continue;
        std::string nickname = line.substr(0, split);
        while (!nickname.empty() && std::isspace(static_cast<unsigned char>(nickname.back())))
            nickname.pop_back();
        if (!nickname.empty())
            nicknames.push_back(std::move(nickname));
    }
    return nicknames;
}

std::string BrowserTrust::nickname(const QSslCertificate& authority)
{
    const std::string commonName = authority.subjectInfo(QSslCertificate::CommonName).value(0).toStdString();
    if (ownNickname(commonName))
        return commonName;
    // An identity the setting names: kept under our prefix so that Remove finds it too.
    return std::string(TLSIdentity::authorityNamePrefix) + " ("
        + (commonName.empty() ? authority.digest(QCryptographicHash::Sha256).toHex().left(16).toStdString() : commonName)
        + ")";
}

std::vector<std::string> BrowserTrust::ownNicknames(const Database& database, std::string& error) const
{
    const Result listed = run({ "-L", "-d", databaseArgument(database) });
    if (listed.exitCode != 0) {
        error = listed.output.empty() ? "cannot read the database" : listed.output;
        return {};
    }
    std::vector<std::string> own;
    for (auto& nickname : nicknamesOfListing(listed.output))
        if (ownNickname(nickname) && std::find(own.begin(), own.end(), nickname) == own.end())
            own.push_back(std::move(nickname));
    return own;
}

bool BrowserTrust::removeOwn(const Database& database, std::string& error) const
{
    const auto names = ownNicknames(database, error);
    if (!error.empty())
        return false;
    for (const auto& name : names) {
        for (int i = 0; i < mostCertificatesUnderOneNickname; ++i) {
            if (run({ "-D", "-d", databaseArgument(database), "-n", name }).exitCode != 0)
                break; // none left under that name
        }
    }
    return !names.empty();
}

std::vector<BrowserTrust::Entry> BrowserTrust::state(const QSslCertificate& authority) const
{
    std::vector<Entry> entries;
    const std::string wanted = nickname(authority);
    for (auto& database : databases()) {
        Entry entry { std::move(database), Outcome::notTrusted, {} };
        if (hasDatabase(entry.database)) {
            const auto names = ownNicknames(entry.database, entry.error);
            if (!entry.error.empty())
                entry.outcome = Outcome::failed;
            else if (std::find(names.begin(), names.end(), wanted) != names.end())
                entry.outcome = Outcome::trusted;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<BrowserTrust::Entry> BrowserTrust::trust(const QSslCertificate& authority) const
{
    std::vector<Entry> entries;
    const std::string wanted = nickname(authority);
    // The certificate in a private folder of its own, removed on every path.
    QTemporaryDir certificateFile;
    QFile file(certificateFile.filePath(QStringLiteral("authority.der")));
    if (!certificateFile.isValid() || !file.open(QIODevice::WriteOnly) || file.write(authority.toDer()) <= 0)
        throw std::runtime_error("cannot write the certificate for certutil");
    file.close();
    for (auto& database : databases()) {
        Entry entry { std::move(database), Outcome::failed, {} };
        const auto fail = [&entry](std::string why) {
            entry.error = std::move(why);
            entry.outcome = Outcome::failed;
        };
        // Chromium reads ~/.pki/nssdb when it exists; a user who never had one gets an empty one.
        if (!hasDatabase(entry.database)) {
            std::error_code error;
            std::filesystem::create_directories(entry.database.folder, error);
            std::filesystem::permissions(entry.database.folder, std::filesystem::perms::owner_all, error);
            const Result made = run({ "-N", "-d", databaseArgument(entry.database), "--empty-password" });
            if (made.exitCode != 0) {
                fail(made.output.empty() ? "cannot create the database" : made.output);
                entries.push_back(std::move(entry));
                continue;
            }
        }
        std::string error;
        const auto names = ownNicknames(entry.database, error);
        if (!error.empty()) {
            fail(error);
        } else if (names.size() == 1 && names.front() == wanted) {
            entry.outcome = Outcome::trusted;
        } else {
            removeOwn(entry.database, error);
            // Trusted to identify web sites (C), nothing else. certutil reads a file, not a pipe.
            const Result added = run({ "-A", "-d", databaseArgument(entry.database), "-n", wanted, "-t", "C,,", "-i",
                certificateFile.filePath(QStringLiteral("authority.der")).toStdString() });
            if (added.exitCode == 0)
                entry.outcome = Outcome::added;
            else
                fail(added.output.empty() ? "certutil refused the certificate" : added.output);
        }
        Log::debug("🔐 Browser trust:", describe(entry));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<BrowserTrust::Entry> BrowserTrust::remove() const
{
    std::vector<Entry> entries;
    for (auto& database : databases()) {
        Entry entry { std::move(database), Outcome::notTrusted, {} };
        if (hasDatabase(entry.database)) {
            std::string error;
            const bool removed = removeOwn(entry.database, error);
            if (!error.empty()) {
                entry.outcome = Outcome::failed;
                entry.error = error;
            } else if (removed) {
                std::string again;
                entry.outcome = ownNicknames(entry.database, again).empty() && again.empty() ? Outcome::removed
                                                                                            : Outcome::failed;
                if (entry.outcome == Outcome::failed)
                    entry.error = again.empty() ? "certutil did not remove it" : again;
            }
        }
        Log::debug("🔐 Browser trust:", describe(entry));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string BrowserTrust::describe(const Entry& entry)
{
    std::string text = entry.database.title() + " (" + entry.database.folder.string() + "): ";
    switch (entry.outcome) {
    case Outcome::trusted:
        return text + "trusted";
    case Outcome::notTrusted:
        return text + "not trusted";
    case Outcome::added:
        return text + "trust added";
    case Outcome::removed:
        return text + "trust removed";
    case Outcome::failed:
        break;
    }
    return text + "failed: " + entry.error;
}

} // namespace orvo
