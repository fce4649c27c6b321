/*
 * Maps a token's user-PIN flags to a TokenPINState, picks which of the listed tokens a PIN goes
 * to, and gives the notice text for each state.
 */
#include "token/TokenPINState.h"

#include "token/PKCS11Definitions.h"
#include "token/SigningPIN.h"

namespace orvo
{

TokenPINState tokenPINState(std::uint64_t tokenFlags)
{
    // Flags are checked from most to least severe, so flags that carry both a lock and a count
    // warning give locked.
    if (tokenFlags & CKF_USER_PIN_LOCKED)
        return TokenPINState::locked;
    if (tokenFlags & CKF_USER_PIN_FINAL_TRY)
        return TokenPINState::finalTry;
    if (tokenFlags & CKF_USER_PIN_COUNT_LOW)
        return TokenPINState::fewTriesLeft;
    return TokenPINState::usable;
}

std::optional<std::size_t> firstUsableToken(const std::vector<std::uint64_t>& flags)
{
    if (flags.empty())
        return std::nullopt;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (acceptsPIN(tokenPINState(flags[i])))
            return i;
    }
    // All tokens are locked, so index 0 is returned and the first token's lock is the one
    // reported. For example, {locked, locked} gives 0 and {locked, usable} gives 1.
    return 0;
}

std::optional<std::string_view> tokenPINStateNotice(TokenPINState state)
{
    switch (state) {
    case TokenPINState::locked:
        return pinLockedMessage;
    case TokenPINState::finalTry:
        return tokenPINStateText::finalTry;
    case TokenPINState::fewTriesLeft:
        return tokenPINStateText::fewTriesLeft;
    case TokenPINState::usable:
        break;
    }
    return std::nullopt;
}

} // namespace orvo
