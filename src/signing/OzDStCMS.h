// The O'z DSt flavour of CMS SignedData and the key and public-key readers it needs.
#pragma once

#include "core/Models.h"
#include "signing/CMSBuilder.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

namespace OzDStCMS
{

// 1.2.860.3.15.1.3.2.1.1, content bytes; a SignerInfo names it for both the digest and the
// signature (the key table's O'z DSt rows).
extern const Bytes oidAlgorithm;
// The same, dotted; the key OIDs of the key table's O'z DSt rows (O'z DSt 1092 and 1106), and the
// parameter set of the agent's own keys (the engine's curve).
inline constexpr std::string_view algorithmOID = "1.2.860.3.15.1.3.2.1.1";
inline constexpr std::string_view keyOID1092 = "1.2.860.1.7.3";
inline constexpr std::string_view keyOID1106 = "1.2.860.3.15.1.1.2.1";
inline constexpr std::string_view keyParametersOID = "1.2.860.3.15.1.1.2.1.1";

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
