// A token login from start to end (load, open session, present the PIN, read the token), with
// every failure turned into a readable login error.
#pragma once

#include "core/Constants.h"
#include "core/Models.h"
#include "token/PKCS11Manager.h"
#include "token/RefusedPINs.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace orvo
{

struct AuthenticationContext {
    std::uint64_t slotID = 0;
    std::string pin;
    // Carried for strategies; TarvikLoginStrategy reads neither.
    double timeout = Constants::PKCS11::defaultTimeout;
    int retryCount = Constants::PKCS11::defaultRetryCount;
    // How the PIN came, and the tokens' last refused PINs: a carried PIN its token just refused is
    // not sent again. Without `refused` every PIN is sent.
    PINEntry entry = PINEntry::carried;
    RefusedPINs* refused = nullptr;
};

class LoginStrategy
{
public:
    virtual ~LoginStrategy() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // Blocking: callers run it off the main thread.
    virtual AuthenticationResult authenticate(const AuthenticationContext& context) = 0;
};

class TarvikLoginStrategy : public LoginStrategy
{
public:
    explicit TarvikLoginStrategy(PKCS11Manager& pkcs11Manager = PKCS11Manager::shared());

    std::string name() const override { return "Tarvik Token"; }
    std::string description() const override { return "Login to Tarvik/Norvik token"; }
    // Never throws. On success the session stays open and logged in and belongs to the caller;
    // on failure no session of this call is left open.
    AuthenticationResult authenticate(const AuthenticationContext& context) override;

    // The login error for a failure of the PKCS#11 layer (or any other exception).
    static AuthenticationError mapError(const std::exception& error);

    // After a failed authenticate(): what the user can do when the token itself failed (gone,
    // session ended, no answer) rather than refusing the PIN; none otherwise.
    const std::optional<std::string>& tokenTrouble() const { return tokenTrouble_; }

private:
    // One open, PIN and read; `earlierCard` says the module answered for a card it no longer has.
    AuthenticationResult attempt(const AuthenticationContext& context, TimePoint timestamp, bool& earlierCard);
    // Why the PIN must not reach the token at all (its PIN locked, the PIN outside its bounds or
    // just refused by it); none when it may go.
    static std::optional<AuthenticationError> refusalBeforeLogin(
        const AuthenticationContext& context, const TokenInfo& token, const std::string& tokenKey);

    PKCS11Manager& pkcs11Manager_;
    std::optional<std::string> tokenTrouble_;
};

} // namespace orvo
