// Tokens reached through a PKCS#11 module loaded in the process.
#pragma once

#include "token/PKCS11Module.h"
#include "token/TokenBackend.h"

#include <memory>

namespace orvo
{

class PKCS11Backend : public TokenBackend
{
public:
    // Longest attribute value read; longer values are left out of the result.
    static constexpr CK_ULONG maxAttributeLength = 65535;

    explicit PKCS11Backend(std::shared_ptr<PKCS11Module> module);

    const std::shared_ptr<PKCS11Module>& module() const { return module_; }

    DriverMode mode() const override { return DriverMode::direct64bit; }
    std::shared_ptr<PKCS11Module> moduleFor(const std::string&) const override { return module_; }
    void finalize() noexcept override;

    std::vector<SlotData> getSlots() override;
    TokenInfo getTokenInfo(CK_SLOT_ID slotID) override;
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID) override;
    // Does nothing when the module has no C_CloseSession.
    void closeSession(CK_SESSION_HANDLE session) override;
    CK_STATE sessionState(CK_SESSION_HANDLE session) override;
    void login(CK_SESSION_HANDLE session, const std::string& pin) override;
    void verifyPIN(CK_SESSION_HANDLE session, const std::string& pin) override;
    void logout(CK_SESSION_HANDLE session) override;
    void changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN) override;

    // One C_FindObjects call: at most maxObjects handles, however many objects match.
    std::vector<CK_OBJECT_HANDLE> findObjects(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects) override;
    // Two C_GetAttributeValue calls (lengths, then values). A value the module does not deliver
    // is left out; a call that fails as a whole throws attributeError.
    PKCS11AttributeMap getObjectAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
        const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes) override;
    CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes) override;
    void destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) override;

    Bytes sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts) override;
    bool verify(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts,
        const Bytes& signature) override;
    KeyPair generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
        const PKCS11Template& publicTemplate, const PKCS11Template& privateTemplate) override;

private:
    std::shared_ptr<PKCS11Module> module_;
};

} // namespace orvo
