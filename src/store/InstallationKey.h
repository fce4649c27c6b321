// The per-installation key that seals secrets at rest.
#pragma once

#include "store/InstallationKeySource.h"
#include "store/SecretSealer.h"

#include <QCoro/QCoroTask>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace orvo
{

class LocalPFXStorage;
class SecretService;

using InstallationKey = std::array<unsigned char, 32>;

// Keychain account holding the key (service Constants::Keychain::serviceName).
inline constexpr std::string_view installationKeyAccount = "installation_key";
// The fallback file in application support when no Secret Service answers.
inline constexpr std::string_view installationKeyFileName = "installation.key";
// Written beside it once a keychain has held the key: the file key is then never made again.
inline constexpr std::string_view installationKeychainMarkerName = "installation.keychain";

// The key that seals from now on, and keys that sealed earlier and must still open.
struct InstallationKeys {
    InstallationKey current {};
    std::vector<InstallationKey> older;

    SecretSealer sealer() const { return SecretSealer(current, older); }
};

// How long one fetch of the key may take, every keychain call of it included: a request that
// needs the key is answered within a second, the key or a refusal. 600 ms left a busy machine's
// keyring (several agents under the sanitizers at once) refusing a request it would have served.
inline constexpr std::chrono::milliseconds installationKeyFetchTime { 900 };

// installationKeyFetchTime, stretched by ORVO_TEST_TIME_SCALE when the test suites set it (1 to 20;
// any other value is ignored): a keyring shared by many agents under the sanitizers answers slower
// than one person's. Lengthening is all it can do.
std::chrono::milliseconds installationKeyFetchTimeHere();

// The installation key. Where a Secret Service exists, the keychain's key always seals: a key
// file left by a start without one is offered to the keychain when it holds no key yet, else kept
// as an older key so that what was sealed under it still opens (its owners seal it again). Only
// where no Secret Service exists at all (keychain null, or nothing on the session bus) is the
// key a 0600 file in application support, and the debug log says so once; and only for an
// installation whose key no keychain has held: once one has (installationKeychainMarkerName),
// a start without a Secret Service throws KeychainUnavailable (unreachable) instead, so that
// nothing new is sealed under a key the keychain's does not replace.
// The Secret Service is asked first, without prompting, where the key is: the key is read only
// from an unlocked collection, and a new one kept only in an unlocked default collection, so that
// the keyring never shows its own unlock prompt to a request that would then wait on it.
// A new key is made only when the keychain answers, unlocked, that it holds none. A locked
// collection (or none to keep a key in: creating one prompts), or a service that does not answer
// within `fetchTime`, throws KeychainUnavailable: making a key then would orphan everything sealed
// under the real one. Blocking (up to `fetchTime`): worker threads only.
InstallationKeys loadInstallationKeysBlocking(SecretService* keychain, const std::filesystem::path& applicationSupport,
    std::chrono::milliseconds fetchTime = installationKeyFetchTimeHere());

// The current key of loadInstallationKeysBlocking.
InstallationKey loadInstallationKeyBlocking(SecretService* keychain, const std::filesystem::path& applicationSupport);

// Same, awaited off the main thread (keychain calls and file I/O block).
QCoro::Task<InstallationKey> loadInstallationKey(SecretService* keychain, std::filesystem::path applicationSupport);

// The installation key as its users take it: fetched from the keychain when first needed.
std::shared_ptr<InstallationKeySource> installationKeySource(
    SecretService* keychain, std::filesystem::path applicationSupport);

// This installation's PFX store: pfx_storage.dat in application support, passwords sealed under the
// installation key, older scrambled passwords read with the key from the settings.
QCoro::Task<std::shared_ptr<LocalPFXStorage>> openInstallationPFXStorage(
    SecretService* keychain, std::filesystem::path applicationSupport);

} // namespace orvo
