/*
 * Keeps PFX entries in memory in pfxCache_, keyed by normalized thumbprint, and mirrors the
 * persistent ones into a JSON file that is replaced through a temporary file and rename.
 * loadFromDisk reads the file once at construction: malformed entries are kept verbatim in
 * unreadableEntries_, legacy scrambled passwords are unscrambled at once, and sealed ones wait in
 * unopenedPasswords_ and waitingForKey_ until a key is had. Each mutating method takes lock_,
 * bumps revision_ and calls saveToDisk, which writes unopened passwords back as read and re-emits
 * unreadable entries. Key fetches in storePFX and openWaitingPasswords happen without lock_ held.
 */
#include "store/LocalPFXStorage.h"

#include "core/Conversions.h"
#include "core/CrashPoint.h"
#include "core/Log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo
{

namespace
{

using json = nlohmann::json;

// Absent and non-string members both answer nullopt, so a numeric label makes the entry unreadable
// rather than converted.
std::optional<std::string> stringMember(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The stored text stays as the files hold it.
constexpr const char* pfxVirtualTokenOwner = "software-token";
constexpr const char* pfxPendingState = "pending";

// A member that is absent, or a string with the one value this version knows; anything else
// makes the entry one to keep unread rather than to guess at.
bool pfxMemberIs(const json& entry, const char* key, const char* known, bool& set)
{
    const auto it = entry.find(key);
    if (it == entry.end()) {
        set = false;
        return true;
    }
    set = true;
    return it->is_string() && it->get<std::string>() == known;
}

// Matches unreadable entries against a thumbprint on replacement or removal; text that is no JSON
// object or has no string thumbprint answers nullopt, so it never matches and is kept.
std::optional<std::string> thumbprintOfEntry(const std::string& entryText)
{
    const json entry = json::parse(entryText, nullptr, false);
    if (!entry.is_object())
        return std::nullopt;
    if (auto thumbprint = stringMember(entry, "thumbprint"))
        return normalizedThumbprint(*thumbprint);
    return std::nullopt;
}

void writeFileAtomically(const std::filesystem::path& file, const std::string& text)
{
    // Leaves the parent directory to its owner; the chmod result is not checked.
    std::filesystem::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0700);
    // Process id plus counter make the temporary name unique across threads and processes; O_EXCL
    // fails instead of reusing an existing file, and O_NOFOLLOW refuses a symbolic link at that
    // name.
    static std::atomic<unsigned> counter { 0 };
    const std::filesystem::path temporary
        = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + temporary.string() + ": " + std::strerror(errno));
    std::size_t written = 0;
    // Partial writes continue from where they stopped and EINTR retries; any other error or a
    // zero-byte write leaves written short, so complete is false.
    while (written < text.size()) {
        const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            break;
        written += std::size_t(step);
    }
    // Synced before the rename, so the renamed file holds the full text; until the rename the old
    // file stays as it was.
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    crashPoint("pfx-file-temporary");
    // On failure the temporary file is removed and the target untouched; errno is read before
    // unlink can change it.
    if (!complete || ::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + file.string() + ": " + reason);
    }
}

} // namespace

LocalPFXStorage::LocalPFXStorage(
    std::filesystem::path file, std::shared_ptr<InstallationKeySource> keys, std::string scrambleKey)
    : file_(std::move(file))
    , keys_(std::move(keys))
    , scrambleKey_(std::move(scrambleKey))
{
    // Loading uses only a key already cached; the keychain is never asked from the constructor.
    loadFromDisk();
}

// The fixed source makes cached() answer from the start, so passwords are opened while loading and
// sealed on every save.
LocalPFXStorage::LocalPFXStorage(std::filesystem::path file, SecretSealer sealer, std::string scrambleKey)
    : LocalPFXStorage(std::move(file), InstallationKeySource::fixed(sealer), std::move(scrambleKey))
{
}

std::string LocalPFXStorage::scramblePassword(const std::string& password, const std::string& key)
{
    // An empty password stays empty text.
    if (password.empty())
        return {};
    Bytes bytes(password.begin(), password.end());
    // The key repeats: with a 3-character key, byte 4 (index 3) is XORed with key[0]. An empty key
    // skips the loop, leaving plain Base64.
    for (std::size_t i = 0; i < bytes.size() && !key.empty(); ++i)
        bytes[i] ^= std::uint8_t(key[i % key.size()]);
    return base64String(bytes);
}

std::string LocalPFXStorage::unscramblePassword(std::string_view stored, const std::string& key)
{
    std::optional<Bytes> bytes = base64Data(stored);
    if (!bytes)
        return {};
    // XOR undoes itself, so the same loop restores the bytes; text that is not UTF-8 counts as a
    // wrong key and gives empty.
    for (std::size_t i = 0; i < bytes->size() && !key.empty(); ++i)
        (*bytes)[i] ^= std::uint8_t(key[i % key.size()]);
    std::string password(bytes->begin(), bytes->end());
    return isValidUtf8(password) ? password : std::string {};
}

