// The application's one token login: who is logged in, on which session, when the session logs
// itself out, and which PIN a signature may go on with.
#pragma once

#include "core/Models.h"
#include "platform/KeychainService.h"
#include "token/PINPrompt.h"
#include "token/PKCS11Manager.h"
#include "token/SigningPIN.h"
#include "token/TokenLease.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo
{

// How long a login lasts before the agent logs the user out.
struct SessionPolicy {
    bool autoLogoutEnabled = true;
    int defaultMinutes = 2;
    std::optional<int> extendedMinutes;

    // extendedMinutes when asked for and offered, else defaultMinutes.
    int minutes(bool extended) const { return extended && extendedMinutes ? *extendedMinutes : defaultMinutes; }

    static SessionPolicy standard() { return { true, 2, std::nullopt }; }
    // The policy of the application's own screens.
    static SessionPolicy classic() { return { true, 10, std::nullopt }; }
    static SessionPolicy extended() { return { true, 2, 60 }; }
};

// A running auto-logout timer; dropping it cancels the timer.
class SessionTimer
{
public:
    virtual ~SessionTimer() = default;
};

// Time for the session time-out: the real clock, or a test clock that is moved by hand.
class SessionClock
{
public:
    virtual ~SessionClock() = default;
    virtual TimePoint now() const = 0;
    // Calls `fire` once on the calling (main) thread after `delay`, unless the timer is dropped first.
    virtual std::unique_ptr<SessionTimer> schedule(std::chrono::milliseconds delay, std::function<void()> fire) = 0;

    static SessionClock& system();
};

// Failures of slot listing for the login screen: domain "AuthService" with a code.
class AuthServiceError : public std::runtime_error
{
public:
    AuthServiceError(int code, const std::string& description)
        : std::runtime_error(description)
        , code_(code)
    {
    }
    static constexpr const char* domain = "AuthService";
    int code() const { return code_; }

private:
    int code_;
};

// The answer to a signing request's PIN step. With `proceed`, the lease holds the login's session
// for the signature: no login, logout or PIN check can come between the key lookup and C_Sign
// while it is held. `session` and `token` are the login the PIN was checked on.
struct SigningGrant {
    SigningPINOutcome outcome = SigningPINOutcome::notLoggedIn;
    TokenLease lease;
    std::uint64_t session = 0;
    TokenInfo token;
    std::string message; // with tokenError: what the user can do about it
};

class AuthenticationService : public QObject
{
    Q_OBJECT
public:
    // Request-supplied PINs are refused after this many wrong ones in a row, until a PIN is
    // accepted through the dialog or the login screen.
    static constexpr int requestPINFailureLimit = 3;
    // Longest auto-logout armed; longer requests are cut to it.
    static constexpr int maximumSessionMinutes = 24 * 60;

    AuthenticationService(
        PKCS11Manager& pkcs11Manager, KeychainService& keychain, SessionClock& clock, QObject* parent = nullptr);
    ~AuthenticationService() override;

    // The weak PINs a user must change after logging in with one (exact text comparison).
    static const std::set<std::string>& defaultPINs();

    bool isAuthenticated() const { return isAuthenticated_; }
    const std::optional<TokenInfo>& currentToken() const { return currentToken_; }
    std::optional<std::uint64_t> currentSessionID() const { return currentSessionID_; }
    const std::optional<AuthenticationError>& authenticationError() const { return authenticationError_; }
    // The token of the login (or of the last one) was found gone; cleared by the next login.
    bool tokenRemoved() const { return tokenRemoved_; }
    // The token monitor saw it go: the window says so at once, before the logout ends.
    void markTokenRemoved();
    // After a failed call on the login's token: whether the token is gone (then marked so). A
    // removed token answers anything (a general error, even a wrong PIN), so a form asks this
    // before it blames the PIN.
    QCoro::Task<bool> confirmTokenRemoved();
    bool isLoading() const { return isLoading_; }
    bool requiresPINChange() const { return requiresPINChange_; }
    std::optional<TimePoint> sessionExpiresAt() const { return sessionExpiresAt_; }
    std::optional<double> sessionTotalSeconds() const { return sessionTotalSeconds_; }

    // Logs in to the token in the slot. A session held before is logged out and closed first;
    // the outcome is read from the state. Does not arm the auto-logout.
    QCoro::Task<> authenticate(std::uint64_t slotID, std::string pin);
    // The same with a PIN a request supplied. Once the token's request PINs are refused the token
    // is not touched and the answer is false; a wrong PIN counts toward that refusal (authenticate()
    // counts nothing, since its PINs come from the user). The outcome is read from the state.
    QCoro::Task<bool> authenticateWithRequestPIN(std::uint64_t slotID, std::string pin);
    // Arms the auto-logout after `minutes` (at least 1, at most maximumSessionMinutes),
    // replacing a pending one.
    void startSessionTimeout(int minutes);
    // Logs the token out, closes the session and clears the login. Never fails.
    QCoro::Task<> logout();
    // The slots for the login screen; throws AuthServiceError or PKCS11Error.
    QCoro::Task<std::vector<SlotData>> getAvailableSlots();

    // Whether a token signature may go on. Not silent (or untrusted): the dialog asks and the
    // typed PIN is verified. Silent with a PIN: that PIN is verified. Silent without: go on only
    // when logged in.
    QCoro::Task<SigningPINOutcome> resolveSigningPIN(
        bool silent, std::optional<std::string> providedPIN, SigningRequester requester);
    // The same, keeping the token for the signature that follows: with `proceed` the grant holds
    // a lease on the login's session, to be dropped once the signature is made. A request PIN equal
    // to the one the login was made with is not checked on the token again.
    // `key` names the certificate that will sign, when the caller knows it, for the dialog.
    QCoro::Task<SigningGrant> authorizeSigning(bool silent, std::optional<std::string> providedPIN,
        SigningRequester requester, PINKeyDescription key = {});
    // A lease on the login as it stands, for a signature that needs no PIN step; notLoggedIn when
    // nobody is logged in.
    QCoro::Task<SigningGrant> holdLogin();
    // Whether a request PIN is the one the current login was made with (and so passes the PIN
    // step without reaching the token).
    bool isCurrentLoginPIN(const std::string& pin) const { return isAuthenticated_ && isLoginPIN(pin); }
    // Operations waiting for the token: PIN checks and logins waiting for signatures to end, and
    // signatures waiting behind them.
    std::size_t tokenWaiters() const { return lock_->waiting(); }
    // Shows the dialog once and verifies the typed PIN on the token.
    QCoro::Task<SigningPINResult> requestAndVerifyPINForSigning(SigningRequester requester = SigningRequester::local(),
        PINRequestContext::Purpose purpose = PINRequestContext::Purpose::signing);
    // Checks the PIN on the token: logs the login's session out and in again with it, or logs in
    // on demand when nobody is logged in. A check that cannot end the login first fails. A wrong
    // PIN ends the login (logging in again with the kept PIN would reset the token's count of
    // wrong PINs); a session lost for another reason is logged in again with the kept PIN.
    QCoro::Task<bool> verifyPINForSigning(std::string pin);

    // The auto-logout that an on-demand login for signing arms.
    void setSigningSessionPolicy(SessionPolicy policy) { signingSessionPolicy_ = policy; }
    const SessionPolicy& signingSessionPolicy() const { return signingSessionPolicy_; }
    // The prompt asked for signing PINs; without one, signing-PIN requests are cancelled.
    void setPINPrompt(PINPrompt* prompt) { prompt_ = prompt; }

    // Wrong request PINs in a row for one token, named by requestPINCounter (its serial number
    // when it has one); they count per token, so another token's login neither adds to nor lifts
    // a token's refusal.
    int requestPINFailureStreak(const std::string& counter) const;
    bool requestPINsRefused(const std::string& counter) const
    {
        return requestPINFailureStreak(counter) >= requestPINFailureLimit;
    }
    // The serial number, or for a token whose serial is blank its slot and label: a blank serial
    // must not let request PINs escape the count.
    static std::string requestPINCounter(std::uint64_t slotID, const TokenInfo& token);

signals:
    // isAuthenticated, currentToken, currentSessionID, authenticationError or requiresPINChange changed.
    void authenticationStateChanged();
    void loadingChanged(bool isLoading);
    // sessionExpiresAt / sessionTotalSeconds changed.
    void sessionTimeoutChanged();

private:
    // failed: the token refused the login for another reason than the PIN; tokenError: the token
    // itself failed (tokenTrouble_ says how).
    enum class Verification { verified, wrongPIN, failed, tokenError, noToken };
    class LockGuard;
    // The token a signing PIN goes to: the logged-in one, else the first token present.
    struct SigningTarget {
        std::uint64_t slotID = 0;
        std::string serial; // the token's requestPINCounter
    };

    // The login as it stands, held by `lease`; notLoggedIn when there is none.
    SigningGrant grantOn(TokenLease lease) const;
    // The grant of a check that did not verify.
    SigningGrant refusal(Verification verification) const;
    QCoro::Task<SigningGrant> checkRequestPIN(std::string pin);
    // Shows the dialog and verifies the typed PIN; `typed` receives it once verified.
    QCoro::Task<SigningGrant> askAndVerifyPIN(SigningRequester requester, PINRequestContext::Purpose purpose,
        std::string* typed, PINKeyDescription key = {});
    // A PIN typed in the open dialog, checked while it stays open. The grant of an accepted one
    // waits in `accepted` for the caller.
    struct DialogCheck {
        std::optional<SigningGrant> grant;
        std::string pin;
    };
    QCoro::Task<PINCheck> checkDialogPIN(std::string pin, std::shared_ptr<DialogCheck> accepted);
    void rememberLoginPIN(const std::string& pin);
    bool isLoginPIN(const std::string& pin) const;
    QCoro::Task<> loginLocked(std::uint64_t slotID, std::string pin);
    QCoro::Task<> logoutLocked();
    // Logs out and closes the held session, if any, and forgets it.
    QCoro::Task<> closeHeldSession();
    QCoro::Task<std::optional<SigningTarget>> signingTarget();
    // Checks the PIN on the login's session, or logs in on demand (in `slot` when given, else in
    // the first slot with a token) when nobody is logged in.
    QCoro::Task<Verification> verifyLocked(std::string pin, std::optional<std::uint64_t> slot = std::nullopt);
    QCoro::Task<Verification> establishSigningSession(std::string pin, std::optional<std::uint64_t> slot);
    QCoro::Task<bool> sessionIsLoggedIn(std::uint64_t sessionID);
    // The token flags of the slot's token; none when the slot holds no token that answers.
    QCoro::Task<std::optional<std::uint64_t>> presentTokenFlags(std::uint64_t slotID);
    QCoro::Task<bool> restoreSessionWithSavedPIN(std::uint64_t sessionID, TokenInfo token);
    // A PIN accepted through the dialog or the login screen lifts its token's refusal.
    void acceptedByUser();
    void cancelSessionTimeout();
    // The auto-logout of the time-out armed as `armed`, unless that one was cancelled or replaced.
    QCoro::Task<> autoLogout(std::uint64_t armed);
    QCoro::Task<> savePIN(std::string pin, TokenInfo token);

    PKCS11Manager& pkcs11Manager_;
    KeychainService& keychain_;
    SessionClock& clock_;
    PINPrompt* prompt_ = nullptr;
    std::shared_ptr<TokenAccessLock> lock_;

    bool isAuthenticated_ = false;
    bool tokenRemoved_ = false;
    std::optional<TokenInfo> currentToken_;
    std::optional<std::uint64_t> currentSessionID_;
    std::optional<AuthenticationError> authenticationError_;
    bool isLoading_ = false;
    bool requiresPINChange_ = false;
    std::unique_ptr<SessionTimer> sessionTimeoutTimer_;
    std::uint64_t sessionTimeoutGeneration_ = 0; // changes whenever the time-out is cancelled or armed
    std::optional<TimePoint> sessionExpiresAt_;
    std::optional<double> sessionTotalSeconds_;
    SessionPolicy signingSessionPolicy_ = SessionPolicy::classic();
    std::map<std::string, int> wrongRequestPINs_; // by requestPINCounter
    std::string tokenTrouble_; // of the last check that ended in Verification::tokenError
    std::optional<std::string> loginTrouble_; // of the last login that the token itself failed
    QByteArray loginPINSalt_;
    std::optional<QByteArray> loginPINDigest_; // of the PIN the current login was made with
};

} // namespace orvo
