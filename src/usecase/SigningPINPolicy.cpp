#include "usecase/SigningPINPolicy.h"

#include "core/Log.h"
#include "platform/BackgroundCall.h"
#include "token/PCSCService.h"
#include "token/PKCS11ModelBuilders.h"
#include "token/RequestPeer.h"
#include "token/TokenPINState.h"

#include <QPointer>
#include <algorithm>

namespace orvo
{

namespace
{

AppLogger& logger()
{
    return AppLogger::shared();
}

bool isWrongPINCode(CK_RV code)
{
    return code == CKR_PIN_INCORRECT || code == CKR_PIN_INVALID || code == CKR_PIN_LEN_RANGE;
}

// Why no token can be reached at all when none is present: without pcscd no card driver sees its
// readers, which the user can mend. Empty while pcscd runs.
std::string unreachableService()
{
    const char* unreachable = PCSCService::unreachableText(PCSCService::state());
    return unreachable ? unreachable : std::string();
}

} // namespace

// The pause's text names the count.
static_assert(SigningPINPolicy::requestPINFailureLimit == 3);

SigningPINPolicy::SigningPINPolicy(AuthenticationService& session, QObject* parent)
    : QObject(parent)
    , session_(session)
{
    connect(&session_, &AuthenticationService::userLoginAccepted, this, &SigningPINPolicy::acceptedByUser);
}

QCoro::Task<bool> SigningPINPolicy::authenticateWithRequestPIN(std::uint64_t slotID, std::string pin)
{
    TokenHold guard = co_await session_.holdTokenAlone();
    std::string counter;
    try {
        PKCS11Manager* manager = &session_.tokens();
        auto reading = backgroundCall([manager, slotID] {
            manager->initialize();
            return requestPINCounter(slotID, manager->getTokenInfo(slotID));
        });
        counter = co_await std::move(reading);
    } catch (const std::exception&) {
        // No token to count for; the login below reports why.
    }
    // Checked under the lock, so concurrent guesses see each other's count.
    if (!counter.empty() && refusingRequestPINs(counter))
        co_return false;
    co_await session_.loginHeld(slotID, std::move(pin));
    if (counter.empty())
        co_return true;
    if (session_.isAuthenticated())
        wrongRequestPINs_.erase(counter);
    else if (session_.authenticationError()
        && session_.authenticationError()->kind() == AuthenticationError::Kind::invalidPIN)
        ++wrongRequestPINs_[counter];
    co_return true;
}

void SigningPINPolicy::acceptedByUser()
{
    if (session_.currentToken())
        wrongRequestPINs_.erase(requestPINCounter(session_.currentToken()->slotID, *session_.currentToken()));
}

int SigningPINPolicy::requestPINFailureStreak(const std::string& counter) const
{
    const auto found = wrongRequestPINs_.find(counter);
    return found == wrongRequestPINs_.end() ? 0 : found->second;
}

bool SigningPINPolicy::refusingRequestPINs(const std::string& counter) const
{
    if (!requestPINsRefused(counter))
        return false;
    logger().error("Request PIN refused after repeated wrong PINs");
    return true;
}

std::string SigningPINPolicy::requestPINCounter(std::uint64_t slotID, const TokenInfo& token)
{
    if (!token.serialNumber.empty())
        return token.serialNumber;
    return "slot " + std::to_string(slotID) + " label " + token.label;
}

QCoro::Task<SigningPINOutcome> SigningPINPolicy::resolveSigningPIN(
    bool silent, std::optional<std::string> providedPIN, SigningRequester requester)
{
    auto granting = authorizeSigning(silent, std::move(providedPIN), std::move(requester));
    const SigningGrant grant = co_await std::move(granting);
    co_return grant.outcome;
}

QCoro::Task<SigningGrant> SigningPINPolicy::authorizeSigning(bool silent, std::optional<std::string> providedPIN,
    SigningRequester requester, PINKeyDescription key, SignedContent content)
{
    // An untrusted page never signs without the user, and its PIN is not tried on the token.
    requester.applyTo(silent, providedPIN);
    if (!silent) {
        auto asking = askAndVerifyPIN(requester, PINRequestContext::Purpose::signing, nullptr, std::move(key), content);
        co_return co_await std::move(asking);
    }
    if (providedPIN && !providedPIN->empty()) {
        auto checking = checkRequestPIN(std::move(*providedPIN), key.slotID);
        co_return co_await std::move(checking);
    }
    auto holding = session_.holdLogin();
    co_return co_await std::move(holding);
}

SigningGrant SigningPINPolicy::refusal(Verification verification) const
{
    if (verification == Verification::locked)
        return SigningGrant { SigningPINOutcome::pinLocked, {}, 0, {}, std::string(pinLockedMessage) };
    if (verification == Verification::outsideBounds)
        return SigningGrant { SigningPINOutcome::pinOutsideBounds, {}, 0, {}, refusedBounds_.refusal() };
    if (verification == Verification::tokenError)
        return SigningGrant { SigningPINOutcome::tokenError, {}, 0, {}, tokenTrouble_ };
    if (verification == Verification::noToken)
        return SigningGrant { SigningPINOutcome::noToken, {}, 0, {}, noTokenReason_ };
    // The token refused the login, and not for a wrong PIN: its own words (a locked or expired PIN,
    // else a refused login), as at the login screen.
    if (verification == Verification::failed)
        return SigningGrant { SigningPINOutcome::tokenError, {}, 0, {},
            tokenTrouble_.empty() ? std::string(tokenTroubleText::loginRefused) : tokenTrouble_ };
    return SigningGrant { SigningPINOutcome::wrongPIN, {}, 0, {}, {} };
}

QCoro::Task<SigningGrant> SigningPINPolicy::checkRequestPIN(std::string pin, std::optional<std::uint64_t> meant)
{
    {
        // The PIN this login was made with has been accepted by the token already: checking it
        // again would log out the session other requests are signing with.
        TokenLease lease = co_await session_.shareToken();
        // Unless the token dropped that login meanwhile (a card pulled and put back): then the PIN
        // is checked below, which logs in afresh.
        bool dropped = false;
        if (session_.currentSessionID() && session_.isCurrentLoginPIN(pin)) {
            auto asking = session_.sessionDropped(*session_.currentSessionID());
            dropped = co_await std::move(asking);
        }
        if (!dropped && session_.currentSessionID() && session_.currentToken() && session_.isCurrentLoginPIN(pin)) {
            const std::string counter = requestPINCounter(session_.currentToken()->slotID, *session_.currentToken());
            if (refusingRequestPINs(counter))
                co_return SigningGrant { SigningPINOutcome::paused, {}, 0, {}, std::string(requestPINPauseMessage) };
            wrongRequestPINs_.erase(counter);
            co_return session_.grantOn(std::move(lease));
        }
    }
    TokenHold guard = co_await session_.holdTokenAlone();
    auto finding = signingTarget(meant);
    const std::optional<SigningTarget> target = co_await std::move(finding);
    if (!target) {
        logger().error("Request PIN not checked: no token present");
        co_return SigningGrant { SigningPINOutcome::noToken, {}, 0, {}, noTokenReason_ };
    }
    // Checked under the lock, so requests queued behind a wrong PIN see its count.
    // Guessing through requests stops here; the token's retry counter is left alone.
    if (refusingRequestPINs(target->serial))
        co_return SigningGrant { SigningPINOutcome::paused, {}, 0, {}, std::string(requestPINPauseMessage) };
    const Verification verification = co_await verifyHeld(std::move(pin), target->slotID);
    // Only the token's verdict on the PIN counts toward the refusal, never a failing token.
    if (verification == Verification::wrongPIN)
        ++wrongRequestPINs_[target->serial];
    if (verification != Verification::verified)
        co_return refusal(verification);
    wrongRequestPINs_.erase(target->serial);
    co_return session_.grantOn(guard.downgrade());
}

QCoro::Task<SigningGrant> SigningPINPolicy::askAndVerifyPIN(SigningRequester requester,
    PINRequestContext::Purpose purpose, std::string* typed, PINKeyDescription key, SignedContent content)
{
    PINPrompt* prompt = prompt_;
    if (!prompt) {
        logger().error("No PIN dialog is available");
        co_return SigningGrant { SigningPINOutcome::cancelled, {}, 0, {} };
    }
    // Nobody would read the answer of a request whose peer left: no dialog, no PIN on the token.
    const auto left = [&requester] { return requester.peer && requester.peer->hasLeft(); };
    if (left())
        co_return SigningGrant { SigningPINOutcome::cancelled, {}, 0, {} };
    PINRequestContext context = PINRequestContext::of(requester, purpose);
    context.content = content;
    auto naming = nameDialogToken(key, context);
    if (std::optional<SigningGrant> refused = co_await std::move(naming))
        co_return std::move(*refused);
    context.key = std::move(key);
    // The PIN is checked while the dialog is open, so that a refusal is told there.
    const auto accepted = std::make_shared<DialogCheck>();
    QPointer<SigningPINPolicy> self(this);
    const std::optional<std::uint64_t> meant = context.key.slotID;
    context.check = [self, accepted, meant](std::string pin) -> QCoro::Task<PINCheck> {
        if (!self)
            return readyPINCheck(PINCheck { .kind = PINCheck::Kind::failed });
        return self->checkDialogPIN(std::move(pin), accepted, meant);
    };
    auto asking = prompt->requestPIN(std::move(context));
    const PINInputResult answer = co_await std::move(asking);
    if (left())
        co_return SigningGrant { SigningPINOutcome::cancelled, {}, 0, {} };
    if (answer.kind == PINInputResult::Kind::success && accepted->grant) {
        if (typed)
            *typed = accepted->pin;
        co_return std::move(*accepted->grant);
    }
    switch (answer.kind) {
    case PINInputResult::Kind::cancelled:
        co_return SigningGrant { SigningPINOutcome::cancelled, {}, 0, {} };
    case PINInputResult::Kind::tokenRemoved:
        // The smart-card service stopped while the dialog asked: no token can be reached, which
        // the user mends by starting it; nothing was removed.
        if (const char* service = session_.serviceGoneText())
            co_return SigningGrant { SigningPINOutcome::noToken, {}, 0, {}, service };
        // The token was pulled out while the dialog asked for its PIN.
        co_return SigningGrant { SigningPINOutcome::tokenError, {}, 0, {}, std::string(tokenTroubleText::removed) };
    case PINInputResult::Kind::wrongPIN:
        co_return SigningGrant { SigningPINOutcome::wrongPIN, {}, 0, {} };
    case PINInputResult::Kind::pinLocked:
        co_return refusal(Verification::locked);
    case PINInputResult::Kind::success:
        break;
    }
    TokenHold guard = co_await session_.holdTokenAlone();
    if (const Verification verification = co_await verifyHeld(answer.pin, meant, PINEntry::typed);
        verification != Verification::verified)
        co_return refusal(verification);
    acceptedByUser();
    if (typed)
        *typed = answer.pin;
    co_return session_.grantOn(guard.downgrade());
}

QCoro::Task<std::optional<SigningGrant>> SigningPINPolicy::nameDialogToken(
    PINKeyDescription& key, PINRequestContext& context)
{
    // The dialog names the token whose PIN it asks for (the one the PIN will go to); the caller
    // adds the certificate it knows.
    key.store = PINKeyDescription::Store::usbToken;
    std::optional<std::uint64_t> flags;
    bool flagsRead = false;
    if (!key.slotID) {
        if (session_.currentToken()) {
            key.nameToken(*session_.currentToken());
        } else {
            auto finding = presentTokenFor(key);
            PresentToken present = co_await std::move(finding);
            if (present.refusal)
                co_return std::move(present.refusal);
            flags = present.flags;
            flagsRead = true;
        }
    }
    // A PIN the token says is locked cannot be typed right: no dialog, the locked answer at once.
    if (key.slotID && !flagsRead) {
        auto reading = session_.presentTokenFlags(*key.slotID);
        flags = co_await std::move(reading);
        if (std::optional<SigningGrant> locked = lockedRefusal(flags))
            co_return locked;
    }
    // Its last try is said before the first key, not after a wrong PIN.
    if (flags) {
        if (const auto notice = tokenPINStateNotice(tokenPINState(*flags)))
            context.stateNotice = std::string(*notice);
    }
    co_return std::nullopt;
}

QCoro::Task<SigningPINPolicy::PresentToken> SigningPINPolicy::presentTokenFor(PINKeyDescription& key)
{
    PKCS11Manager* manager = &session_.tokens();
    try {
        auto reading = backgroundCall([manager] { return firstUsableUserToken(*manager); });
        if (const std::optional<TokenInfo> token = co_await std::move(reading)) {
            key.nameToken(*token);
            co_return PresentToken { lockedRefusal(token->flags), token->flags };
        }
    } catch (const std::exception& error) {
        // Without pcscd the listing fails: said below. Otherwise the check in the dialog says
        // what is wrong with the token.
        if (unreachableService().empty()) {
            Log::debug("🔐", "The signing token could not be listed:", error.what());
            co_return PresentToken {};
        }
    }
    // No PIN typed now could go anywhere: the requester hears it at once rather than after the
    // user closes a dialog that cannot be answered.
    logger().error("PIN dialog not shown: no token present");
    co_return PresentToken { SigningGrant { SigningPINOutcome::noToken, {}, 0, {}, unreachableService() }, {} };
}

std::optional<SigningGrant> SigningPINPolicy::lockedRefusal(std::optional<std::uint64_t> flags)
{
    if (!flags || !(*flags & CKF_USER_PIN_LOCKED))
        return std::nullopt;
    logger().error("PIN dialog not shown: the token's PIN is locked");
    return SigningGrant { SigningPINOutcome::pinLocked, {}, 0, {}, std::string(pinLockedMessage) };
}

QCoro::Task<PINCheck> SigningPINPolicy::checkDialogPIN(
    std::string pin, std::shared_ptr<DialogCheck> accepted, std::optional<std::uint64_t> meant)
{
    TokenHold guard = co_await session_.holdTokenAlone();
    const bool wasLoggedIn = session_.isAuthenticated();
    auto finding = signingTarget(meant);
    const std::optional<SigningTarget> target = co_await std::move(finding);
    PINCheck verdict;
    if (!target) {
        verdict.kind = PINCheck::Kind::tokenRemoved;
        if (const char* service = session_.serviceGoneText())
            verdict.detail = service;
        co_return verdict;
    }
    // The dialog empties its field after a refusal: what it sends was typed since.
    const Verification verification = co_await verifyHeld(pin, target->slotID, PINEntry::typed);
    if (verification == Verification::verified) {
        acceptedByUser();
        accepted->pin = std::move(pin);
        accepted->grant = session_.grantOn(guard.downgrade());
        co_return PINCheck::accepted();
    }
    if (verification == Verification::outsideBounds) {
        // Not tried: the login stands, and the user types the PIN again.
        verdict.kind = PINCheck::Kind::pinOutsideBounds;
        verdict.bounds = refusedBounds_;
        co_return verdict;
    }
    // A wrong PIN ends the login (the kept PIN must not reset the token's count): the user is told.
    verdict.loginEnded = wasLoggedIn && !session_.isAuthenticated();
    // What the token says of its PIN now: locked, or how near to it.
    auto reading = session_.presentTokenFlags(target->slotID);
    const std::optional<std::uint64_t> flags = co_await std::move(reading);
    if (!flags || verification == Verification::noToken) {
        verdict.kind = PINCheck::Kind::tokenRemoved;
        // Without the smart-card service nothing was removed: the dialog says what to start, as
        // the page hears it.
        if (const char* service = session_.serviceGoneText())
            verdict.detail = service;
        else
            session_.markTokenRemoved();
    } else if ((*flags & CKF_USER_PIN_LOCKED) || verification == Verification::locked) {
        verdict.kind = PINCheck::Kind::locked;
    } else if (verification == Verification::wrongPIN) {
        verdict.kind = PINCheck::Kind::wrongPIN;
        verdict.finalTry = (*flags & CKF_USER_PIN_FINAL_TRY) != 0;
        verdict.fewTriesLeft = (*flags & CKF_USER_PIN_COUNT_LOW) != 0;
    } else {
        verdict.kind = PINCheck::Kind::failed;
        verdict.detail = tokenTrouble_;
    }
    co_return verdict;
}

QCoro::Task<SigningPINResult> SigningPINPolicy::requestAndVerifyPINForSigning(
    SigningRequester requester, PINRequestContext::Purpose purpose)
{
    std::string typed;
    auto asking = askAndVerifyPIN(std::move(requester), purpose, &typed);
    const SigningGrant grant = co_await std::move(asking);
    switch (grant.outcome) {
    case SigningPINOutcome::proceed:
        co_return SigningPINResult::success(std::move(typed));
    case SigningPINOutcome::cancelled:
        co_return SigningPINResult::cancelled();
    case SigningPINOutcome::notLoggedIn:
        // Verified, yet the login ended before the answer: the PIN itself was right.
        co_return typed.empty() ? SigningPINResult::wrongPIN() : SigningPINResult::success(std::move(typed));
    case SigningPINOutcome::noToken:
        co_return SigningPINResult::noToken(grant.message);
    case SigningPINOutcome::tokenError:
        co_return SigningPINResult::tokenError(grant.message);
    case SigningPINOutcome::paused:
        // The dialog's PIN is never paused; were it, the PIN was not tried and is not "wrong".
        co_return SigningPINResult::tokenError(std::string(requestPINPauseMessage));
    case SigningPINOutcome::pinLocked:
        co_return SigningPINResult::pinLocked();
    case SigningPINOutcome::pinOutsideBounds: // the dialog says so and stays open: only a prompt without a check
    case SigningPINOutcome::wrongPIN:
        break;
    }
    co_return SigningPINResult::wrongPIN();
}

QCoro::Task<bool> SigningPINPolicy::tokenPINLocked()
{
    PKCS11Manager* manager = &session_.tokens();
    const std::optional<std::uint64_t> slot
        = session_.currentToken() ? std::optional(session_.currentToken()->slotID) : std::nullopt;
    try {
        auto reading = backgroundCall([manager, slot]() -> std::optional<std::uint64_t> {
            if (slot)
                return manager->getTokenInfo(*slot).flags;
            const std::optional<TokenInfo> token = firstUsableUserToken(*manager);
            return token ? std::optional(token->flags) : std::nullopt;
        });
        const std::optional<std::uint64_t> flags = co_await std::move(reading);
        co_return flags && !acceptsPIN(tokenPINState(*flags));
    } catch (const std::exception&) {
        co_return false; // no token that answers: its absence is told elsewhere
    }
}

QCoro::Task<bool> SigningPINPolicy::verifyPINForSigning(std::string pin)
{
    TokenHold guard = co_await session_.holdTokenAlone();
    co_return co_await verifyHeld(std::move(pin)) == Verification::verified;
}

std::vector<TokenInfo> presentUserTokens(PKCS11Manager& manager)
{
    manager.initialize();
    std::vector<TokenInfo> tokens;
    for (const auto& slot : manager.getSlots()) {
        if (!slot.isTokenPresent)
            continue;
        TokenInfo token = manager.getTokenInfo(slot.slotID);
        if (isUserToken(token)) {
            token.slotID = slot.slotID;
            tokens.push_back(std::move(token));
        }
    }
    return tokens;
}

std::optional<TokenInfo> firstUsableUserToken(PKCS11Manager& manager)
{
    std::vector<TokenInfo> tokens = presentUserTokens(manager);
    std::vector<std::uint64_t> flags;
    for (const TokenInfo& token : tokens)
        flags.push_back(token.flags);
    const std::optional<std::size_t> chosen = firstUsableToken(flags);
    return chosen ? std::optional(std::move(tokens[*chosen])) : std::nullopt;
}

QCoro::Task<std::optional<SigningPINPolicy::SigningTarget>> SigningPINPolicy::signingTarget(
    std::optional<std::uint64_t> meant)
{
    if (session_.currentSessionID() && session_.currentToken())
        co_return SigningTarget { session_.currentToken()->slotID,
            requestPINCounter(session_.currentToken()->slotID, *session_.currentToken()) };
    PKCS11Manager* manager = &session_.tokens();
    noTokenReason_.clear();
    try {
        auto call = backgroundCall([manager, meant]() -> std::pair<std::optional<SigningTarget>, std::string> {
            std::optional<TokenInfo> token;
            if (meant) {
                // The token of the certificate the request names, while it is there: a PIN typed
                // for it never goes to another token.
                for (TokenInfo& present : presentUserTokens(*manager)) {
                    if (present.slotID == *meant)
                        token = std::move(present);
                }
            } else {
                token = firstUsableUserToken(*manager);
            }
            if (!token)
                return { std::nullopt, unreachableService() };
            return { SigningTarget { token->slotID, requestPINCounter(token->slotID, *token) }, {} };
        });
        auto [target, reason] = co_await std::move(call);
        noTokenReason_ = std::move(reason);
        co_return target;
    } catch (const std::exception& error) {
        logger().error(std::string("Finding the signing token failed: ") + error.what());
        noTokenReason_ = unreachableService();
        co_return std::nullopt;
    }
}

QCoro::Task<SigningPINPolicy::Verification> SigningPINPolicy::verifyHeld(
    std::string pin, std::optional<std::uint64_t> slot, PINEntry entry)
{
    if (!session_.currentSessionID() || !session_.currentToken())
        co_return co_await establishSigningSession(std::move(pin), slot, entry);

    const TokenInfo token = *session_.currentToken();
    const std::uint64_t session = *session_.currentSessionID();
    auto relogging = session_.reloginHeld(pin, entry);
    const std::optional<PKCS11Error> failure = co_await std::move(relogging);
    if (!failure)
        co_return Verification::verified;

    const bool loginRefused = failure->kind() == PKCS11Error::Kind::loginFailed;
    const CK_RV code = failure->code();
    // Not tried (the PIN gate), so the login it would have ended stands.
    if (loginRefused && code == CKR_PIN_LEN_RANGE) {
        auto standing = session_.sessionIsLoggedIn(session);
        if (co_await std::move(standing)) {
            logger().error("PIN not checked: outside the token's length bounds");
            refusedBounds_ = token.pinBounds;
            co_return Verification::outsideBounds;
        }
    }
    if (failure->endsLogin()) {
        // The token dropped the login (pulled out and back, reset, suspended): it ends here, and
        // the PIN the request or the dialog gave logs in afresh. The kept PIN is never used.
        logger().info(std::string("The login's session has ended: ") + failure->what());
        co_await session_.logoutHeld();
        auto afresh = establishSigningSession(std::move(pin), token.slotID, entry);
        const Verification fresh = co_await std::move(afresh);
        if (fresh != Verification::noToken)
            co_return fresh;
        // The token itself is gone: told as such, not as a certificate missing.
        tokenTrouble_ = std::string(tokenTroubleText::notConnected);
        co_return Verification::tokenError;
    }
    if (loginRefused && code == CKR_PIN_LOCKED)
        logger().error("PIN verification failed: PIN locked");
    else if (loginRefused && code == CKR_PIN_INCORRECT)
        logger().error("PIN verification failed: incorrect PIN");
    else if (loginRefused)
        logger().error("PIN verification failed with code: " + PKCS11Error::hexCode(code));
    else
        logger().error(std::string("PIN verification error: ") + failure->what());
    Verification answer = loginRefused && isWrongPINCode(code) ? Verification::wrongPIN : Verification::failed;
    if (loginRefused && code == CKR_PIN_LOCKED)
        answer = Verification::locked;
    if (answer == Verification::failed)
        tokenTrouble_ = failure->publicText();
    // A token that is gone, or a session it no longer knows, judged no PIN, even when C_Login is
    // the call that says so.
    if (answer != Verification::wrongPIN && answer != Verification::locked) {
        if (std::optional<std::string> trouble = failure->tokenTrouble()) {
            tokenTrouble_ = std::move(*trouble);
            answer = Verification::tokenError;
        }
    }

    auto checking = session_.sessionIsLoggedIn(session);
    if (co_await std::move(checking)) {
        // The check never got as far as ending the login (or the token kept it): it stands.
        co_return answer;
    }
    // The login is lost: it ends here rather than shown as alive on a session that can no longer
    // sign. Logging in again with the kept PIN would reset the token's count of wrong PINs, and
    // would log in behind the user's back.
    const bool judged = loginRefused && (isWrongPINCode(code) || code == CKR_PIN_LOCKED);
    co_await session_.logoutHeld();
    if (judged) {
        // The window says why the user is logged out.
        session_.markLoginEnded();
    }
    co_return answer;
}

QCoro::Task<SigningPINPolicy::Verification> SigningPINPolicy::establishSigningSession(
    std::string pin, std::optional<std::uint64_t> slot, PINEntry entry)
{
    if (!slot) {
        PKCS11Manager* manager = &session_.tokens();
        std::optional<TokenInfo> found;
        try {
            // The first token present whose PIN is not locked: a locked one never bars another.
            auto call = backgroundCall([manager] { return firstUsableUserToken(*manager); });
            found = co_await std::move(call);
        } catch (const PKCS11Error& error) {
            logger().error(std::string("On-demand signing login error: ") + error.what());
            tokenTrouble_ = error.tokenTrouble().value_or(std::string(tokenTroubleText::noAnswer));
            co_return Verification::tokenError;
        } catch (const std::exception& error) {
            logger().error(std::string("On-demand signing login error: ") + error.what());
            tokenTrouble_ = std::string(tokenTroubleText::loginRefused);
            co_return Verification::failed;
        }
        if (!found) {
            logger().error("On-demand signing login: no token present");
            noTokenReason_ = unreachableService();
            co_return Verification::noToken;
        }
        slot = found->slotID;
    }
    co_await session_.loginHeld(*slot, std::move(pin), entry);
    if (session_.isAuthenticated() && session_.currentSessionID()) {
        logger().info("On-demand signing session established (no prior app login)");
        if (signingSessionPolicy_.autoLogoutEnabled)
            session_.startSessionTimeout(signingSessionPolicy_.minutes(false));
        co_return Verification::verified;
    }
    logger().error("On-demand signing login failed (wrong PIN or token error)");
    const std::optional<AuthenticationError>& error = session_.authenticationError();
    if (error && error->kind() == AuthenticationError::Kind::pinOutsideBounds) {
        refusedBounds_ = error->pinBounds();
        co_return Verification::outsideBounds;
    }
    if (error && error->kind() == AuthenticationError::Kind::pinLocked)
        co_return Verification::locked;
    const bool wrong = session_.authenticationError()
        && session_.authenticationError()->kind() == AuthenticationError::Kind::invalidPIN;
    if (session_.authenticationError()
        && session_.authenticationError()->kind() == AuthenticationError::Kind::tokenRemoved) {
        noTokenReason_.clear();
        co_return Verification::noToken;
    }
    if (!wrong && session_.loginTrouble()) {
        tokenTrouble_ = *session_.loginTrouble();
        co_return Verification::tokenError;
    }
    if (!wrong)
        tokenTrouble_ = std::string(tokenTroubleText::loginRefused);
    co_return wrong ? Verification::wrongPIN : Verification::failed;
}

} // namespace orvo

#include "moc_SigningPINPolicy.cpp"