std::string LocalPFXStorage::encryptPassword(const std::string& password) const
{
    if (password.empty())
        return {};
    // Without the key only entries read from the file are written (the others needed it to be
    // kept): a legacy password goes back in its legacy form.
    if (const auto sealer = keys_->cached())
        return sealer->seal(password);
    return scramblePassword(password, scrambleKey_);
}

void LocalPFXStorage::openSealed(const SecretSealer& sealer, bool& sealAgain)
{
    // Only entries not yet tried: one that fails to open stays in unopenedPasswords_, written back
    // as read, but leaves waitingForKey_, so it is not tried again. An entry removed meanwhile is
    // skipped.
    for (const std::string& key : waitingForKey_) {
        const auto stored = unopenedPasswords_.find(key);
        const auto entry = pfxCache_.find(key);
        if (stored == unopenedPasswords_.end() || entry == pfxCache_.end())
            continue;
        bool stale = false;
        // Opened passwords leave unopenedPasswords_, so the next save seals the plain text anew
        // through encryptPassword; any stale result asks the caller to save.
        if (auto opened = sealer.open(stored->second, &stale)) {
            entry->second.password = std::move(*opened);
            sealAgain = sealAgain || stale;
            unopenedPasswords_.erase(stored);
        } else {
            Log::debug("⚠️ The kept password of PFX " + key + " does not open with this installation's key");
        }
    }
    waitingForKey_.clear();
}

void LocalPFXStorage::openWaitingPasswords() const
{
    {
        std::lock_guard guard(lock_);
        if (waitingForKey_.empty())
            return;
    }
    // Fetched without lock_: it may wait on the keychain, and a KeychainUnavailable reaches the
    // caller with nothing changed.
    const SecretSealer sealer = keys_->sealer();
    std::lock_guard guard(lock_);
    // Checked again because another thread may have opened or removed the waiting entries while
    // the key was fetched.
    if (waitingForKey_.empty())
        return;
    // The const method needs saveToDisk, which is not const.
    auto* self = const_cast<LocalPFXStorage*>(this);
    bool sealAgain = false;
    self->openSealed(sealer, sealAgain);
    // Passwords in entries changed, so cached derivations must be redone.
    ++self->revision_;
    if (sealAgain) {
        Log::debug("🔑 PFX passwords sealed under an older installation key are sealed again");
        self->saveToDisk();
    }
}

void LocalPFXStorage::storePFX(const Bytes& data, const std::string& password, std::string_view thumbprint,
    const std::string& label, bool replaceAll, bool persist)
{
    // Never kept under a key that will not be there at the next start.
    if (persist || replaceAll)
        keys_->sealer();
    std::lock_guard guard(lock_);
    const std::string key = normalizedThumbprint(thumbprint);
    // All four collections are cleared so the save does not write back old unread entries or
    // unopened passwords.
    if (replaceAll) {
        pfxCache_.clear();
        unopenedPasswords_.clear();
        waitingForKey_.clear();
        unreadableEntries_.clear();
        Log::debug("🧹 Cleared existing PFX entries before storing new one");
    }
    put(PFXInfo { data, password, key, label, persist });
    Log::debug(
        std::string("💾 Stored PFX for certificate: ") + key + " (persist: " + (persist ? "true" : "false") + ")");
}

void LocalPFXStorage::put(PFXInfo info)
{
    // Copied before info is moved into the map.
    const std::string key = info.thumbprint;
    pfxCache_[key] = std::move(info);
    // A new entry's password must not be replaced by an old unopened one at save, and an
    // unreadable entry under the same thumbprint would give the file two.
    unopenedPasswords_.erase(key);
    waitingForKey_.erase(key);
    std::erase_if(unreadableEntries_, [&](const std::string& entry) { return thumbprintOfEntry(entry) == key; });
    ++revision_;
    saveToDisk();
}

void LocalPFXStorage::storeVirtualTokenPFX(
    const Bytes& data, const std::string& password, std::string_view thumbprint, const std::string& label, bool pending)
{
    std::lock_guard guard(lock_);
    const std::string key = normalizedThumbprint(thumbprint);
    // Virtual token files are always persistent.
    PFXInfo info { data, password, key, label, true };
    info.virtualToken = true;
    info.pending = pending;
    put(std::move(info));
    Log::debug("💾 Stored the virtual token's PFX for certificate: " + key + (pending ? " (pending its row)" : ""));
}

