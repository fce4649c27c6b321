// The decision of the signing commands that needs no token: what is signed. The certificate is
// chosen by the signing use case.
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

} // namespace orvo
