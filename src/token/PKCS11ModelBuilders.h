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

} // namespace orvo
