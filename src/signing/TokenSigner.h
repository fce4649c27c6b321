// Signs and verifies with keys held on the token, through a session the caller has logged in;
// falls back to PKCS#12 files kept in token data objects and to the local PFX store.
#pragma once

#include "signing/KeptPFXSigner.h"
#include "signing/KeyAlgorithms.h"
#include "signing/TokenObjects.h"
#include "token/PKCS11Manager.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class LocalPFXStorage;
class SigningService;

// Every failure is thrown as a PKCS11Error. Calls block on the module and on openssl: callers on
// the main thread await them through a background call. Safe to call from several threads on one
// session: everything from C_SignInit to the last C_Sign (or C_VerifyInit to C_Verify) of one
// request runs under the module lock, so requests never interleave on the session.
class TokenSigner
{
public:
    struct Options {
        // Passwords tried on PKCS#12 files kept in data objects; the empty one and the
        // storedPFXPasswords setting unless replaced.
        std::function<std::vector<std::string>()> keptPFXPasswords {};
        // The key algorithms a token key signs a CMS with, chosen by its CKA_KEY_TYPE; keyAlgorithms()
        // unless replaced. It must outlive the signer.
        KeyTable keys = keyAlgorithms();
    };

    TokenSigner(PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage);
    TokenSigner(PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage, Options options);

    // A raw signature with the mechanism the name announces. With a thumbprint, only the key of
    // that certificate signs: on the token (key with the certificate's CKA_ID), else a PKCS#12
    // file kept on the token or locally whose certificate has that thumbprint; a certificate that
    // is found nowhere, or whose key is found nowhere, is an error (unless the token holds
    // exactly one private key and no certificate claims it). Without one, the first certificate
    // that has a key, else the first private key, else the first kept PKCS#12 file that opens.
    // Raw RSA ("RSA_PKCS") signs only a DER DigestInfo of SHA-1, SHA-256, SHA-384 or SHA-512;
    // other bytes are refused (PKCS11Error) before any key is looked for.
    Bytes sign(CK_SESSION_HANDLE session, const Bytes& data, std::string_view mechanism);
    Bytes sign(CK_SESSION_HANDLE session, const Bytes& data, std::string_view mechanism,
        const std::string& certificateThumbprint);

    // Checks a signature. With a thumbprint the named certificate's key checks it: its public key
    // object on the token, else the certificate itself; without one, the first public key that
    // may verify. A signature that does not verify answers false.
    bool verify(CK_SESSION_HANDLE session, const Bytes& data, const Bytes& signature, std::string_view mechanism,
        const std::optional<std::string>& certificateThumbprint = std::nullopt);

    // CMS SignedData: a kept PFX first (SigningService::signCMS), else the token's key with the
    // token's own certificate for that key, signed as the key table's row for the key's
    // CKA_KEY_TYPE says (SHA-256 with RSA for an RSA key), else a PKCS#12 file kept in a data
    // object. Never a bare signature.
    Bytes signWithCMS(CK_SESSION_HANDLE session, const Bytes& data,
        const std::optional<std::string>& certificateThumbprint, CMSContent detached);
    // The same, an attached CMS built in the buffer of `data` where the key table's row signs:
    // `data` is taken only when this returns, and left as it was when it throws.
    Bytes signWithCMS(CK_SESSION_HANDLE session, Bytes&& data, const std::optional<std::string>& certificateThumbprint,
        CMSContent detached);

    // The mechanism a name asks for ("SHA256withRSA", "RSA_PKCS", "ECDSA_SHA256", ...); names it
    // does not know ask for CKM_SHA256_RSA_PKCS, unless they name a hash ("MD5withRSA"): those
    // throw PKCS11Error.
    static CK_MECHANISM_TYPE getMechanismType(std::string_view name);

    // One way of making the announced signature: the mechanism and the bytes it is given.
    using Attempt = SignAttempt;
    // The requested mechanism over the data, then, for a hash-and-sign mechanism, the bare
    // mechanism over the same hash (in a DigestInfo for RSA): both give the same signature.
    static std::vector<Attempt> attemptsFor(CK_MECHANISM_TYPE mechanism, const Bytes& data);

    // A raw signature by a known key: the attempts in order, through the token backend. Raw RSA
    // takes only a DigestInfo, as sign() does.
    Bytes signWithKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data);

    // Whether the certificate's key is at hand: a PFX file kept locally under its thumbprint that
    // signs for any caller (not a virtual token's), or a private key on the token that belongs to it.
    bool hasKeyFor(CK_SESSION_HANDLE session, const std::string& certificateThumbprint);

    // Lookups on the token.
    std::optional<TokenObjects::Certificate> findCertificateByThumbprint(
        CK_SESSION_HANDLE session, const std::string& thumbprint);
    std::optional<Bytes> getCertificateID(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate);
    // "CKO_PRIVATE_KEY (private key)", ...; "UNKNOWN (no class attribute)" when unreadable.
    std::string getObjectClass(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    // "USER_LOGGED_IN", "PUBLIC_SESSION" or "UNKNOWN"; never throws.
    std::string getSessionState(CK_SESSION_HANDLE session);

private:
    // `givenUp`, when not null, is `data` itself, which the CMS may be built around.
    Bytes signWithCMSOf(CK_SESSION_HANDLE session, const Bytes& data, Bytes* givenUp,
        const std::optional<std::string>& certificateThumbprint, CMSContent detached);
    // A private key on the token and what is known of its certificate.
    struct SigningKey {
        CK_OBJECT_HANDLE key = 0;
        std::optional<TokenObjects::Certificate> certificate;
    };
    // The key that signs; else why none may, for the error when the kept files cannot sign either.
    struct KeySearch {
        std::optional<SigningKey> found;
        std::string failure;
        // A key tried only after the kept files: the token's one private key, claimed by no
        // certificate on the token, when the named certificate is not on the token.
        std::optional<SigningKey> lastResort;
    };

    std::shared_ptr<PKCS11Module> moduleFor(const char* operation) const;
    // Throws when the loaded driver cannot sign.
    void requireSigning() const;
    KeySearch findSigningKey(CK_SESSION_HANDLE session, const std::string& thumbprint);
    // The error of a search that found no key: the search's own, unless the session is no longer
    // logged in (the private keys are then out of sight, not missing).
    [[noreturn]] void failSearch(CK_SESSION_HANDLE session, const KeySearch& search);
    std::vector<CK_OBJECT_HANDLE> privateKeys(CK_SESSION_HANDLE session, const std::optional<Bytes>& id);
    std::optional<CK_OBJECT_HANDLE> keyForCertificate(CK_SESSION_HANDLE session,
        const TokenObjects::Certificate& certificate, const std::vector<CK_OBJECT_HANDLE>& allKeys);
    // The certificate object with the key's CKA_ID or public key.
    std::optional<Bytes> certificateOfKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
    // The key's certificate: the one found with it, else certificateOfKey; throws objectNotFound
    // when none.
    Bytes certificateForKey(CK_SESSION_HANDLE session, const SigningKey& key);

    // The certificate a thumbprint names: a certificate object, else a PFX kept locally under it.
    std::optional<TokenObjects::Certificate> namedCertificate(CK_SESSION_HANDLE session, const std::string& thumbprint);
    bool verifyWithKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data,
        const Bytes& signature);

    // The row a token key signs a CMS as; throws when the table has none for its type.
    const KeyAlgorithm& algorithmOfKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);

    PKCS11Manager& manager_;
    KeyTable keys_;
    SigningService& software_;
    LocalPFXStorage& storage_;
    KeptPFXSigner kept_;
};

} // namespace orvo
