// O'z DSt certificates made with the agent's own DER writer and GOST engine: a root authority, the
// identities it issues (or an RSA authority issues), and their PKCS#12 files as the agent keeps them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvo::test
{

struct OzDStIdentity {
    std::vector<std::uint8_t> privateKey; // 32 bytes, as the engine takes it
    std::vector<std::uint8_t> x, y; // the public point, as the certificate holds it
    std::vector<std::uint8_t> certificateDER;
    std::vector<std::uint8_t> subjectName; // the Name's DER
    std::vector<std::uint8_t> pfx;
    std::string password;
    std::string thumbprint;
};

// What a certificate says beyond its name; the defaults are those of the agent's own keys.
struct OzDStCertificateOptions {
    std::string keyParameters = "1.2.860.3.15.1.1.2.1.1"; // empty: none named
    std::string signatureOID = "1.2.860.3.15.1.3.2.1.1";
    bool isCA = false;
    std::string notBefore = "250101000000Z"; // UTCTime
    std::string notAfter = "491231235959Z";
};

class OzDStPKI
{
public:
    // Makes the root "Orvo O'z DSt Root" (self-signed, a CA).
    OzDStPKI();

    const OzDStIdentity& root() const { return root_; }
    // An identity the root signs.
    OzDStIdentity issue(const std::string& commonName, const OzDStCertificateOptions& options = {});
    // An identity `issuer` signs (an O'z DSt CA of this authority, the root included).
    OzDStIdentity issue(
        const std::string& commonName, const OzDStIdentity& issuer, const OzDStCertificateOptions& options = {});
    OzDStIdentity selfSigned(const std::string& commonName, const OzDStCertificateOptions& options = {});
    // An identity an RSA authority signs with SHA-256 (its certificate and key as PEM files).
    OzDStIdentity issueByRSA(const std::string& commonName, const std::filesystem::path& issuerCertificatePEM,
        const std::filesystem::path& issuerKeyPEM);

private:
    long serial_ = 0x5A00;
    OzDStIdentity root_;
};

// The certificate's PEM text.
std::string pemOf(const std::vector<std::uint8_t>& certificateDER);

} // namespace orvo::test
