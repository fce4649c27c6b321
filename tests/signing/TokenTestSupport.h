// Helpers of the tests that sign, list and import on SoftHSM2 tokens: slots by label, logged-in
// sessions, a snapshot of a token's objects, and O'z DSt key containers enciphered by openssl.
#pragma once

#include "SigningTestSupport.h"
#include "support/SoftHSMToken.h"
#include "token/PKCS11Manager.h"

#include <set>
#include <string>

namespace orvo::test
{

// Every test process fills its tokens afresh: the keys the tests only sign with are 1024-bit, which
// makes that several times faster and changes nothing the tests look at.
inline constexpr int fixtureBits = 1024;
inline const std::vector<std::string> fixtureKey { "-newkey", "rsa:1024" };

// SoftHSM2 renumbers a slot when its token is initialised: tokens are found by label.
CK_SLOT_ID slotOf(PKCS11Manager& manager, const std::string& tokenLabel);

// A session on a token, logged in with the user PIN, logged out and closed at scope end.
class LoggedInSession
{
public:
    LoggedInSession(PKCS11Manager& manager, const std::string& tokenLabel, const std::string& pin = "123456");
    ~LoggedInSession();
    LoggedInSession(const LoggedInSession&) = delete;
    LoggedInSession& operator=(const LoggedInSession&) = delete;

    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    PKCS11Manager& manager_;
    CK_SESSION_HANDLE handle_;
};

// The thumbprint of a token key pair's certificate.
std::string thumbprintOf(const SoftHSMKeyPair& pair);

// "AB:CD:..." in lower case: how pages and users often write a thumbprint.
std::string withColons(const std::string& thumbprint);

// One line per object: class, CKA_ID, CKA_LABEL (hex) and the SHA-1 of CKA_VALUE; compared before
// and after an operation to show nothing was lost.
std::multiset<std::string> objectSnapshot(PKCS11Manager& manager, CK_SESSION_HANDLE session);

// The objects of one class with this CKA_LABEL.
std::vector<CK_OBJECT_HANDLE> objectsLabelled(
    PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const Bytes& label);

// openssl can load its GOST engine (key containers are enciphered with it).
bool gostEngineAvailable();
// A token key container: `plain` enciphered under the key material of `afrl` the way token
// software writes it (GOST 28147-89 CFB, CryptoPro-A, key meshing), by the openssl gost engine.
Bytes encipherKeyContainer(const TempDir& folder, const Bytes& afrl, const Bytes& plain);

} // namespace orvo::test
