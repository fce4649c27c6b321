// Whether an issued certificate is the answer to a certification request: its key is the request's.
#pragma once

#include <cstdint>
#include <vector>

namespace orvo::CertificateKey
{

// True when `certificateDER` is one DER X.509 certificate, with nothing after it.
bool isOneCertificate(const std::vector<std::uint8_t>& certificateDER);

// True when `certificateDER` is one certificate whose public key (algorithm and key bits; the
// algorithm's parameters left out, since two encodings of a curve name the same key) is the one
// in the PKCS#10 request `requestDER`.
bool certifiesRequestKey(const std::vector<std::uint8_t>& certificateDER, const std::vector<std::uint8_t>& requestDER);

} // namespace orvo::CertificateKey
