// Checks a CMS SignedData as a page asks the agent to: the first signer's signature over the
// enclosed content, and that signer's certificate chaining to a trusted root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace orvo
{

class CMSVerifier
{
public:
    // Roots from `trustedCertificates` (a PEM file) when given, else the system's: OpenSSL's
    // default paths, which SSL_CERT_FILE and SSL_CERT_DIR move.
    explicit CMSVerifier(std::optional<std::filesystem::path> trustedCertificates = std::nullopt);

    // False for anything but DER SignedData with its content enclosed whose first signer verifies:
    // a detached message, a broken signature, an unknown or untrusted signer, trailing bytes.
    // Further signers are not looked at. Never throws.
    bool verifyAttached(const std::vector<std::uint8_t>& der) const;

private:
    std::optional<std::filesystem::path> trustedCertificates_;
};

} // namespace orvo
