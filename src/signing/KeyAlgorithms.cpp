/*
 * Builds the agent's static table of key algorithms and answers three lookups against any table:
 * by key OID, by a certificate's public-key OID, and by a token's CKA_KEY_TYPE. Each row's
 * function pointers build the signer for a key from a PFX or on a token. Rows that carry only an
 * OID and a name are listed without an implementation. The private helpers adapt PFXKey and
 * TokenKey to the concrete signer classes.
 */
#include "signing/KeyAlgorithms.h"

#include "signing/CMSBuilder.h"
#include "signing/OzDStCMS.h"
#include "signing/SignatureAlgorithm.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"

#include <algorithm>

namespace orvo
{

namespace
{

std::unique_ptr<SignatureAlgorithm> softwareRSA(const PFXKey& key)
{
    // The signer receives the OpenSSL key already opened from the file, together with the
    // certificate it was checked against.
    return std::make_unique<SoftwareRSAKey>(key.algorithm, key.key, key.certificate);
}

std::unique_ptr<SignatureAlgorithm> tokenRSA(const TokenKey& key)
{
    // The session must already be logged in for `key`; this call does not log in.
    return std::make_unique<TokenRSAKey>(key.algorithm, key.manager, key.session, key.key, key.certificate);
}

// OpenSSL opens no O'z DSt key: ours reads the file when the certificate holds the point it signs for.
bool holdsOzDStPoint(const Bytes& certificate)
{
    // A certificate whose public key does not parse as the 32-byte X and Y point makes this false,
    // so that file's key goes no further.
    return OzDStCMS::extractPublicKeyFromCertificate(certificate).has_value();
}

std::unique_ptr<SignatureAlgorithm> ozdst(const PFXKey& key)
{
    // The service reads the key itself, because OpenSSL cannot open such keys.
    return key.service.loadOzDStKey(key);
}

} // namespace

// The array is static, so the span returned stays valid for the whole run and every call sees the
// same rows.
KeyTable keyAlgorithms()
{
    // clang-format off
    static const KeyAlgorithm table[] {
        { .keyOID = "1.2.840.113549.1.1.1", .name = "RSA",
            .digestOID = CMSBuilder::oidSHA256, .signatureOID = CMSBuilder::oidSHA256WithRSA,
            // The token signs the DigestInfo itself; its SignerInfo has always named the bare key.
            .tokenSignatureOID = CMSBuilder::oidRSAEncryption,
            .tokenKeyType = CKK_RSA, .tokenMechanism = CKM_SHA256_RSA_PKCS,
            .fromPFX = softwareRSA, .onToken = tokenRSA },
        { .keyOID = "1.2.840.10040.4.1", .name = "DSA" },
        { .keyOID = "1.2.840.10045.2.1", .name = "ECC" },
        { .keyOID = "1.2.643.2.2.19", .name = "ГОСТ Р 34.10-2001", .programDigest = "md_gost12_256" },
        { .keyOID = "1.2.643.7.1.1.1.1", .name = "ГОСТ Р 34.10-2012 (256)" },
        { .keyOID = "1.2.643.7.1.1.1.2", .name = "ГОСТ Р 34.10-2012 (512)" },
        { .keyOID = OzDStCMS::keyOID1092, .name = "O'zDSt 1092:2009",
            .digestOID = OzDStCMS::oidAlgorithm, .signatureOID = OzDStCMS::oidAlgorithm,
            .programDigest = "md_gost12_256", .readsPFX = holdsOzDStPoint, .fromPFX = ozdst },
        { .keyOID = OzDStCMS::keyOID1106, .name = "O'zDSt 1106:2009",
            .digestOID = OzDStCMS::oidAlgorithm, .signatureOID = OzDStCMS::oidAlgorithm,
            .programDigest = "md_gost12_256", .readsPFX = holdsOzDStPoint, .fromPFX = ozdst },
        { .keyOID = "1.3.101.112", .name = "Ed25519" },
        { .keyOID = "1.3.101.113", .name = "Ed448" },
        { .keyOID = "1.3.101.110", .name = "X25519" },
        { .keyOID = "1.3.101.111", .name = "X448" },
    };
    // clang-format on
    return table;
}

const KeyAlgorithm* keyAlgorithmOf(KeyTable table, std::string_view keyOID)
{
    // The first row of an OID wins, so a table may put a row of its own before the agent's.
    const auto row = std::find_if(
        table.begin(), table.end(), [&](const KeyAlgorithm& algorithm) { return algorithm.keyOID == keyOID; });
    // A null result is how callers learn that the OID is unknown; an OID listed without an
    // implementation still returns its row.
    return row == table.end() ? nullptr : &*row;
}

const KeyAlgorithm* keyAlgorithmOfCertificate(KeyTable table, const Bytes& certificate)
{
    // An empty certificate returns null without running the parser.
    if (certificate.empty())
        return nullptr;
    // Only the OID half of the parser's pair is used.
    const std::string oid = X509CertificateParser::parsePublicKeyAlgorithm(certificate).first;
    // An empty OID means the certificate did not parse, which is treated the same as an unknown
    // OID.
    return oid.empty() ? nullptr : keyAlgorithmOf(table, oid);
}

const KeyAlgorithm* keyAlgorithmOnToken(KeyTable table, CK_KEY_TYPE keyType)
{
    // Rows without an `onToken` signer never match. With the agent's table only the RSA row can
    // match, and only for CKK_RSA; an unset `tokenKeyType` compares unequal to every type.
    const auto row = std::find_if(table.begin(), table.end(),
        [&](const KeyAlgorithm& algorithm) { return algorithm.onToken && algorithm.tokenKeyType == keyType; });
    return row == table.end() ? nullptr : &*row;
}

} // namespace orvo
