// A small certificate authority made with openssl in a private folder: a root, an intermediate,
// the identities they issue, self-signed strangers, and CMS messages signed by any of them.
#pragma once

#include "support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

class TestPKI
{
public:
    struct Identity {
        std::filesystem::path certificate; // PEM
        std::filesystem::path key; // PEM, unencrypted
        std::vector<std::uint8_t> certificateDER;
    };

    // Makes the root ("Orvo Test Root") and an intermediate under it. Throws when openssl fails.
    TestPKI();

    // The root alone: what a trust store of these tests holds.
    const std::filesystem::path& rootCertificate() const { return root_.certificate; }
    // The root with its key, for certificates these tests make themselves.
    const Identity& root() const { return root_; }
    const Identity& intermediate() const { return intermediate_; }

    // An RSA-2048 end identity, issued by the root or the intermediate (its key from support/KeyPool.h).
    Identity issue(const std::string& commonName, bool byIntermediate = false);
    // An end identity issued by the root, valid from `notBefore` to `notAfter` (to the second),
    // either of which may lie in the past or the future.
    Identity issue(const std::string& commonName, std::chrono::system_clock::time_point notBefore,
        std::chrono::system_clock::time_point notAfter);
    Identity selfSigned(const std::string& commonName);
    // The identity as one PKCS#12 file under `password` (certificate and key, no chain).
    std::vector<std::uint8_t> pkcs12(const Identity& identity, const std::string& password);

    // `openssl cms -sign` over the data, DER. `options` are added (e.g. "-nodetach", "-noattr");
    // with `withIntermediate` the intermediate's certificate travels in the message.
    std::vector<std::uint8_t> signCMS(const Identity& signer, const std::vector<std::uint8_t>& data,
        const std::vector<std::string>& options, bool withIntermediate = false);

    const TempDir& folder() const { return folder_; }

private:
    Identity make(const std::string& commonName, const Identity* issuer, bool isCA);

    TempDir folder_ { "orvo-pki" };
    int counter_ = 0;
    Identity root_;
    Identity intermediate_;
};

// What `openssl cms -verify -noverify` makes of a DER message: the content it checked (the
// detached one when given) and the signer's certificate. None when the signature does not verify.
struct VerifiedCMS {
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> signerCertificateDER;
};
std::optional<VerifiedCMS> opensslVerifyCMS(const std::vector<std::uint8_t>& cms,
    const std::optional<std::vector<std::uint8_t>>& detachedContent = std::nullopt);

} // namespace orvo::test
