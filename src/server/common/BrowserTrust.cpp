/*
 * Finds the NSS certificate databases that Chromium and Firefox read in the user's home, and adds,
 * checks or takes out this program's TLS authority in them by running certutil as a child process.
 * databases() gathers the Chromium folders and the Firefox profiles listed in profiles.ini.
 * state(), trust() and remove() walk those databases and report one Entry per database, which
 * describe() turns into a log line. A small tab-separated record file remembers which databases
 * got the authority and which were created for it, so remove() can still find them after a profile
 * leaves profiles.ini. trust() and remove() read the record first and write it back whole at the
 * end, and every certutil call blocks for up to timeoutMilliseconds.
 */
#include "server/common/BrowserTrust.h"

#include "core/Log.h"
#include "core/Paths.h"
#include "server/common/TLSIdentity.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace orvo
{

namespace
{

// The "sql:" prefix makes certutil open the SQLite-format database (cert9.db, key4.db) in the
// folder rather than the legacy format.
std::string databaseArgument(const BrowserTrust::Database& database)
{
    return "sql:" + database.folder.string();
}

// A folder counts as a database only when cert9.db is in it; an error while checking, such as a
// missing folder or no permission, reads as absent.
bool hasDatabase(const std::filesystem::path& folder)
{
    std::error_code ignored;
    return std::filesystem::exists(folder / "cert9.db", ignored);
}

bool hasDatabase(const BrowserTrust::Database& database)
{
    return hasDatabase(database.folder);
}

// rfind at position 0 is a starts-with test: the prefix is what separates this program's nicknames
// from the user's own certificates.
bool ownNickname(const std::string& nickname)
{
    return nickname.rfind(TLSIdentity::authorityNamePrefix, 0) == 0;
}

// Strips whitespace at both ends; the cast to unsigned char keeps isspace defined for bytes above
// 127.
std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    return text.substr(first);
}

// A missing, unreadable or oversized file all come back as nullopt, so callers treat each of them
// as no file at all.
std::optional<std::string> readSmallFile(const std::filesystem::path& path)
{
    // profiles.ini and the record are a few lines; anything far larger is not one of them.
    constexpr std::uintmax_t largest = 1024 * 1024;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > largest)
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A nickname can name more than one certificate; each -D takes one.
constexpr int mostCertificatesUnderOneNickname = 16;

} // namespace

// For example, browser "Firefox" with profile "default" gives "Firefox (default)", while an empty
// profile, as Chromium's always is, gives the browser alone.
std::string BrowserTrust::Database::title() const
{
    return profile.empty() ? browser : browser + " (" + profile + ")";
}

// An empty dataHome falls back to ~/.local/share, the XDG default, so the Chromium and Firefox
// lookups below work without it.
BrowserTrust::BrowserTrust(
    std::filesystem::path home, std::filesystem::path record, std::string certutil, std::filesystem::path dataHome)
    : home_(std::move(home))
    , record_(std::move(record))
    , certutil_(std::move(certutil))
    , dataHome_(dataHome.empty() ? home_ / ".local" / "share" : std::move(dataHome))
{
}

// The default place for the record; the constructor takes any record path, so callers choose
// whether to use it.
std::filesystem::path BrowserTrust::recordFile()
{
    return Paths::applicationSupport() / "browser-trust.txt";
}

// The folder Chromium itself would read: ~/.pki/nssdb when that directory exists, otherwise
// <dataHome>/pki/nssdb. trust() creates a database here when none exists yet.
std::filesystem::path BrowserTrust::chromiumDatabase() const
{
    std::error_code error;
    if (const auto older = home_ / ".pki" / "nssdb"; std::filesystem::is_directory(older, error))
        return older;
    return dataHome_ / "pki" / "nssdb";
}

