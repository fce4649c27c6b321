// Virtual tokens as the rest of the agent uses them: request, issuance through a bank's KMS,
// binding, signing after the lockout and PIN checks, PIN change and deletion.
// A token's PKCS#12 is kept in pfx_storage.dat, bound to its row in request.db. Binding writes the
// file first, pending, then commits the row, then marks the file bound; deletion deletes the row
// first, waits for the signatures that hold the token (taken after the PIN step, the row read again
// under it), then removes the file; checkKeptFiles at start removes a token's file no bound row
// claims. A kill at any of these points (core/CrashPoint.h) leaves the old state or the new one.
// The service is the one face of its parts: VirtualTokenIssuance, VirtualTokenSigning and
// VirtualTokenPINChange, over the state and rules they share (VirtualTokenCore).
#pragma once

#include "core/Models.h"
#include "crypto/containers/PKCS10CSR.h"
#include "signing/CMSBuilder.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualTokenStore.h"
#include "token/PINPrompt.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class ActiveSignCertStore;
class KMSClient;
class LocalPFXStorage;
class SigningService;
class VirtualPinExpiryService;
class VirtualTokenCore;
class VirtualTokenIssuance;
class VirtualTokenPINChange;
class VirtualTokenSigning;

using Bytes = std::vector<std::uint8_t>;

// Why a request, an issuance or a binding failed.
class VTError : public std::runtime_error
{
public:
    enum class Kind { missingField, generation, weakPIN, pendingNotFound, duplicateCert, invalidCertificate };

    static VTError missingField(const std::string& name);
    // The bank's answer is not one DER X.509 certificate.
    static VTError invalidCertificate();
    static VTError generation(const std::string& text);
    static VTError weakPIN(const std::string& text);
    static VTError pendingNotFound(const std::string& text);
    static VTError duplicateCert();

    Kind kind() const { return kind_; }
    // The input field an API answer names: the missing field's name, else none.
    const std::optional<std::string>& apiField() const { return apiField_; }

private:
    VTError(Kind kind, const std::string& description, std::optional<std::string> apiField = std::nullopt);
    Kind kind_;
    std::optional<std::string> apiField_;
};

class VirtualTokenService : public QObject
{
    Q_OBJECT
public:
    // The subject of a new request.
    using Draft = CSRSubject;

    struct KMSConfig {
        std::string baseURL;
        std::string token;
        // From the `kmsBankURL` and `kmsToken` settings (default bank, shared token).
        static KMSConfig current();
    };

    struct CSRResult {
        std::string csr; // Base64 of the request's DER, no PEM armour
        std::string container;
    };

    struct IssueOutcome {
        enum class Kind { active, pending };
        Kind kind = Kind::pending;
        std::string serial; // active: the bound certificate's serial
        std::string requestID; // pending: the bank's request id, possibly empty
        std::string container;
        bool operator==(const IssueOutcome&) const = default;
    };

    // blocked: the token is locked under the lockout, found before any PIN, or by the wrong PIN
    // that began the block (given, or typed in the dialog); `lock` says until when.
    // pinOutsideBounds: the PIN is outside the lengths the token's PIN can have; it was not judged
    // and counts for nothing (`message`: the refusal, PINBounds::refusal).
    struct SignOutcome {
        enum class Kind {
            success,
            blocked,
            wrongPIN,
            signingFailed,
            notApplicable,
            pinRequired,
            cancelled,
            pinOutsideBounds,
            hashMismatch // the digests named by their hash hold none of the key's (`message` says which it signs)
        };
        Kind kind = Kind::notApplicable;
        std::string message; // blocked, wrongPIN (the lockout's texts), signingFailed, pinOutsideBounds, hashMismatch
        Bytes signedData; // success: CMS SignedData (DER)
        std::optional<CertificateInfo> certificate; // success
        std::vector<Bytes> furtherSigned; // success: one CMS per further item, in order
        VirtualBlockInfo lock; // blocked
    };

