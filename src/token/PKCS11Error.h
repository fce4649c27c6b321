// The error every token operation throws: a kind, the module's return code or a message, and
// the texts shown for them.
#pragma once

#include "core/Models.h"
#include "token/PKCS11Definitions.h"
#include "token/SigningPIN.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo
{

// What a user is told of a token's trouble, in English: the keys of the translation table, said by
// every layer that tells it.
namespace tokenTroubleText
{
inline constexpr std::string_view notConnected = "The token is not connected. Connect it, log in and try again.";
inline constexpr std::string_view noAnswer = "The token did not answer. Reconnect it, log in and try again.";
inline constexpr std::string_view refused = "The token refused the operation. Remove it, insert it again and retry.";
// A token found gone after an operation failed on it.
inline constexpr std::string_view removed = tokenRemovedText;
// A login the token refused for another reason than the PIN: never told as a wrong PIN.
inline constexpr std::string_view loginRefused = "The token refused the login.";
} // namespace tokenTroubleText

// Why the token refused a login with the PIN, in the same way (a locked PIN: pinLockedMessage).
namespace pinRefusalText
{
inline constexpr std::string_view expired = "PIN has expired. Please change your PIN.";
} // namespace pinRefusalText

class PKCS11Error : public std::runtime_error
{
public:
    enum class Kind {
        initializationFailed,
        sessionFailed,
        loginFailed,
        attributeError,
        signatureFailed,
        xpcConnectionFailed,
        deviceError,
        unknown,
        libraryNotFound,
        noSlots,
        noTokens,
        objectNotFound,
        tokenNotInitialized,
    };

    static PKCS11Error initializationFailed(CK_RV code) { return { Kind::initializationFailed, code, {} }; }
    static PKCS11Error sessionFailed(CK_RV code) { return { Kind::sessionFailed, code, {} }; }
    static PKCS11Error loginFailed(CK_RV code) { return { Kind::loginFailed, code, {} }; }
    static PKCS11Error attributeError(CK_RV code) { return { Kind::attributeError, code, {} }; }
    static PKCS11Error signatureFailed(CK_RV code) { return { Kind::signatureFailed, code, {} }; }
    static PKCS11Error xpcConnectionFailed(std::string message)
    {
        return { Kind::xpcConnectionFailed, 0, std::move(message) };
    }
    static PKCS11Error deviceError(CK_RV code) { return { Kind::deviceError, code, {} }; }
    static PKCS11Error unknown(std::string message) { return { Kind::unknown, 0, std::move(message) }; }
    // The same for a failed call whose code the message names, so that tokenTrouble can judge it.
    static PKCS11Error unknown(std::string message, CK_RV code) { return { Kind::unknown, code, std::move(message) }; }
    static PKCS11Error libraryNotFound() { return { Kind::libraryNotFound, 0, {} }; }
    static PKCS11Error noSlots() { return { Kind::noSlots, 0, {} }; }
    static PKCS11Error noTokens() { return { Kind::noTokens, 0, {} }; }
    static PKCS11Error objectNotFound() { return { Kind::objectNotFound, 0, {} }; }
    static PKCS11Error tokenNotInitialized() { return { Kind::tokenNotInitialized, 0, {} }; }

    Kind kind() const { return kind_; }
    // The module's return code; 0 for the kinds that carry none.
    CK_RV code() const { return code_; }
    // The message of `unknown` and `xpcConnectionFailed`; empty for the others.
    const std::string& message() const { return message_; }
    // The text for users, e.g. "Login failed: PIN incorrect (0xA0)"; what() returns the same.
    std::string errorDescription() const { return what(); }

    // What a user can do about an error of the token itself rather than of the request: the token
    // is gone, its session or a handle found in it is no longer valid, or it did not answer. None
    // for other errors (a wrong PIN, a refused mechanism, a missing object, ...).
    std::optional<std::string> tokenTrouble() const;
    // Whether the token no longer holds the login of the session the error came from: the session
    // or the token is gone, or the token lost its login (a reset, a suspend, another program).
    static bool endsLogin(CK_RV code);
    bool endsLogin() const { return endsLogin(code_); }
    // The words a page or a person is given: what went wrong and what to do, never the module's
    // numbers (errorDescription() keeps them, for the debug log).
    std::string publicText() const;
    // Text of a return code: a fixed name for the codes the agent knows, else "0x" + lower-case hex.
    static std::string describeError(CK_RV code);
    // "0x" followed by lower-case hexadecimal digits without leading zeros.
    static std::string hexCode(CK_RV code);

private:
    PKCS11Error(Kind kind, CK_RV code, std::string message);
    Kind kind_;
    CK_RV code_;
    std::string message_;
};

// The words for a failed token operation a page or a person is told of: a token error's
// publicText(), with the smart-card service's absence named when that is why (its number goes to
// the debug log); any other error's own text.
std::string tokenFailureText(const std::exception& error);

} // namespace orvo
