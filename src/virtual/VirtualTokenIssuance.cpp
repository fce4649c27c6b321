/*
 * Issues virtual tokens and binds their certificates. createCSR generates a key pair and PKCS#10
 * request and stores them as a pending row under a new container name. issueViaKMS takes the
 * subject from the bank's KMS, refuses a duplicate, then either binds the returned certificate or
 * hands back a request ID. bindIssuedCert checks the certificate and the row on the main thread,
 * then bind, on a worker, writes the PKCS#12, commits the row and claims the file. checkKeptFiles
 * shares the writes_ mutex with bind and removes kept PFX files no bound row claims.
 */
#include "virtual/VirtualTokenIssuance.h"

#include "core/Conversions.h"
#include "core/CrashPoint.h"
#include "core/Log.h"
#include "crypto/containers/CertificateKey.h"
#include "crypto/containers/PKCS10CSR.h"
#include "l10n/MenuPINValidator.h"
#include "platform/NetworkInfo.h"
#include "signing/X509CertificateParser.h"
#include "store/LocalPFXStorage.h"
#include "store/StaleFiles.h"
#include "store/VirtualPinExpiryService.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenCore.h"

#include <QDateTime>
#include <QPointer>
#include <QSysInfo>

namespace orvo
{

namespace
{

// The row's creation time as local-clock text, to the second.
std::string localDateTimeText()
{
    return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

} // namespace

VirtualTokenIssuance::VirtualTokenIssuance(VirtualTokenCore& core)
    : core_(core)
{
}

void VirtualTokenIssuance::requireMandatoryFields(const Draft& draft)
{
    // Each entry pairs a draft field with the name missingField reports; the first empty one in
    // this order is thrown, and uzINN and uzPINFL are never required.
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

VirtualTokenIssuance::CSRResult VirtualTokenIssuance::createCSR(
    const Draft& draft, bool validateMandatory, const std::string& bank)
{
    // issueViaKMS passes false, since the bank's subject may leave some of these fields empty.
    if (validateMandatory)
        requireMandatoryFields(draft);
    GeneratedCSR generated;
    try {
        // Any std::exception from generation becomes VTError::generation, so callers see a single
        // error type.
        generated = PKCS10CSR::generate(draft);
    } catch (const std::exception& error) {
        throw VTError::generation(error.what());
    }
    const std::string container = VirtualTokenService::newContainerName();
    // The row keeps the request, its private key and the bank, and is what bindIssuedCert later
    // looks up by container.
    if (!core_.store.insertPending(container, draft.commonName, draft.uzINN, generated.derBase64, generated.privateKey,
            localDateTimeText(), bank))
        throw VTError::generation("the request could not be stored");
    crashPoint("csr-row");
    return { generated.derBase64, container };
}

QCoro::Task<VirtualTokenIssuance::CSRResult> VirtualTokenIssuance::createCSRInBackground(
    Draft draft, bool validateMandatory, std::string bank)
{
    // Awaited here, not inside the job: a keychain prompt must not hold up the service's end.
    QPointer<VirtualTokenIssuance> alive(this);
    auto keyReady = core_.store.keys().fetch();
    co_await std::move(keyReady);
    // The coroutine can resume after the issuance object is destroyed; alive is then null and
    // neither this nor core_ may be touched.
    if (!alive)
        throw VirtualTokenCore::stopped();
    // The draft and bank are moved into the job, and inBackground counts it so the service's
    // waitIdle waits for it to end.
    auto work = core_.inBackground([this, draft = std::move(draft), validateMandatory, bank = std::move(bank)] {
        return createCSR(draft, validateMandatory, bank);
    });
    co_return co_await std::move(work);
}

QCoro::Task<VirtualTokenIssuance::IssueOutcome> VirtualTokenIssuance::issueViaKMS(
    KMSConfig config, std::string phone, std::string inn, std::string password, std::string pin)
{
    // A PIN that will be refused must not leave the bank with a certificate nobody can bind.
    if (const auto problem = MenuPINValidator::validate(pin, std::nullopt))
        throw VTError::weakPIN(*problem);

    QPointer<VirtualTokenIssuance> alive(this);
    // Refused before the bank is asked: a certificate for a key that cannot be kept is lost.
    auto keyReady = core_.store.keys().fetch();
    co_await std::move(keyReady);
    if (!alive)
        throw VirtualTokenCore::stopped();
    auto check = core_.kms.checkUser(config.baseURL, config.token, phone, inn, password);
    const KMSClient::CheckUserResult user = co_await std::move(check);
    if (!alive)
        throw VirtualTokenCore::stopped();
    const KMSClient::Subject& s = user.subject;
    // An empty commonName means the bank returned no usable subject, so no request is made.
    if (s.commonName.empty())
        throw VTError::generation("The bank did not return a subject. Check phone / INN / password.");
    // Duplicates are checked within this bank's base URL: by INN when the bank gave one, else by
    // common name.
    const bool duplicate = s.uzINN.empty() ? core_.store.existsForCN(s.commonName, config.baseURL)
                                           : core_.store.existsForINN(s.uzINN, config.baseURL);
    if (duplicate)
        throw VTError::duplicateCert();

    const Draft draft { s.commonName, s.street, s.locality, s.state, s.country, s.email, s.organisation,
        s.organisationUnit, s.uzINN, s.uzPINFL };
    // Called directly on the main thread, with validation off.
    const CSRResult request = createCSR(draft, false, config.baseURL);

    // The first MAC address the platform lists, or an empty text when there is none.
    const auto macs = NetworkInfo::macAddresses();
    KMSClient::CertResult reply;
    try {
        auto issue = core_.kms.getCertificateIbank(config.baseURL, config.token, request.csr, s.commonName, user.userID,
            macs.empty() ? std::string {} : macs.front(), QSysInfo::prettyProductName().toStdString(), "linux");
        reply = co_await std::move(issue);
    } catch (...) {
        if (alive)
            core_.store.deleteByContainer(request.container);
        throw;
    }
    if (!alive)
        throw VirtualTokenCore::stopped();
    // Any status other than "success" also drops the row; with an empty message, a status of
    // "error" yields "Issuance failed (status=error)".
    if (reply.status != "success") {
        core_.store.deleteByContainer(request.container);
        throw VTError::generation(
            reply.message.empty() ? "Issuance failed (status=" + reply.status + ")" : reply.message);
    }
    // Only mode "auto" with a certificate binds now; otherwise the pending row stays and its
    // requestID is returned for a later bindIssuedCert.
    if (reply.mode == "auto" && !reply.certificateBase64.empty()) {
        auto binding = bindIssuedCert(request.container, reply.certificateBase64, pin);
        std::string serial = co_await std::move(binding);
        co_return IssueOutcome { IssueOutcome::Kind::active, std::move(serial), {}, request.container };
    }
    co_return IssueOutcome { IssueOutcome::Kind::pending, {}, reply.requestID, request.container };
}

QCoro::Task<std::string> VirtualTokenIssuance::bindIssuedCert(
    std::string container, std::string certB64, std::string pin)
{
    const auto der = base64Data(certB64);
    // Undecodable base64 and bytes that fail isOneCertificate are refused before the key is
    // fetched.
    if (!der || !CertificateKey::isOneCertificate(*der))
        throw VTError::invalidCertificate();
    // The row's key opens, and its PFX is kept, only under the installation key.
    QPointer<VirtualTokenIssuance> alive(this);
    auto keyReady = core_.store.keys().fetch();
    co_await std::move(keyReady);
    if (!alive)
        throw VirtualTokenCore::stopped();
    const auto row = core_.store.findByContainer(container);
    if (!row)
        throw VTError::pendingNotFound(
            "No pending virtual key for container " + container + ". Call getVirtualCSR first.");
    // Binding again would set a new PIN without the old one.
    if (row->status == 1 || VirtualTokenCore::present(row->certSN))
        throw VTError::pendingNotFound("The virtual key for container " + container
            + " is already bound to a certificate. Delete it before binding another.");
    // Checked again here because bindIssuedCert can be called on its own, not only from
    // issueViaKMS.
    if (const auto problem = MenuPINValidator::validate(pin, std::nullopt))
        throw VTError::weakPIN(*problem);
    if (row->privKey.empty())
        throw VTError::generation("The private key of container " + container + " cannot be read.");

    // Parsed before the job, so the serial and thumbprint serve both the worker and
    // recordPinChanged.
    const CertificateInfo info = X509CertificateParser::parse(*der, std::string(VirtualTokenService::virtualTokenID));
    auto work = core_.inBackground(
        [this, der = *der, pending = *row, info, certB64, pin]() { bind(pending, der, info, certB64, pin); });
    co_await std::move(work);
    // The PIN's age is recorded only while the object lives; the serial is returned either way.
    if (alive)
        core_.pinAge.recordPinChanged(info.serialNumber);
    co_return info.serialNumber;
}

void VirtualTokenIssuance::bind(const VirtualTokenRecord& pending, const Bytes& der, const CertificateInfo& info,
    const std::string& certB64, const std::string& pin)
{
    const auto csr = base64Data(pending.csr);
    // The certificate must certify the key of the row's own request, so a certificate issued for
    // another request cannot bind to this key.
    if (!csr || !CertificateKey::certifiesRequestKey(der, *csr))
        throw VTError::generation("The issued certificate does not carry the key of this request.");
    // The verifier is derived before writes_ is taken, so checkKeptFiles is not held up by the key
    // derivation.
    const std::string verifier = PINVerifier::make(pin);
    // The file first, pending: it signs for nobody until the row's binding claims it, and a
    // kill before that leaves it to the start-up check. The row's commit is the binding.
    std::lock_guard writing(writes_);
    core_.keepPFX(pending, der, info, true);
    crashPoint("bind-pfx-pending");
    bool bound = false;
    // Whether bindCert throws or reports false, the pending file just written is removed, so no
    // file is left for a row that was not bound.
    try {
        bound = core_.store.bindCert(pending.container, certB64, info.serialNumber, info.thumbprint, verifier);
    } catch (...) {
        core_.pfxStorage.removePFX(info.thumbprint);
        throw;
    }
    if (!bound) {
        core_.pfxStorage.removePFX(info.thumbprint);
        throw VTError::pendingNotFound("The virtual key for container " + pending.container + " could not be bound.");
    }
    crashPoint("bind-row");
    // The file is claimed only after the row's commit, so it never signs for a row that is not
    // bound.
    core_.pfxStorage.claimForVirtualToken(info.thumbprint);
    crashPoint("bind-pfx-bound");
}

void VirtualTokenIssuance::checkKeptFiles()
{
    // Any std::exception is logged and swallowed: a failed check leaves the files as they are and
    // the caller goes on.
    try {
        std::lock_guard writing(writes_);
        removeStaleTemporaryFiles(core_.pfxStorage.filePath().parent_path());
        const auto bound = core_.store.boundThumbprints();
        // With no readable rows, every virtual file would look unclaimed, so nothing is removed.
        if (!bound) {
            Log::debug("⚠️ The virtual-token rows cannot be read: the kept PFX files are left as they are");
            return;
        }
        core_.pfxStorage.keepOnlyBoundVirtualTokens(*bound);
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ The check of the kept PFX files failed: ") + error.what());
    }
}

QCoro::Task<> VirtualTokenIssuance::checkKeptFilesInBackground()
{
    // Run as a counted job, so the service's end waits for the check to finish.
    auto checking = core_.inBackground([this] { checkKeptFiles(); });
    co_await std::move(checking);
}

} // namespace orvo
