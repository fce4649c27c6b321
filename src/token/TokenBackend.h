// What a way of reaching tokens offers the PKCS11Manager: slots, sessions, login, PIN change and
// token objects. A loaded PKCS#11 module is one backend; reading PKCS#15 cards directly is another.
#pragma once

#include "core/Conversions.h"
#include "core/Models.h"
#include "token/PKCS11Definitions.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class PKCS11Module;

// How tokens are reached.
enum class DriverMode { direct64bit, pkcs15Direct, none };

// One attribute of a search or creation template.
struct PKCS11Attribute {
    CK_ATTRIBUTE_TYPE type = 0;
    Bytes value;

    // Value encodings the templates use: a CK_ULONG in host order (8 bytes), a CK_BBOOL (1 byte),
    // and the UTF-8 bytes of a text.
    static PKCS11Attribute ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    static PKCS11Attribute boolean(CK_ATTRIBUTE_TYPE type, bool value);
    static PKCS11Attribute text(CK_ATTRIBUTE_TYPE type, std::string_view value);
};
using PKCS11Template = std::vector<PKCS11Attribute>;
// Attribute values read from an object; a type the token did not deliver is absent.
using PKCS11AttributeMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// One way of making a signature with a key object: the mechanism and the bytes it is given.
struct SignAttempt {
    CK_MECHANISM_TYPE mechanism = 0;
    Bytes input;
    std::string name; // for the log
};

// Every operation throws PKCS11Error and runs on the caller's thread.
class TokenBackend
{
public:
    virtual ~TokenBackend() = default;

    virtual DriverMode mode() const = 0;
    // The module that runs an operation made of entry points of its own (signing, key-pair
    // generation) through PKCS11Module::call; throws PKCS11Error::unknown("<operation> not
    // available in ...") when this way of reaching tokens has none.
    virtual std::shared_ptr<PKCS11Module> moduleFor(const std::string& operation) const = 0;
    // Lets go of the driver (the module, or the card and its library). Never throws; the
    // backend is not used afterwards.
    virtual void finalize() noexcept = 0;

    virtual std::vector<SlotData> getSlots() = 0;
    virtual TokenInfo getTokenInfo(CK_SLOT_ID slotID) = 0;
    virtual CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID) = 0;
    virtual void closeSession(CK_SESSION_HANDLE session) = 0;
    // The session's CKS_ state, which tells whether its token is logged in.
    virtual CK_STATE sessionState(CK_SESSION_HANDLE session) = 0;

    // Makes the session logged in; a token logged in already counts as success.
    virtual void login(CK_SESSION_HANDLE session, const std::string& pin) = 0;
    // Logs the session in only when the token itself accepts `pin`: a login that is already
    // there (which the token keeps without looking at the PIN) must be ended first, and when it
    // cannot be, the check fails with loginFailed(CKR_USER_ALREADY_LOGGED_IN).
    virtual void verifyPIN(CK_SESSION_HANDLE session, const std::string& pin) = 0;
    // A token that is not logged in counts as success.
    virtual void logout(CK_SESSION_HANDLE session) = 0;
    virtual void changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN) = 0;

    virtual std::vector<CK_OBJECT_HANDLE> findObjects(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects)
        = 0;
    virtual PKCS11AttributeMap getObjectAttributes(
        CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes)
        = 0;
    virtual CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes) = 0;
    virtual void destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) = 0;

    // Signs with a key object: each attempt's mechanism is offered in turn until one is accepted,
    // then that attempt's input is signed. Nothing of another request falls in between on the
    // session. Throws signatureFailed with the last refusal when none is accepted.
    virtual Bytes sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts) = 0;
    // The same choice of mechanism; false when the signature does not verify.
    virtual bool verify(
        CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts, const Bytes& signature)
        = 0;
    struct KeyPair {
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
    };
    virtual KeyPair generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
        const PKCS11Template& publicTemplate, const PKCS11Template& privateTemplate)
        = 0;
};

} // namespace orvo
