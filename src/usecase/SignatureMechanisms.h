// The mechanisms a raw signature may be asked for, by name, and who may ask for which: an
// allow-list, answered with the name of the algorithm that really signed.
#pragma once

#include "core/Conversions.h"
#include "token/SigningPIN.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

struct MechanismDecision {
    enum class Kind {
        allowed, // `algorithm` is the name the answer carries
        unknown, // not on the list (or not a name at all): an invalid request
        refused, // on the list, not for this requester (SHA-1 for a page, raw RSA for an untrusted one)
        notDigestInfo, // RSA_PKCS over bytes that are not a DigestInfo of an allowed hash
    };
    Kind kind = Kind::unknown;
    std::string algorithm;
    std::string message; // why, for the answer, when not allowed
};

// The names a raw signature may be asked for, in the order the reference lists them.
const std::vector<std::string_view>& rawSignatureMechanisms();

// Whether `requested` (or the default when none is named) may sign `data` for `requester`. Decided
// before any PIN is asked, so that a refused request never shows the dialog.
MechanismDecision decideRawSignatureMechanism(
    const std::optional<std::string>& requested, const SigningRequester& requester, const Bytes& data);

// Whether `requested` names a mechanism a signature can be checked with (any of the list).
bool isVerifiableMechanism(std::string_view requested);

} // namespace orvo
