/*
 * Implements VirtualTokenService as one front over a shared core (VirtualTokenCore) and the
 * issuance, signing and PIN-change parts the constructor builds over it; most calls forward to one
 * of these. Deletion, the ownership answers and the list of active certificates are worked here.
 * Both caches are stamped with the store's revision under readMutex_, so any change to the store
 * sends the next read back to it. The destructor waits for the core's background work before the
 * parts are destroyed.
 */
#include "virtual/VirtualTokenService.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "platform/AppConfig.h"
#include "signing/X509CertificateParser.h"
#include "store/ActiveSignCertStore.h"
#include "store/PINVerifier.h"
#include "store/VirtualBlockStore.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenCore.h"
#include "virtual/VirtualTokenIssuance.h"
#include "virtual/VirtualTokenPINChange.h"
#include "virtual/VirtualTokenSigning.h"

#include <openssl/rand.h>

namespace orvo
{

namespace
{

// `length` characters from A-Z, a-z and 0-9, each drawn uniformly from the secure random source.
std::string randomText(std::size_t length)
{
    // Each byte below 248 picks index byte % 62, so every character has exactly four bytes: byte
    // 200 gives 200 % 62 = 14, 'O'; byte 250 is dropped.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    // Bytes come in batches of 32; a batch with many dropped bytes just leads to another one.
    while (text.size() < length) {
        unsigned char bytes[32];
        // RAND_bytes answers 1 on success; any failure throws, with the CSR-generation message
        // even when a PFX password was asked.
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw VTError::generation("no random bytes");
        for (unsigned char byte : bytes) {
            // 248 = 4 × 62: larger bytes would favour the first letters.
            if (byte < 248 && text.size() < length)
                text.push_back(alphabet[byte % alphabet.size()]);
        }
    }
    return text;
}

} // namespace

// Private: only the named factories below build errors, and only missingField sets an API field.
VTError::VTError(Kind kind, const std::string& description, std::optional<std::string> apiField)
    : std::runtime_error(description)
    , kind_(kind)
    , apiField_(std::move(apiField))
{
}

VTError VTError::missingField(const std::string& name)
{
    // Example: name "inn" gives the message with 'inn' quoted and apiField "inn".
    return { Kind::missingField, "The mandatory field '" + name + "' does not have a value.", name };
}

VTError VTError::invalidCertificate()
{
    return { Kind::invalidCertificate, "The CA returned an invalid certificate." };
}

VTError VTError::generation(const std::string& text)
{
    return { Kind::generation, "CSR generation failed: " + text };
}

VTError VTError::weakPIN(const std::string& text)
{
    return { Kind::weakPIN, text };
}

VTError VTError::pendingNotFound(const std::string& text)
{
    return { Kind::pendingNotFound, text };
}

VTError VTError::duplicateCert()
{
    return { Kind::duplicateCert,
        "A virtual certificate for this INN already exists at this bank. Delete the existing one before requesting a "
        "new one." };
}

VirtualTokenService::KMSConfig VirtualTokenService::KMSConfig::current()
{
    return { AppConfig::kmsBankURL(), AppConfig::kmsToken() };
}

// The parts take core_ by reference, so core_ must be built first; the members are declared in
// that same order.
VirtualTokenService::VirtualTokenService(Collaborators c, QObject* parent)
    : QObject(parent)
    , core_(std::make_unique<VirtualTokenCore>(c))
    , signing_(std::make_unique<VirtualTokenSigning>(*core_))
    , issuance_(std::make_unique<VirtualTokenIssuance>(*core_))
    , pinChange_(std::make_unique<VirtualTokenPINChange>(*core_))
{
}

VirtualTokenService::~VirtualTokenService()
{
    // A job still running uses the collaborators, the parts and this service's caches; flows still
    // waiting end without touching them once the parts are gone.
    core_->waitIdle();
}

void VirtualTokenService::setPINPrompt(PINPrompt* prompt)
{
    // Only the signing part asks for a PIN through a window.
    signing_->setPINPrompt(prompt);
}

std::optional<std::filesystem::path> VirtualTokenService::unreadableStore() const
{
    // The path the database reports for a file it set aside; none while the store reads.
    return core_->store.database().movedAside();
}

std::string VirtualTokenService::sha1Hex(std::string_view text)
{
    return PINVerifier::sha1Hex(text);
}

std::string VirtualTokenService::newContainerName()
{
    return randomText(16);
}

std::string VirtualTokenService::newPFXPassword()
{
    return randomText(24);
}

std::vector<VirtualTokenRecord> VirtualTokenService::all()
{
    return core_->store.all();
}

std::vector<VirtualTokenRecord> VirtualTokenService::active()
{
    return core_->store.allActive();
}

// The cache key follows resolveRecord's choice. Either name given gives "T", the normalised
// thumbprint, a newline and the serial as passed. Otherwise it gives "A" plus the active
// certificate's normalised thumbprint when it is virtual. Example: both names empty and no active
// virtual certificate give just "A", so such questions share one answer until the active
// certificate changes.
std::string VirtualTokenService::ownershipKey(std::string_view certThumb, std::string_view certSN) const
{
    // What resolveRecord looks up: the thumbprint and the serial, else the active certificate.
    const std::string thumb = VirtualTokenCore::normalized(certThumb);
    if (!thumb.empty() || !VirtualTokenCore::normalized(certSN).empty())
        return "T" + thumb + "\n" + std::string(certSN);
    const auto active = core_->activeCertificate.current();
    return "A" + (active && active->isVirtual ? VirtualTokenCore::normalized(active->thumbprint) : std::string());
}

bool VirtualTokenService::ownsCertificate(std::string_view certThumb, std::string_view certSN)
{
    // Read before the lookup: a store change during it stamps the answer with the older revision,
    // so knownOwnership discards it.
    const std::uint64_t revision = VirtualTokenStore::revision();
    const std::string key = ownershipKey(certThumb, certSN);
    const bool owned = resolveRecord(certThumb, certSN).has_value() || namesUnreadableToken(certThumb, certSN);
    // The active certificate changed meanwhile: the answer belongs to neither key.
    if (ownershipKey(certThumb, certSN) != key)
        return owned;
    std::lock_guard lock(readMutex_);
    // Any other revision makes every stored answer doubtful: the map is emptied and restamped
    // before this answer goes in.
    if (ownershipRevision_ != revision) {
        ownership_.clear();
        ownershipRevision_ = revision;
    }
    // Bounded: callers may name any number of certificates.
    if (ownership_.size() >= 256)
        ownership_.clear();
    ownership_[key] = owned;
    return owned;
}

bool VirtualTokenService::namesUnreadableToken(std::string_view certThumb, std::string_view certSN)
{
    return core_->namesUnreadableToken(certThumb, certSN);
}

// Answers only from the map, and only at the store's current revision; otherwise none, and the
// caller must ask ownsCertificate.
std::optional<bool> VirtualTokenService::knownOwnership(std::string_view certThumb, std::string_view certSN) const
{
    const std::string key = ownershipKey(certThumb, certSN);
    std::lock_guard lock(readMutex_);
    if (ownershipRevision_ != VirtualTokenStore::revision())
        return std::nullopt;
    const auto found = ownership_.find(key);
    return found == ownership_.end() ? std::nullopt : std::optional(found->second);
}

// certificatesRevision_ starts empty, so the first call always reads the store.
std::vector<Bytes> VirtualTokenService::activeCertificates()
{
    const std::uint64_t revision = VirtualTokenStore::revision();
    {
        std::lock_guard lock(readMutex_);
        if (certificatesRevision_ == revision)
            return certificates_;
    }
    // Read outside the lock, so a slow store never holds readMutex_; rows without a certificate,
    // or whose text is not Base64, are skipped.
    std::vector<Bytes> out;
    for (const VirtualTokenRecord& record : core_->store.allActive()) {
        if (auto der = record.certB64 ? base64Data(*record.certB64) : std::nullopt)
            out.push_back(std::move(*der));
    }
    // Stamped with the revision taken before the read, so a change made during it makes the next
    // call read again.
    std::lock_guard lock(readMutex_);
    certificatesRevision_ = revision;
    certificates_ = out;
    return out;
}

std::optional<CertificateInfo> VirtualTokenService::certificateInfo(const VirtualTokenRecord& record) const
{
    if (!record.certB64)
        return std::nullopt;
    const auto der = base64Data(*record.certB64);
    if (!der)
        return std::nullopt;
    return X509CertificateParser::parse(*der, std::string(virtualTokenID));
}

std::optional<VirtualTokenRecord> VirtualTokenService::resolveRecord(
    std::string_view certThumb, std::string_view certSN)
{
    return core_->resolveRecord(certThumb, certSN);
}

VirtualTokenService::CSRResult VirtualTokenService::createCSR(
    const Draft& draft, bool validateMandatory, const std::string& bank)
{
    return issuance_->createCSR(draft, validateMandatory, bank);
}

QCoro::Task<VirtualTokenService::CSRResult> VirtualTokenService::createCSRInBackground(
    Draft draft, bool validateMandatory, std::string bank)
{
    return issuance_->createCSRInBackground(std::move(draft), validateMandatory, std::move(bank));
}

QCoro::Task<VirtualTokenService::IssueOutcome> VirtualTokenService::issueViaKMS(
    KMSConfig config, std::string phone, std::string inn, std::string password, std::string pin)
{
    return issuance_->issueViaKMS(
        std::move(config), std::move(phone), std::move(inn), std::move(password), std::move(pin));
}

QCoro::Task<std::string> VirtualTokenService::bindIssuedCert(
    std::string container, std::string certB64, std::string pin)
{
    return issuance_->bindIssuedCert(std::move(container), std::move(certB64), std::move(pin));
}

void VirtualTokenService::checkKeptFiles()
{
    issuance_->checkKeptFiles();
}

QCoro::Task<> VirtualTokenService::checkKeptFilesInBackground()
{
    return issuance_->checkKeptFilesInBackground();
}

PINKeyDescription VirtualTokenService::keyDescription(const VirtualTokenRecord& record)
{
    // Starts naming only the virtual-token store, so a row without a readable certificate still
    // gets a description.
    PINKeyDescription key;
    key.store = PINKeyDescription::Store::virtualToken;
    const auto der = record.certB64 ? base64Data(*record.certB64) : std::nullopt;
    if (!der)
        return key;
    // A parse that throws leaves holder, issuer and dates empty.
    try {
        const CertificateInfo shown = X509CertificateParser::parse(*der, std::string(virtualTokenID));
        key.holder = shown.subject;
        key.issuer = shown.issuer;
        key.validFrom = shown.validFrom;
        key.validUntil = shown.validTo;
    } catch (const std::exception&) {
        // The window still names the virtual token.
    }
    return key;
}

VirtualBlockInfo VirtualTokenService::lockOf(const VirtualTokenRecord& record)
{
    // A row without a serial asks about the empty serial.
    return core_->blocks.info(record.certSN.value_or(std::string {}));
}

PINCheck VirtualTokenService::lockedVerdict(const VirtualBlockInfo& lock)
{
    PINCheck verdict;
    verdict.kind = PINCheck::Kind::locked;
    // Example: a temporary lock with 0 minutes left shows 1, so the window never says it ends in
    // no minutes. A permanent lock carries no minutes.
    if (!lock.isPermanent)
        verdict.lockedMinutes = std::max(1, lock.remainingMinutes);
    return verdict;
}

QCoro::Task<VirtualTokenService::SignOutcome> VirtualTokenService::sign(std::string certThumb, std::string certSN,
    std::optional<std::string> pin, bool silent, Bytes data, CMSContent detached, PINRequestContext context,
    std::vector<Bytes> further, FoundBeforePIN found)
{
    return signing_->sign(std::move(certThumb), std::move(certSN), std::move(pin), silent, std::move(data), detached,
        std::move(context), std::move(further), found);
}

QCoro::Task<VirtualTokenService::ChangePINResult> VirtualTokenService::changePIN(
    VirtualTokenRecord record, std::string oldPin, std::string newPin)
{
    return pinChange_->changePIN(std::move(record), std::move(oldPin), std::move(newPin));
}

QCoro::Task<VirtualTokenService::DeleteResult> VirtualTokenService::deleteTokenInBackground(
    VirtualTokenRecord record, std::optional<std::string> pin)
{
    // Run through the core's inBackground, so the destructor's waitIdle also waits for the
    // deletion.
    auto work = core_->inBackground(
        [this, record = std::move(record), pin = std::move(pin)] { return deleteToken(record, pin); });
    co_return co_await std::move(work);
}

VirtualTokenService::DeleteResult VirtualTokenService::deleteToken(
    const VirtualTokenRecord& record, const std::optional<std::string>& pin)
{
    using Kind = DeleteResult::Kind;
    if (!VirtualTokenCore::present(record.certSN)) {
        // Only a row still without a certificate goes without a PIN.
        int removed = 0;
        // removed counts the pending rows deleted for the container; zero answers notFound.
        core_->store.deletePendingByContainer(record.container, &removed);
        return { removed > 0 ? Kind::deleted : Kind::notFound };
    }
    const std::string serial = *record.certSN;
    const auto locked = [](const VirtualBlockInfo& info) {
        return DeleteResult { Kind::blocked, VirtualBlockStore::blockedMessage(info), info };
    };
    // A token already locked answers its lock before any PIN is looked at, so nothing is judged
    // while the lock lasts.
    if (const VirtualBlockInfo info = core_->blocks.info(serial); info.isBlocked)
        return locked(info);
    // An empty PIN counts as no PIN.
    if (!pin || pin->empty())
        return { Kind::pinRequired };

    // The verifier is taken from the row as stored now; the caller's copy is used only when the
    // store no longer has the row.
    const auto current = core_->store.findByCertSN(serial);
    using Judged = VirtualTokenCore::Judgement::Kind;
    const VirtualTokenCore::Judgement judged
        = core_->judgePIN(serial, current ? current->pinSHA1 : record.pinSHA1, *pin);
    // The wrong PIN that began a block is told as the lock.
    if (judged.kind == Judged::blocked || (judged.kind == Judged::wrongPIN && judged.info.isBlocked))
        return locked(judged.info);
    if (judged.kind == Judged::wrongPIN)
        return { Kind::wrongPIN, VirtualBlockStore::wrongPinMessage(judged.info) };
    if (judged.kind == Judged::outsideBounds)
        return { Kind::pinOutsideBounds, judged.bounds.refusal(), {}, judged.bounds };

    // The thumbprint likewise comes from the current row first, then the caller's record, else
    // empty.
    const std::string thumb
        = current ? current->certThumb.value_or(std::string {}) : record.certThumb.value_or(std::string {});
    const bool deleted = core_->removeToken(serial, thumb);
    // The bank hears of it only once the token is gone here.
    if (deleted)
        core_->kms.notifyCertStatusFireAndForget(serial, "blocked");
    // The block is cleared and the active certificate unset even when removeToken removed nothing.
    core_->blocks.clearBlock(serial);
    core_->clearActiveIfNamed(serial, thumb);
    return { deleted ? Kind::deleted : Kind::notFound };
}

} // namespace orvo

#include "moc_VirtualTokenService.cpp"