    // What came of a step the token's PIN decides (a change of it, a deletion): `message` says a
    // refusal, `lock` a block (until when), `bounds` the lengths a PIN outside them missed.
    template <class StepKind> struct PINStepResult {
        using Kind = StepKind;
        Kind kind = Kind::notFound;
        std::string message;
        VirtualBlockInfo lock;
        PINBounds bounds;
        bool operator==(const PINStepResult&) const = default;
    };

    // blocked: also for the wrong old PIN that began the block. oldPinOutsideBounds: the old PIN is
    // outside the lengths the token's PIN can have; not judged, not counted. `message`: blocked,
    // invalid, oldPinOutsideBounds.
    enum class ChangePINKind { blocked, invalid, changed, wrongOldPin, notFound, oldPinOutsideBounds };
    using ChangePINResult = PINStepResult<ChangePINKind>;

    // blocked: also for the wrong PIN that began the block. pinOutsideBounds: as for a change.
    // `message`: wrongPIN, blocked, pinOutsideBounds.
    enum class DeleteKind { wrongPIN, blocked, deleted, pinRequired, notFound, pinOutsideBounds };
    using DeleteResult = PINStepResult<DeleteKind>;

    struct Collaborators {
        VirtualTokenStore& store;
        VirtualBlockStore& blocks;
        VirtualPinExpiryService& pinAge;
        ActiveSignCertStore& activeCertificate;
        LocalPFXStorage& pfxStorage;
        SigningService& signer;
        KMSClient& kms;
    };

    static constexpr std::string_view virtualTokenID = "virtual";
    static constexpr std::string_view manualBank = "manual";

    // Lives on the main thread; its waiting flows are tasks there, blocking work runs on workers.
    // The collaborators outlive the service; it waits for its background work before it goes, and
    // flows still waiting then end without touching it.
    explicit VirtualTokenService(Collaborators collaborators, QObject* parent = nullptr);
    ~VirtualTokenService() override;

    // The window that asks for a signing PIN; without one, a PIN that is not given is required.
    void setPINPrompt(PINPrompt* prompt);

    std::vector<VirtualTokenRecord> all();
    std::vector<VirtualTokenRecord> active();
    // The row's certificate; none without a certificate or when it is not Base64.
    std::optional<CertificateInfo> certificateInfo(const VirtualTokenRecord& record) const;
    // By thumbprint (any case, colons allowed), else by serial exactly as given, else (only when
    // both are empty) the active certificate when it is a virtual one.
    std::optional<VirtualTokenRecord> resolveRecord(std::string_view certThumb, std::string_view certSN);
    // Whether resolveRecord finds a row. Blocking (the store); remembered until the store changes.
    bool ownsCertificate(std::string_view certThumb, std::string_view certSN);
    // The remembered answer of ownsCertificate, without the store; none when it must be asked.
    std::optional<bool> knownOwnership(std::string_view certThumb, std::string_view certSN) const;
    // The certificates (DER) of the active rows, newest first. Blocking; read again only after
    // the store changed.
    std::vector<Bytes> activeCertificates();

    // A new key pair and request, kept as a pending row under a new container name. Throws VTError,
    // or KeychainUnavailable while the installation key cannot be had: it fetches the key, so on
    // the main thread only once the key is had (createCSRInBackground otherwise).
    CSRResult createCSR(const Draft& draft, bool validateMandatory, const std::string& bank = std::string(manualBank));
    // createCSR and deleteToken on a worker thread, for callers on the main thread.
    QCoro::Task<CSRResult> createCSRInBackground(Draft draft, bool validateMandatory, std::string bank);
    QCoro::Task<DeleteResult> deleteTokenInBackground(VirtualTokenRecord record, std::optional<std::string> pin);
    // The whole exchange with the bank. Throws VTError or KMSError; KeychainUnavailable, before
    // the bank is asked, while the installation key cannot be had (likewise bindIssuedCert and
    // changePIN).
    QCoro::Task<IssueOutcome> issueViaKMS(
        KMSConfig config, std::string phone, std::string inn, std::string password, std::string pin);
    // Binds an issued certificate to its pending row and sets the token's PIN; answers the
    // certificate's serial. Throws VTError.
    QCoro::Task<std::string> bindIssuedCert(std::string container, std::string certB64, std::string pin);

