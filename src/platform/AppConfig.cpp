/*
 * Gives the agent's settings through the shared settings store, with a defaults file as the
 * fallback for secrets. The defaults file is searched for once per process: the first candidate
 * that opens is parsed line by line into key/value pairs. A secret comes from the store when it is
 * not empty, else from that file, else MissingSettingError names the key and says whether the file
 * was found. Trusted origins are read after the store re-syncs, but only when an inotify watch on
 * the settings file's folder reports a possible change.
 */
#include "platform/AppConfig.h"

#include "platform/DefaultsLocations.h"
#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// Strips spaces, tabs and carriage returns from both ends, so a CRLF line " key = v \r" becomes
// "key = v". A line of only those characters gives an empty view.
std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

DefaultsFile DefaultsFile::parse(std::string_view text)
{
    DefaultsFile file;
    std::istringstream in { std::string(text) };
    std::string line;
    while (std::getline(in, line)) {
        const auto view = trimmed(line);
        // Section headers are skipped but do not group keys, so a key repeated under two sections
        // keeps its last value.
        if (view.empty() || view.front() == '#' || view.front() == ';' || view.front() == '[')
            continue;
        // The split is at the first '=', so a value may hold '=': "token = a=b" gives key "token"
        // and value "a=b". A line without '=' is ignored, and a later duplicate key replaces the
        // earlier one.
        const auto eq = view.find('=');
        if (eq == std::string_view::npos)
            continue;
        // Values are taken verbatim: secrets may hold any printable character.
        file.values_.insert_or_assign(
            std::string(trimmed(view.substr(0, eq))), std::string(trimmed(view.substr(eq + 1))));
    }
    return file;
}

const DefaultsFile& DefaultsFile::installed()
{
    // A static local, so the search runs once, on the first call. Later changes to the environment
    // or to the files are not seen by this process.
    static const DefaultsFile file = [] {
        std::vector<std::filesystem::path> candidates;
        if (const char* env = std::getenv("ORVO_DEFAULTS_FILE"); env && *env)
            candidates.emplace_back(env);
        if (const char* env = std::getenv("ORVO_SOURCE_DATA_DIR"); env && *env)
            candidates.push_back(std::filesystem::path(env) / "defaults.conf");
        // The folder beside the executable is tried only when a QCoreApplication exists, since
        // applicationDirPath needs one. Because the result is cached, a first call made before the
        // application exists skips it for good.
        if (QCoreApplication::instance()) {
            const auto dir = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
            candidates.push_back(dir / "../share/OrvoTokenManager/defaults.conf");
        }
        candidates.push_back(std::filesystem::path(installedDataFolder()) / "defaults.conf");
        candidates.push_back(std::filesystem::path(sourceDataFolder()) / "defaults.conf");
        // The first file that opens wins, even if it holds no values. When none opens, the file is
        // empty and its path is empty, which MissingSettingError reports as "was not found".
        for (const auto& path : candidates) {
            std::ifstream in(path);
            if (!in)
                continue;
            std::stringstream text;
            text << in.rdbuf();
            DefaultsFile parsed = parse(text.str());
            parsed.path_ = path.string();
            return parsed;
        }
        return DefaultsFile {};
    }();
    return file;
}

std::optional<std::string> DefaultsFile::value(std::string_view key) const
{
    if (auto it = values_.find(key); it != values_.end())
        return it->second;
    return std::nullopt;
}

MissingSettingError::MissingSettingError(std::string_view key)
    : std::runtime_error("The setting " + std::string(key) + " has no value, and the defaults file "
        + (DefaultsFile::installed().path().empty() ? std::string("was not found")
                                                    : DefaultsFile::installed().path() + " has none"))
    , key_(key)
{
}

