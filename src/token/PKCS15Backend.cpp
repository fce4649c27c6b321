#include "token/PKCS15Backend.h"

#include "core/Log.h"
#include "token/PKCS11Error.h"

namespace orvo
{

namespace
{

[[noreturn]] void notAvailable()
{
    throw PKCS11Error::unknown(PKCS15Backend::unavailable);
}

} // namespace

std::vector<SlotData> PKCS15Backend::getSlots()
{
    notAvailable();
}

TokenInfo PKCS15Backend::getTokenInfo(CK_SLOT_ID)
{
    notAvailable();
}

CK_SESSION_HANDLE PKCS15Backend::openSession(CK_SLOT_ID)
{
    notAvailable();
}

void PKCS15Backend::closeSession(CK_SESSION_HANDLE) { }

CK_STATE PKCS15Backend::sessionState(CK_SESSION_HANDLE)
{
    notAvailable();
}

void PKCS15Backend::login(CK_SESSION_HANDLE, const std::string&)
{
    notAvailable();
}

void PKCS15Backend::verifyPIN(CK_SESSION_HANDLE, const std::string&)
{
    notAvailable();
}

void PKCS15Backend::logout(CK_SESSION_HANDLE)
{
    Log::debug("🔓 PKCS#15 logout (no-op)");
}

void PKCS15Backend::changePIN(CK_SESSION_HANDLE, const std::string&, const std::string&)
{
    Log::debug("🔐 Changing PIN via PKCS#15");
    throw PKCS11Error::unknown("PIN change not available in PKCS#15 mode");
}

std::vector<CK_OBJECT_HANDLE> PKCS15Backend::findObjects(CK_SESSION_HANDLE, const PKCS11Template&, CK_ULONG)
{
    Log::debug("🔍 Finding objects via PKCS#15");
    notAvailable();
}

PKCS11AttributeMap PKCS15Backend::getObjectAttributes(
    CK_SESSION_HANDLE, CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>&)
{
    Log::debug("📋 Getting attributes via PKCS#15");
    notAvailable();
}

CK_OBJECT_HANDLE PKCS15Backend::createObject(CK_SESSION_HANDLE, const PKCS11Template&)
{
    throw PKCS11Error::unknown("Object creation not available in PKCS#15 mode");
}

void PKCS15Backend::destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
{
    throw PKCS11Error::unknown("Object destruction not available in PKCS#15 mode");
}

} // namespace orvo
