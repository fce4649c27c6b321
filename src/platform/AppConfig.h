// Typed access to the agent's own settings (ports, the bank, trusted pages, secrets) over the
// settings store, and the installed defaults file.
#pragma once

#include "platform/KMSBank.h"
#include "platform/Settings.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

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