// A section's keys are collected as lines arrive and only turned into a profile by close(), which
// runs at each new header and once at the end of the text. Example: "[Profile0]", "Name=default",
// "IsRelative=1", "Path=abc.default" under root R gives the profile {default, R/abc.default}.
std::vector<BrowserTrust::FirefoxProfile> BrowserTrust::profilesOfIni(
    const std::string& ini, const std::filesystem::path& root)
{
    std::vector<FirefoxProfile> profiles;
    struct Section {
        bool profile = false;
        std::string name, path;
        bool relative = true;
    } section;
    // A section counts only when its header was [ProfileN] and it had a Path; one without a Name
    // takes the last component of its folder as its name.
    const auto close = [&] {
        if (section.profile && !section.path.empty()) {
            std::filesystem::path folder(section.path);
            if (section.relative) {
                // A relative path stays below the root.
                const auto normal = folder.lexically_normal();
                // Example: "../other" and "a/../../x" both normalise to a path starting with "..",
                // and "/x" is absolute; all of them are dropped.
                if (normal.is_absolute() || normal.empty() || *normal.begin() == "..")
                    return;
                folder = root / normal;
            }
            profiles.push_back({ section.name.empty() ? folder.filename().string() : section.name, folder });
        }
    };
    std::istringstream lines(ini);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmed(std::move(line));
        // Blank lines and lines starting with ';' or '#' are skipped.
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[') {
            close();
            // The reset means keys before any header, or inside a non-profile section, never reach
            // a profile; IsRelative starts as true for every section.
            section = {};
            // [Profile0], [Profile1]...; [General], [Install...] name no profile.
            section.profile = line.rfind("[Profile", 0) == 0 && line.back() == ']';
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == "Name")
            section.name = value;
        else if (key == "Path")
            section.path = value;
        else if (key == "IsRelative")
            section.relative = value != "0";
    }
    close();
    return profiles;
}

// Chromium databases come first, then Firefox profiles, each listed only when cert9.db exists in
// its folder.
std::vector<BrowserTrust::Database> BrowserTrust::databases() const
{
    std::vector<Database> found;
    // Chromium reads the older folder when it exists, else the XDG one; each is listed that exists
    // (another Chromium or Chrome of the user, started in another session, may read any of them).
    std::vector<std::filesystem::path> chromiums;
    for (const auto& folder :
        { home_ / ".pki" / "nssdb", dataHome_ / "pki" / "nssdb", home_ / ".local" / "share" / "pki" / "nssdb" })
        if (std::find(chromiums.begin(), chromiums.end(), folder) == chromiums.end() && hasDatabase(folder)) {
            chromiums.push_back(folder);
            found.push_back({ chromiumName, {}, folder });
        }
    // Firefox ESR's XDG folder, its older one, and a snap's.
    const std::filesystem::path firefoxRoots[] = { home_ / ".config" / "mozilla" / "firefox",
        home_ / ".mozilla" / "firefox", home_ / "snap" / "firefox" / "common" / ".mozilla" / "firefox" };
    std::vector<std::filesystem::path> seen;
    for (const auto& root : firefoxRoots) {
        const auto ini = readSmallFile(root / "profiles.ini");
        if (!ini)
            continue;
        for (auto& profile : profilesOfIni(*ini, root)) {
            std::error_code error;
            // Profiles are compared by canonical path, so one folder reached from two roots,
            // through a symlink for instance, is listed once; when canonicalisation fails the raw
            // path is compared instead.
            auto canonical = std::filesystem::weakly_canonical(profile.folder, error);
            if (error)
                canonical = profile.folder;
            // A profile Firefox has not started yet has no database: it makes its own then.
            if (std::find(seen.begin(), seen.end(), canonical) != seen.end() || !hasDatabase(profile.folder))
                continue;
            seen.push_back(canonical);
            found.push_back({ "Firefox", std::move(profile.name), std::move(profile.folder) });
        }
    }
    return found;
}

// access() does no PATH search, so a bare program name here is checked relative to the working
// directory.
bool BrowserTrust::certutilAvailable() const
{
    return ::access(certutil_.c_str(), X_OK) == 0;
}

// Example: one added entry and one made entry give "added\t/h/.pki/nssdb\t<nickname>\n" followed
// by "made\t/h/.pki/nssdb\n".
std::string BrowserTrust::recordText(const Record& record)
{
    std::string text;
    for (const auto& added : record.added)
        text += "added\t" + added.folder.string() + "\t" + added.nickname + "\n";
    for (const auto& made : record.made)
        text += "made\t" + made.string() + "\n";
    return text;
}

// Lines with the wrong field count, a relative folder, or an added nickname without this program's
// prefix are dropped, so only absolute folders and own nicknames come back from the file.
BrowserTrust::Record BrowserTrust::parseRecord(const std::string& text)
{
    Record record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        // Example: "added\t/a\tN" splits into three fields; the piece after the last tab is pushed
        // below, so "made\t" gives two fields whose empty second one fails is_absolute.
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        if (fields.size() == 3 && fields[0] == "added" && std::filesystem::path(fields[1]).is_absolute()
            && ownNickname(fields[2]))
            record.added.push_back({ fields[1], fields[2] });
        else if (fields.size() == 2 && fields[0] == "made" && std::filesystem::path(fields[1]).is_absolute())
            record.made.emplace_back(fields[1]);
    }
    return record;
}

