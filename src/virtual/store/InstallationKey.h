// The per-installation key that seals secrets at rest.
#pragma once

#include <QCoro/QCoroTask>
#include <array>
#include <filesystem>
#include <memory>

namespace orvo
{

class LocalPFXStorage;
class SecretService;

using InstallationKey = std::array<unsigned char, 32>;

// Keychain account holding the key (service Constants::Keychain::serviceName).
inline constexpr std::string_view installationKeyAccount = "installation_key";
// The fallback file in application support when no Secret Service answers.
inline constexpr std::string_view installationKeyFileName = "installation.key";

// The installation key: from the keychain, created on first use; where no Secret Service exists
// (keychain null or not answering), a 0600 file in application support, and the debug log says so
// once. A key file that already exists wins, so secrets sealed before a keychain appeared still
// open. A keychain that answers with an error other than "not found" throws: making a new key
// then would orphan everything sealed under the old one.
InstallationKey loadInstallationKeyBlocking(SecretService* keychain, const std::filesystem::path& applicationSupport);

// Same, awaited off the main thread (keychain calls and file I/O block).
QCoro::Task<InstallationKey> loadInstallationKey(SecretService* keychain, std::filesystem::path applicationSupport);

// This installation's PFX store: pfx_storage.dat in application support, passwords sealed under the
// installation key, older scrambled passwords read with the key from the settings.
QCoro::Task<std::shared_ptr<LocalPFXStorage>> openInstallationPFXStorage(
    SecretService* keychain, std::filesystem::path applicationSupport);

} // namespace orvo
