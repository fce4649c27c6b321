// Checks a CMS SignedData as a page asks the agent to: the first signer's signature over the
// enclosed content, and that signer's certificate chaining to a trusted root. OpenSSL checks RSA and
// the other keys it knows; O'z DSt signers and issuers are checked with the GOST engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace orvo
{

// What a check found, worst first. Only `trusted` is a valid signature.
enum class CMSVerdict {
    malformed, // not DER SignedData with its content enclosed and its signer's certificate inside
    invalid, // the signature does not cover the content as it stands: altered or broken
    unchecked, // signed with an algorithm (or parameters) the agent cannot check: neither good nor bad
    untrusted, // the signature is intact, but its certificate chains to no trusted root
    trusted,
};

// The word the API answers for a verdict: "malformed", "invalid", "unchecked", "untrusted" or "trusted".
std::string_view verdictName(CMSVerdict verdict);

// Where the roots come from. The files and the folder are read at every check, so that a root
// put into the folder counts at once.
struct TrustedRoots {
    // The system's store: OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR move.
    bool systemStore = true;
    // PEM files of roots.
    std::vector<std::filesystem::path> files;
    // A folder of a bank's own roots: each regular file a PEM (one or more certificates) or one
    // DER certificate. A missing folder adds nothing.
    std::optional<std::filesystem::path> folder;

    // Bounds on what the folder may make the check read.
    static constexpr std::size_t maxFolderFiles = 256;
    static constexpr std::uintmax_t maxFileSize = 1 << 20;
};

class CMSVerifier
{
public:
    // Roots from `trustedCertificates` (a PEM file) when given, else the system's.
    explicit CMSVerifier(std::optional<std::filesystem::path> trustedCertificates = std::nullopt);
    explicit CMSVerifier(TrustedRoots roots);

    // Attached DER SignedData only, and its first signer: further signers are not looked at.
    // With `contentDigest`, the SignedData is detached instead and the content, which the requester
    // hashed by the signer's digest algorithm, is this digest: the signed messageDigest must be it.
    // Never throws.
    CMSVerdict check(const std::vector<std::uint8_t>& der,
        const std::optional<std::vector<std::uint8_t>>& contentDigest = std::nullopt) const;
    // True only for `trusted`.
    bool verifyAttached(const std::vector<std::uint8_t>& der) const;

    const TrustedRoots& roots() const { return roots_; }

private:
    TrustedRoots roots_;
};

} // namespace orvo
