// Tokens read as PKCS#15 cards through OpenSC's card library, for machines where no PKCS#11
// module loads. The card reader itself is not built yet: the library counts as unavailable, and
// every card operation answers "PKCS#15 direct access not available". What this way of access
// refuses for good (writing objects, changing the PIN) is answered already.
#pragma once

#include "token/TokenBackend.h"

namespace orvo
{

class PKCS15Backend : public TokenBackend
{
public:
    static constexpr const char* unavailable = "PKCS#15 direct access not available";

    // Whether the card library can be used; false until the reader is built.
    static bool isAvailable() { return false; }

    DriverMode mode() const override { return DriverMode::pkcs15Direct; }
    void finalize() noexcept override { }

    std::vector<SlotData> getSlots() override;
    TokenInfo getTokenInfo(CK_SLOT_ID slotID) override;
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID) override;
    // No card is ever connected, so there is nothing to disconnect.
    void closeSession(CK_SESSION_HANDLE session) override;
    CK_STATE sessionState(CK_SESSION_HANDLE session) override;
    void login(CK_SESSION_HANDLE session, const std::string& pin) override;
    void verifyPIN(CK_SESSION_HANDLE session, const std::string& pin) override;
    // The card stays verified until it is disconnected: nothing to do.
    void logout(CK_SESSION_HANDLE session) override;
    void changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN) override;
    std::vector<CK_OBJECT_HANDLE> findObjects(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects) override;
    PKCS11AttributeMap getObjectAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
        const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes) override;
    CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes) override;
    void destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) override;
};

} // namespace orvo
