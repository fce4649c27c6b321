// The application's one token login: who is logged in, on which session, when the session logs
// itself out, and the token's PIN for the login's window. Which PIN a signature may go on with is
// the signing-PIN policy's (usecase/SigningPINPolicy).
#pragma once

#include "core/Models.h"
#include "platform/KeychainService.h"
#include "token/PINPrompt.h"
#include "token/PKCS11Error.h"
#include "token/PKCS11Manager.h"
#include "token/ReaderResetWatch.h"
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
// The listing's answers when the module runs and no token is connected.
inline constexpr const char* noTokensText = "No tokens found. Please ensure your Tarvik token is connected.";
inline constexpr const char* noTokensConnectText
    = "No tokens found. Please connect your Tarvik token and click 'Refresh Tokens'.";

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
    // The module listed no token while the smart-card service runs: no token is connected, a state
    // to show, not a failure.
    bool isNoToken() const;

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
    // The token flags of the slot's token; none when the slot holds no token that answers.
    QCoro::Task<std::optional<std::uint64_t>> presentTokenFlags(std::uint64_t slotID);
    // Whether the reader's card was reset or taken out since the login (false without a watch).
    QCoro::Task<bool> readerCardChanged();
    bool isLoading() const { return isLoading_; }
    bool requiresPINChange() const { return requiresPINChange_; }
    std::optional<TimePoint> sessionExpiresAt() const { return sessionExpiresAt_; }
    std::optional<double> sessionTotalSeconds() const { return sessionTotalSeconds_; }

    // Logs in to the token in the slot. A session held before is logged out and closed first;
    // the outcome is read from the state. Does not arm the auto-logout. A PIN outside the token's
    // length bounds is never presented (pinOutsideBounds); a wrong PIN that locked the PIN is
    // told as the lock (pinLocked).
    QCoro::Task<> authenticate(std::uint64_t slotID, std::string pin);
    // Arms the auto-logout after `minutes` (at least 1, at most maximumSessionMinutes),
    // replacing a pending one.
    void startSessionTimeout(int minutes);
    // Logs the token out, closes the session and clears the login. Never fails.
    QCoro::Task<> logout();
    // The slots for the login screen, without those holding an uninitialised token; throws
    // AuthServiceError or PKCS11Error.
    QCoro::Task<std::vector<SlotData>> getAvailableSlots();

    // A lease on the login as it stands, for a signature that needs no PIN step; notLoggedIn when
    // nobody is logged in.
    QCoro::Task<SigningGrant> holdLogin();
    // Whether a request PIN is the one the current login was made with (and so passes the PIN
    // step without reaching the token).
    bool isCurrentLoginPIN(const std::string& pin) const { return isAuthenticated_ && isLoginPIN(pin); }
    // Operations waiting for the token: PIN checks and logins waiting for signatures to end, and
    // signatures waiting behind them.
    std::size_t tokenWaiters() const { return lock_->waiting(); }

    // The steps the signing-PIN policy builds its checks from. The token is held alone for a step
    // that logs the session in or out, shared for one that only uses it.
    QCoro::Task<TokenHold> holdTokenAlone();
    QCoro::Task<TokenLease> shareToken();
    // The login as it stands, held by `lease`; notLoggedIn when there is none.
    SigningGrant grantOn(TokenLease lease) const;
    // With the token held alone: authenticate() and logout() without their own hold. A login
    // made here is not the user's (no userLoginAccepted).
    QCoro::Task<> loginHeld(std::uint64_t slotID, std::string pin);
    QCoro::Task<> logoutHeld();
    // With the token held alone: logs the login's session out and in again with `pin`, keeping it
    // as the login's PIN when the token takes it; the token's refusal otherwise. A logged-in token
    // answers any PIN with CKR_USER_ALREADY_LOGGED_IN, so a logout that fails proves nothing and
    // is answered as the failure. A PIN outside the token's length bounds is refused
    // (CKR_PIN_LEN_RANGE) before anything reaches the token, the login left as it was.
    QCoro::Task<std::optional<PKCS11Error>> reloginHeld(std::string pin);
    // Whether the session is still logged in on the token.
    QCoro::Task<bool> sessionIsLoggedIn(std::uint64_t sessionID);
    // The token answered a call on the login's session with an error that ends the login
    // (PKCS11Error::endsLogin): the login ends at once, as a logout would, unless another has
    // replaced it meanwhile. It is never made again with the kept PIN: the user or a request
    // with the PIN logs in afresh. Does not wait; safe to call while the token is held.
    void sessionInvalidated(std::uint64_t sessionID);
    // Whether the token dropped the session's login: the slots are listed first, which makes a
    // driver notice a card that went and came back. No answer is no verdict (false). Call with
    // the token held.
    QCoro::Task<bool> sessionDropped(std::uint64_t sessionID);
    // How often a login's session is asked whether the token still holds it: a token pulled out
    // and put back, reset or suspended loses its login without telling anyone. A token in a slot
    // that is no removable device (a software token) is asked every sessionRecheckInterval.
    static constexpr std::chrono::milliseconds sessionWatchInterval { 1000 };
    // From now on pcscd tells when a reader's card comes or goes (ReaderEvents, through
    // readersChanged()): the session of a login on a card in a PC/SC reader is then asked of the
    // token on each such word and every sessionRecheckInterval, and between them each second only
    // the reader's own flag of a reset or removal is read, which costs the module nothing.
    void followReaderEvents() { followingReaders_ = true; }
    static constexpr std::chrono::milliseconds sessionRecheckInterval { 30000 };
    // A reader's card came or went, or pcscd did: the login's session is asked now.
    void readersChanged();
    // Tells the windows that the login ended on a wrong PIN.
    void markLoginEnded();
    // Of the last login that the token itself failed.
    const std::optional<std::string>& loginTrouble() const { return loginTrouble_; }
    PKCS11Manager& tokens() const { return pkcs11Manager_; }