bool LocalPFXStorage::claimForVirtualToken(std::string_view thumbprint)
{
    std::lock_guard guard(lock_);
    const auto it = pfxCache_.find(normalizedThumbprint(thumbprint));
    if (it == pfxCache_.end())
        return false;
    // Already live: true without a write or revision change.
    if (it->second.virtualToken && !it->second.pending)
        return true;
    it->second.virtualToken = true;
    it->second.pending = false;
    ++revision_;
    saveToDisk();
    return true;
}

std::vector<std::string> LocalPFXStorage::keepOnlyBoundVirtualTokens(const std::vector<std::string>& bound)
{
    std::lock_guard guard(lock_);
    std::vector<std::string> claimed;
    for (const std::string& thumbprint : bound)
        claimed.push_back(normalizedThumbprint(thumbprint));
    // Sorted for the binary_search below.
    std::sort(claimed.begin(), claimed.end());
    std::vector<std::string> removed;
    bool changed = false;
    for (auto it = pfxCache_.begin(); it != pfxCache_.end();) {
        PFXInfo& info = it->second;
        if (std::binary_search(claimed.begin(), claimed.end(), it->first)) {
            // changed only when a flag differs, so a start with every claimed entry already live
            // writes nothing.
            changed = changed || !info.virtualToken || info.pending;
            info.virtualToken = true;
            info.pending = false;
            ++it;
        } else if (info.virtualToken || info.pending) {
            removed.push_back(it->first);
            unopenedPasswords_.erase(it->first);
            it = pfxCache_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        ++revision_;
        saveToDisk();
    }
    for (const std::string& thumbprint : removed)
        Log::debug("🗑️ Removed the PFX of a virtual token that no bound row claims: " + thumbprint);
    return removed;
}

std::optional<PFXInfo> LocalPFXStorage::getPFX(std::string_view thumbprint) const
{
    const std::string wanted = normalizedThumbprint(thumbprint);
    bool waiting = false;
    {
        std::lock_guard guard(lock_);
        // Only checked under the lock, which is released because openWaitingPasswords fetches the
        // key without it.
        waiting = waitingForKey_.contains(wanted);
    }
    // Its password waits for the key: a refusal now, not a file that will not open.
    if (waiting)
        openWaitingPasswords();
    std::lock_guard guard(lock_);
    const auto it = pfxCache_.find(wanted);
    if (it == pfxCache_.end())
        return std::nullopt;
    return it->second;
}

std::map<std::string, PFXInfo> LocalPFXStorage::getAllStoredPFX() const
{
    std::lock_guard guard(lock_);
    // A copy; passwords still waiting for the key are empty in it.
    return pfxCache_;
}

std::vector<std::string> LocalPFXStorage::thumbprints() const
{
    return thumbprints([](const PFXInfo&) { return true; });
}

std::vector<std::string> LocalPFXStorage::thumbprints(const std::function<bool(const PFXInfo&)>& which) const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> keys;
    // std::map iterates in key order, so the list is ascending.
    for (const auto& [key, info] : pfxCache_) {
        if (which(info))
            keys.push_back(key);
    }
    return keys;
}

void LocalPFXStorage::removePFX(std::string_view thumbprint)
{
    std::lock_guard guard(lock_);
    const std::string key = normalizedThumbprint(thumbprint);
    pfxCache_.erase(key);
    unopenedPasswords_.erase(key);
    waitingForKey_.erase(key);
    std::erase_if(unreadableEntries_, [&](const std::string& entry) { return thumbprintOfEntry(entry) == key; });
    ++revision_;
    saveToDisk();
    Log::debug("🗑️ Removed PFX for certificate: " + key);
}

void LocalPFXStorage::clearAll()
{
    std::lock_guard guard(lock_);
    pfxCache_.clear();
    unopenedPasswords_.clear();
    waitingForKey_.clear();
    unreadableEntries_.clear();
    ++revision_;
    saveToDisk();
    Log::debug("🗑️ Cleared all stored PFX data");
}

