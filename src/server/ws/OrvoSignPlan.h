// The decisions of the signing commands that need no token: what is signed, and with which of the
// logged-in token's certificates.
#pragma once

#include "core/Conversions.h"
#include "core/Models.h"
#include "server/ws/OrvoMessages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// A reply that ends a command early.
struct OrvoRefusal {
    int code = 0;
    std::string message;
    bool operator==(const OrvoRefusal&) const = default;
};

// What a signing request has signed: `obj` when given, else the entries of `objArray`.
struct SignPayload {
    std::vector<Bytes> items;
    // From objArray: the reply carries one signature per entry in signedMsgArray.
    bool isList = false;
    bool operator==(const SignPayload&) const = default;
};

// Texts as UTF-8, or, with `cms` set, as strict Base64 (text that is not Base64 is refused, never
// signed as its UTF-8 bytes). Decided before any PIN is asked for.
std::variant<SignPayload, OrvoRefusal> signPayloadOf(const OrvoRequest& request);

// Thumbprints and serial numbers as compared: every ":" and blank removed, upper-cased.
std::string normalizedCertificateKey(std::string_view text);

// The certificate a token-path signature uses, from the logged-in token's list and the kept files
// (virtual tokens' certificates already left out): `certThumb` when given; else the one whose serial is `certSN`
// (refused 104 when none has it); else the active certificate when it is in the list; else the
// first. An empty list is refused 104: nothing is left to a default key.
std::variant<std::string, OrvoRefusal> chooseTokenCertificate(const std::vector<CertificateInfo>& certificates,
    const OrvoRequest& request, const std::optional<std::string>& activeThumbprint);

} // namespace orvo
