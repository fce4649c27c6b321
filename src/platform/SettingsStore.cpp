/*
 * Keeps the user's settings in an INI file read through QSettings, with an in-memory map of
 * registered defaults used when the file lacks a key. The constructor and useFile both go through
 * openSettings, which creates or checks the file before QSettings opens it, so a file that cannot
 * be kept private is never read. Every public method takes the one mutex. value() is the shared
 * lookup that the typed read overloads build on, and each overload falls back to its catalogue
 * entry's default when the stored value is missing or unfit. Writes go through setValue, which
 * syncs to disk at once.
 */
#include "platform/SettingsStore.h"

#include "core/Log.h"
#include "core/Paths.h"

#include <QSettings>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo
{

namespace
{

QString qkey(std::string_view key)
{
    // The length is passed explicitly because a string_view need not end in a null character.
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// The settings hold secrets (the KMS token) and who may sign silently (trustedOrigins): the file
// is 0600 and the default folder 0700, so no other user can read or plant them.
void prepareSettingsFile(const std::string& path)
{
    // A folder from $ORVO_SETTINGS_FILE or useFile is only created; only the default configuration
    // folder is made private.
    const std::filesystem::path file(path);
    const std::filesystem::path folder = file.parent_path();
    if (folder == Paths::configuration())
        Paths::ensurePrivateDirectory(folder);
    else if (!folder.empty())
        Paths::createFolders(folder);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Read-only
    // access is enough here, because only the file's owner and mode are checked.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Paths::PathsError("Cannot open the settings file " + path + ": " + std::strerror(errno));
    // The checks run in order (stat, owner, mode), and the first failure is kept. For example, a
    // file at 0644 owned by this user is changed to 0600, while a file owned by another user is
    // left alone and rejected.
    struct stat info = {};
    std::string problem;
    if (::fstat(fd, &info) != 0)
        problem = std::strerror(errno);
    else if (info.st_uid != ::geteuid())
        problem = "it belongs to another user";
    else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        problem = std::strerror(errno);
    ::close(fd);
    // The descriptor is already closed, so the throw leaks nothing.
    if (!problem.empty())
        throw Paths::PathsError("Cannot keep the settings file " + path + " private: " + problem);
}

std::unique_ptr<QSettings> openSettings(const std::string& path)
{
    prepareSettingsFile(path);
    // QSettings is built only after prepareSettingsFile returns, so any throw happens before a new
    // store exists.
    return std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
}

} // namespace

SettingsStore::SettingsStore()
    : settings_(openSettings(defaultFilePath()))
{
}

std::string SettingsStore::defaultFilePath()
{
    // An unset or empty variable falls back to the configuration folder.
    if (const char* env = std::getenv("ORVO_SETTINGS_FILE"); env && *env)
        return env;
    return (Paths::configuration() / "OrvoTokenManager.conf").string();
}

SettingsStore& SettingsStore::shared()
{
    // Created on first call, which function-local statics make safe across threads, and never
    // deleted.
    static SettingsStore* instance = new SettingsStore;
    return *instance;
}

void SettingsStore::useFile(const std::string& path)
{
    std::lock_guard lock(mutex_);
    settings_->sync();
    // openSettings throws before the assignment, so on failure the store keeps its previous file.
    settings_ = openSettings(path);
}

std::string SettingsStore::filePath() const
{
    std::lock_guard lock(mutex_);
    return settings_->fileName().toStdString();
}

std::optional<QVariant> SettingsStore::value(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    const QString k = qkey(key);
    if (settings_->contains(k))
        return settings_->value(k);
    // The transparent comparator lets find take the string_view without building a std::string.
    if (auto it = registered_.find(key); it != registered_.end())
        return it->second;
    return std::nullopt;
}

bool SettingsStore::hasPersistentValue(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    return settings_->contains(qkey(key));
}

void SettingsStore::setValue(std::string_view key, const QVariant& value)
{
    std::lock_guard lock(mutex_);
    settings_->setValue(qkey(key), value);
    settings_->sync();
}

void SettingsStore::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    settings_->remove(qkey(key));
    settings_->sync();
}

void SettingsStore::sync()
{
    std::lock_guard lock(mutex_);
    settings_->sync();
}

void SettingsStore::registerDefault(std::string_view key, const QVariant& value)
{
    std::lock_guard lock(mutex_);
    registered_.insert_or_assign(std::string(key), value);
}

void SettingsStore::clearRegisteredDefaults()
{
    std::lock_guard lock(mutex_);
    registered_.clear();
}

bool SettingsStore::read(const Settings::Flag& setting) const
{
    const auto stored = value(setting.key);
    if (stored)
        return stored->toBool();
    // Nothing stored or registered: a Flag marked registered reads false, otherwise its
    // defaultValue.
    return setting.registered ? false : setting.defaultValue;
}

std::int64_t SettingsStore::read(const Settings::Number& setting) const
{
    const auto stored = value(setting.key);
    if (!stored)
        return setting.defaultValue;
    bool isNumber = false;
    // Text such as "abc" leaves isNumber false, and so does a value outside the setting's range:
    // both log and return the default.
    const qlonglong number = stored->toLongLong(&isNumber);
    if (isNumber && setting.range.contains(number))
        return number;
    // A number that does not fit must not wrap into another (a port 66210 would listen on 674).
    AppLogger::shared().error("Setting " + std::string(setting.key) + "=" + stored->toString().toStdString()
        + " is not " + std::string(setting.kind) + " from " + std::to_string(setting.range.min) + " to "
        + std::to_string(setting.range.max) + "; using " + std::to_string(setting.defaultValue));
    return setting.defaultValue;
}

std::string SettingsStore::read(const Settings::Text& setting) const
{
    const auto stored = value(setting.key);
    // A stored empty text is returned as empty; only a missing or non-convertible value gives the
    // default.
    if (!stored || !stored->canConvert<QString>())
        return std::string(setting.defaultValue);
    return stored->toString().toStdString();
}

std::string SettingsStore::read(const Settings::Choice& setting) const
{
    const auto stored = value(setting.key);
    if (stored && stored->canConvert<QString>()) {
        const std::string text = stored->toString().toStdString();
        // The match is exact and case-sensitive, so "Auto" does not match an allowed "auto".
        for (const std::string_view allowed : setting.allowed)
            if (allowed == text)
                return text;
    }
    return std::string(setting.defaultValue);
}

std::vector<std::string> SettingsStore::read(const Settings::TextList& setting) const
{
    std::vector<std::string> items;
    const auto stored = value(setting.key);
    // A missing key gives an empty list, and the catalogue entry has no default here.
    if (!stored)
        return items;
    // INI lists come back as string lists; a single text may also list items separated by commas.
    for (const QString& item : stored->toStringList())
        for (const QString& part : item.split(',', Qt::SkipEmptyParts))
            if (const QString trimmedPart = part.trimmed(); !trimmedPart.isEmpty())
                items.push_back(trimmedPart.toStdString());
    return items;
}

void SettingsStore::write(const Settings::Flag& setting, bool value)
{
    setValue(setting.key, value);
}

void SettingsStore::write(const Settings::Number& setting, std::int64_t value)
{
    // The value is widened to qint64 so the QVariant holds a 64-bit integer.
    setValue(setting.key, qint64(value));
}

void SettingsStore::write(const Settings::Text& setting, std::string_view value)
{
    setValue(setting.key, QString::fromUtf8(value.data(), qsizetype(value.size())));
}

void SettingsStore::write(const Settings::Choice& setting, std::string_view value)
{
    setValue(setting.key, QString::fromUtf8(value.data(), qsizetype(value.size())));
}

} // namespace orvo
