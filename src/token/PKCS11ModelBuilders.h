// Builders of the token and slot models from the records a PKCS#11 module fills.
#pragma once

#include "core/Models.h"
#include "token/PKCS11Definitions.h"

namespace orvo
{

// Connected token "token_<slot>" with the record's texts; not logged in, user type unknown.
TokenInfo tokenInfoFromPKCS11(const CK_TOKEN_INFO& info, CK_SLOT_ID slotID);
// Slot "slot_<slot>"; a token is present when CKF_TOKEN_PRESENT is set.
SlotData slotDataFromPKCS11(const CK_SLOT_INFO& info, CK_SLOT_ID slotID);
// A token a user has: an initialised one. A present but uninitialised token (SoftHSM2 always shows
// one in a spare slot; a blank card) has no keys, certificates or PIN and is listed nowhere.
inline bool isUserToken(const TokenInfo& token)
{
    return (token.flags & CKF_TOKEN_INITIALIZED) != 0;
}

} // namespace orvo
