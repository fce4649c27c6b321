#include "virtual/VirtualTokenService.h"

#include "core/Conversions.h"
#include "core/CrashPoint.h"
#include "core/Log.h"
#include "crypto/containers/CertificateKey.h"
#include "crypto/containers/PKCS10CSR.h"
#include "crypto/containers/PKCS12Builder.h"
#include "l10n/MenuPINValidator.h"
#include "platform/AppConfig.h"
#include "platform/NetworkInfo.h"
#include "signing/OzDStCMS.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"
#include "store/PINVerifier.h"
#include "store/StaleFiles.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "token/BackgroundCall.h"
#include "virtual/KMSClient.h"

#include <QDateTime>
#include <QPointer>
#include <QSysInfo>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <openssl/rand.h>
#include <set>

namespace orvo
{

namespace
{

std::string normalized(std::string_view text)
{
    return ActiveSignCertStore::norm(text);
}

bool present(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

// `length` characters from A-Z, a-z and 0-9, each drawn uniformly from the secure random source.
std::string randomText(std::size_t length)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    while (text.size() < length) {
        unsigned char bytes[32];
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

std::string localDateTimeText()
{
    return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

} // namespace

VTError::VTError(Kind kind, const std::string& description, std::optional<std::string> apiField)
    : std::runtime_error(description)
    , kind_(kind)
    , apiField_(std::move(apiField))
{
}

VTError VTError::missingField(const std::string& name)
{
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

struct VirtualTokenService::Judged {
    VirtualBlockStore::Judgement::Kind kind = VirtualBlockStore::Judgement::Kind::blocked;
    VirtualBlockInfo info;
};

class VirtualTokenService::Jobs
{
public:
    // One job: counted from its creation until its work ends, or until every copy of it goes
    // when it never runs.
    class Ticket
    {
    public:
        explicit Ticket(Jobs& jobs)
            : jobs_(jobs)
        {
        }
        ~Ticket() { release(); }
        void release()
        {
            if (!released_.exchange(true))
                jobs_.leave();
        }

    private:
        Jobs& jobs_;
        std::atomic_bool released_ { false };
    };

    std::shared_ptr<Ticket> enter()
    {
        std::lock_guard lock(mutex_);
        ++running_;
        return std::make_shared<Ticket>(*this);
    }
    void waitIdle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void leave()
    {
        std::lock_guard lock(mutex_);
        if (--running_ == 0)
            idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// Which software tokens signatures are using, and which are being removed. A removal refuses new
// holds of its token and waits for the given ones to end, so that nothing signs with, or rebuilds,
// a token's file once its row is gone.
class VirtualTokenService::Holds
{
public:
    // Released when the last copy goes.
    using Guard = std::shared_ptr<void>;

    // None while the token is being removed.
    Guard hold(const std::string& thumbprint)
    {
        std::lock_guard lock(mutex_);
        if (removing_.contains(thumbprint))
            return nullptr;
        ++holders_[thumbprint];
        return Guard(this, [this, thumbprint](void*) { release(thumbprint); });
    }
    // Refuses new holds of the token until the guard goes.
    Guard beginRemoval(const std::string& thumbprint)
    {
        std::lock_guard lock(mutex_);
        removing_.insert(thumbprint);
        return Guard(this, [this, thumbprint](void*) {
            std::lock_guard lock(mutex_);
            removing_.erase(removing_.find(thumbprint));
        });
    }
    void waitForHolders(const std::string& thumbprint)
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return !holders_.contains(thumbprint); });
    }

private:
    void release(const std::string& thumbprint)
    {
        std::lock_guard lock(mutex_);
        const auto it = holders_.find(thumbprint);
        if (it != holders_.end() && --it->second == 0) {
            holders_.erase(it);
            released_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, int> holders_;
    std::multiset<std::string> removing_;
};

template <typename Fn> auto VirtualTokenService::inBackground(Fn fn)
{
    return backgroundCall([ticket = jobs_->enter(), fn = std::move(fn)] {
        // Released when the work ends, not when its awaiting flow resumes: the destructor waits
        // on the main thread, where that resumption would run.
        struct Done {
            Jobs::Ticket& ticket;
            ~Done() { ticket.release(); }
        } done { *ticket };
        return fn();
    });
}

VirtualTokenService::VirtualTokenService(Collaborators c, QObject* parent)
    : QObject(parent)
    , store_(c.store)
    , blocks_(c.blocks)
    , pinAge_(c.pinAge)
    , activeCertificate_(c.activeCertificate)
    , pfxStorage_(c.pfxStorage)
    , signer_(c.signer)
    , kms_(c.kms)
    , jobs_(std::make_unique<Jobs>())
    , holds_(std::make_unique<Holds>())
    , pinCache_(std::make_unique<PINCheckCache>())
{
}

VirtualTokenService::~VirtualTokenService()
{
    // A job still running uses the collaborators and this service's caches.
    jobs_->waitIdle();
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
    return store_.all();
}

std::vector<VirtualTokenRecord> VirtualTokenService::active()
{
    return store_.allActive();
}

std::string VirtualTokenService::ownershipKey(std::string_view certThumb, std::string_view certSN) const
{
    // What resolveRecord looks up: the thumbprint and the serial, else the active certificate.
    const std::string thumb = normalized(certThumb);
    if (!thumb.empty() || !normalized(certSN).empty())
        return "T" + thumb + "\n" + std::string(certSN);
    const auto active = activeCertificate_.current();
    return "A" + (active && active->isVirtual ? normalized(active->thumbprint) : std::string());
}

bool VirtualTokenService::ownsCertificate(std::string_view certThumb, std::string_view certSN)
{
    const std::uint64_t revision = VirtualTokenStore::revision();
    const std::string key = ownershipKey(certThumb, certSN);
    const bool owned = resolveRecord(certThumb, certSN).has_value() || namesUnreadableToken(certThumb, certSN);
    // The active certificate changed meanwhile: the answer belongs to neither key.
    if (ownershipKey(certThumb, certSN) != key)
        return owned;
    std::lock_guard lock(readMutex_);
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
    if (!store_.database().movedAside())
        return false;
    const std::string thumb = normalized(certThumb);
    if (thumb.empty() && normalized(certSN).empty()) {
        const auto active = activeCertificate_.current();
        return active && active->isVirtual;
    }
    if (thumb.empty())
        return false;
    // The kept files outlive the store: they are left alone while its rows cannot be read.
    try {
        const auto software = pfxStorage_.thumbprints([](const PFXInfo& info) { return info.softwareToken; });
        return std::find_if(software.begin(), software.end(), [&](const std::string& kept) {
            return normalized(kept) == thumb;
        }) != software.end();
    } catch (const std::exception& error) {
        Log::debug(std::string("⚠️ The kept files could not be listed: ") + error.what());
        return false;
    }
}

std::optional<bool> VirtualTokenService::knownOwnership(std::string_view certThumb, std::string_view certSN) const
{
    const std::string key = ownershipKey(certThumb, certSN);
    std::lock_guard lock(readMutex_);
    if (ownershipRevision_ != VirtualTokenStore::revision())
        return std::nullopt;
    const auto found = ownership_.find(key);
    return found == ownership_.end() ? std::nullopt : std::optional(found->second);
}

std::vector<Bytes> VirtualTokenService::activeCertificates()
{
    const std::uint64_t revision = VirtualTokenStore::revision();
    {
        std::lock_guard lock(readMutex_);
        if (certificatesRevision_ == revision)
            return certificates_;
    }
    std::vector<Bytes> out;
    for (const VirtualTokenRecord& record : store_.allActive()) {
        if (auto der = record.certB64 ? base64Data(*record.certB64) : std::nullopt)
            out.push_back(std::move(*der));
    }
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
    const std::string thumb = normalized(certThumb);
    if (!thumb.empty()) {
        if (auto row = store_.findByCertThumb(thumb))
            return row;
    }
    const bool serialGiven = !normalized(certSN).empty();
    if (serialGiven) {
        if (auto row = store_.findByCertSN(certSN))
            return row;
    }
    if (!thumb.empty() || serialGiven)
        return std::nullopt;
    const auto active = activeCertificate_.current();
    if (active && active->isVirtual && !active->thumbprint.empty())
        return store_.findByCertThumb(normalized(active->thumbprint));
    return std::nullopt;
}

VirtualTokenService::CSRResult VirtualTokenService::createCSR(
    const Draft& draft, bool validateMandatory, const std::string& bank)
{
    if (validateMandatory) {
        const std::pair<const std::string*, const char*> mandatory[] = {
            { &draft.commonName, "CommonString" },
            { &draft.street, "StreetString" },
            { &draft.locality, "LocalityString" },
            { &draft.state, "StateString" },
            { &draft.country, "CountryString" },
            { &draft.email, "EmailString" },
            { &draft.organisation, "OrganisationString" },
            { &draft.organisationUnit, "OrganisationUnitString" },
        };
        for (const auto& [value, name] : mandatory)
            if (value->empty())
                throw VTError::missingField(name);
    }
    GeneratedCSR generated;
    try {
        generated = PKCS10CSR::generate(draft);
    } catch (const std::exception& error) {
        throw VTError::generation(error.what());
    }
    const std::string container = newContainerName();
    if (!store_.insertPending(container, draft.commonName, draft.uzINN, generated.derBase64, generated.privateKey,
            localDateTimeText(), bank))
        throw VTError::generation("the request could not be stored");
    crashPoint("csr-row");
    return { generated.derBase64, container };
}

QCoro::Task<VirtualTokenService::CSRResult> VirtualTokenService::createCSRInBackground(
    Draft draft, bool validateMandatory, std::string bank)
{
    // Awaited here, not inside the job: a keychain prompt must not hold up the service's end.
    QPointer<VirtualTokenService> alive(this);
    auto keyReady = store_.keys().fetch();
    co_await std::move(keyReady);
    if (!alive)
        throw VTError::generation("The virtual-token service has stopped.");
    auto work = inBackground([this, draft = std::move(draft), validateMandatory, bank = std::move(bank)] {
        return createCSR(draft, validateMandatory, bank);
    });
    co_return co_await std::move(work);
}

QCoro::Task<VirtualTokenService::DeleteResult> VirtualTokenService::deleteTokenInBackground(
    VirtualTokenRecord record, std::optional<std::string> pin)
{
    auto work
        = inBackground([this, record = std::move(record), pin = std::move(pin)] { return deleteToken(record, pin); });
    co_return co_await std::move(work);
}

QCoro::Task<VirtualTokenService::IssueOutcome> VirtualTokenService::issueViaKMS(
    KMSConfig config, std::string phone, std::string inn, std::string password, std::string pin)
{
    // A PIN that will be refused must not leave the bank with a certificate nobody can bind.
    if (const auto problem = MenuPINValidator::validate(pin, std::nullopt))
        throw VTError::weakPIN(*problem);

    QPointer<VirtualTokenService> alive(this);
    // Refused before the bank is asked: a certificate for a key that cannot be kept is lost.
    auto keyReady = store_.keys().fetch();
    co_await std::move(keyReady);
    if (!alive)
        throw VTError::generation("The virtual-token service has stopped.");
    auto check = kms_.checkUser(config.baseURL, config.token, phone, inn, password);
    const KMSClient::CheckUserResult user = co_await std::move(check);
    if (!alive)
        throw VTError::generation("The virtual-token service has stopped.");
    const KMSClient::Subject& s = user.subject;
    if (s.commonName.empty())
        throw VTError::generation("The bank did not return a subject. Check phone / INN / password.");
    const bool duplicate = s.uzINN.empty() ? store_.existsForCN(s.commonName, config.baseURL)
                                           : store_.existsForINN(s.uzINN, config.baseURL);
    if (duplicate)
        throw VTError::duplicateCert();

    const Draft draft { s.commonName, s.street, s.locality, s.state, s.country, s.email, s.organisation,
        s.organisationUnit, s.uzINN, s.uzPINFL };
    const CSRResult request = createCSR(draft, false, config.baseURL);

    const auto macs = NetworkInfo::macAddresses();
    KMSClient::CertResult reply;
    try {
        auto issue = kms_.getCertificateIbank(config.baseURL, config.token, request.csr, s.commonName, user.userID,
            macs.empty() ? std::string {} : macs.front(), QSysInfo::prettyProductName().toStdString(), "linux");
        reply = co_await std::move(issue);
    } catch (...) {
        if (alive)
            store_.deleteByContainer(request.container);
        throw;
    }
    if (!alive)
        throw VTError::generation("The virtual-token service has stopped.");
    if (reply.status != "success") {
        store_.deleteByContainer(request.container);
        throw VTError::generation(
            reply.message.empty() ? "Issuance failed (status=" + reply.status + ")" : reply.message);
    }
    if (reply.mode == "auto" && !reply.certificateBase64.empty()) {
        auto bind = bindIssuedCert(request.container, reply.certificateBase64, pin);
        std::string serial = co_await std::move(bind);
        co_return IssueOutcome { IssueOutcome::Kind::active, std::move(serial), {}, request.container };
    }
    co_return IssueOutcome { IssueOutcome::Kind::pending, {}, reply.requestID, request.container };
}

void VirtualTokenService::keepPFX(
    const VirtualTokenRecord& row, const Bytes& certificate, const CertificateInfo& info, bool pending)
{
    // Each file has its own password, sealed in the store like the others: the shipped default
    // would open every token's key.
    const std::string password = newPFXPassword();
    Bytes pfx;
    try {
        pfx = PKCS12Builder::build(certificate, row.privKey, password);
    } catch (const std::exception& error) {
        throw VTError::generation(error.what());
    }
    pfxStorage_.storeSoftwareTokenPFX(
        pfx, password, info.thumbprint, info.subject.empty() ? row.container : info.subject, pending);
}

void VirtualTokenService::ensurePFX(
    const VirtualTokenRecord& row, const Bytes& certificate, const CertificateInfo& info)
{
    const auto kept = pfxStorage_.getPFX(info.thumbprint);
    if (kept && !kept->password.empty() && kept->password != AppConfig::pkcs12DefaultPassword()) {
        // The row is bound, so its file is live, even when a kill came before that was noted.
        pfxStorage_.claimForSoftwareToken(info.thumbprint);
        return;
    }
    // Without its key the row cannot give a file; signing then reports what is missing. A row key
    // that is not the certificate's would replace a file that signs with one that cannot.
    if (row.privKey.empty())
        return;
    const auto point = OzDStCMS::extractPublicKeyFromCertificate(certificate);
    if (!point || !OzDStCMS::verifyKeyMatchesCertificate(row.privKey, point->x, point->y)) {
        Log::debug("❌ The request row of virtual token " + info.serialNumber
            + " holds no key of its certificate; its kept PFX is left as it is");
        return;
    }
    Log::debug(kept ? "🔑 The kept PFX of virtual token " + info.serialNumber + " gets a password of its own"
                    : "🔧 The kept PFX of virtual token " + info.serialNumber + " is rebuilt from its request row");
    keepPFX(row, certificate, info, false);
}

QCoro::Task<std::string> VirtualTokenService::bindIssuedCert(
    std::string container, std::string certB64, std::string pin)
{
    const auto der = base64Data(certB64);
    if (!der || !CertificateKey::isOneCertificate(*der))
        throw VTError::invalidCertificate();
    // The row's key opens, and its PFX is kept, only under the installation key.
    QPointer<VirtualTokenService> stillHere(this);
    auto keyReady = store_.keys().fetch();
    co_await std::move(keyReady);
    if (!stillHere)
        throw VTError::generation("The virtual-token service has stopped.");
    const auto row = store_.findByContainer(container);
    if (!row)
        throw VTError::pendingNotFound(
            "No pending virtual key for container " + container + ". Call getVirtualCSR first.");
    // Binding again would set a new PIN without the old one.
    if (row->status == 1 || present(row->certSN))
        throw VTError::pendingNotFound("The virtual key for container " + container
            + " is already bound to a certificate. Delete it before binding another.");
    if (const auto problem = MenuPINValidator::validate(pin, std::nullopt))
        throw VTError::weakPIN(*problem);
    if (row->privKey.empty())
        throw VTError::generation("The private key of container " + container + " cannot be read.");

    const CertificateInfo info = X509CertificateParser::parse(*der, std::string(virtualTokenID));
    QPointer<VirtualTokenService> alive(this);
    auto work = inBackground([this, der = *der, pending = *row, info, certB64, pin]() {
        const auto csr = base64Data(pending.csr);
        if (!csr || !CertificateKey::certifiesRequestKey(der, *csr))
            throw VTError::generation("The issued certificate does not carry the key of this request.");
        const std::string verifier = PINVerifier::make(pin);
        // The file first, pending: it signs for nobody until the row's binding claims it, and a
        // kill before that leaves it to the start-up check. The row's commit is the binding.
        std::lock_guard writing(writes_);
        keepPFX(pending, der, info, true);
        crashPoint("bind-pfx-pending");
        bool bound = false;
        try {
            bound = store_.bindCert(pending.container, certB64, info.serialNumber, info.thumbprint, verifier);
        } catch (...) {
            pfxStorage_.removePFX(info.thumbprint);
            throw;
        }
        if (!bound) {
            pfxStorage_.removePFX(info.thumbprint);
            throw VTError::pendingNotFound(
                "The virtual key for container " + pending.container + " could not be bound.");
        }
        crashPoint("bind-row");
        pfxStorage_.claimForSoftwareToken(info.thumbprint);
        crashPoint("bind-pfx-bound");
    });
    co_await std::move(work);
    if (alive)
        pinAge_.recordPinChanged(info.serialNumber);
    co_return info.serialNumber;
}

VirtualTokenService::Judged VirtualTokenService::judgePIN(
    const std::string& certSN, const std::optional<std::string>& verifier, const std::string& pin)
{
    bool legacy = false;
    const auto judgement = blocks_.judge(certSN, [&] {
        if (!present(verifier))
            return true; // a row without a verifier takes any PIN
        const auto match = pinCache_->check(pin, *verifier);
        legacy = match == PINVerifier::Match::legacy;
        return match != PINVerifier::Match::none;
    });
    if (judgement.kind == VirtualBlockStore::Judgement::Kind::accepted && legacy)
        store_.updatePIN(certSN, PINVerifier::make(pin));
    return { judgement.kind, judgement.info };
}

QCoro::Task<VirtualTokenService::Judged> VirtualTokenService::judgeSigningPIN(
    VirtualTokenRecord record, std::string pin)
{
    return inBackground([this, record = std::move(record), pin = std::move(pin)] {
        Judged judged = judgePIN(record.certSN.value_or(std::string {}), record.pinSHA1, pin);
        if (judged.kind == VirtualBlockStore::Judgement::Kind::wrongPIN && judged.info.isPermanent)
            wipePermanentlyLocked(record);
        return judged;
    });
}

void VirtualTokenService::clearActiveIfNamed(const std::string& certSN, const std::string& certThumb)
{
    const auto active = activeCertificate_.current();
    if (!active)
        return;
    // The thumbprint names this certificate whichever screen chose it; a serial alone only a
    // virtual choice, since a token certificate may carry the same serial.
    const bool named = active->thumbprint.empty() ? active->isVirtual && activeCertificate_.isActive(certSN, certThumb)
                                                  : activeCertificate_.isActive(certSN, certThumb);
    if (named)
        activeCertificate_.clear();
}

void VirtualTokenService::wipePermanentlyLocked(const VirtualTokenRecord& record)
{
    const std::string certSN = record.certSN.value_or(std::string {});
    removeToken(certSN, record.certThumb.value_or(std::string {}));
    clearActiveIfNamed(certSN, record.certThumb.value_or(std::string {}));
    Log::debug("[VBLOCK] permanently locked virtual token removed cert_sn=" + certSN);
}

bool VirtualTokenService::removeToken(const std::string& certSN, const std::string& certThumb)
{
    const std::string thumbprint = normalized(certThumb);
    const Holds::Guard removal = holds_->beginRemoval(thumbprint);
    const bool deleted = store_.deleteByCertSN(certSN);
    crashPoint("delete-row");
    if (!deleted && store_.findByCertSN(certSN)) {
        Log::debug("❌ The row of virtual token " + certSN + " could not be deleted; its PFX is kept");
        return false;
    }
    // A signature past its PIN step may still sign, and rebuild the file: the file goes after it.
    holds_->waitForHolders(thumbprint);
    if (!thumbprint.empty())
        pfxStorage_.removePFX(thumbprint);
    crashPoint("delete-pfx");
    return deleted;
}

void VirtualTokenService::checkKeptFiles()
{
    try {
        std::lock_guard writing(writes_);
        removeStaleTemporaryFiles(pfxStorage_.filePath().parent_path());
        const auto bound = store_.boundThumbprints();
        if (!bound) {
            Log::debug("⚠️ The virtual-token rows cannot be read: the kept PFX files are left as they are");
            return;
        }
        pfxStorage_.keepOnlyBoundSoftwareTokens(*bound);
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ The check of the kept PFX files failed: ") + error.what());
    }
}

QCoro::Task<> VirtualTokenService::checkKeptFilesInBackground()
{
    auto checking = inBackground([this] { checkKeptFiles(); });
    co_await std::move(checking);
}

struct VirtualTokenService::EnteredPIN {
    std::optional<SignOutcome> refusal; // the answer when there is no PIN to go on with
    std::string pin;
    bool judged = false; // the dialog judged (and counted) it already
};

QCoro::Task<VirtualTokenService::SignOutcome> VirtualTokenService::sign(std::string certThumb, std::string certSN,
    std::optional<std::string> pin, bool silent, Bytes data, bool detached, PINRequestContext context,
    std::vector<Bytes> further)
{
    using Kind = SignOutcome::Kind;
    const auto row = resolveRecord(certThumb, certSN);
    if (!row && namesUnreadableToken(certThumb, certSN)) {
        Log::debug("❌ A virtual token of the unreadable store was asked to sign");
        co_return SignOutcome { Kind::signingFailed, std::string(unreadableStoreMessage) };
    }
    if (!row || !row->certB64 || !present(row->certSN))
        co_return SignOutcome { Kind::notApplicable };
    const auto der = base64Data(*row->certB64);
    if (!der)
        co_return SignOutcome { Kind::notApplicable };
    const std::string serial = *row->certSN;

    if (const VirtualBlockInfo info = blocks_.info(serial); info.isBlocked)
        co_return SignOutcome { Kind::blocked, VirtualBlockStore::blockedMessage(info) };

    QPointer<VirtualTokenService> alive(this);
    auto asking = signingPIN(*row, *der, std::move(pin), silent, std::move(context));
    EnteredPIN entered = co_await std::move(asking);
    if (entered.refusal)
        co_return std::move(*entered.refusal);
    if (!alive)
        co_return stoppedOutcome();

    // A PIN the dialog had judged already is not judged (nor counted) twice.
    if (!entered.judged) {
        auto judging = refusalOfPIN(*row, std::move(entered.pin));
        std::optional<SignOutcome> refusal = co_await std::move(judging);
        if (refusal)
            co_return std::move(*refusal);
        if (!alive)
            co_return stoppedOutcome();
    }

    CertificateInfo certificate = X509CertificateParser::parse(*der, std::string(virtualTokenID));
    further.insert(further.begin(), std::move(data));
    auto signing = signWithKeptFile(serial, *der, std::move(certificate), std::move(further), detached);
    co_return co_await std::move(signing);
}

VirtualTokenService::SignOutcome VirtualTokenService::stoppedOutcome()
{
    return SignOutcome { SignOutcome::Kind::signingFailed, "The virtual-token service has stopped." };
}

QCoro::Task<VirtualTokenService::EnteredPIN> VirtualTokenService::signingPIN(
    VirtualTokenRecord row, Bytes certificate, std::optional<std::string> pin, bool silent, PINRequestContext context)
{
    using Kind = SignOutcome::Kind;
    if (pin && !pin->empty())
        co_return EnteredPIN { .pin = *pin };
    if (silent || !prompt_)
        co_return EnteredPIN { .refusal = SignOutcome { Kind::pinRequired } };
    // The dialog names the certificate and asks for the virtual token's PIN, and judges it while
    // it stays open, so that a wrong PIN or the lock is told there.
    context.key.store = PINKeyDescription::Store::softwareToken;
    try {
        const CertificateInfo shown = X509CertificateParser::parse(certificate, std::string(virtualTokenID));
        context.key.holder = shown.subject;
        context.key.issuer = shown.issuer;
        context.key.validFrom = shown.validFrom;
        context.key.validUntil = shown.validTo;
    } catch (const std::exception&) {
        // The dialog still names the virtual token.
    }
    QPointer<VirtualTokenService> alive(this);
    const auto accepted = std::make_shared<bool>(false);
    context.check = [alive, record = std::move(row), accepted](std::string typed) -> QCoro::Task<PINCheck> {
        if (!alive)
            return readyPINCheck(PINCheck { .kind = PINCheck::Kind::failed });
        return alive->checkTypedPIN(record, std::move(typed), accepted);
    };
    auto ask = prompt_->requestPIN(context);
    const PINInputResult answer = co_await std::move(ask);
    if (!alive)
        co_return EnteredPIN { .refusal = stoppedOutcome() };
    if (answer.kind == PINInputResult::Kind::cancelled)
        co_return EnteredPIN { .refusal = SignOutcome { Kind::cancelled } };
    if (answer.kind != PINInputResult::Kind::success || answer.pin.empty())
        co_return EnteredPIN { .refusal = SignOutcome { Kind::pinRequired } };
    co_return EnteredPIN { .pin = answer.pin, .judged = *accepted };
}

QCoro::Task<std::optional<VirtualTokenService::SignOutcome>> VirtualTokenService::refusalOfPIN(
    VirtualTokenRecord row, std::string pin)
{
    using Kind = SignOutcome::Kind;
    QPointer<VirtualTokenService> alive(this);
    auto judge = judgeSigningPIN(std::move(row), std::move(pin));
    Judged judged;
    try {
        judged = co_await std::move(judge);
    } catch (const std::exception& error) {
        co_return SignOutcome { Kind::signingFailed, error.what() };
    }
    if (!alive)
        co_return stoppedOutcome();
    switch (judged.kind) {
    case VirtualBlockStore::Judgement::Kind::blocked:
        co_return SignOutcome { Kind::blocked, VirtualBlockStore::blockedMessage(judged.info) };
    case VirtualBlockStore::Judgement::Kind::wrongPIN:
        co_return SignOutcome { Kind::wrongPIN, VirtualBlockStore::wrongPinMessage(judged.info) };
    case VirtualBlockStore::Judgement::Kind::accepted:
        break;
    }
    co_return std::nullopt;
}

QCoro::Task<VirtualTokenService::SignOutcome> VirtualTokenService::signWithKeptFile(
    std::string serial, Bytes der, CertificateInfo certificate, std::vector<Bytes> items, bool detached)
{
    using Kind = SignOutcome::Kind;
    QPointer<VirtualTokenService> alive(this);
    // The kept file's password opens under the installation key: refused while it cannot be had.
    try {
        auto keyReady = store_.keys().fetch();
        co_await std::move(keyReady);
    } catch (const std::exception& error) {
        co_return SignOutcome { Kind::signingFailed, error.what() };
    }
    if (!alive)
        co_return stoppedOutcome();
    // Shared, not captured by value: the call's function object may be copied on its way to the
    // worker, and the data can be megabytes.
    auto payload = std::make_shared<const std::vector<Bytes>>(std::move(items));
    auto work = inBackground([this, payload, detached, serial, der = std::move(der), certificate] {
        // Held until the last signature: a deletion removes the file only after that.
        const std::string thumbprint = normalized(certificate.thumbprint);
        const Holds::Guard held = holds_->hold(thumbprint);
        // Read again under the hold: the row may have gone since the PIN step, and its file with it.
        const auto current = held ? store_.findByCertThumb(thumbprint) : std::nullopt;
        if (!current || current->status != 1 || current->certSN != serial)
            throw std::runtime_error("Certificate not found");
        ensurePFX(*current, der, certificate);
        const SoftwareTokenGrant grant { thumbprint };
        std::vector<Bytes> signatures;
        for (const Bytes& item : *payload)
            signatures.push_back(signer_.signCMS(item, detached, grant));
        return signatures;
    });
    try {
        std::vector<Bytes> signatures = co_await std::move(work);
        SignOutcome outcome { Kind::success, {}, std::move(signatures.front()), std::move(certificate) };
        outcome.furtherSigned.assign(
            std::make_move_iterator(signatures.begin() + 1), std::make_move_iterator(signatures.end()));
        co_return outcome;
    } catch (const std::exception& error) {
        co_return SignOutcome { Kind::signingFailed, error.what() };
    }
}

QCoro::Task<PINCheck> VirtualTokenService::checkTypedPIN(
    VirtualTokenRecord record, std::string pin, std::shared_ptr<bool> accepted)
{
    QPointer<VirtualTokenService> alive(this);
    auto judge = judgeSigningPIN(std::move(record), std::move(pin));
    PINCheck verdict;
    Judged judged;
    try {
        judged = co_await std::move(judge);
    } catch (const std::exception& error) {
        verdict.kind = PINCheck::Kind::failed;
        verdict.detail = error.what();
        co_return verdict;
    }
    if (!alive) {
        verdict.kind = PINCheck::Kind::failed;
        co_return verdict;
    }
    if (judged.kind == VirtualBlockStore::Judgement::Kind::accepted) {
        *accepted = true;
        co_return PINCheck::accepted();
    }
    if (judged.kind == VirtualBlockStore::Judgement::Kind::blocked || judged.info.isBlocked) {
        verdict.kind = PINCheck::Kind::locked;
        if (!judged.info.isPermanent)
            verdict.lockedMinutes = std::max(1, judged.info.remainingMinutes);
        co_return verdict;
    }
    verdict.kind = PINCheck::Kind::wrongPIN;
    verdict.triesLeft = std::max(0, VirtualBlockStore::maxAttempts - judged.info.wrongAttempts);
    co_return verdict;
}

QCoro::Task<VirtualTokenService::ChangePINResult> VirtualTokenService::changePIN(
    VirtualTokenRecord record, std::string oldPin, std::string newPin)
{
    using Kind = ChangePINResult::Kind;
    if (!present(record.certSN) || !present(record.pinSHA1))
        co_return ChangePINResult { Kind::notFound };
    // A token is not changed while the installation key cannot be had.
    QPointer<VirtualTokenService> here(this);
    auto keyReady = store_.keys().fetch();
    co_await std::move(keyReady);
    if (!here)
        co_return ChangePINResult { Kind::notFound };
    const std::string serial = *record.certSN;
    // The verifier as stored now: a record read before another PIN change must not take the old PIN.
    const auto current = store_.findByCertSN(serial);
    if (!current || !present(current->pinSHA1))
        co_return ChangePINResult { Kind::notFound };

    QPointer<VirtualTokenService> alive(this);
    auto judge = inBackground(
        [this, serial, verifier = current->pinSHA1, oldPin] { return judgePIN(serial, verifier, oldPin); });
    Judged judged;
    try {
        judged = co_await std::move(judge);
    } catch (const std::exception& error) {
        Log::debug("❌ changePIN: " + std::string(error.what()));
        co_return ChangePINResult { Kind::notFound };
    }
    if (!alive)
        co_return ChangePINResult { Kind::notFound };
    if (judged.kind == VirtualBlockStore::Judgement::Kind::blocked)
        co_return ChangePINResult { Kind::blocked, VirtualBlockStore::blockedMessage(judged.info) };
    if (judged.kind == VirtualBlockStore::Judgement::Kind::wrongPIN)
        co_return ChangePINResult { Kind::wrongOldPin };

    if (const auto problem = MenuPINValidator::validate(newPin, oldPin))
        co_return ChangePINResult { Kind::invalid, *problem };

    auto update = inBackground([this, serial, newPin] {
        const bool updated = store_.updatePIN(serial, PINVerifier::make(newPin));
        crashPoint("pin-row");
        return updated;
    });
    const bool updated = co_await std::move(update);
    if (!alive || !updated)
        co_return ChangePINResult { Kind::notFound };
    pinAge_.recordPinChanged(serial);
    co_return ChangePINResult { Kind::changed };
}

VirtualTokenService::DeleteResult VirtualTokenService::deleteToken(
    const VirtualTokenRecord& record, const std::optional<std::string>& pin)
{
    using Kind = DeleteResult::Kind;
    if (!present(record.certSN)) {
        // Only a row still without a certificate goes without a PIN.
        int removed = 0;
        store_.deletePendingByContainer(record.container, &removed);
        return { removed > 0 ? Kind::deleted : Kind::notFound };
    }
    const std::string serial = *record.certSN;
    if (const VirtualBlockInfo info = blocks_.info(serial); info.isBlocked)
        return { Kind::blocked, VirtualBlockStore::blockedMessage(info) };
    if (!pin || pin->empty())
        return { Kind::pinRequired };

    const auto current = store_.findByCertSN(serial);
    const Judged judged = judgePIN(serial, current ? current->pinSHA1 : record.pinSHA1, *pin);
    if (judged.kind == VirtualBlockStore::Judgement::Kind::blocked)
        return { Kind::blocked, VirtualBlockStore::blockedMessage(judged.info) };
    if (judged.kind == VirtualBlockStore::Judgement::Kind::wrongPIN)
        return { Kind::wrongPIN, VirtualBlockStore::wrongPinMessage(judged.info) };

    const std::string thumb
        = current ? current->certThumb.value_or(std::string {}) : record.certThumb.value_or(std::string {});
    const bool deleted = removeToken(serial, thumb);
    // The bank hears of it only once the token is gone here.
    if (deleted)
        kms_.notifyCertStatusFireAndForget(serial, "blocked");
    blocks_.clearBlock(serial);
    clearActiveIfNamed(serial, thumb);
    return { deleted ? Kind::deleted : Kind::notFound };
}

} // namespace orvo

#include "moc_VirtualTokenService.cpp"