// Each caller holds lock_; the recursive_mutex lets openWaitingPasswords call this under its own
// guard. Non-persistent entries are skipped, and unopened passwords go back exactly as read, so a
// password sealed under another key is not lost.
void LocalPFXStorage::saveToDisk()
{
    try {
        json entries = json::array();
        for (const auto& [key, info] : pfxCache_) {
            if (!info.persist)
                continue;
            const auto unopened = unopenedPasswords_.find(key);
            json entry = {
                { "thumbprint", key },
                { "data", base64String(info.data) },
                { "password",
                    unopened != unopenedPasswords_.end() ? unopened->second : encryptPassword(info.password) },
                { "label", info.label },
            };
            if (info.virtualToken)
                entry["owner"] = pfxVirtualTokenOwner;
            if (info.pending)
                entry["state"] = pfxPendingState;
            entries.push_back(std::move(entry));
        }
        // These texts came from dump() of parsed JSON, so parsing them again succeeds.
        for (const std::string& entry : unreadableEntries_)
            entries.push_back(json::parse(entry));
        // The replace handler substitutes invalid UTF-8 instead of throwing. A failure is only
        // logged: memory keeps the change and the file its previous content.
        writeFileAtomically(file_, entries.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception& error) {
        Log::debug(std::string("⚠️ Failed to save PFX storage: ") + error.what());
    }
}

void LocalPFXStorage::moveAside(const std::string& reason)
{
    // The stamp is in seconds; a name already taken in the same second gets "-2", then "-3" and so
    // on.
    const auto stamp
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::path aside = file_.string() + ".unreadable-" + std::to_string(stamp);
    for (int n = 2; std::filesystem::exists(aside); ++n)
        aside = file_.string() + ".unreadable-" + std::to_string(stamp) + "-" + std::to_string(n);
    std::error_code error;
    // The error_code form keeps a failed rename from throwing out of the constructor.
    std::filesystem::rename(file_, aside, error);
    if (error)
        Log::debug("⚠️ PFX storage could not be read (" + reason + ") nor moved aside: " + error.message());
    else
        Log::debug("⚠️ PFX storage could not be read (" + reason + "); kept as " + aside.string());
}

void LocalPFXStorage::loadFromDisk()
{
    std::error_code missing;
    // A missing file, or one whose existence cannot be checked, means an empty storage; the first
    // save creates it.
    if (!std::filesystem::exists(file_, missing))
        return;

    json document;
    try {
        std::ifstream in(file_, std::ios::binary);
        if (!in)
            throw std::runtime_error(std::string("cannot open the file: ") + std::strerror(errno));
        std::ostringstream text;
        text << in.rdbuf();
        // Invalid JSON throws here and the file is moved aside, so a later save does not overwrite
        // it with an empty list.
        document = json::parse(text.str());
    } catch (const std::exception& error) {
        Log::debug(std::string("⚠️ Failed to load PFX storage: ") + error.what());
        moveAside(error.what());
        return;
    }
    if (!document.is_array()) {
        moveAside("the top level is not a list");
        return;
    }

    bool sealAgain = false;
    for (const json& entry : document) {
        // Non-objects leave every member empty and so become unreadable entries.
        const auto thumbprint = entry.is_object() ? stringMember(entry, "thumbprint") : std::nullopt;
        const auto data = entry.is_object() ? stringMember(entry, "data") : std::nullopt;
        const auto password = entry.is_object() ? stringMember(entry, "password") : std::nullopt;
        const auto label = entry.is_object() ? stringMember(entry, "label") : std::nullopt;
        const auto bytes = data ? base64Data(*data) : std::nullopt;
        bool virtualToken = false;
        bool pending = false;
        const bool known = entry.is_object() && pfxMemberIs(entry, "owner", pfxVirtualTokenOwner, virtualToken)
            && pfxMemberIs(entry, "state", pfxPendingState, pending);
        // All four members are required, data must decode as Base64, and owner and state must be
        // absent or known.
        if (!thumbprint || !password || !label || !bytes || !known) {
            unreadableEntries_.push_back(entry.dump());
            continue;
        }
        // A hand-edited lower-case or colon-separated key still matches the look-ups.
        const std::string key = normalizedThumbprint(*thumbprint);
        std::string plain;
        if (SecretSealer::isSealed(*password)) {
            // Opened with the key once it is had (the keychain is not asked while loading).
            unopenedPasswords_[key] = *password;
            waitingForKey_.insert(key);
        } else {
            // A legacy password that does not unscramble becomes empty; the entry is still kept.
            plain = unscramblePassword(*password, scrambleKey_);
            // A later entry with the same thumbprint replaces an earlier one, and the earlier
            // unopened password is dropped with it.
            unopenedPasswords_.erase(key);
        }
        PFXInfo info { *bytes, std::move(plain), key, *label, true };
        info.virtualToken = virtualToken;
        info.pending = pending;
        pfxCache_[key] = std::move(info);
    }
    Log::debug("📂 Loaded " + std::to_string(pfxCache_.size()) + " PFX file(s) from local storage");
    // Only a key already cached is used; otherwise the sealed passwords wait for getPFX.
    if (const auto sealer = keys_->cached())
        openSealed(*sealer, sealAgain);
    // Passwords that opened only with an older installation key are sealed under the current one.
    if (sealAgain) {
        Log::debug("🔑 PFX passwords sealed under an older installation key are sealed again");
        saveToDisk();
    }
}

} // namespace orvo
