// The catalogue of the agent's settings: every key it reads or writes, grouped per area, with its
// type, its default and the values it may take. The key texts are what users' files hold: never
// change one. SettingsStore and AppConfig read and write through these records.
#pragma once

#include "platform/Languages.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvo::Settings
{

enum class Area {
    servers,
    access,
    bank,
    secrets,
    logging,
    signing,
    appearance,
    language,
    activeCertificate,
    virtualPIN
};

struct Range {
    std::int64_t min;
    std::int64_t max;
    constexpr bool contains(std::int64_t value) const { return value >= min && value <= max; }
};

// true or false.
struct Flag {
    std::string_view key;
    Area area;
    bool defaultValue;
    // The default is registered at every start (AppConfig::registerDefaults) and so never written
    // to the file; before that a read gives false.
    bool registered = false;
};

// A whole number; a stored value outside the range, or not a number, is refused and logged as
// "Setting <key>=<value> is not <kind> from <min> to <max>; using <default>".
struct Number {
    std::string_view key;
    Area area;
    std::int64_t defaultValue;
    Range range;
    std::string_view kind;
};

// Free text; a stored empty text is kept.
struct Text {
    std::string_view key;
    Area area;
    std::string_view defaultValue;
};

// One of a few texts (case-sensitive); any other stored text reads as the default. An empty
// default means none: the reader decides (the language falls back to the system's).
struct Choice {
    std::string_view key;
    Area area;
    std::span<const std::string_view> allowed;
    std::string_view defaultValue;
};

// A list of texts, stored as an INI list or as one text separated by commas; empty by default.
struct TextList {
    std::string_view key;
    Area area;
};

// Stands in for a built-in secret: its default is the installed defaults file's line of the
// same key (data/defaults.conf), never a literal in code.
struct Secret {
    std::string_view key;
    Area area;
};

// One key per item, the prefix followed by the item's name (a certificate serial); the values are
// UTC dates in ISO 8601 with milliseconds; absent by default.
struct KeyFamily {
    std::string_view prefix;
    Area area;
    std::string keyFor(std::string_view name) const { return std::string(prefix) + std::string(name); }
};

inline constexpr Range ports { 1, 65535 };

inline constexpr std::array<std::string_view, 3> appearances { "system", "light", "dark" };
// The language setting's codes, one per row of the language table.
inline constexpr std::array<std::string_view, languageCount> languages = [] {
    std::array<std::string_view, languageCount> codes {};
    for (std::size_t i = 0; i < languageCount; ++i)
        codes[i] = languageTable[i].code;
    return codes;
}();

// clang-format off

// Servers and network.
inline constexpr Flag apiServerEnabled { "apiServerEnabled", Area::servers, true, true };
inline constexpr Flag autoStartAPI { "autoStartAPI", Area::servers, true, true };
inline constexpr Flag allowRemoteConnections { "allowRemoteConnections", Area::servers, false };
inline constexpr Number httpPort { "httpPort", Area::servers, 6210, ports, "a port" };
inline constexpr Number httpsPort { "httpsPort", Area::servers, 6211, ports, "a port" };
inline constexpr Number wsPort { "wsPort", Area::servers, 8181, ports, "a port" };
inline constexpr Number wsAdditionalPort { "wsAdditionalPort", Area::servers, 13589, ports, "a port" };
// A day at most: the connection timer counts milliseconds in an int.
inline constexpr Number httpIdleTimeoutSeconds { "httpIdleTimeoutSeconds", Area::servers, 30, { 1, 86400 }, "a number of seconds" };

// Who may act without the user, and what the HTTPS server shows them.
inline constexpr TextList trustedOrigins { "trustedOrigins", Area::access };
// How long a page's request waits for the answer of its dialog (the PIN, a consent question)
// before it ends, answered as timed out.
inline constexpr Number dialogTimeoutSeconds { "dialogTimeoutSeconds", Area::access, 180, { 1, 86400 }, "a number of seconds" };
// A PEM file with the key and the chain, leaf first; empty: the per-installation identity.
inline constexpr Text tlsIdentityFile { "tlsIdentityFile", Area::access, "" };
// Whether the first start's offer to let the browsers trust the local HTTPS authority was made.
inline constexpr Flag browserTrustOffered { "browserTrustOffered", Area::access, false };

// Bank KMS servers. The name and address defaults are the first row of the bank table.
inline constexpr Text kmsBankName { "kmsBankName", Area::bank, "Velmorabank-Test" };
inline constexpr Text kmsBankURL { "kmsBankURL", Area::bank, "https://kms-test.velmorabank.example/api/" };
// "Name=https://base/" entries added after the built-in bank table.
inline constexpr TextList kmsExtraBanks { "kmsExtraBanks", Area::bank };
inline constexpr Secret kmsToken { "kmsToken", Area::bank };

// Built-in secrets.
inline constexpr Secret pkcs12DefaultPassword { "pkcs12DefaultPassword", Area::secrets };
// Comma-separated candidate passwords of PKCS#12 files kept on tokens.
inline constexpr Secret storedPFXPasswords { "storedPFXPasswords", Area::secrets };
inline constexpr Secret pfxStorageScrambleKey { "pfxStorageScrambleKey", Area::secrets };

// Logging: the X25519 public key (Base64) every endpoint-log file is encrypted to.
inline constexpr Secret endpointLogOwnerPublicKey { "endpointLogOwnerPublicKey", Area::logging };
// Logging: what the endpoint-log folder keeps on disk across sessions; past it the oldest files go.
inline constexpr Number endpointLogMaxBytes { "endpointLogMaxBytes", Area::logging, 64 * 1024 * 1024, { 1024 * 1024, std::int64_t(64) * 1024 * 1024 * 1024 }, "a number of bytes" };

// Signing: the program the command-line fallbacks run.
inline constexpr Text opensslPath { "opensslPath", Area::signing, "/usr/bin/openssl" };
// Signing: the folder of a bank's own roots verifyCMS trusts beside the system's; empty for
// <data home>/OrvoTokenManager/roots.
inline constexpr Text verifyRootsFolder { "verifyRootsFolder", Area::signing, "" };

// Appearance and language of the windows.
inline constexpr Choice classicAppearance { "classicAppearance", Area::appearance, appearances, "system" };
inline constexpr Choice selectedLanguage { "selectedLanguage", Area::language, languages, "" };

// The certificate signatures use when a request names none.
inline constexpr Text activeSignCertSN { "activeSignCertSN", Area::activeCertificate, "" };
inline constexpr Text activeSignCertThumb { "activeSignCertThumb", Area::activeCertificate, "" };
inline constexpr Flag activeSignCertVirtual { "activeSignCertVirtual", Area::activeCertificate, false };

// Per virtual token: when its PIN was last set, and when the user was last warned of its age.
inline constexpr KeyFamily virtualPinChanged { "virtualPinChanged.", Area::virtualPIN };
inline constexpr KeyFamily virtualPinNotified { "virtualPinNotified.", Area::virtualPIN };

using Entry = std::variant<const Flag*, const Number*, const Text*, const Choice*, const TextList*, const Secret*,
    const KeyFamily*>;

// Every record above, once.
inline constexpr auto all = std::to_array<Entry>({
    &apiServerEnabled, &autoStartAPI, &allowRemoteConnections, &httpPort, &httpsPort, &wsPort, &wsAdditionalPort,
    &httpIdleTimeoutSeconds,
    &trustedOrigins, &dialogTimeoutSeconds, &tlsIdentityFile, &browserTrustOffered,
    &kmsBankName, &kmsBankURL, &kmsExtraBanks, &kmsToken,
    &pkcs12DefaultPassword, &storedPFXPasswords, &pfxStorageScrambleKey,
    &endpointLogOwnerPublicKey, &endpointLogMaxBytes,
    &opensslPath, &verifyRootsFolder,
    &classicAppearance, &selectedLanguage,
    &activeSignCertSN, &activeSignCertThumb, &activeSignCertVirtual,
    &virtualPinChanged, &virtualPinNotified,
});

// clang-format on

// The key of any entry (the prefix of a family).
constexpr std::string_view keyOf(const Entry& entry)
{
    return std::visit(
        [](const auto* record) -> std::string_view {
            if constexpr (requires { record->prefix; })
                return record->prefix;
            else
                return record->key;
        },
        entry);
}

constexpr Area areaOf(const Entry& entry)
{
    return std::visit([](const auto* record) { return record->area; }, entry);
}

} // namespace orvo::Settings
