// The decision of the signing commands that needs no token: what is signed. The certificate is
// chosen by the signing use case.
#pragma once

#include "core/Models.h"
#include "server/ws/OrvoMessages.h"
#include "usecase/SignPayload.h"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace orvo
{

// A reply that ends a command early.
struct OrvoRefusal {
    int code = 0;
    std::string message;
    bool operator==(const OrvoRefusal&) const = default;
};

// What a signing request signs, taken out of it: `obj` when given, else the entries of
// `objArray`; as UTF-8, or, with `cms` set, as strict Base64 (read by the signing use case). A
// request without data is refused before any PIN is asked for.
std::variant<SignPayload, OrvoRefusal> signPayloadOf(OrvoRequest& request);

// The reply to a payload whose entry `index` (from 0) is not strict Base64: never signed as text.
OrvoRefusal notBase64Refusal(std::size_t index, bool isList);

} // namespace orvo