namespace
{

// Whether the settings file may have changed since the last look, from an inotify watch on its
// folder (editors and QSettings replace the file by renaming): reading the non-blocking watch
// costs no file-system look-up. Without a watch, every look says "changed".
class SettingsFileWatch
{
public:
    // A path other than the watched one, as on the first call, starts a new watch and reports a
    // change, so the caller syncs once. Otherwise every queued event is drained.
    bool changedSince(const std::string& path)
    {
        const std::lock_guard lock(mutex_);
        if (path != path_) {
            watch(path);
            return true;
        }
        if (fd_ < 0)
            return true;
        bool changed = false;
        bool folderGone = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(fd_, buffer, sizeof buffer);
            // A would-block or interrupted read ends the drain. Any other error counts as a
            // change, so the caller syncs rather than rely on a broken watch.
            if (count <= 0) {
                if (count < 0 && errno != EAGAIN && errno != EINTR)
                    changed = true;
                break;
            }
            // Records vary in length: each header is followed by len bytes of name. The walk stops
            // when fewer bytes than a header remain.
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A lost event may hide a change to the file; a folder gone is watched anew.
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0)
                    folderGone = true;
                // The watch is on the folder, so only events naming the settings file itself
                // count. An overflow means events were lost.
                if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && name_ == event->name))
                    changed = true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        if (folderGone)
            watch(path);
        return changed || folderGone;
    }

private:
    // Any earlier descriptor is replaced. On failure fd_ stays -1 while path_ is still recorded,
    // so every later look at this path says changed.
    void watch(const std::string& path)
    {
        path_ = path;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
            return;
        const std::filesystem::path file(path);
        // A bare file name is watched in the current directory.
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
        constexpr std::uint32_t events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
            | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
        if (::inotify_add_watch(fd_, folder.c_str(), events) < 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        name_ = file.filename().string();
    }

    std::mutex mutex_;
    std::string path_;
    std::string name_;
    int fd_ = -1;
};

} // namespace

namespace AppConfig
{

// Only Flag entries marked registered get a default; other kinds of catalogue entry are skipped.
void registerDefaults()
{
    auto& store = SettingsStore::shared();
    for (const Settings::Entry& entry : Settings::all)
        if (const auto* flag = std::get_if<const Settings::Flag*>(&entry); flag && (*flag)->registered)
            store.registerDefault((*flag)->key, (*flag)->defaultValue);
}

bool apiServerEnabled()
{
    return SettingsStore::shared().read(Settings::apiServerEnabled);
}
bool autoStartAPI()
{
    return SettingsStore::shared().read(Settings::autoStartAPI);
}
bool allowRemoteConnections()
{
    return SettingsStore::shared().read(Settings::allowRemoteConnections);
}

int httpPort()
{
    return int(SettingsStore::shared().read(Settings::httpPort));
}
int wsPort()
{
    return int(SettingsStore::shared().read(Settings::wsPort));
}

std::string kmsBankName()
{
    return SettingsStore::shared().read(Settings::kmsBankName);
}
std::string kmsBankURL()
{
    return SettingsStore::shared().read(Settings::kmsBankURL);
}

std::string kmsToken()
{
    return secret(Settings::kmsToken);
}

void setKMSBank(const KMSBank& bank)
{
    auto& store = SettingsStore::shared();
    store.write(Settings::kmsBankName, bank.name);
    store.write(Settings::kmsBankURL, bank.address);
}

std::vector<std::string> trustedOrigins()
{
    // A change made in the file while the agent runs holds from the next request; while nobody
    // edits it, a request costs no look-up of the file.
    static SettingsFileWatch watch;
    auto& store = SettingsStore::shared();
    // The watch is static and locked inside, so concurrent callers share one descriptor.
    if (watch.changedSince(store.filePath()))
        store.sync();
    return store.read(Settings::trustedOrigins);
}

// The setting is read as text with an empty default, so an unset value and an empty stored one
// both fall through. For example, stored "" with "s3" in the file gives "s3"; empty in both
// throws.
std::string secret(const Settings::Secret& setting)
{
    if (std::string stored = SettingsStore::shared().read(Settings::Text { setting.key, setting.area, "" });
        !stored.empty())
        return stored;
    if (std::string installed = secretDefault(setting); !installed.empty())
        return installed;
    throw MissingSettingError(setting.key);
}

std::string secretDefault(const Settings::Secret& setting)
{
    return DefaultsFile::installed().value(setting.key).value_or(std::string {});
}

std::string pkcs12DefaultPassword()
{
    return secret(Settings::pkcs12DefaultPassword);
}

std::string storedPFXPasswords()
{
    return secret(Settings::storedPFXPasswords);
}

} // namespace AppConfig

} // namespace orvo