// A missing, unreadable or oversized record reads as empty.
BrowserTrust::Record BrowserTrust::readRecord() const
{
    const auto text = readSmallFile(record_);
    return text ? parseRecord(*text) : Record {};
}

// An empty record deletes the file instead of writing an empty one; a failed delete is not
// reported.
void BrowserTrust::writeRecord(const Record& record) const
{
    std::error_code error;
    if (record.added.empty() && record.made.empty()) {
        std::filesystem::remove(record_, error);
        return;
    }
    // Whole or not at all: a new file put in place of the old one.
    const auto partial = record_.string() + ".part";
    {
        // Closing before testing the stream also catches write errors that only appear when the
        // buffer is flushed at close.
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << recordText(record);
        file.close();
        if (!file)
            throw std::runtime_error("cannot write " + partial);
    }
    // The new file is limited to its owner before it takes the record's place.
    std::filesystem::permissions(
        partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    // rename replaces the old record in one step within one filesystem, so a reader sees either
    // the old text or the new, never half of one.
    std::filesystem::rename(partial, record_, error);
    if (error)
        throw std::runtime_error("cannot write " + record_.string() + ": " + error.message());
}

// stdout and stderr are merged into one output, returned trimmed. A process that cannot start,
// runs past the timeout or crashes gives exit code -1, which callers treat like any failure.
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
    // With stdin closed, a password prompt from certutil reads end of input instead of waiting
    // until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMilliseconds)) {
        // After the timeout the child is killed and given one more second to end.
        process.kill();
        process.waitForFinished(1000);
        return { -1, certutil_ + " did not finish in time" };
    }
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return { code, process.readAll().trimmed().toStdString() };
}

// Skips the header row and any indented line, then takes everything before the last word as the
// nickname. Example: "Example CA    CT,," splits at the last space, the last word holds a comma,
// and the nickname is "Example CA" with its trailing spaces trimmed.
std::vector<std::string> BrowserTrust::nicknamesOfListing(const std::string& listing)
{
    std::vector<std::string> nicknames;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (line.empty() || line.rfind("Certificate Nickname", 0) == 0
            || std::isspace(static_cast<unsigned char>(line[0])))
            continue;
        // The trust attributes are the last word ("C,,"); the nickname, spaces and all, is before.
        const auto split = line.find_last_of(" \t");
        // A line whose last word has no comma is not a certificate row.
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

// Example: a common name that already starts with the prefix is used unchanged; a common name
// "Example" becomes the prefix plus " (Example)"; no common name uses the first 16 hex digits of
// the SHA-256 digest.
std::string BrowserTrust::nickname(const QSslCertificate& authority)
{
    const std::string commonName = authority.subjectInfo(QSslCertificate::CommonName).value(0).toStdString();
    if (ownNickname(commonName))
        return commonName;
    // An identity the setting names: kept under our prefix so that Remove finds it too.
    return std::string(TLSIdentity::authorityNamePrefix) + " ("
        + (commonName.empty() ? authority.digest(QCryptographicHash::Sha256).toHex().left(16).toStdString()
                              : commonName)
        + ")";
}

// On a failed listing, error receives certutil's output or a fixed text and the list is empty, so
// callers tell failure from "none found" by error. One nickname is listed once per certificate, so
// repeats are dropped.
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

// Each -D removes a single certificate, so it repeats for each nickname until certutil fails or 16
// tries are spent. The result says whether any own nickname was found, not that all were removed;
// remove() lists again to confirm.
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

// True only when the database lists no certificate, certutil reports no keys, and pkcs11.txt names
// no added module; any failed or unclear step gives false, so a doubtful database is kept.
bool BrowserTrust::holdsNothing(const Database& database) const
{
    const Result listed = run({ "-L", "-d", databaseArgument(database) });
    if (listed.exitCode != 0 || !nicknamesOfListing(listed.output).empty())
        return false;
    // certutil says so in words when a database has no key; a locked one is not known to be empty.
    const Result keys = run({ "-K", "-d", databaseArgument(database) });
    // A zero exit means keys were listed; a nonzero exit without that phrase, as with a
    // password-protected database, is not taken as empty.
    if (keys.exitCode == 0 || keys.output.find("no keys found") == std::string::npos)
        return false;
    // A module the user added is a line "library=<path>"; NSS's own has an empty one.
    const auto modules = readSmallFile(database.folder / "pkcs11.txt");
    if (!modules)
        return true;
    std::istringstream lines(*modules);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmed(std::move(line));
        // A bare "library=" is NSS's internal module; any text after it names a module the user
        // added.
        if (line.rfind("library=", 0) == 0 && line.size() > std::string_view("library=").size())
            return false;
    }
    return true;
}

