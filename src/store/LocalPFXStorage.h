// Keeps PKCS#12 (PFX) files with their passwords under their certificate's thumbprint, and the
// persistent ones in pfx_storage.dat.
#pragma once

#include "core/Thumbprint.h"
#include "store/InstallationKeySource.h"
#include "store/SecretSealer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// One kept PKCS#12 file.
struct PFXInfo {
    Bytes data;
    std::string password;
    std::string thumbprint; // upper-case SHA-1 of the certificate, no separators
    std::string label;
    bool persist = true;
    // A virtual token's own file: it signs only for that token, under the token's PIN and
    // lockout (SigningService::maySign), never for a caller that reaches the kept files.
    bool virtualToken = false;
    // A virtual token's file written before its row was bound: it signs for nobody until the
    // row's binding claims it, and is removed at the next start when no bound row does.
    bool pending = false;

    bool operator==(const PFXInfo&) const = default;
};

// The file is a JSON array of {"thumbprint", "data", "password", "label"} objects, all strings,
// "data" in Base64; a virtual token's file adds "owner": "software-token", and "state": "pending"
// until its row is bound (an entry with another owner or state is kept unread). Passwords are
// written sealed under the installation key; files written with the older repeated-XOR scramble
// are still read, and are rewritten sealed at the next save.
// The installation key is taken when first needed: sealed passwords read before it is had are
// opened when their entry is asked for, and written back as read meanwhile. Keeping a file, and
// reading one whose password waits for the key, throw KeychainUnavailable while it cannot be had.
// Thread-safe: every operation holds one lock, the file write included; the key is fetched
// outside it.
class LocalPFXStorage
{
public:
    static constexpr std::string_view fileName = "pfx_storage.dat";

    // Loads the file at once. A file that cannot be read is moved aside, never overwritten.
    LocalPFXStorage(std::filesystem::path file, std::shared_ptr<InstallationKeySource> keys, std::string scrambleKey);
    LocalPFXStorage(std::filesystem::path file, SecretSealer sealer, std::string scrambleKey);

    // Fetches the installation key (off the main thread); throws KeychainUnavailable while it
    // cannot be had. For callers that must know before they write elsewhere.
    void requireInstallationKey() const { keys_->sealer(); }

    // A persistent entry needs the key (fetched here, off the main thread).
    void storePFX(const Bytes& data, const std::string& password, std::string_view thumbprint, const std::string& label,
        bool replaceAll = false, bool persist = true);
    // A virtual token's file, persistent; `pending` until the token's row is bound.
    void storeVirtualTokenPFX(const Bytes& data, const std::string& password, std::string_view thumbprint,
        const std::string& label, bool pending);
    // Makes the file under the thumbprint a virtual token's live one (its row is bound); false
    // when there is none. Writes only when something changes.
    bool claimForVirtualToken(std::string_view thumbprint);
    // The start-up check: every virtual token's file that no bound row claims (`bound`: their
    // thumbprints) is removed, and every file a bound row claims becomes that token's live file
    // (files kept before they were marked, and pending ones whose binding was not yet noted).
    // Answers the removed thumbprints.
    std::vector<std::string> keepOnlyBoundVirtualTokens(const std::vector<std::string>& bound);
    // An entry whose password waits for the key fetches it (off the main thread).
    std::optional<PFXInfo> getPFX(std::string_view thumbprint) const;
    // A copy of every entry, persistent or not, ordered by thumbprint; passwords that wait for the
    // key are empty.
    std::map<std::string, PFXInfo> getAllStoredPFX() const;
    // The kept thumbprints in ascending order; with `which`, of the entries it accepts.
    std::vector<std::string> thumbprints() const;
    std::vector<std::string> thumbprints(const std::function<bool(const PFXInfo&)>& which) const;
    void removePFX(std::string_view thumbprint);
    void clearAll();

    // Grows with every change, so that callers may cache what they derived from an entry.
    std::uint64_t revision() const { return revision_.load(); }
    const std::filesystem::path& filePath() const { return file_; }

    // The legacy scramble: the UTF-8 bytes XORed with the key repeated, in Base64.
    static std::string scramblePassword(const std::string& password, const std::string& key);
    // Empty text for data that is not Base64 or does not unscramble to UTF-8.
    static std::string unscramblePassword(std::string_view stored, const std::string& key);

private:
    void loadFromDisk();
    void saveToDisk();
    // Opens the passwords read before the key was had; the key is fetched without the lock held.
    void openWaitingPasswords() const;
    void openSealed(const SecretSealer& sealer, bool& sealAgain);
    void put(PFXInfo info);
    void moveAside(const std::string& reason);
    std::string encryptPassword(const std::string& password) const;

    std::filesystem::path file_;
    std::shared_ptr<InstallationKeySource> keys_;
    std::string scrambleKey_;
    mutable std::recursive_mutex lock_;
    mutable std::map<std::string, PFXInfo> pfxCache_;
    // Sealed passwords that did not open here (another installation key), or wait for the key:
    // written back as read.
    mutable std::map<std::string, std::string> unopenedPasswords_;
    // The entries of unopenedPasswords_ not yet tried with the key.
    mutable std::set<std::string> waitingForKey_;
    // File entries that could not be read, kept verbatim (JSON text) so that a save does not lose them.
    std::vector<std::string> unreadableEntries_;
    std::atomic<std::uint64_t> revision_ { 0 };
};

} // namespace orvo
