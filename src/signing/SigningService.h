// Signs with software keys: CMS SignedData and raw RSA signatures from kept PKCS#12 files, with
// the openssl program and the GOST engine as fallbacks for files OpenSSL cannot open in-process.
#pragma once

#include "crypto/containers/PFXImport.h"
#include "signing/CMSBuilder.h"
#include "signing/KeyAlgorithms.h"
#include "signing/OpenSSLCommand.h"
#include "signing/OzDStCMS.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class LocalPFXStorage;
class SignatureAlgorithm;
struct PFXInfo;

// Leave for a virtual token's own kept file to sign: given only by the virtual-token service,
// once the token's PIN and lockout were passed and while it holds the token.
struct VirtualTokenGrant {
    std::string thumbprint;
};

// A kept PFX whose key does not open: a text the user can act on, with no status number (the
// reader's status goes to the debug log).
class KeptKeyError : public std::runtime_error
{
public:
    // The kept password does not open the file (the keychain that unseals it may be locked).
    static constexpr const char* passwordRefused
        = "The key of this certificate cannot be opened with its kept password. If the keychain is locked, unlock "
          "it and try again; otherwise import or issue the certificate again.";
    // The file does not read as a key at all.
    static constexpr const char* unreadable
        = "The key file of this certificate cannot be read. Import or issue the certificate again.";

    // The error for the reader's status (PFXImportError's numbering).
    static KeptKeyError fromStatus(std::int32_t status);

private:
    using std::runtime_error::runtime_error;
};

// Every failure is thrown as PKCS11Error::unknown(message), but for a kept key that does not open
// (KeptKeyError). Calls block (child processes, RSA and GOST arithmetic): callers on the main
// thread await them through a background call.
class SigningService
{
public:
    using PFXImporter = std::function<PFXImport::Contents(const Bytes& pfxData, std::string_view password)>;

    struct Options {
        OpenSSLCommand::Options openssl {};
        // The active signing certificate's thumbprint, when one is chosen; picks among several kept
        // files when the caller names none.
        std::function<std::optional<std::string>()> activeThumbprint {};
        // The in-process PKCS#12 reader; PFXImport::load unless replaced.
        PFXImporter importPFX {};
        // The key algorithms files are signed with; keyAlgorithms() unless replaced. It must
        // outlive the service.
        KeyTable keys = keyAlgorithms();
    };

    // The RSA PKCS#1 v1.5 hash a mechanism name asks for.
    enum class Hash { sha1, sha224, sha256, sha384, sha512 };

    // Who reads a PFX's key. Decided once, when the file is opened, from what its readers gave,
    // and carried to the signer: no signer guesses it again from the file's bytes. The algorithm
    // is the key table's row of the certificate's key, whoever reads it.
    enum class KeyKind {
        openSSLKey, // OpenSSL opened the key: the row signs with it (or refuses when it has no class)
        ownReader, // OpenSSL does not open such keys: the row's class reads the file itself
        program, // nothing in-process reads the file: the openssl program, for a key of a known row
        none, // OpenSSL read the file and found a certificate but no key it knows
    };
    // A PFX opened with one password.
    struct OpenedPFX {
        std::string password;
        Bytes certificate; // DER; empty when no reader gave one
        std::optional<PFXImport::Identity> identity; // the key and its certificate, for KeyKind::openSSLKey
        KeyKind kind = KeyKind::none;
        // The row of the certificate's key; null when there is no certificate or the table does not know it.
        const KeyAlgorithm* algorithm = nullptr;
        std::int32_t status = 0; // the in-process reader's status when it gave no key (PFXImportError)
    };

    explicit SigningService(LocalPFXStorage& storage);
    SigningService(LocalPFXStorage& storage, Options options);
    ~SigningService();

    // The one rule of who may sign with a kept file: a virtual token's file signs only under its
    // own token's grant, and a file still pending its token's row for nobody; every other file
    // signs for any caller that reaches the kept files (the token signer, the REST API).
    static bool maySign(const PFXInfo& file, const VirtualTokenGrant* grant);

