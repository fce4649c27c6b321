#include "token/LoginStrategy.h"

#include "core/Log.h"
#include "token/PINGate.h"
#include "token/SigningPIN.h"

#include <chrono>
#include <thread>

namespace orvo
{

TarvikLoginStrategy::TarvikLoginStrategy(PKCS11Manager& pkcs11Manager)
    : pkcs11Manager_(pkcs11Manager)
{
}

namespace
{

// A module may still hold the card it had before a pull and answer so for a fresh session, until
// it looks at the reader again (OpenSC looks at most once a second). The PIN did not reach the
// new card then, so presenting it again costs no try.
bool heldAnEarlierCard(const std::exception& error)
{
    const auto* pkcs11 = dynamic_cast<const PKCS11Error*>(&error);
    if (!pkcs11)
        return false;
    const CK_RV code = pkcs11->code();
    return code == CKR_DEVICE_REMOVED || code == CKR_SESSION_HANDLE_INVALID || code == CKR_SESSION_CLOSED;
}

void closeQuietly(PKCS11Manager& manager, CK_SESSION_HANDLE session)
{
    try {
        manager.closeSession(session);
    } catch (const std::exception& closeError) {
        Log::debug("⚠️ Closing the failed login's session failed:", closeError.what());
    }
}

// The token's flags once it refused a PIN (its tries counted down); none read: 0.
std::uint64_t flagsAfterRefusal(PKCS11Manager& manager, std::uint64_t slotID)
{
    try {
        return manager.getTokenInfo(slotID).flags;
    } catch (const std::exception&) {
        return 0;
    }
}

constexpr auto cardLookAgainFor = std::chrono::milliseconds(1500);
constexpr auto cardLookAgainEvery = std::chrono::milliseconds(250);

} // namespace

AuthenticationResult TarvikLoginStrategy::authenticate(const AuthenticationContext& context)
{
    const TimePoint timestamp = Clock::now();
    const auto lookAgainUntil = std::chrono::steady_clock::now() + cardLookAgainFor;
    for (;;) {
        bool earlierCard = false;
        AuthenticationResult result = attempt(context, timestamp, earlierCard);
        if (!earlierCard || std::chrono::steady_clock::now() >= lookAgainUntil)
            return result;
        Log::debug("🔌 The module still held the card it had before: looking at the reader again");
        std::this_thread::sleep_for(cardLookAgainEvery);
        try {
            pkcs11Manager_.getSlots();
        } catch (const std::exception& error) {
            Log::debug("⚠️ Listing the slots again failed:", error.what());
        }
    }
}

AuthenticationResult TarvikLoginStrategy::attempt(
    const AuthenticationContext& context, TimePoint timestamp, bool& earlierCard)
{
    // Whether a session was opened is its own flag: 0 is no valid handle, but a faulty module may
    // still hand it back with CKR_OK, and that session must be closed too.
    bool sessionOpened = false;
    CK_SESSION_HANDLE session = 0;
    std::string tokenKey; // set once the token's record is read
    tokenTrouble_.reset();
    try {
        pkcs11Manager_.initialize();
        session = pkcs11Manager_.openSession(context.slotID);
        sessionOpened = true;
        const TokenInfo before = pkcs11Manager_.getTokenInfo(context.slotID);
        tokenKey = RefusedPINs::tokenKey(context.slotID, before);
        if (std::optional<AuthenticationError> refusal = refusalBeforeLogin(context, before, tokenKey)) {
            closeQuietly(pkcs11Manager_, session);
            return AuthenticationResult { false, std::nullopt, std::nullopt, std::move(*refusal), timestamp };
        }
        // The PIN must pass the token itself; a login it kept from before proves nothing.
        pkcs11Manager_.verifyPIN(session, context.pin);
        TokenInfo token = pkcs11Manager_.getTokenInfo(context.slotID);
        if (context.refused)
            context.refused->accepted(tokenKey, context.pin, token.flags);
        return AuthenticationResult { true, std::move(token), session, std::nullopt, timestamp };
    } catch (const std::exception& error) {
        earlierCard = sessionOpened && heldAnEarlierCard(error);
        if (const auto* pkcs11 = dynamic_cast<const PKCS11Error*>(&error); pkcs11 && context.refused
            && !tokenKey.empty() && (pkcs11->code() == CKR_PIN_INCORRECT || pkcs11->code() == CKR_PIN_INVALID))
            context.refused->refused(tokenKey, context.pin, flagsAfterRefusal(pkcs11Manager_, context.slotID));
        // A refused PIN is no trouble of the token's: tokenTrouble() answers none for it.
        if (const auto* pkcs11 = dynamic_cast<const PKCS11Error*>(&error))
            tokenTrouble_ = pkcs11->tokenTrouble();
        if (sessionOpened)
            closeQuietly(pkcs11Manager_, session);
        return AuthenticationResult { false, std::nullopt, std::nullopt, mapError(error), timestamp };
    }
}

std::optional<AuthenticationError> TarvikLoginStrategy::refusalBeforeLogin(
    const AuthenticationContext& context, const TokenInfo& token, const std::string& tokenKey)
{
    switch (pinRefusedBeforeToken(token, context.pin, context.entry, context.refused, tokenKey).value_or(CKR_OK)) {
    case CKR_PIN_LOCKED:
        Log::debug("🔐 The token's PIN is locked: no PIN presented");
        return AuthenticationError::pinLocked(std::string(pinLockedMessage));
    case CKR_PIN_LEN_RANGE:
        Log::debug("🔐 PIN outside the token's bounds (" + token.pinBounds.range() + "): not presented");
        return AuthenticationError::pinOutsideBounds(token.pinBounds);
    case CKR_PIN_INCORRECT:
        Log::debug("🔐 The token refused this very PIN last: not presented again");
        return AuthenticationError::invalidPIN();
    default:
        break;
    }
    return std::nullopt;
}

AuthenticationError TarvikLoginStrategy::mapError(const std::exception& error)
{
    const auto* pkcs11 = dynamic_cast<const PKCS11Error*>(&error);
    if (!pkcs11)
        return AuthenticationError::unknown(error.what());

    // The module's number goes to the debug log; the texts are words a page may be given.
    Log::debug("🔐 Login failed:", pkcs11->errorDescription());
    using Kind = PKCS11Error::Kind;
    switch (pkcs11->kind()) {
    case Kind::initializationFailed:
        return AuthenticationError::initializationFailed(pkcs11->errorDescription());
    case Kind::sessionFailed:
        return AuthenticationError::sessionError(pkcs11->publicText());
    case Kind::loginFailed:
        switch (pkcs11->code()) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
            return AuthenticationError::invalidPIN();
        case CKR_PIN_LOCKED:
            return AuthenticationError::pinLocked(std::string(pinLockedMessage));
        case CKR_USER_PIN_NOT_INITIALIZED:
            return AuthenticationError::sessionError(
                "User PIN is not initialized on this token. Please initialize the token first.");
        case CKR_USER_ALREADY_LOGGED_IN:
            return AuthenticationError::sessionError("User already logged in");
        case CKR_PIN_EXPIRED:
            return AuthenticationError::sessionError(std::string(pinRefusalText::expired));
        case CKR_PIN_LEN_RANGE:
            return AuthenticationError::sessionError("PIN length is invalid");
        default:
            return AuthenticationError::sessionError(pkcs11->publicText());
        }
    case Kind::deviceError:
        return AuthenticationError::sessionError("Token communication error. Please try:\n"
                                                 "1. Reconnect the token\n"
                                                 "2. Check if the token is properly inserted\n"
                                                 "3. Restart the application");
    case Kind::tokenNotInitialized:
        return AuthenticationError::sessionError(
            "Token is not initialized. Please use the Harvane TokenWarden tool to initialize your token.");
    default:
        return AuthenticationError::sessionError(pkcs11->publicText());
    }
}

} // namespace orvo
