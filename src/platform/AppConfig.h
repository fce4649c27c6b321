// Typed access to the user's settings, their registered defaults and the installed defaults file.
#pragma once

#include "platform/KMSBank.h"
#include "platform/Settings.h"

#include <QVariant>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

namespace orvo
{

// The settings store: a persistent INI file, then an in-memory table of registered defaults.
// Safe to use from any thread.
class SettingsStore
{
public:
    static SettingsStore& shared();

    // $ORVO_SETTINGS_FILE, else OrvoTokenManager.conf in Paths::configuration(). Throws
    // Paths::PathsError when there is no private home for it.
    static std::string defaultFilePath();

    // Points the store at another file (tests, a second profile). Registered defaults stay.
    // The file is created 0600 (and its default folder 0700); throws Paths::PathsError when it
    // cannot be kept private.
    void useFile(const std::string& path);
    std::string filePath() const;

    // The persistent value, else the registered one.
    std::optional<QVariant> value(std::string_view key) const;
    // A catalogue entry's value: the persistent one, else the registered one, else its default.
    bool read(const Settings::Flag& setting) const;
    // Refuses (and logs) a value outside the range or not a number; the default stands in.
    std::int64_t read(const Settings::Number& setting) const;
    std::string read(const Settings::Text& setting) const;
    // A text not allowed reads as the default.
    std::string read(const Settings::Choice& setting) const;
    // Trimmed, without empty items; a single text may list its items separated by commas.
    std::vector<std::string> read(const Settings::TextList& setting) const;
    void write(const Settings::Flag& setting, bool value);
    void write(const Settings::Number& setting, std::int64_t value);
    void write(const Settings::Text& setting, std::string_view value);
    void write(const Settings::Choice& setting, std::string_view value);
    bool hasPersistentValue(std::string_view key) const;
    void setValue(std::string_view key, const QVariant& value);
    void remove(std::string_view key);
    void sync();

    void registerDefault(std::string_view key, const QVariant& value);
    void clearRegisteredDefaults();

private:
    SettingsStore();
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    std::map<std::string, QVariant, std::less<>> registered_;
};

// Values installed with the program (data/defaults.conf) that stand in for built-in secrets.
class DefaultsFile
{
public:
    // Loads the first file found: $ORVO_DEFAULTS_FILE, $ORVO_SOURCE_DATA_DIR/defaults.conf,
    // the installed data folder, then the source tree this build came from.
    static const DefaultsFile& installed();
    static DefaultsFile parse(std::string_view text);

    std::optional<std::string> value(std::string_view key) const;
    const std::string& path() const { return path_; }

private:
    std::map<std::string, std::string, std::less<>> values_;
    std::string path_;
};

// A secret setting with a value nowhere. An empty value in its place would, for example, write
// PKCS#12 files under an empty password.
class MissingSettingError : public std::runtime_error
{
public:
    explicit MissingSettingError(std::string_view key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

namespace AppConfig
{

// Registers the catalogue's registered defaults (Settings::Flag::registered). Not persisted: call
// at every start.
void registerDefaults();

bool apiServerEnabled();
bool autoStartAPI();
bool allowRemoteConnections();
// The ports: a stored value outside 1..65535 (or not a number) is refused with an error line
// naming the setting, and the default is used.
int httpPort();
int wsPort();
std::string kmsBankName();
std::string kmsBankURL();
// Throws MissingSettingError when neither the settings nor the defaults file hold one.
std::string kmsToken();
void setKMSBank(const KMSBank& bank);
// Page origins whose requests may act without the user (empty by default).
std::vector<std::string> trustedOrigins();

// A setting that replaces a built-in secret: the stored text when not empty, else the value of
// the installed defaults file when not empty. Throws MissingSettingError otherwise.
std::string secret(const Settings::Secret& setting);
// The installed defaults file's value alone (empty when it has none).
std::string secretDefault(const Settings::Secret& setting);

// The password of the PKCS#12 files the agent writes. Throws MissingSettingError.
std::string pkcs12DefaultPassword();
// The candidate passwords of PKCS#12 files kept on tokens, comma-separated, as stored (read with
// StoredPFXPasswords::parse). Throws MissingSettingError.
std::string storedPFXPasswords();

} // namespace AppConfig

} // namespace orvo