// Reads only: each database is trusted when it holds the wanted nickname, failed when listing
// fails, otherwise notTrusted; neither the record nor any database changes.
std::vector<BrowserTrust::Entry> BrowserTrust::state(const QSslCertificate& authority) const
{
    std::vector<Entry> entries;
    const std::string wanted = nickname(authority);
    for (auto& database : databases()) {
        Entry entry { std::move(database), Outcome::notTrusted, {} };
        const auto names = ownNicknames(entry.database, entry.error);
        if (!entry.error.empty())
            entry.outcome = Outcome::failed;
        else if (std::find(names.begin(), names.end(), wanted) != names.end())
            entry.outcome = Outcome::trusted;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Each database whose only own nickname is the wanted one is left as it is; any other has its own
// entries removed and the authority added with trust "C,,". The record is updated for each success
// and written once at the end; a certificate file that cannot be written, or a record that cannot
// be saved, throws.
std::vector<BrowserTrust::Entry> BrowserTrust::trust(const QSslCertificate& authority) const
{
    std::vector<Entry> entries;
    const std::string wanted = nickname(authority);
    // The certificate in a private folder of its own, removed on every path.
    QTemporaryDir certificateFile;
    QFile file(certificateFile.filePath(QStringLiteral("authority.der")));
    // write() returning 0 or -1 both count as failure, and the throw comes before any database
    // changes.
    if (!certificateFile.isValid() || !file.open(QIODevice::WriteOnly) || file.write(authority.toDer()) <= 0)
        throw std::runtime_error("cannot write the certificate for certutil");
    file.close();
    Record record = readRecord();
    std::vector<Database> found = databases();
    std::vector<Entry> unmade;
    // No Chromium database at all: the one Chromium itself would make, so that it reads this one.
    const bool chromiumHasOne = std::any_of(
        found.begin(), found.end(), [](const Database& database) { return database.browser == chromiumName; });
    // The new folder gets owner-only permissions, and a database made here goes into the record's
    // made list, so remove() may delete it later; it is also put first in the list.
    if (!chromiumHasOne) {
        Entry entry { { chromiumName, {}, chromiumDatabase() }, Outcome::failed, {} };
        std::error_code error;
        std::filesystem::create_directories(entry.database.folder, error);
        std::filesystem::permissions(entry.database.folder, std::filesystem::perms::owner_all, error);
        // --empty-password creates the key database without a password, so later certutil calls
        // need no prompt.
        const Result made = run({ "-N", "-d", databaseArgument(entry.database), "--empty-password" });
        if (made.exitCode == 0 && hasDatabase(entry.database)) {
            if (std::find(record.made.begin(), record.made.end(), entry.database.folder) == record.made.end())
                record.made.push_back(entry.database.folder);
            found.insert(found.begin(), entry.database);
        } else {
            entry.error = made.output.empty() ? "cannot create the database" : made.output;
            // A Chromium database that could not be made is reported after all the others.
            unmade.push_back(std::move(entry));
        }
    }
    for (auto& database : found) {
        Entry entry { std::move(database), Outcome::failed, {} };
        entry.databaseMade
            = std::find(record.made.begin(), record.made.end(), entry.database.folder) != record.made.end();
        const auto fail = [&entry](std::string why) {
            entry.error = std::move(why);
            entry.outcome = Outcome::failed;
        };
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
        if (entry.outcome == Outcome::added || entry.outcome == Outcome::trusted) {
            // Remove takes out what is there, whoever put it there; one line per database.
            std::erase_if(
                record.added, [&](const Record::Added& added) { return added.folder == entry.database.folder; });
            record.added.push_back({ entry.database.folder, wanted });
        }
        Log::debug("🔐 Browser trust:", describe(entry));
        entries.push_back(std::move(entry));
    }
    entries.insert(entries.end(), std::make_move_iterator(unmade.begin()), std::make_move_iterator(unmade.end()));
    writeRecord(record);
    return entries;
}

// Recorded folders come first as bare placeholders; a database found now replaces the placeholder
// with the same folder, so it keeps its browser and profile names.
std::vector<BrowserTrust::Entry> BrowserTrust::remove() const
{
    std::vector<Entry> entries;
    Record record = readRecord();
    // What was recorded first (a database since left out of profiles.ini included), then any other
    // database that holds an authority of this program.
    std::vector<Database> candidates;
    for (const auto& added : record.added)
        candidates.push_back({ {}, {}, added.folder });
    for (auto& database : databases()) {
        auto known = std::find_if(candidates.begin(), candidates.end(),
            [&](const Database& candidate) { return candidate.folder == database.folder; });
        if (known == candidates.end())
            candidates.push_back(std::move(database));
        else
            *known = std::move(database);
    }
    // One recorded but no longer found: named by where it lies.
    for (auto& candidate : candidates)
        if (candidate.browser.empty())
            candidate.browser = candidate.folder.filename() == "nssdb" ? chromiumName : "Firefox";
    for (auto& database : candidates) {
        Entry entry { std::move(database), Outcome::notTrusted, {} };
        const auto& folder = entry.database.folder;
        // A folder without cert9.db reports notTrusted, and its record lines are dropped.
        if (!hasDatabase(entry.database)) {
            // Gone with its profile: nothing left to undo there.
            std::erase_if(record.added, [&](const Record::Added& added) { return added.folder == folder; });
            entries.push_back(std::move(entry));
            continue;
        }
        std::string error;
        const bool removed = removeOwn(entry.database, error);
        if (!error.empty()) {
            entry.outcome = Outcome::failed;
            entry.error = error;
        } else if (removed) {
            std::string again;
            entry.outcome
                = ownNicknames(entry.database, again).empty() && again.empty() ? Outcome::removed : Outcome::failed;
            if (entry.outcome == Outcome::failed)
                entry.error = again.empty() ? "certutil did not remove it" : again;
        }
        // Failed databases keep their record lines, so a later remove() tries them again.
        if (entry.outcome != Outcome::failed) {
            std::erase_if(record.added, [&](const Record::Added& added) { return added.folder == folder; });
            // A database made for the authority goes with it, unless the user has put something in
            // it since. So does an older ~/.pki/nssdb that held nothing but this authority: earlier
            // versions made it, and Chromium reads it in place of the user's real one.
            const bool made = std::find(record.made.begin(), record.made.end(), folder) != record.made.end();
            // The older folder only counts when this run actually removed an authority from it.
            const bool legacy = removed && folder == home_ / ".pki" / "nssdb";
            if ((made || legacy) && holdsNothing(entry.database)) {
                std::error_code ignored;
                for (const char* name : { "cert9.db", "key4.db", "pkcs11.txt" })
                    std::filesystem::remove(folder / name, ignored);
                // The folders too, when empty: ~/.local/share/pki, ~/.pki.
                std::filesystem::remove(folder, ignored);
                // Removing a directory that is not empty fails and is ignored, so the parent goes
                // only when nothing else is in it; for ~/.local/share/pki/nssdb that is
                // ~/.local/share/pki.
                std::filesystem::remove(folder.parent_path(), ignored);
                entry.databaseRemoved = !hasDatabase(entry.database);
            }
            // The made line goes whether or not the files were deleted, so a later remove() no
            // longer treats a database the user has since filled as made for the authority.
            if (made)
                std::erase(record.made, folder);
        }
        Log::debug("🔐 Browser trust:", describe(entry));
        entries.push_back(std::move(entry));
    }
    writeRecord(record);
    return entries;
}

// Example: "Firefox (default) (/h/.mozilla/firefox/x.default): trust added"; a failed entry ends
// with "failed: " and its error text.
std::string BrowserTrust::describe(const Entry& entry)
{
    std::string text = entry.database.title() + " (" + entry.database.folder.string() + "): ";
    switch (entry.outcome) {
    case Outcome::trusted:
        return text + "trusted";
    case Outcome::notTrusted:
        return text + "not trusted";
    case Outcome::added:
        return text + (entry.databaseMade ? "database made, trust added" : "trust added");
    case Outcome::removed:
        return text + (entry.databaseRemoved ? "trust removed, database removed" : "trust removed");
    case Outcome::failed:
        break;
    }
    return text + "failed: " + entry.error;
}

} // namespace orvo
