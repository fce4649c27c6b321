// The SoftHSM2 token of token_softhsm_tests and a fixture that loads it into the shared manager.
#pragma once

#include "support/SoftHSMToken.h"
#include "token/PKCS11Manager.h"

#include <gtest/gtest.h>

namespace orvo::test
{

inline constexpr const char* publicDataLabel = "AFRL";
inline constexpr const char* privateDataLabel = "ECK private";
inline std::vector<std::uint8_t> publicDataValue()
{
    return { 0x01, 0x02, 0x03, 0x04, 0x05 };
}

SoftHSMKeyPair& softHSMKeyPair();

class SoftHSMTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager().initialize();
        slot = tokenSlot();
    }

    static PKCS11Manager& manager() { return PKCS11Manager::shared(); }
    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }

    // SoftHSM2 renumbers a slot when its token is initialised: find it by label.
    static CK_SLOT_ID tokenSlot()
    {
        for (const auto& slot : manager().getSlots()) {
            if (slot.isTokenPresent && manager().getTokenInfo(slot.slotID).label == token().label())
                return slot.slotID;
        }
        throw std::runtime_error("the SoftHSM2 token is not listed");
    }

    CK_SLOT_ID slot = 0;
};

} // namespace orvo::test
