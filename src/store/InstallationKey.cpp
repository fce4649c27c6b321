#include "store/InstallationKey.h"

#include "core/Constants.h"
#include "core/Conversions.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "platform/AppConfig.h"
#include "platform/BackgroundCall.h"
#include "platform/SecretService.h"
#include "store/LocalPFXStorage.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo
{

namespace
{

std::atomic_bool fileNoticeLogged { false };

void noteFileKeyOnce(const std::filesystem::path& file)
{
    if (!fileNoticeLogged.exchange(true))
        Log::debug("No Secret Service: the installation key is kept in", file.string());
}

InstallationKey randomKey()
{
    InstallationKey key {};
    if (RAND_bytes(key.data(), int(key.size())) != 1)
        throw std::runtime_error("Cannot draw a random installation key");
    return key;
}

std::optional<InstallationKey> readKeyFile(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw std::runtime_error("Cannot read the installation key file: " + std::string(std::strerror(errno)));
    }
    InstallationKey key {};
    const ssize_t got = ::read(fd, key.data(), key.size());
    unsigned char extra = 0;
    const ssize_t more = got == ssize_t(key.size()) ? ::read(fd, &extra, 1) : 0;
    ::close(fd);
    if (got != ssize_t(key.size()) || more != 0)
        throw std::runtime_error("The installation key file is damaged");
    return key;
}

// Written to a private temporary file first, then linked into place so that two starts racing
// end with one key.
InstallationKey createKeyFile(const std::filesystem::path& file)
{
    Paths::ensurePrivateDirectory(file.parent_path());
    const InstallationKey key = randomKey();
    const std::filesystem::path temporary = file.string() + ".new-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot create the installation key file: " + std::string(std::strerror(errno)));
    const bool written = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("Cannot write the installation key file");
    }
    const int linked = ::link(temporary.c_str(), file.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (linkError == EEXIST) {
            if (auto other = readKeyFile(file))
                return *other;
        }
        throw std::runtime_error("Cannot place the installation key file: " + std::string(std::strerror(linkError)));
    }
    return key;
}

// Left in application support once the keychain has held this installation's key: a later start
// that finds no Secret Service refuses rather than make a key of its own in a file.
std::filesystem::path keychainMarker(const std::filesystem::path& applicationSupport)
{
    return applicationSupport / installationKeychainMarkerName;
}

bool keptInKeychain(const std::filesystem::path& applicationSupport)
{
    struct stat info {
    };
    // Anything by that name counts, even a damaged one: refusing is the safe reading.
    return ::lstat(keychainMarker(applicationSupport).c_str(), &info) == 0 || errno != ENOENT;
}

void markKeptInKeychain(const std::filesystem::path& applicationSupport)
{
    if (keptInKeychain(applicationSupport))
        return;
    const std::filesystem::path marker = keychainMarker(applicationSupport);
    try {
        Paths::ensurePrivateDirectory(applicationSupport);
    } catch (const std::exception& error) {
        Log::debug("⚠️ The keychain's installation key is not noted:", error.what());
        return;
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno != EEXIST)
            Log::debug("⚠️ The keychain's installation key is not noted:", std::strerror(errno));
        return;
    }
    constexpr std::string_view text = "This installation's key is kept in the keychain.\n";
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!written)
        Log::debug("⚠️ The note of the keychain's installation key is incomplete; it still counts");
}

// A keychain answer other than the key or "not found".
KeychainUnavailable unavailable(const SecretService::Result& answer)
{
    const std::string detail = "status " + std::to_string(answer.status) + ": " + answer.message;
    switch (answer.status) {
    case SecretService::accessDeniedByUser:
    case SecretService::accessDenied:
        return KeychainUnavailable::locked(detail);
    default:
        return KeychainUnavailable::unreachable(detail);
    }
}

} // namespace

std::chrono::milliseconds installationKeyFetchTimeHere()
{
    const char* text = std::getenv("ORVO_TEST_TIME_SCALE");
    if (!text)
        return installationKeyFetchTime;
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(scale >= 1.0 && scale <= 20.0))
        return installationKeyFetchTime;
    return std::chrono::milliseconds(static_cast<std::int64_t>(double(installationKeyFetchTime.count()) * scale));
}

