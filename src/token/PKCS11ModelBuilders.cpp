/*
 * Turns the records a PKCS#11 module fills for a token or a slot into the agent's TokenInfo and
 * SlotData, naming each by its slot number; padded text fields go through the fixed-width text
 * helpers and each major/minor pair through versionText.
 */
#include "token/PKCS11ModelBuilders.h"

#include <string>

namespace orvo
{

TokenInfo tokenInfoFromPKCS11(const CK_TOKEN_INFO& info, CK_SLOT_ID slotID)
{
    TokenInfo token;
    // Slot 3 gives token_3, and the matching slot model slot_3.
    token.id = "token_" + std::to_string(slotID);
    token.label = fixedWidthTokenText(info.label, sizeof info.label);
    token.manufacturer = fixedWidthTokenText(info.manufacturerID, sizeof info.manufacturerID);
    token.model = fixedWidthTokenText(info.model, sizeof info.model);
    token.serialNumber = fixedWidthTokenText(info.serialNumber, sizeof info.serialNumber);
    token.firmwareVersion = versionText(info.firmwareVersion.major, info.firmwareVersion.minor);
    token.slotID = slotID;
    token.tokenState = TokenInfo::TokenState::connected;
    token.flags = info.flags;
    token.pinBounds = PINBounds::reported(info.ulMinPinLen, info.ulMaxPinLen);
    // The token record holds no session state, so login is left false with an unknown user type.
    token.isLoggedIn = false;
    token.userType = TokenInfo::UserType::unknown;
    return token;
}

SlotData slotDataFromPKCS11(const CK_SLOT_INFO& info, CK_SLOT_ID slotID)
{
    SlotData slot;
    slot.id = "slot_" + std::to_string(slotID);
    slot.slotID = slotID;
    slot.description = fixedWidthSlotText(info.slotDescription, sizeof info.slotDescription);
    slot.manufacturerID = fixedWidthSlotText(info.manufacturerID, sizeof info.manufacturerID);
    slot.flags = info.flags;
    slot.hardwareVersion = versionText(info.hardwareVersion.major, info.hardwareVersion.minor);
    slot.firmwareVersion = versionText(info.firmwareVersion.major, info.firmwareVersion.minor);
    // Presence is read from the same flag bits that are kept whole above.
    slot.isTokenPresent = (info.flags & CKF_TOKEN_PRESENT) != 0;
    return slot;
}

} // namespace orvo
