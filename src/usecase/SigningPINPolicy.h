// Which PIN a token signature may go on with: a request's PIN or the dialog's, checked on the
// login's session or used to log in on demand, the refusal of request PINs after wrong ones, and
// the end of the login on a wrong PIN. Built on the login session's steps.
#pragma once

#include "token/AuthenticationService.h"
#include "token/PINPrompt.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

// The present tokens a user signs with, in the module's order, each with its slot set. Blocking:
// call off the main thread.
std::vector<TokenInfo> presentUserTokens(PKCS11Manager& manager);
// The token a PIN typed now goes to when nobody is logged in and nothing names one: the first
// present token a user signs with whose PIN is not locked, else the first (whose lock is told).
// Blocking: call off the main thread.
std::optional<TokenInfo> firstUsableUserToken(PKCS11Manager& manager);

class SigningPINPolicy : public QObject
{
    Q_OBJECT
public:
    // Request-supplied PINs are refused after this many wrong ones in a row, until a PIN is
    // accepted through the dialog or the login screen.
    static constexpr int requestPINFailureLimit = 3;

    explicit SigningPINPolicy(AuthenticationService& session, QObject* parent = nullptr);

    // Whether a token signature may go on. Not silent (or a requester whose PIN does not count):
    // the dialog asks and the typed PIN is verified. Silent with a PIN: that PIN is verified.
    // Silent without: go on only when logged in.
    QCoro::Task<SigningPINOutcome> resolveSigningPIN(
        bool silent, std::optional<std::string> providedPIN, SigningRequester requester);
    // The same, keeping the token for the signature that follows: with `proceed` the grant holds
    // a lease on the login's session, to be dropped once the signature is made. A request PIN equal
    // to the one the login was made with is not checked on the token again.
    // `key` names the certificate that will sign, when the caller knows it, for the dialog, and with
    // its slot the token the request means (the one holding the certificate it names): a PIN goes
    // there, and only that token's state is judged.
    // `content`: what is signed, for the dialog.
    QCoro::Task<SigningGrant> authorizeSigning(bool silent, std::optional<std::string> providedPIN,
        SigningRequester requester, PINKeyDescription key = {}, SignedContent content = {});
    // Shows the dialog once and verifies the typed PIN on the token.
    QCoro::Task<SigningPINResult> requestAndVerifyPINForSigning(SigningRequester requester = SigningRequester::local(),
        PINRequestContext::Purpose purpose = PINRequestContext::Purpose::signing);
    // Checks the PIN on the token: logs the login's session out and in again with it, or logs in
    // on demand when nobody is logged in. A check that cannot end the login first fails. A wrong
    // PIN ends the login (logging in again with the kept PIN would reset the token's count of
    // wrong PINs), and so does a session lost for another reason; a session the token dropped
    // (pulled out and back, reset) is replaced by a fresh login with this PIN.
    QCoro::Task<bool> verifyPINForSigning(std::string pin);
    // Logs in with a PIN a request supplied. Once the token's request PINs are refused the token
    // is not touched and the answer is false; a wrong PIN counts toward that refusal. The outcome
    // is read from the session's state.
    QCoro::Task<bool> authenticateWithRequestPIN(std::uint64_t slotID, std::string pin);

    // Whether the token a PIN would go to (the logged-in one, else the first present one that is
    // not locked) says its PIN is locked, that is every present token's is: a request that cannot
    // go on without a login hears the lock, not "log in".
    QCoro::Task<bool> tokenPINLocked();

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

private:
    // requestPINsRefused, with a refusal written to the log where it is decided.
    bool refusingRequestPINs(const std::string& counter) const;
    // failed: the token refused the login for another reason than the PIN; tokenError: the token
    // itself failed (tokenTrouble_ says how); locked: the token's PIN is locked; outsideBounds: the
    // PIN was not tried, being outside the token's length bounds (refusedBounds_).
    enum class Verification { verified, wrongPIN, failed, tokenError, noToken, locked, outsideBounds };
    // The token a signing PIN goes to: the logged-in one, else the one the request means (the slot
    // of the certificate it names), else the first usable token present.
    struct SigningTarget {
        std::uint64_t slotID = 0;
        std::string serial; // the token's requestPINCounter
    };
    // A PIN typed in the open dialog, checked while it stays open. The grant of an accepted one
    // waits in `accepted` for the caller.
    struct DialogCheck {
        std::optional<SigningGrant> grant;
        std::string pin;
    };

    // The grant of a check that did not verify.
    SigningGrant refusal(Verification verification) const;
    QCoro::Task<SigningGrant> checkRequestPIN(std::string pin, std::optional<std::uint64_t> meant);
    // Shows the dialog and verifies the typed PIN; `typed` receives it once verified.
    QCoro::Task<SigningGrant> askAndVerifyPIN(SigningRequester requester, PINRequestContext::Purpose purpose,
        std::string* typed, PINKeyDescription key = {}, SignedContent content = {});
    QCoro::Task<PINCheck> checkDialogPIN(
        std::string pin, std::shared_ptr<DialogCheck> accepted, std::optional<std::uint64_t> meant);
    // The first token present a PIN typed now would go to: its flags where it was read, or the
    // refusal the request gets at once, without a dialog (none present, pcscd not running, its PIN
    // locked). Returned, not kept: requests run side by side.
    struct PresentToken {
        std::optional<SigningGrant> refusal;
        std::optional<std::uint64_t> flags;
    };
    // Names in `key` the token present a PIN typed now would go to (the first usable one).
    QCoro::Task<PresentToken> presentTokenFor(PINKeyDescription& key);
    // Names in `key` the token the dialog asks for and puts its state before any key in `context`
    // (its last try); the refusal at once, without a dialog, when none is present or it is locked.
    QCoro::Task<std::optional<SigningGrant>> nameDialogToken(PINKeyDescription& key, PINRequestContext& context);
    // The refusal without a dialog of a token whose flags say its PIN is locked; none otherwise.
    static std::optional<SigningGrant> lockedRefusal(std::optional<std::uint64_t> flags);
    QCoro::Task<std::optional<SigningTarget>> signingTarget(std::optional<std::uint64_t> meant);
    // With the token held alone: checks the PIN on the login's session, or logs in on demand (in
    // `slot` when given, else in the first slot with a token) when nobody is logged in.
    // `entry`: how the PIN came (a carried PIN the token refused last is not sent again).
    QCoro::Task<Verification> verifyHeld(
        std::string pin, std::optional<std::uint64_t> slot = std::nullopt, PINEntry entry = PINEntry::carried);
    QCoro::Task<Verification> establishSigningSession(
        std::string pin, std::optional<std::uint64_t> slot, PINEntry entry);
    // A PIN accepted through the dialog or the login screen lifts its token's refusal.
    void acceptedByUser();

    AuthenticationService& session_;
    PINPrompt* prompt_ = nullptr;
    SessionPolicy signingSessionPolicy_ = SessionPolicy::classic();
    std::map<std::string, int> wrongRequestPINs_; // by requestPINCounter
    std::string tokenTrouble_; // of the last check that ended in Verification::tokenError
    PINBounds refusedBounds_; // of the last check that ended in Verification::outsideBounds
    // Of the last search that found no token: why none can be reached (the smart-card service's
    // words), empty when none is connected.
    std::string noTokenReason_;
};

} // namespace orvo