    // CMS SignedData with a kept PFX that signs for any caller: the one under the thumbprint when
    // given, else the active certificate's, else the first in thumbprint order.
    Bytes signCMS(const Bytes& data, CMSContent detached, const std::optional<std::string>& certificateThumbprint);
    // The same, an attached CMS built in the buffer of `data` when the file's key is one the key
    // table signs with: `data` is taken only when this returns, and left as it was when it throws.
    Bytes signCMS(Bytes&& data, CMSContent detached, const std::optional<std::string>& certificateThumbprint);
    // CMS SignedData with the granted virtual token's own file.
    Bytes signCMS(const Bytes& data, CMSContent detached, const VirtualTokenGrant& grant);

    // Forgets the keys decoded from kept PFX files (RSA and O'z DSt alike); the next signature with
    // one decodes it again. A key is kept from its first signature until the store changes (a file
    // kept, replaced or removed) or this is called.
    void forgetLoadedKeys();

    // Signing in a token session (tries signCMS, then the token) belongs to the token signer that
    // sits on top of this class; it is not here.

    // Opens a PFX with OpenSSL in-process and, `withProgram`, with the openssl program when that
    // gives no certificate; the kind of its key is decided here.
    OpenedPFX openPFX(const Bytes& pfxData, const std::string& password, bool withProgram = true);
    // A raw RSA signature with an opened file's key, or an attached CMS for a key OpenSSL does not
    // open. With an expected thumbprint the file's certificate must have it.
    Bytes signRawWith(const Bytes& pfxData, const OpenedPFX& opened, const Bytes& data, std::string_view mechanism,
        const std::optional<std::string>& expectedThumbprint = std::nullopt);
    // CMS SignedData with an opened file's key.
    Bytes signCMSWith(const Bytes& pfxData, const OpenedPFX& opened, const Bytes& data, CMSContent detached);

    // Raw RSA PKCS#1 v1.5 signatures with a PFX key. An O'z DSt PFX gives an attached CMS instead.
    Bytes signUsingLocalPFXStorage(
        const Bytes& data, std::string_view mechanism, const std::optional<std::string>& certificateThumbprint);
    Bytes signWithPFXData(
        const Bytes& pfxData, const std::string& password, const Bytes& data, std::string_view mechanism);
    Bytes signWithPFXDataVerifyingThumbprint(const Bytes& pfxData, const std::string& password, const Bytes& data,
        std::string_view mechanism, const std::optional<std::string>& expectedThumbprint);

    static Bytes sha256Hash(const Bytes& data);
    static Bytes sha1Hash(const Bytes& data);
    // Upper-case hexadecimal SHA-1 of a certificate's DER.
    static std::string thumbprintOf(const Bytes& certificateDER);
    // Names with SHA1/224/256/384/512 (any case, "-" ignored) sign with that hash; a name with no
    // hash (e.g. "RSA_PKCS") with SHA-256; a name with any other hash (SHA3, MD5, ...) is refused.
    static Hash hashForMechanism(std::string_view mechanism);

    // openssl command-line fallbacks. `key` is the row of the certificate's key: the program
    // digest it names, if any, signs instead of the mechanism's hash.
    Bytes signWithPFXUsingOpenSSLVerifyingThumbprint(const Bytes& pfxData, const std::string& password,
        const Bytes& data, std::string_view mechanism, const std::optional<std::string>& expectedThumbprint,
        const KeyAlgorithm* key = nullptr);
    Bytes signWithPFXUsingOpenSSL(const Bytes& pfxData, const std::string& password, const Bytes& data,
        std::string_view mechanism, const KeyAlgorithm* key = nullptr);
    // With the digest `algorithm`'s row names for the program (the GOST family's own), else SHA-256.
    Bytes signCMSUsingOpenSSL(const Bytes& pfxData, const std::string& password, const Bytes& data, CMSContent detached,
        const KeyAlgorithm* algorithm = nullptr);
    std::optional<Bytes> extractPrivateKeyViaOpenSSL(const Bytes& pfxData, const std::string& password);
    Bytes extractCertificateDERFromPFX(const Bytes& pfxData, const std::string& password);
    std::optional<Bytes> extractCertificateFromPFX(const Bytes& pfxData, const std::string& password);
    // The certificate of a PKCS#12 as the openssl program reads it (DER); none when it cannot.
    std::optional<Bytes> certificateByOpenSSL(const Bytes& pfxData, const std::string& password);

