#include "token/TokenPINState.h"

#include "token/PKCS11Definitions.h"
#include "token/SigningPIN.h"

namespace orvo
{

TokenPINState tokenPINState(std::uint64_t tokenFlags)
{
    if (tokenFlags & CKF_USER_PIN_LOCKED)
        return TokenPINState::locked;
    if (tokenFlags & CKF_USER_PIN_FINAL_TRY)
        return TokenPINState::finalTry;
    if (tokenFlags & CKF_USER_PIN_COUNT_LOW)
        return TokenPINState::fewTriesLeft;
    return TokenPINState::usable;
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
