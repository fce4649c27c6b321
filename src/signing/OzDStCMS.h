// The O'z DSt flavour of CMS SignedData and the key and public-key readers it needs.
#pragma once

#include "core/Models.h"
#include "signing/CMSBuilder.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

namespace OzDStCMS
{

// 1.2.860.3.15.1.3.2.1.1, content bytes; a SignerInfo names it for both the digest and the
// signature (the key table's O'z DSt rows).
extern const Bytes oidAlgorithm;

struct PublicKey {
    Bytes x;
    Bytes y;
};

// X and Y (32 bytes each, as the certificate stores them) from an "04 40 X Y" point; none otherwise.
std::optional<PublicKey> extractPublicKeyFromCertificate(const Bytes& certificate);
// A 32-byte key from a PKCS#8 structure (several layouts seen in the field) or a bare 32-byte key.
std::optional<Bytes> extractRawKeyFromPKCS8(const Bytes& der);
// Signs a fixed message with the key and checks it with the point; false on any engine error.
bool verifyKeyMatchesCertificate(const Bytes& privateKey, const Bytes& x, const Bytes& y);

} // namespace OzDStCMS

} // namespace orvo