    // O'z DSt CMS through the GOST engine. With an expected thumbprint the PFX's certificate must
    // have it. The key must match the certificate's public key and the signature must verify.
    Bytes signCMSUsingOrvoLib(const Bytes& pfxData, const std::string& password, const Bytes& data, CMSContent detached,
        const std::optional<std::string>& expectedThumbprint = std::nullopt);
    // The O'z DSt key of a PFX, read by our reader (the openssl program for what it cannot open) and
    // checked against the certificate: the key table's class for such keys.
    std::unique_ptr<SignatureAlgorithm> loadOzDStKey(const PFXKey& key);
    Bytes extractAndVerifyPrivateKey(
        const Bytes& pfxData, const std::string& password, const Bytes& publicX, const Bytes& publicY);

private:
    // The certificate of an O'z DSt PFX and its key, in the byte order that signs for the
    // certificate's public key. The key bytes are wiped when the object goes.
    struct OzDStIdentity {
        Bytes certificate;
        OzDStCMS::PublicKey publicKey;
        Bytes key;
        OzDStIdentity() = default;
        OzDStIdentity(const OzDStIdentity&) = delete;
        OzDStIdentity& operator=(const OzDStIdentity&) = delete;
        ~OzDStIdentity();
    };

    // Our own reader, then the openssl program for what it cannot open; the key checked against
    // the certificate. With an expected thumbprint the certificate must have it.
    std::unique_ptr<OzDStIdentity> loadOzDStIdentity(
        const Bytes& pfxData, const std::string& password, const std::optional<std::string>& expectedThumbprint);
    // None when our reader cannot give a key and a certificate it belongs to.
    static std::unique_ptr<OzDStIdentity> readOzDStIdentity(
        const Bytes& pfxData, const std::string& password, const std::optional<std::string>& expectedThumbprint);
    // The signer of an opened file's key, from its row; null for a file only the openssl program
    // reads. Throws when the key cannot be read or the row has no class for it.
    std::unique_ptr<SignatureAlgorithm> signerFor(
        const Bytes& pfxData, const OpenedPFX& opened, const std::optional<std::string>& expectedThumbprint);
    // Refuses a file the openssl program would sign whose key the table does not know.
    static void requireProgramKey(const OpenedPFX& opened);

    PFXImport::Contents importPFX(const Bytes& pfxData, std::string_view password) const;
    std::string chooseThumbprint(const std::optional<std::string>& requested, const VirtualTokenGrant* grant) const;
    // The thumbprints of the kept files the caller may sign with.
    std::vector<std::string> usableThumbprints(const VirtualTokenGrant* grant) const;
    // The kept file under the thumbprint when the caller may sign with it.
    std::optional<PFXInfo> usableFile(const std::string& thumbprint, const VirtualTokenGrant* grant) const;
    // `givenUp`, when not null, is `data` itself, which the CMS may be built around.
    Bytes signCMSWithKeptFile(const Bytes& data, CMSContent detached,
        const std::optional<std::string>& certificateThumbprint, const VirtualTokenGrant* grant,
        Bytes* givenUp = nullptr);
    // The signer of a kept PFX, loaded once per store revision.
    std::shared_ptr<const SignatureAlgorithm> cachedSigner(const std::string& thumbprint, std::uint64_t revision);

    LocalPFXStorage& storage_;
    Options options_;
    OpenSSLCommand openssl_;
    std::mutex cacheMutex_;
    std::uint64_t cacheRevision_ = 0;
    std::map<std::string, std::shared_ptr<const SignatureAlgorithm>> cache_;
};

} // namespace orvo
