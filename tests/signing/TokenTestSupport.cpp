/*
 * Wraps PKCS11Manager for the token tests. A slot is found by the label of its token, and
 * LoggedInSession opens a session there, logs in, and undoes both at scope end. objectSnapshot and
 * objectsLabelled read a token through such a session's handle. encipherKeyContainer runs openssl
 * twice in the given folder: once to digest the key material and once to encipher with that digest
 * as the key.
 */
#include "TokenTestSupport.h"

#include "signing/SigningService.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

namespace orvo::test
{

CK_SLOT_ID slotOf(PKCS11Manager& manager, const std::string& tokenLabel)
{
    // The first slot in getSlots order whose present token carries the label wins, and the throw
    // reports a label found on no token.
    for (const auto& slot : manager.getSlots()) {
        if (slot.isTokenPresent && manager.getTokenInfo(slot.slotID).label == tokenLabel)
            return slot.slotID;
    }
    throw std::runtime_error("no token labelled " + tokenLabel);
}

LoggedInSession::LoggedInSession(PKCS11Manager& manager, const std::string& tokenLabel, const std::string& pin)
    : manager_(manager)
    , handle_(manager.openSession(slotOf(manager, tokenLabel)))
{
    manager_.login(handle_, pin);
}

LoggedInSession::~LoggedInSession()
{
    // Errors are swallowed because an exception that leaves a destructor during stack unwinding
    // would end the process.
    try {
        manager_.logout(handle_);
        manager_.closeSession(handle_);
    } catch (const std::exception&) {
    }
}

std::string thumbprintOf(const SoftHSMKeyPair& pair)
{
    return SigningService::thumbprintOf(pair.certificateDER);
}

std::string withColons(const std::string& thumbprint)
{
    std::string text;
    // Takes two characters per step and puts a colon before every pair but the first, so "A1B2C3"
    // becomes "a1:b2:c3".
    for (std::size_t i = 0; i < thumbprint.size(); i += 2)
        text += (i ? ":" : "") + thumbprint.substr(i, 2);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::multiset<std::string> objectSnapshot(PKCS11Manager& manager, CK_SESSION_HANDLE session)
{
    // A multiset, so two identical objects give two lines, and a doubled or lost copy changes the
    // comparison.
    std::multiset<std::string> lines;
    for (const CK_OBJECT_HANDLE object : manager.findObjects(session, {})) {
        PKCS11AttributeMap values
            = manager.getObjectAttributes(session, object, { CKA_CLASS, CKA_ID, CKA_LABEL, CKA_VALUE });
        // The value goes in as a SHA-1 so each line stays short, while any change to the value
        // still shows.
        lines.insert(toHex(values[CKA_CLASS]) + "|" + toHex(values[CKA_ID]) + "|" + toHex(values[CKA_LABEL]) + "|"
            + toHex(SigningService::sha1Hash(values[CKA_VALUE])));
    }
    return lines;
}

std::vector<CK_OBJECT_HANDLE> objectsLabelled(
    PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const Bytes& label)
{
    return manager.findObjects(session, { PKCS11Attribute::ulong(CKA_CLASS, objectClass), { CKA_LABEL, label } });
}

bool gostEngineAvailable()
{
    // An exit code of zero is the only sign taken that the engine loaded.
    return runProcess({ "/usr/bin/openssl", "engine", "gost" }).exitCode == 0;
}

Bytes encipherKeyContainer(const TempDir& folder, const Bytes& afrl, const Bytes& plain)
{
    // The key is the GOST R 34.11-94 digest of AFRL [32,36) || [40,56) || [120,184); the IV is AFRL [40,48).
    Bytes keyInput(afrl.begin() + 32, afrl.begin() + 36);
    // afrl must hold at least 184 bytes, or these ranges run past its end.
    keyInput.insert(keyInput.end(), afrl.begin() + 40, afrl.begin() + 56);
    keyInput.insert(keyInput.end(), afrl.begin() + 120, afrl.begin() + 184);
    folder.write("key-input.bin", keyInput);
    const auto digest = runOpenSSL({ "dgst", "-engine", "gost", "-md_gost94", "key-input.bin" }, folder.path());
    // openssl dgst prints the hex digest after "= ". Its first 64 hex characters are the 32-byte
    // key passed to -K below.
    const auto marker = digest.out.find("= ");
    if (marker == std::string::npos)
        throw std::runtime_error("no GOST digest: " + digest.out);
    folder.write("plain.bin", plain);
    runOpenSSL({ "enc", "-engine", "gost", "-gost89", "-K", digest.out.substr(marker + 2, 64), "-iv",
                   toHex(Bytes(afrl.begin() + 40, afrl.begin() + 48)), "-in", "plain.bin", "-out", "eck.bin" },
        folder.path(), { { "CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-A-ParamSet" } });
    return folder.read("eck.bin");
}

} // namespace orvo::test
