// The application's one token login: who is logged in, on which session, when the session logs
// itself out, and a salted digest of the login's PIN for the login's window (the PIN itself is
// kept nowhere, the keyring included). Which PIN a signature may go on with is
// the signing-PIN policy's (usecase/SigningPINPolicy).
#pragma once

#include "core/Models.h"
#include "token/PCSCService.h"
#include "token/PINPrompt.h"
#include "token/PKCS11Error.h"
#include "token/PKCS11Manager.h"
#include "token/ReaderResetWatch.h"
#include "token/RefusedPINs.h"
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

class ReaderEvents;

class AuthenticationService : public QObject
{
    Q_OBJECT
public:
    // Longest auto-logout armed; longer requests are cut to it.
    static constexpr int maximumSessionMinutes = 24 * 60;

    AuthenticationService(PKCS11Manager& pkcs11Manager, SessionClock& clock, QObject* parent = nullptr);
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
    // After a call on the slot's token failed: what became of it. A removed token answers anything
    // (a general error, a refusal to sign, even a wrong PIN), so whoever tells a failure asks this
    // first. The reader's watch of the login is the first witness: pcscd knows of a card taken out
    // before the module lists it gone, and its word is waited for a moment (failureWitnessWait);
    // without a watch the module's listing decides (present, or removed; the service gone when
    // pcscd is, for a token of a reader). A removed token is marked so.
    QCoro::Task<CardFate> fateAfterFailure(std::uint64_t slotID);
    // The same for the token of the login, or of the last one; `present` when there was none.
    QCoro::Task<CardFate> fateAfterFailure();
    static constexpr std::chrono::milliseconds failureWitnessWait { 1500 };
    // The token flags of the slot's token; none when the slot holds no token that answers.
    QCoro::Task<std::optional<std::uint64_t>> presentTokenFlags(std::uint64_t slotID);
    // Whether the login stands, the reader's flag read first where pcscd's events would not have
    // told: pcscd says nothing of a card reset by another program. A login on a card found reset or
    // gone ends at once. Whoever answers with the login's state (a status, a signature on the
    // login) asks this first; it costs one word with pcscd, and nothing for a token of no reader.
    QCoro::Task<bool> confirmLogin();
    bool isLoading() const { return isLoading_; }
    bool requiresPINChange() const { return requiresPINChange_; }
    std::optional<TimePoint> sessionExpiresAt() const { return sessionExpiresAt_; }
    std::optional<double> sessionTotalSeconds() const { return sessionTotalSeconds_; }

