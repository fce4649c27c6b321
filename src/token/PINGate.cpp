/*
 * Checks a PIN against the token's lock flags, then its length bounds, then earlier refusals,
 * answering the first failure's code so the PIN never reaches the token.
 */
#include "token/PINGate.h"

#include "token/TokenPINState.h"

namespace orvo
{

std::optional<CK_RV> pinRefusedBeforeToken(
    const TokenInfo& token, std::string_view pin, PINEntry entry, const RefusedPINs* refused, const std::string& key)
{
    if (!acceptsPIN(tokenPINState(token.flags)))
        return CKR_PIN_LOCKED;
    if (!token.pinBounds.admits(pin))
        return CKR_PIN_LEN_RANGE;
    if (refused && !refused->allows(key, pin, entry, token.flags))
        return CKR_PIN_INCORRECT;
    return std::nullopt;
}

} // namespace orvo
