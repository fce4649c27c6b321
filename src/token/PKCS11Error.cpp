/*
 * Turns a kind and a module return code into two texts: the detailed one, fixed at construction as
 * what(), which carries the code's name or hex, and publicText(), the words shown to users, which
 * carry no numbers. publicText() first asks tokenTrouble() whether the code says the token is
 * gone, silent or out of session, and only then uses wording chosen by kind. tokenFailureText() is
 * the way in for any caught exception: other errors keep their own what(), and start-up failures
 * are reworded when the smart-card service cannot be reached.
 */
#include "token/PKCS11Error.h"

#include "core/Log.h"
#include "token/PCSCService.h"

#include <algorithm>
#include <cstdio>

namespace orvo
{

namespace
{

// Builds the what() text once, in the constructor: kinds that carry a code append
// describeError(code), kinds built from a message append the message, and the rest are fixed
// sentences. For example, loginFailed with 0xA0 gives "Login failed: PIN incorrect (0xA0)".
std::string describe(PKCS11Error::Kind kind, CK_RV code, const std::string& message)
{
    using Kind = PKCS11Error::Kind;
    switch (kind) {
    case Kind::initializationFailed:
        return "PKCS#11 initialization failed: " + PKCS11Error::describeError(code);
    case Kind::sessionFailed:
        return "Session error: " + PKCS11Error::describeError(code);
    case Kind::loginFailed:
        return "Login failed: " + PKCS11Error::describeError(code);
    case Kind::attributeError:
        return "Attribute operation failed: " + PKCS11Error::describeError(code);
    case Kind::signatureFailed:
        return "Signature operation failed: " + PKCS11Error::describeError(code);
    case Kind::xpcConnectionFailed:
        return "XPC Connection Failed: " + message;
    case Kind::deviceError:
        return "Device error: " + PKCS11Error::describeError(code)
            + ". The token may need to be reinserted or initialized.";
    case Kind::unknown:
        return "Unknown error: " + message;
    case Kind::libraryNotFound:
        return "PKCS#11 library not found. Please install the Tarvik driver.";
    case Kind::noSlots:
        return "No PKCS#11 slots available. Please connect your token.";
    case Kind::noTokens:
        return "No tokens found. Please insert your Tarvik token.";
    case Kind::objectNotFound:
        return "Object not found on token";
    case Kind::tokenNotInitialized:
        return "Token is not initialized. Please use the manufacturer's tool to initialize the token.";
    }
    // Reached only for a Kind value outside the enumerators, because every enumerator returns
    // above.
    return "Unknown error: " + message;
}

} // namespace

// The base class is initialised first, so describe() sees message before the member initialiser
// moves it into message_.
PKCS11Error::PKCS11Error(Kind kind, CK_RV code, std::string message)
    : std::runtime_error(describe(kind, code, message))
    , kind_(kind)
    , code_(code)
    , message_(std::move(message))
{
}

std::string PKCS11Error::hexCode(CK_RV code)
{
    // "0x" plus at most 16 hex digits for a 64-bit code plus the terminator makes 19 bytes, which
    // fits in 24; 0xC0, for example, prints as "0xc0".
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", code);
    return text;
}

std::string PKCS11Error::describeError(CK_RV code)
{
    switch (code) {
    case CKR_OK:
        return "OK";
    case CKR_GENERAL_ERROR:
        return "General error (0x5) - Token communication failed";
    case CKR_DEVICE_ERROR:
        return "Device error (0x30) - Token malfunction";
    case CKR_DEVICE_MEMORY:
        return "Device memory error (0x31)";
    case CKR_PIN_INCORRECT:
        return "PIN incorrect (0xA0)";
    case CKR_PIN_LOCKED:
        return "PIN locked (0xA4)";
    case CKR_PIN_EXPIRED:
        return "PIN expired (0xA3)";
    case CKR_PIN_INVALID:
        return "PIN invalid (0xA1)";
    case CKR_PIN_LEN_RANGE:
        return "PIN length out of range (0xA2)";
    case CKR_USER_ALREADY_LOGGED_IN:
        return "User already logged in (0x100)";
    case CKR_USER_NOT_LOGGED_IN:
        return "User not logged in (0x101)";
    case CKR_USER_PIN_NOT_INITIALIZED:
        return "User PIN not initialized (0x102)";
    case CKR_SESSION_HANDLE_INVALID:
        return "Session handle invalid (0xB3)";
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return "Library not initialized (0x190)";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED:
        return "Library already initialized (0x191)";
    // Codes with no fixed name, such as CKR_SIGNATURE_INVALID, come back as bare hex: "0xc0".
    default:
        return hexCode(code);
    }
}

std::optional<std::string> PKCS11Error::tokenTrouble() const
{
    // The code is checked before the kind, so a loginFailed or unknown error whose code is
    // CKR_DEVICE_REMOVED still reads as a disconnected token.
    switch (code_) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SLOT_ID_INVALID:
        return std::string(tokenTroubleText::notConnected);
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
        return "The token session has ended. Log in to the token again and try again.";
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
        return std::string(tokenTroubleText::noAnswer);
    default:
        break;
    }
    // A deviceError whose code matches none of the cases above, such as CKR_GENERAL_ERROR, is
    // still reported as a token that did not answer.
    if (kind_ == Kind::deviceError)
        return std::string(tokenTroubleText::noAnswer);
    return std::nullopt;
}