    // Logs in to the token in the slot. A session held before is logged out and closed first;
    // the outcome is read from the state. Does not arm the auto-logout. A PIN outside the token's
    // length bounds is never presented (pinOutsideBounds); a wrong PIN that locked the PIN is
    // told as the lock (pinLocked).
    // A token whose flags say its PIN is locked is not given the PIN (pinLocked); nor is a carried
    // PIN the token refused last (RefusedPINs). The login screen's PIN is typed.
    QCoro::Task<> authenticate(std::uint64_t slotID, std::string pin, PINEntry entry = PINEntry::typed);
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
    // The login's token PIN was changed to `pin` (pinChange succeeded): the old one is not the
    // login's any more.
    void loginPINChanged(const std::string& pin) { rememberLoginPIN(pin); }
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
    QCoro::Task<> loginHeld(std::uint64_t slotID, std::string pin, PINEntry entry = PINEntry::carried);
    QCoro::Task<> logoutHeld();
    // With the token held alone: logs the login's session out and in again with `pin`, keeping it
    // as the login's PIN when the token takes it; the token's refusal otherwise. A logged-in token
    // answers any PIN with CKR_USER_ALREADY_LOGGED_IN, so a logout that fails proves nothing and
    // is answered as the failure. A PIN outside the token's length bounds is refused
    // (CKR_PIN_LEN_RANGE) before anything reaches the token, the login left as it was; so is a
    // carried PIN the token refused last (CKR_PIN_INCORRECT). A token whose flags now say its PIN
    // is locked is logged out and given no PIN (CKR_PIN_LOCKED).
    QCoro::Task<std::optional<PKCS11Error>> reloginHeld(std::string pin, PINEntry entry = PINEntry::carried);
    // The change of the login's token PIN, for a worker thread to run (it blocks): the PINs are
    // judged first as every PIN is (PINGate: the lock, the bounds), then the token changes it on the
    // login's session; throws the refusal. A changed PIN forgets the PIN the token refused last;
    // an old PIN it refuses is kept as refused.
    std::function<void()> pinChange(std::string oldPIN, std::string newPIN) const;
    // Whether the session is still logged in on the token.
    QCoro::Task<bool> sessionIsLoggedIn(std::uint64_t sessionID);
    // The token answered a call on the login's session with an error that ends the login
    // (PKCS11Error::endsLogin): the login ends at once, as a logout would, unless another has
    // replaced it meanwhile. It is never made again with the kept PIN: the user or a request
    // with the PIN logs in afresh. Does not wait; safe to call while the token is held.
    void sessionInvalidated(std::uint64_t sessionID);
    // Whether the token dropped the session's login: the slots are listed first, which makes a
    // driver notice a card that went and came back. A login stands no longer when the token's flags
    // say its PIN locked, or warn of wrong PINs they did not warn of at the login: another program
    // gave it a wrong PIN, which ends a card's verified state. No answer is no verdict (false).
    // Call with the token held.
    QCoro::Task<bool> sessionDropped(std::uint64_t sessionID);
    // How often a login's session is asked whether the token still holds it: a token pulled out
    // and put back, reset or suspended loses its login without telling anyone. A token in a slot
    // that is no removable device (a software token) is asked every sessionRecheckInterval.
    static constexpr std::chrono::milliseconds sessionWatchInterval { 1000 };
    // From now on pcscd tells when a reader's card comes or goes and when pcscd itself does: the
    // login of a card in a PC/SC reader is asked on each such word, when a request reads it
    // (confirmLogin) and otherwise only every sessionRecheckInterval, so that a logged-in agent
    // sleeps. Connects the events' signals to readersChanged() and serviceChanged().
    void followReaderEvents(ReaderEvents& events);
    static constexpr std::chrono::milliseconds sessionRecheckInterval { 30000 };
    // A reader's card came or went, or pcscd did: the login's session is asked now.
    void readersChanged();
    // pcscd went away or came back. Gone, a login on a reader's card has ended (readersChanged) and
    // the failure says the service is not running, never that the token was removed; back, that
    // failure is no longer said.
    void serviceChanged(bool reachable);
    // Tells the windows that the login ended on a wrong PIN.
    void markLoginEnded();
    // Of the last login that the token itself failed.
    const std::optional<std::string>& loginTrouble() const { return loginTrouble_; }
    // Why no token can be reached while the smart-card service does not run (its words); null
    // while it runs.
    const char* serviceText() const { return unreachableServiceText(); }
    // The same, only once pcscd's own word said it went (followReaderEvents): a token that left the
    // list then went with the service, not out of its reader.
    const char* serviceGoneText() const { return serviceGone_ ? PCSCService::goneText() : nullptr; }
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
    // The watch of the login's session, armed by a login and by each check.
    void watchSession();
    // Asks the token whether the login stands (sessionDropped) and ends it when not.
    QCoro::Task<> checkSession(std::uint64_t watched);
    // Whether the reader's card was reset or taken out since the login (false without a watch).
    QCoro::Task<bool> readerCardChanged();
    // The smart-card service's text while it does not run (as pcscd's events or its socket say);
    // null while it does.
    const char* unreachableServiceText() const;
    // Why the slot's token, not present, cannot be reached: the smart-card service's text when
    // pcscd does not run and the token is one of its readers' (`onReader`, or the module lists no
    // slot, or the slot is a removable device); null when the token was removed.
    QCoro::Task<const char*> serviceAbsence(std::uint64_t slotID, bool onReader);
    // The failure of a login whose token is gone: the service's absence, or the token removed
    // (then marked so). The caller announces it.
    void sayTokenGone(const char* serviceText);
    QCoro::Task<> endInvalidatedLogin(std::uint64_t sessionID);

    PKCS11Manager& pkcs11Manager_;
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
    bool serviceGone_ = false; // pcscd said to have gone away, and not yet back
    bool loginRemovable_ = true; // the login's token can be taken away
    std::uint64_t sessionTimeoutGeneration_ = 0; // changes whenever the time-out is cancelled or armed
    std::optional<TimePoint> sessionExpiresAt_;
    std::optional<double> sessionTotalSeconds_;
    std::optional<std::string> loginTrouble_; // of the last login that the token itself failed
    QByteArray loginPINSalt_;
    std::optional<QByteArray> loginPINDigest_; // of the PIN the current login was made with
    std::uint64_t loginFlags_ = 0; // the token's flags when the login was made
    std::shared_ptr<RefusedPINs> refusedPINs_ = std::make_shared<RefusedPINs>();
};

} // namespace orvo
