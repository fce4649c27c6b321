// Reads PKCS#12 (PFX) files holding O'z DSt keys, and opens the enciphered key containers of tokens.
#pragma once

#include "crypto/containers/DER.h"
#include "crypto/containers/PKCS12KDF.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class OzDStError : public std::runtime_error
{
public:
    enum class Code {
        unsupportedAlgorithm,
        signingFailed,
        invalidPKCS12Structure,
        privateKeyNotFound,
        decryptionFailed,
        invalidPrivateKeyFormat,
        keyDoesNotMatchCertificate, // decrypted, but no certificate of the file carries its public key
        keyCannotBeChecked, // decrypted, but the file holds no certificate and no MAC proved it
    };

    explicit OzDStError(Code code, std::string payload = {});
    Code code() const { return code_; }
    const std::string& payload() const { return payload_; }
    static std::string describe(Code code, const std::string& payload = {});

private:
    Code code_;
    std::string payload_;
};

class OzDStPKCS12Parser
{
public:
    static constexpr std::string_view pkcs12EncryptedDataOID = "1.2.840.113549.1.12.10.1.2";
    static constexpr std::string_view pkcs12CertBagOID = "1.2.840.113549.1.12.10.1.3";
    static constexpr std::string_view pbeWithSHA1And3KeyTripleDES = "1.2.840.113549.1.12.1.3";
    static constexpr std::string_view pbeWithSHA1And40BitRC2 = "1.2.840.113549.1.12.1.6";
    static constexpr std::string_view ozDstOID = "1.2.860.3.15.1.1.2.1";
    static constexpr std::string_view pkcs12DataOID = "1.2.840.113549.1.12.10.1.1";

    // Bounds on the work an untrusted file can ask for: crafted counts or a file full of
    // candidates must not hold a thread. The derivation bounds are those of every PKCS#12 read.
    struct Limits : PKCS12KDF::WorkLimits {
        // Bytes deciphered in one extraction, over every candidate; each attempt also counts 64
        // for its set-up. Real key bags are a few hundred bytes.
        std::uint64_t decryptionBudget = 1'048'576;
    };

    // The 32 private-key bytes as the file stores them. Throws OzDStError. The file's MAC, when it
    // has one, is checked first (a wrong password or changed bytes: decryptionFailed). The key comes
    // only from a key bag (an encrypted one the password decrypts, or one kept in the clear) and
    // must belong to a certificate of the file (in either byte order), or, when the file holds no
    // certificate, the file's MAC must have verified: a key checked neither way is refused
    // (keyCannotBeChecked). A file whose key bag cannot be found and opened is refused: no key is
    // ever picked out of other bytes.
    static Bytes extractPrivateKey(const Bytes& pfxData, std::string_view password);
    static Bytes extractPrivateKey(const Bytes& pfxData, std::string_view password, const Limits& limits);

    // The X.509 certificates (DER) of the file's certificate bags, those in the clear first, then
    // those of the encrypted safes the password opens; a safe it cannot open is skipped. Throws
    // OzDStError only when the work bounds are reached.
    static std::vector<Bytes> extractCertificates(const Bytes& pfxData, std::string_view password);
    static std::vector<Bytes> extractCertificates(
        const Bytes& pfxData, std::string_view password, const Limits& limits);

    // Opens a token's enciphered PKCS#12 container with the key material of its "AFRL" object.
    // None for every failure; never throws.
    static std::optional<Bytes> decryptECKContainer(const Bytes& afrl, const Bytes& eck);

    // Signs with the key of an O'z DSt PFX: the 64-byte s || r over the GOST R 34.11-94 digest.
    // Throws OzDStError.
    static Bytes signWithPFX(const Bytes& data, const Bytes& pfxData, std::string_view password);
    static Bytes signWithOzDSt(const Bytes& data, const Bytes& privateKey);

    static std::string decodeOID(const std::uint8_t* data, std::size_t size);

private:
    struct EncryptedKeyBag;
    class Extraction;
};

} // namespace orvo