bool PKCS11Error::endsLogin(CK_RV code)
{
    // Narrower than tokenTrouble: an invalid object or key handle, or a device error, does not
    // count as a lost login on its own.
    switch (code) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_USER_NOT_LOGGED_IN:
        return true;
    default:
        return false;
    }
}

std::string PKCS11Error::publicText() const
{
    // Token trouble takes precedence over the kind, so a session lost during a login is never
    // shown as a wrong PIN.
    if (std::optional<std::string> trouble = tokenTrouble())
        return *trouble;
    switch (kind_) {
    case Kind::loginFailed:
        switch (code_) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
            return "Wrong PIN";
        case CKR_PIN_LOCKED:
            return std::string(pinLockedMessage);
        case CKR_PIN_EXPIRED:
            return std::string(pinRefusalText::expired);
        case CKR_PIN_LEN_RANGE:
            return "PIN length is invalid";
        default:
            return std::string(tokenTroubleText::loginRefused);
        }
    case Kind::signatureFailed:
        return "The token refused to sign.";
    case Kind::unknown:
        // A driver's own words stand when they carry no number ("No card present in reader").
        if (std::none_of(message_.begin(), message_.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return what();
        // A message without digits, such as "Not initialized", is shown as what(), "Unknown error:
        // Not initialized"; a message with any digit, such as one that names a return code, gets
        // the generic refusal instead.
        return std::string(tokenTroubleText::refused);
    case Kind::initializationFailed:
    case Kind::sessionFailed:
    case Kind::attributeError:
    case Kind::xpcConnectionFailed:
    case Kind::deviceError:
        return std::string(tokenTroubleText::refused);
    case Kind::libraryNotFound:
    case Kind::noSlots:
    case Kind::noTokens:
    case Kind::objectNotFound:
    case Kind::tokenNotInitialized:
        break;
    }
    // These kinds carry no number.
    return what();
}

std::string tokenFailureText(const std::exception& error)
{
    // Only PKCS11Error carries a kind and a code; any other exception returns its what()
    // unchanged.
    const auto* token = dynamic_cast<const PKCS11Error*>(&error);
    if (!token)
        return error.what();
    Log::debug("🔐", "Token operation failed:", token->errorDescription());
    // A driver that cannot reach pcscd fails to start, or starts without slots or tokens.
    switch (token->kind()) {
    case PKCS11Error::Kind::initializationFailed:
    case PKCS11Error::Kind::noSlots:
    case PKCS11Error::Kind::noTokens:
        // A non-null text from PCSCService replaces the token's own words; a null one leaves the
        // choice to publicText().
        if (const char* unreachable = PCSCService::unreachableText(PCSCService::state()))
            return unreachable;
        break;
    default:
        break;
    }
    return token->publicText();
}

} // namespace orvo
