// Whether a PIN may reach a token, decided in one place for a login, a re-login and a PIN change:
// never to a token whose flags say its PIN is locked, never outside the token's own length bounds,
// and never a carried PIN the token refused last (RefusedPINs). What it refuses is answered as the
// token would have answered it, and costs no try.
#pragma once

#include "core/Models.h"
#include "token/PKCS11Definitions.h"
#include "token/RefusedPINs.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// The code a refused PIN stands for (CKR_PIN_LOCKED, CKR_PIN_LEN_RANGE, CKR_PIN_INCORRECT), in that
// order; none when the PIN may go to `token`, as just read. Without `refused` no earlier refusal
// counts.
std::optional<CK_RV> pinRefusedBeforeToken(
    const TokenInfo& token, std::string_view pin, PINEntry entry, const RefusedPINs* refused, const std::string& key);

} // namespace orvo
