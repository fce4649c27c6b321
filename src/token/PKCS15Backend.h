// Tokens read as PKCS#15 cards through OpenSC's card library, for machines where no PKCS#11
// module loads. A slot is a card reader, identified by its index. There is one card connection
// at a time: the sessions opened on one reader share it (and its verified PIN, as sessions of a
// PKCS#11 token share its login), and opening a session on another reader moves the connection
// there, which ends the sessions of the first. Certificates and RSA private keys are read, and the
// keys sign (PKCS#1 v1.5 over a DigestInfo, padded by the card library); nothing is written.
#pragma once

#include "token/OpenSCManager.h"
#include "token/PKCS11Error.h"
#include "token/TokenBackend.h"

#include <map>
#include <memory>

namespace orvo
{

// Token "token_pkcs15_<slot>" of a card; logged in only when its PIN was verified.
TokenInfo tokenInfoFromOpenSC(const OpenSCTokenInfo& info, CK_SLOT_ID slotID, bool isLoggedIn);

class PKCS15Backend : public TokenBackend
{
public:
    // `opensc` has its context established already.
    explicit PKCS15Backend(std::shared_ptr<OpenSCManager> opensc);

    DriverMode mode() const override { return DriverMode::pkcs15Direct; }
    std::shared_ptr<PKCS11Module> moduleFor(const std::string& operation) const override
    {
        throw PKCS11Error::unknown(operation + " not available in PKCS#15 mode");
    }
    // Releases the card, the context and the library.
    void finalize() noexcept override;

    // One slot per reader, in reader order.
    std::vector<SlotData> getSlots() override;
    TokenInfo getTokenInfo(CK_SLOT_ID slotID) override;
    // A new handle (never 0) on the reader's card connection, connecting and binding the card when
    // the connection is elsewhere or missing.
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID) override;
    // The card is disconnected with the last session on it. A session that ended with its
    // connection counts as closed already (CKR_SESSION_HANDLE_INVALID).
    void closeSession(CK_SESSION_HANDLE session) override;
    // CKS_RO_USER_FUNCTIONS once the PIN was verified on the card, else CKS_RO_PUBLIC_SESSION.
    CK_STATE sessionState(CK_SESSION_HANDLE session) override;
    // The card checks every PIN presented, so a login and a PIN check are the same step.
    void login(CK_SESSION_HANDLE session, const std::string& pin) override;
    void verifyPIN(CK_SESSION_HANDLE session, const std::string& pin) override;
    // Logs the card out for every session on it (see OpenSCManager::logout).
    void logout(CK_SESSION_HANDLE session) override;
    void changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN) override;

    // Certificate objects, then private keys, matching the template: CKA_CLASS, CKA_TOKEN,
    // CKA_PRIVATE, CKA_LABEL and CKA_ID are compared, CKA_CERTIFICATE_TYPE and CKA_VALUE for
    // certificates, CKA_KEY_TYPE and CKA_SIGN for keys; a template naming any other attribute
    // matches nothing, as no object here has it.
    std::vector<CK_OBJECT_HANDLE> findObjects(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects) override;
    // The same attributes of a certificate; others are left out.
    PKCS11AttributeMap getObjectAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
        const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes) override;
    CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes) override;
    void destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) override;

    // The attempt with CKM_RSA_PKCS (its input a DigestInfo) is signed by the card, once its PIN
    // was verified through this backend: OpenSC's own PIN cache never signs for a logged-out user.
    // A card that went away ends its connection (CKR_DEVICE_REMOVED); one that no longer holds
    // its PIN answers CKR_USER_NOT_LOGGED_IN.
    Bytes sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts) override;
    // Cards read directly verify nothing and make no keys.
    bool verify(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, std::vector<SignAttempt>, const Bytes&) override
    {
        unavailable("Verification");
    }
    KeyPair generateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_TYPE, const PKCS11Template&, const PKCS11Template&) override
    {
        unavailable("CSR generation");
    }

private:
    [[noreturn]] static Bytes unavailable(const std::string& operation)
    {
        throw PKCS11Error::unknown(operation + " not available in PKCS#15 mode");
    }

    struct Session {
        CK_SLOT_ID slotID = 0;
        std::uint64_t connection = 0; // OpenSCManager::connectionNumber() when opened
    };

    // Throws sessionFailed(CKR_SESSION_HANDLE_INVALID) unless the handle is open on the live card
    // connection. Called with the manager's lock held.
    void requireSession(CK_SESSION_HANDLE session) const;
    bool isLive(const Session& session) const;
    PKCS11AttributeMap attributesOf(const OpenSCCertificateObject& certificate,
        const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes, bool withValue);
    static PKCS11AttributeMap attributesOfKey(
        const OpenSCKeyObject& key, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes);

    std::shared_ptr<OpenSCManager> opensc_;
    std::map<CK_SESSION_HANDLE, Session> sessions_; // guarded by opensc_->lock()
    CK_SESSION_HANDLE nextSession_ = 1;
};

} // namespace orvo
