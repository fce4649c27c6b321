// Checks what OpenSSL cannot: an O'z DSt signer of a CMS SignedData and an O'z DSt issuer's
// signature on a certificate, with the GOST engine, reading the bytes through the DER reader.
#pragma once

#include "signing/OzDStCMS.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvo::OzDStVerification
{

enum class Outcome {
    malformed, // the bytes are not the structure they must be
    altered, // the signature does not cover what it signs
    unchecked, // an algorithm or parameter set the engine does not compute
    good,
};

// Whether the certificate's key is an O'z DSt one (an OID of the key table's O'z DSt rows), whatever
// its parameters: such a signer is checked here or said unchecked, never by OpenSSL.
bool hasOzDStKey(const Bytes& certificate);

// The point of an O'z DSt key the engine checks: the parameter set the agent's own keys have (or
// none named); none for another key or other parameters.
std::optional<OzDStCMS::PublicKey> checkableKey(const Bytes& certificate);

// The certificate's signature by an issuer's O'z DSt key, over the digest of its TBSCertificate.
Outcome certificateSignedBy(const Bytes& certificate, const OzDStCMS::PublicKey& issuer);

// The first signer of the ContentInfo, by the key of `signerCertificate`: its signature over the DER
// of its signed attributes, whose messageDigest must be the digest of the enclosed content or the
// `contentDigest` given for a detached one (without signed attributes the signature covers that
// digest itself).
Outcome firstSignerCovers(
    const Bytes& contentInfo, const Bytes& signerCertificate, const std::optional<Bytes>& contentDigest);

} // namespace orvo::OzDStVerification
