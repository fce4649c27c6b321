// Which certificate a signing request signs with. Plain C++: the listing and the key check are
// the caller's.
#pragma once

#include "core/Models.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

// How a request names its certificate; every member may be empty.
struct CertificateReference {
    std::string thumbprint; // SHA-1, in any case, with or without blanks and colons
    std::string serial; // the serial number, in the same forms; a thumbprint here is taken too
    std::string pinfl; // a PINFL the certificate's subject must hold

    bool operator==(const CertificateReference&) const = default;
};

// The active signing certificate, when one is stored.
struct ActiveCertificate {
    std::string thumbprint;
    std::string serial;
};

// The first listed certificate that the request names (by thumbprint, else serial number, else
// PINFL); else, when an active certificate is stored, that one; else the first that `hasKey`
// holds for. A rule that applies and finds nothing gives none: a request never signs with a
// certificate other than the one it (or the user's active choice) names. Thumbprints and serial
// numbers compare in normalizedThumbprint's form.
std::optional<CertificateInfo> chooseCertificate(const std::vector<CertificateInfo>& listed,
    const CertificateReference& reference, const std::optional<ActiveCertificate>& active,
    const std::function<bool(const CertificateInfo&)>& hasKey);

} // namespace orvo