signals:
    // isAuthenticated, currentToken, currentSessionID, authenticationError or requiresPINChange changed.
    void authenticationStateChanged();
    void loadingChanged(bool isLoading);
    // sessionExpiresAt / sessionTotalSeconds changed.
    void sessionTimeoutChanged();
    // The user logged in through the login screen (authenticate()).
    void userLoginAccepted();

private:
    void rememberLoginPIN(const std::string& pin);
    bool isLoginPIN(const std::string& pin) const;
    // Logs out and closes the held session, if any, and forgets it.
    QCoro::Task<> closeHeldSession();
    // The error of a login that failed, as the token's state tells it: gone, or locked by this
    // very PIN.
    QCoro::Task<> judgeFailedLogin(std::uint64_t slotID, std::optional<AuthenticationError> error);
    void cancelSessionTimeout();
    // The auto-logout of the time-out armed as `armed`, unless that one was cancelled or replaced.
    QCoro::Task<> autoLogout(std::uint64_t armed);
    QCoro::Task<> savePIN(std::string pin, TokenInfo token);
    // The watch of the login's session (sessionWatchInterval), armed by a login and by each check.
    void watchSession();
    // `full`: the token is asked; otherwise only the reader's flag is read.
    QCoro::Task<> checkSession(std::uint64_t watched, bool full);
    // Whether the module lists no slot at all (or cannot start), as without the smart-card service.
    QCoro::Task<bool> listsNoSlot();
    QCoro::Task<> endInvalidatedLogin(std::uint64_t sessionID);

    PKCS11Manager& pkcs11Manager_;
    KeychainService& keychain_;
    SessionClock& clock_;
    std::shared_ptr<TokenAccessLock> lock_;

    bool isAuthenticated_ = false;
    bool tokenRemoved_ = false;
    std::optional<TokenInfo> currentToken_;
    std::optional<std::uint64_t> currentSessionID_;
    std::optional<AuthenticationError> authenticationError_;
    bool isLoading_ = false;
    bool requiresPINChange_ = false;
    std::unique_ptr<SessionTimer> sessionTimeoutTimer_;
    std::unique_ptr<SessionTimer> sessionWatchTimer_;
    // The login's reader, when its token is a card in a PC/SC reader.
    std::shared_ptr<ReaderResetWatch> readerWatch_;
    bool followingReaders_ = false;
    bool loginRemovable_ = true; // the login's token can be taken away
    std::optional<TimePoint> nextFullCheck_; // of the login's session, with reader events followed
    std::uint64_t sessionTimeoutGeneration_ = 0; // changes whenever the time-out is cancelled or armed
    std::optional<TimePoint> sessionExpiresAt_;
    std::optional<double> sessionTotalSeconds_;
    std::optional<std::string> loginTrouble_; // of the last login that the token itself failed
    QByteArray loginPINSalt_;
    std::optional<QByteArray> loginPINDigest_; // of the PIN the current login was made with
};

} // namespace orvo
