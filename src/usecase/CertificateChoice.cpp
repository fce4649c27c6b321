/*
 * Picks the certificate a signing request uses by applying the first rule whose key is present:
 * thumbprint, then serial, then PINFL, then the stored active certificate, and last the key check.
 * A rule that applies returns the first match in listed order, or none, and never falls through to
 * the later rules.
 */
#include "usecase/CertificateChoice.h"

#include "core/Thumbprint.h"

#include <algorithm>

namespace orvo
{

std::optional<CertificateInfo> chooseCertificate(const std::vector<CertificateInfo>& listed,
    const CertificateReference& reference, const std::optional<ActiveCertificate>& active,
    const std::function<bool(const CertificateInfo&)>& hasKey)
{
    // Returns a copy of the earliest match in `listed`, or none; an empty list gives none under
    // every rule.
    const auto first = [&](auto&& matches) -> std::optional<CertificateInfo> {
        const auto found = std::find_if(listed.begin(), listed.end(), matches);
        return found == listed.end() ? std::nullopt : std::optional(*found);
    };
    const auto same = [](const std::string& a, const std::string& b) {
        // An empty listed value never matches, so a certificate without a thumbprint or serial
        // cannot match a reference.
        return !a.empty() && normalizedThumbprint(a) == normalizedThumbprint(b);
    };
    // A thumbprint that normalizes to empty counts as absent, so the serial rule is tried next.
    if (!normalizedThumbprint(reference.thumbprint).empty())
        return first([&](const CertificateInfo& c) { return same(c.thumbprint, reference.thumbprint); });
    // The serial is matched against each certificate's serial number and also its thumbprint.
    if (!normalizedThumbprint(reference.serial).empty()) {
        return first([&](const CertificateInfo& c) {
            return same(c.serialNumber, reference.serial) || same(c.thumbprint, reference.serial);
        });
    }
    // The subject's PINFL attribute, not text anywhere in the printed subject (a CN may hold it).
    if (!reference.pinfl.empty())
        return first([&](const CertificateInfo& c) { return c.extractUzPINFL() == reference.pinfl; });
    // When both are stored, the active thumbprint decides; the serial is used only when the
    // thumbprint is empty.
    if (active && (!active->thumbprint.empty() || !active->serial.empty())) {
        return first([&](const CertificateInfo& c) {
            return active->thumbprint.empty() ? same(c.serialNumber, active->serial)
                                              : same(c.thumbprint, active->thumbprint);
        });
    }
    // With no hasKey given, the first listed certificate is chosen.
    return first([&](const CertificateInfo& c) { return !hasKey || hasKey(c); });
}

} // namespace orvo