InstallationKeys loadInstallationKeysBlocking(
    SecretService* keychain, const std::filesystem::path& applicationSupport, std::chrono::milliseconds fetchTime)
{
    const SecretService::Deadline deadline = std::chrono::steady_clock::now() + fetchTime;
    const std::filesystem::path file = applicationSupport / installationKeyFileName;
    const SecretService::Presence presence = keychain ? keychain->presence() : SecretService::Presence::absent;
    // A bus that does not answer may well have a keychain holding the key: no file key then.
    if (presence == SecretService::Presence::unknown)
        throw KeychainUnavailable::unreachable("the session bus did not say whether a keychain is there");
    if (presence == SecretService::Presence::absent) {
        // The secrets of an installation whose key is in a keychain are sealed under that key: a
        // key made now in a file would seal new ones that the keychain's key does not open.
        if (keptInKeychain(applicationSupport))
            throw KeychainUnavailable::unreachable(
                "the installation's key is kept in a keychain, and no Secret Service is on the session bus");
        noteFileKeyOnce(file);
        if (auto key = readKeyFile(file))
            return { *key, {} };
        return { createKeyFile(file), {} };
    }

    // Where the key is, asked without prompting: a read or write would show the keyring's unlock
    // (or create) prompt for a locked collection and wait as long as the person does.
    const auto service = Constants::Keychain::serviceName;
    const SecretService::Lookup lookup = keychain->lookUpBlocking(service, installationKeyAccount, deadline);
    if (!lookup.answered)
        throw KeychainUnavailable::unreachable("the Secret Service did not answer: " + lookup.message);
    if (lookup.lockedMatch)
        throw KeychainUnavailable::locked("the key's collection is locked");

    if (lookup.unlockedMatch) {
        SecretService::Result found = keychain->readBlocking(service, installationKeyAccount, deadline);
        if (!found.ok()) {
            if (found.status == SecretService::entryNotFound)
                throw KeychainUnavailable::unreachable("the keychain holds the key but did not give it");
            throw unavailable(found);
        }
        const std::optional<Bytes> bytes = base64Data(found.data);
        OPENSSL_cleanse(found.data.data(), found.data.size());
        if (!bytes || bytes->size() != InstallationKey {}.size())
            throw std::runtime_error("The installation key in the keychain is damaged");
        InstallationKeys keys;
        std::copy(bytes->begin(), bytes->end(), keys.current.begin());
        markKeptInKeychain(applicationSupport);
        // A start without a keychain sealed under the file's key: it still opens what it sealed.
        try {
            if (auto fileKey = readKeyFile(file); fileKey && *fileKey != keys.current) {
                Log::debug(
                    "🔑 An installation key file is kept beside the keychain's key; its secrets are sealed again");
                keys.older.push_back(*fileKey);
            }
        } catch (const std::exception& error) {
            Log::debug("⚠️ The installation key file is left as it is:", error.what());
        }
        return keys;
    }

    // A new key goes only where no key hides, into an unlocked default collection. With none, one
    // would be created through a prompt: the user makes or unlocks the keyring, then tries again.
    if (lookup.defaultCollection == SecretService::Lookup::Collection::locked)
        throw KeychainUnavailable::locked("the default collection is locked");
    if (lookup.defaultCollection == SecretService::Lookup::Collection::missing)
        throw KeychainUnavailable::locked("the keychain has no default collection to keep the key in");

    // No key in the keychain yet: the key of an earlier start without one becomes the keychain's,
    // so that nothing sealed under it is lost. A damaged file throws rather than be replaced.
    const std::optional<InstallationKey> fileKey = readKeyFile(file);
    const InstallationKey key = fileKey ? *fileKey : randomKey();
    std::string encoded = base64String(key.data(), key.size());
    const SecretService::Result saved = keychain->writeBlocking(service, installationKeyAccount, encoded, deadline);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    // Not kept, not used: nothing is sealed under a key that will not be there at the next start.
    // A write that ends after its deadline leaves a key that the next fetch finds and uses.
    if (!saved.ok())
        throw unavailable(saved);
    markKeptInKeychain(applicationSupport);
    return { key, {} };
}

InstallationKey loadInstallationKeyBlocking(SecretService* keychain, const std::filesystem::path& applicationSupport)
{
    return loadInstallationKeysBlocking(keychain, applicationSupport).current;
}

QCoro::Task<InstallationKey> loadInstallationKey(SecretService* keychain, std::filesystem::path applicationSupport)
{
    auto call = backgroundCall(
        [keychain, applicationSupport] { return loadInstallationKeyBlocking(keychain, applicationSupport); });
    co_return co_await std::move(call);
}

std::shared_ptr<InstallationKeySource> installationKeySource(
    SecretService* keychain, std::filesystem::path applicationSupport)
{
    return std::make_shared<InstallationKeySource>(
        [keychain, applicationSupport] { return loadInstallationKeysBlocking(keychain, applicationSupport).sealer(); });
}

QCoro::Task<std::shared_ptr<LocalPFXStorage>> openInstallationPFXStorage(
    SecretService* keychain, std::filesystem::path applicationSupport)
{
    const std::string scrambleKey = AppConfig::secret(Settings::pfxStorageScrambleKey);
    auto call = backgroundCall([keychain, applicationSupport, scrambleKey] {
        auto keys = installationKeySource(keychain, applicationSupport);
        keys->sealer();
        return std::make_shared<LocalPFXStorage>(applicationSupport / LocalPFXStorage::fileName, keys, scrambleKey);
    });
    co_return co_await std::move(call);
}

} // namespace orvo