    // Where the virtual-token store (request.db) was moved at start because it could not be read;
    // none while it reads. Its tokens are then unknown to this run.
    std::optional<std::filesystem::path> unreadableStore() const;
    // True when the store could not be read and the certificate named (else the active one) is a
    // virtual token's: signing with it must fail, never fall through to another token with the
    // virtual token's PIN.
    bool namesUnreadableToken(std::string_view certThumb, std::string_view certSN);
    static constexpr std::string_view unreadableStoreMessage
        = "The virtual-token store could not be read: its tokens cannot sign. The agent's window tells where "
          "the file was kept.";

    // What becomes of an answer found before any PIN (the token's lock; a token of the store that
    // could not be read): it is given at once (a local program, a trusted page), or first said in
    // the PIN window, which asks for nothing, and given once the user closed it (a page the user did
    // not trust: whether the certificate it names is a virtual token's is never answered before the
    // user's step, as for any other certificate). Without a window, or for a silent request, at once.
    enum class FoundBeforePIN { answeredAtOnce, shownFirst };

    // The PIN window's words for a row's key: the virtual token, and its certificate's holder,
    // issuer and dates when the row has one that reads.
    static PINKeyDescription keyDescription(const VirtualTokenRecord& record);
    // The lockout's state of the row's token (none for a row without a serial). Blocking (the store).
    VirtualBlockInfo lockOf(const VirtualTokenRecord& record);
    // A lock as the PIN window says it, with its minutes when it ends by itself.
    static PINCheck lockedVerdict(const VirtualBlockInfo& lock);

    // Never throws. `context` names the requesting page to the PIN window. The further items are
    // signed with the same key under the same PIN, while the token is held as for the first.
    QCoro::Task<SignOutcome> sign(std::string certThumb, std::string certSN, std::optional<std::string> pin,
        bool silent, Bytes data, CMSContent detached, PINRequestContext context = {}, std::vector<Bytes> further = {},
        FoundBeforePIN found = FoundBeforePIN::answeredAtOnce);
    QCoro::Task<ChangePINResult> changePIN(VirtualTokenRecord record, std::string oldPin, std::string newPin);
    // Blocking: it waits for the signatures in flight with the token. Call off the main thread.
    DeleteResult deleteToken(const VirtualTokenRecord& record, const std::optional<std::string>& pin);

    // The start-up check of the kept files: temporary files a killed write left are removed, and so
    // is every virtual token's PKCS#12 no bound row claims (a kill between a file's write and its
    // row's binding, or during a deletion); files a bound row claims become live. Blocking.
    void checkKeptFiles();
    // The same on a worker thread, counted like the service's other work; nothing need await it.
    QCoro::Task<> checkKeptFilesInBackground();

    // SHA-1 of the UTF-8 text as 40 lower-case hexadecimal digits (the older PIN verifier).
    static std::string sha1Hex(std::string_view text);
    // 16 characters from A-Z, a-z and 0-9, drawn uniformly from the secure random source.
    static std::string newContainerName();
    // The password of a token's kept PKCS#12: 24 such characters.
    static std::string newPFXPassword();

private:
    // Declared in this order so that the parts go before what they share.
    std::unique_ptr<VirtualTokenCore> core_;
    std::unique_ptr<VirtualTokenSigning> signing_;
    std::unique_ptr<VirtualTokenIssuance> issuance_;
    std::unique_ptr<VirtualTokenPINChange> pinChange_;

    // What was read from the store at a revision of it.
    std::string ownershipKey(std::string_view certThumb, std::string_view certSN) const;
    mutable std::mutex readMutex_;
    std::uint64_t ownershipRevision_ = 0;
    std::map<std::string, bool> ownership_;
    std::optional<std::uint64_t> certificatesRevision_;
    std::vector<Bytes> certificates_;
};

} // namespace orvo
