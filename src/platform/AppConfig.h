// Typed access to the user's settings, their registered defaults and the installed defaults file.
#pragma once

#include "platform/KMSBank.h"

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

namespace Key
{
inline constexpr std::string_view apiServerEnabled = "apiServerEnabled";
inline constexpr std::string_view autoStartAPI = "autoStartAPI";
inline constexpr std::string_view allowRemoteConnections = "allowRemoteConnections";
inline constexpr std::string_view httpPort = "httpPort";
inline constexpr std::string_view wsPort = "wsPort";
inline constexpr std::string_view kmsBankName = "kmsBankName";
inline constexpr std::string_view kmsBankURL = "kmsBankURL";
inline constexpr std::string_view kmsToken = "kmsToken";
inline constexpr std::string_view trustedOrigins = "trustedOrigins";
inline constexpr std::string_view pkcs12DefaultPassword = "pkcs12DefaultPassword";
inline constexpr std::string_view storedPFXPasswords = "storedPFXPasswords";
} // namespace Key

// Registers the defaults that must hold on a fresh installation. Not persisted: call at every start.
void registerDefaults();

bool apiServerEnabled();
bool autoStartAPI();
bool allowRemoteConnections();
int defaultHTTPPort();
int defaultWSPort();
// A port setting; a stored value outside 1..65535 (or not a number) is refused with an error
// line naming the setting, and the fallback is used.
int portValue(std::string_view key, int fallback);
int httpPort();
int wsPort();
std::string kmsBankName();
std::string kmsBankURL();
// Throws MissingSettingError when neither the settings nor the defaults file hold one.
std::string kmsToken();
void setKMSBank(const KMSBank& bank);
// Page origins whose requests may act without the user (empty by default).
std::vector<std::string> trustedOrigins();

// Store reads with the fallback used when the key is absent from every domain.
bool boolValue(std::string_view key, bool fallback = false);
std::int64_t intValue(std::string_view key, std::int64_t fallback = 0);
std::string textValue(std::string_view key, std::string_view fallback = {});

// A setting that replaces a built-in secret: the stored text when not empty, else the value of
// the installed defaults file when not empty. Throws MissingSettingError otherwise.
std::string secret(std::string_view key);
// The installed defaults file's value alone (empty when it has none).
std::string secretDefault(std::string_view key);

// The password of the PKCS#12 files the agent writes. Throws MissingSettingError.
std::string pkcs12DefaultPassword();
// The candidate passwords of PKCS#12 files kept on tokens, comma-separated, as stored (read with
// StoredPFXPasswords::parse). Throws MissingSettingError.
std::string storedPFXPasswords();

} // namespace AppConfig

} // namespace orvo
