// Fixtures of the signing tests: identities made with openssl, a PFX store in a private folder,
// GOST identities from our own writer, and a reader for the CMS the service returns.
#pragma once

#include "store/LocalPFXStorage.h"
#include "support/Bytes.h"
#include "support/OpenSSLTool.h"
#include "support/TempDir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvo::test
{

// A key with its certificate, as PEM files and as one PKCS#12 file.
struct TestIdentity {
    std::filesystem::path keyPEM;
    std::filesystem::path certificatePEM;
    Bytes certificateDER;
    Bytes pfx;
    std::string password;
    std::string thumbprint; // upper-case SHA-1 of the certificate
};

// `keySpec` as openssl req -newkey takes it ("rsa:2048", "ec -pkeyopt ec_paramgen_curve:P-256").
TestIdentity makeIdentity(const TempDir& folder, const std::string& name, const std::string& password,
    const std::vector<std::string>& keyOptions = { "-newkey", "rsa:2048" });

// Identities made once per test process (RSA keys take a while to generate).
struct SharedIdentities {
    TempDir folder { "orvo-identities" };
    TestIdentity signerA; // RSA-2048
    TestIdentity signerB; // RSA-2048
    TestIdentity ec; // P-256
    TestIdentity quoted; // RSA-2048 under a password holding a quote, dollar, backslash and spaces
    TestIdentity legacy; // RSA-2048 written with RC2 and 3DES (openssl -legacy)
    static const SharedIdentities& get();
};

// A GOST R 34.10-2001 (CryptoPro-A) key made by our engine, a certificate for it naming the
// O'z DSt key algorithm, and a PKCS#12 file from our writer. `certificateKey` makes the
// certificate carry another key's point (a PFX whose key is not its certificate's).
struct GOSTIdentity {
    Bytes privateKey; // as the engine exports it
    Bytes x, y;
    Bytes certificateDER;
    Bytes pfx;
    std::string password;
    std::string thumbprint;
};
GOSTIdentity makeGOSTIdentity(const std::string& commonName, const std::string& password, bool mismatchedKey = false);

// A store in its own folder, under a fixed installation key.
struct StoreFixture {
    TempDir folder { "orvo-pfx-store" };
    std::unique_ptr<LocalPFXStorage> storage;
    StoreFixture();
    std::filesystem::path file() const { return folder / "pfx_storage.dat"; }
    void reopen();
};
SecretSealer testSealer(unsigned char fill = 0x5A);

// The pieces of a SignedData ContentInfo that tests look at.
struct SignedDataParts {
    Bytes digestAlgorithms; // SET TLV
    Bytes encapContentInfo; // SEQUENCE TLV
    std::optional<Bytes> content; // the eContent OCTET STRING's value
    Bytes certificate; // the one certificate's TLV
    Bytes signerDigestAlgorithm; // TLV
    Bytes signedAttributes; // [0] IMPLICIT TLV, as stored (first byte A0)
    Bytes signatureAlgorithm; // TLV
    Bytes signature; // value
    std::optional<Bytes> messageDigest; // the messageDigest attribute's value
};
// Fails the current test (and returns none) when the bytes are not the expected layout.
std::optional<SignedDataParts> readSignedData(const Bytes& contentInfo);

// openssl cms -verify of a DER CMS (with -content for a detached one); true when it verifies.
bool opensslVerifiesCMS(const TempDir& folder, const Bytes& cms, const std::optional<Bytes>& detachedContent);
// The certificate (DER) openssl finds as the signer of a CMS.
Bytes opensslSignerCertificate(const TempDir& folder, const Bytes& cms, const std::optional<Bytes>& detachedContent);

// The DER DigestInfo of SHA-256 over the data: what a raw RSA_PKCS signature may be asked over. Raw
// RSA over it is the SHA-256 signature of the data.
Bytes sha256DigestInfo(const Bytes& data);

// RSA PKCS#1 v1.5 verification with the certificate's key and the named digest ("SHA384").
bool verifiesRSA(const Bytes& certificateDER, const Bytes& data, const Bytes& signature, const std::string& digest);

// The names of the files and folders in a folder.
std::vector<std::string> entriesOf(const std::filesystem::path& folder);

} // namespace orvo::test
