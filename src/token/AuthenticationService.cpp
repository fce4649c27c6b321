#include "token/AuthenticationService.h"

#include "core/Log.h"
#include "token/BackgroundCall.h"
#include "token/LoginStrategy.h"
#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <deque>

namespace orvo
{

namespace
{

AppLogger& logger()
{
    return AppLogger::shared();
}

class SystemSessionTimer : public SessionTimer
{
public:
    SystemSessionTimer(std::chrono::milliseconds delay, std::function<void()> fire)
        : timer_(new QTimer)
    {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::VeryCoarseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
        timer_->start(delay);
    }
    ~SystemSessionTimer() override
    {
        // The timer may be dropped from its own timeout handler.
        timer_->stop();
        timer_->deleteLater();
    }

private:
    QTimer* timer_;
};

class SystemSessionClock : public SessionClock
{
public:
    TimePoint now() const override { return Clock::now(); }
    std::unique_ptr<SessionTimer> schedule(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        return std::make_unique<SystemSessionTimer>(delay, std::move(fire));
    }
};

// Ends the login of a session on the token: C_Logout first, so that no other session of this
// process keeps the token logged in, then C_CloseSession. Errors are of no use here.
void logoutAndClose(PKCS11Manager& manager, std::uint64_t session)
{
    try {
        manager.logout(session);
    } catch (const std::exception&) {
    }
    try {
        manager.closeSession(session);
    } catch (const std::exception&) {
    }
}

// A PIN check that found no token to go to.
constexpr std::string_view tokenNotConnected = "The token is not connected. Connect it, log in and try again.";

bool isWrongPINCode(CK_RV code)
{
    return code == CKR_PIN_INCORRECT || code == CKR_PIN_INVALID || code == CKR_PIN_LEN_RANGE;
}

} // namespace

SessionClock& SessionClock::system()
{
    static SystemSessionClock clock;
    return clock;
}

// Holds the token alone for an operation that logs the login's session in or out; released when
// dropped, unless handed on to a signature as its lease.
class AuthenticationService::LockGuard
{
public:
    explicit LockGuard(std::shared_ptr<TokenAccessLock> lock)
        : lock_(std::move(lock))
    {
    }
    ~LockGuard()
    {
        if (lock_)
            lock_->releaseExclusive();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    // The login just checked stays as it is for the signature that follows.
    TokenLease downgrade()
    {
        auto lock = std::exchange(lock_, nullptr);
        lock->downgrade();
        return TokenLease(std::move(lock));
    }

private:
    std::shared_ptr<TokenAccessLock> lock_;
};

AuthenticationService::AuthenticationService(
    PKCS11Manager& pkcs11Manager, KeychainService& keychain, SessionClock& clock, QObject* parent)
    : QObject(parent)
    , pkcs11Manager_(pkcs11Manager)
    , keychain_(keychain)
    , clock_(clock)
    , lock_(std::make_shared<TokenAccessLock>())
{
    // Salted, so that the digest of a login's PIN held in memory says nothing about the PIN.
    loginPINSalt_.resize(32);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(loginPINSalt_.data()), 8);
}

AuthenticationService::~AuthenticationService() = default;

const std::set<std::string>& AuthenticationService::defaultPINs()
{
    static const std::set<std::string> pins
        = { "583920", "90582736", "4719305826", "862093", "63940712", "907362", "25068349" };
    return pins;
}

// MARK: - Login and logout

QCoro::Task<> AuthenticationService::authenticate(std::uint64_t slotID, std::string pin)
{
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    co_await loginLocked(slotID, std::move(pin));
    if (isAuthenticated_)
        acceptedByUser();
}

QCoro::Task<bool> AuthenticationService::authenticateWithRequestPIN(std::uint64_t slotID, std::string pin)
{
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    std::string counter;
    try {
        PKCS11Manager* manager = &pkcs11Manager_;
        auto reading = backgroundCall([manager, slotID] {
            manager->initialize();
            return requestPINCounter(slotID, manager->getTokenInfo(slotID));
        });
        counter = co_await std::move(reading);
    } catch (const std::exception&) {
        // No token to count for; the login below reports why.
    }
    // Checked under the lock, so concurrent guesses see each other's count.
    if (!counter.empty() && requestPINsRefused(counter)) {
        logger().error("Request PIN refused after repeated wrong PINs");
        co_return false;
    }
    co_await loginLocked(slotID, std::move(pin));
    if (counter.empty())
        co_return true;
    if (isAuthenticated_)
        wrongRequestPINs_.erase(counter);
    else if (authenticationError_ && authenticationError_->kind() == AuthenticationError::Kind::invalidPIN)
        ++wrongRequestPINs_[counter];
    co_return true;
}

void AuthenticationService::acceptedByUser()
{
    if (currentToken_)
        wrongRequestPINs_.erase(requestPINCounter(currentToken_->slotID, *currentToken_));
}

int AuthenticationService::requestPINFailureStreak(const std::string& counter) const
{
    const auto found = wrongRequestPINs_.find(counter);
    return found == wrongRequestPINs_.end() ? 0 : found->second;
}

std::string AuthenticationService::requestPINCounter(std::uint64_t slotID, const TokenInfo& token)
{
    if (!token.serialNumber.empty())
        return token.serialNumber;
    return "slot " + std::to_string(slotID) + " label " + token.label;
}

QCoro::Task<> AuthenticationService::loginLocked(std::uint64_t slotID, std::string pin)
{
    isLoading_ = true;
    emit loadingChanged(true);
    authenticationError_.reset();
    loginTrouble_.reset();

    // The earlier login ends here. Its session must be logged out before the new C_Login:
    // a token still logged in would answer CKR_USER_ALREADY_LOGGED_IN to any PIN.
    if (currentSessionID_ || isAuthenticated_) {
        cancelSessionTimeout();
        isAuthenticated_ = false;
        requiresPINChange_ = false;
        co_await closeHeldSession();
    }

    try {
        AuthenticationContext context { slotID, pin };
        PKCS11Manager* manager = &pkcs11Manager_;
        auto call = backgroundCall([manager, context] {
            TarvikLoginStrategy strategy(*manager);
            AuthenticationResult result = strategy.authenticate(context);
            return std::pair(std::move(result), strategy.tokenTrouble());
        });
        const auto [result, trouble] = co_await std::move(call);
        loginTrouble_ = trouble;

        if (result.success) {
            tokenRemoved_ = false;
            currentToken_ = result.token;
            currentSessionID_ = result.sessionID;
            isAuthenticated_ = true;
            authenticationError_.reset();
            requiresPINChange_ = defaultPINs().contains(pin);
            rememberLoginPIN(pin);
            logger().info("Authentication successful for slot " + std::to_string(slotID));
            if (result.token) {
                auto saving = savePIN(pin, *result.token);
                co_await std::move(saving);
            }
        } else {
            authenticationError_ = result.error;
            isAuthenticated_ = false;
            // A token pulled out answers the right PIN with anything, a wrong PIN included.
            auto reading = presentTokenFlags(slotID);
            if (!(co_await std::move(reading))) {
                authenticationError_ = AuthenticationError::tokenRemoved();
                tokenRemoved_ = true;
            }
            logger().error("Authentication failed: "
                + (result.error ? result.error->errorDescription() : std::string("Unknown error")));
        }
    } catch (const std::exception& error) {
        authenticationError_ = AuthenticationError::sessionError(error.what());
        isAuthenticated_ = false;
        logger().error(std::string("Authentication error: ") + error.what());
    }
    emit authenticationStateChanged();
    isLoading_ = false;
    emit loadingChanged(false);
}

void AuthenticationService::startSessionTimeout(int minutes)
{
    cancelSessionTimeout();
    const int m = std::clamp(minutes, 1, maximumSessionMinutes);
    const std::chrono::minutes length(m);
    sessionTotalSeconds_ = m * 60.0;
    sessionExpiresAt_ = clock_.now() + length;
    const std::uint64_t armed = sessionTimeoutGeneration_;
    sessionTimeoutTimer_ = clock_.schedule(length, [this, armed] {
        // Runs to its end by itself; nothing awaits the auto-logout.
        [[maybe_unused]] auto running = autoLogout(armed);
    });
    emit sessionTimeoutChanged();
}

QCoro::Task<> AuthenticationService::autoLogout(std::uint64_t armed)
{
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    // While it waited for the lock, a new login or a new time-out may have replaced the one
    // that fired; that session is not this time-out's to end.
    if (armed != sessionTimeoutGeneration_)
        co_return;
    co_await logoutLocked();
}

void AuthenticationService::cancelSessionTimeout()
{
    ++sessionTimeoutGeneration_;
    const bool armed = sessionTimeoutTimer_ || sessionExpiresAt_ || sessionTotalSeconds_;
    sessionTimeoutTimer_.reset();
    sessionExpiresAt_.reset();
    sessionTotalSeconds_.reset();
    if (armed)
        emit sessionTimeoutChanged();
}

QCoro::Task<> AuthenticationService::logout()
{
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    co_await logoutLocked();
}

QCoro::Task<> AuthenticationService::logoutLocked()
{
    cancelSessionTimeout();
    // Nothing may go on as logged in while the session is being closed.
    isAuthenticated_ = false;
    authenticationError_.reset();
    requiresPINChange_ = false;
    co_await closeHeldSession();
    logger().info("Logged out from token");
    emit authenticationStateChanged();
}

QCoro::Task<> AuthenticationService::closeHeldSession()
{
    const auto session = currentSessionID_;
    currentSessionID_.reset();
    loginPINDigest_.reset();
    currentToken_.reset();
    if (!session)
        co_return;
    PKCS11Manager* manager = &pkcs11Manager_;
    const std::uint64_t handle = *session;
    auto call = backgroundCall([manager, handle] { logoutAndClose(*manager, handle); });
    co_await std::move(call);
}

QCoro::Task<> AuthenticationService::savePIN(std::string pin, TokenInfo token)
{
    try {
        auto saving = keychain_.savePIN(pin, token.id, token.serialNumber);
        co_await std::move(saving);
    } catch (const std::exception& error) {
        Log::debug("🔑", "Keeping the PIN failed:", error.what());
    }
}

QCoro::Task<std::vector<SlotData>> AuthenticationService::getAvailableSlots()
{
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto call = backgroundCall([manager] {
            manager->initialize();
            return manager->getSlots();
        });
        std::vector<SlotData> found = co_await std::move(call);
        if (found.empty()) {
            logger().error("PKCS#11 initialized but no tokens found");
            const AuthServiceError error(404, "No tokens found. Please ensure your Tarvik token is connected.");
            logger().error(std::string("Unexpected error: ") + error.what());
            throw error;
        }
        co_return found;
    } catch (const PKCS11Error& error) {
        logger().error(std::string("PKCS#11 Error: ") + error.what());
        switch (error.kind()) {
        case PKCS11Error::Kind::noTokens:
            throw AuthServiceError(
                404, "No tokens found. Please connect your Tarvik token and click 'Refresh Tokens'.");
        case PKCS11Error::Kind::libraryNotFound:
            throw AuthServiceError(404,
                "PKCS#11 library not found.\n"
                "\n"
                "Please install Harvane TarvikPro driver for Linux:\n"
                "1. Download from Harvane website\n"
                "2. Install the driver package\n"
                "3. Restart the application\n"
                "\n"
                "Alternatively, OpenSC is installed but may need configuration.");
        default:
            throw;
        }
    } catch (const AuthServiceError&) {
        throw;
    } catch (const std::exception& error) {
        logger().error(std::string("Unexpected error: ") + error.what());
        throw;
    }
}

// MARK: - Signing PIN

QCoro::Task<SigningPINOutcome> AuthenticationService::resolveSigningPIN(
    bool silent, std::optional<std::string> providedPIN, SigningRequester requester)
{
    auto granting = authorizeSigning(silent, std::move(providedPIN), std::move(requester));
    const SigningGrant grant = co_await std::move(granting);
    co_return grant.outcome;
}

QCoro::Task<SigningGrant> AuthenticationService::authorizeSigning(
    bool silent, std::optional<std::string> providedPIN, SigningRequester requester, PINKeyDescription key)
{
    if (!requester.pinCounts()) {
        // An untrusted page never signs without the user, and its PIN is not tried on the token.
        Log::debug("🔐", "Untrusted signing request from", requester.origin, "- asking the user");
        silent = false;
    }
    if (!silent) {
        auto asking = askAndVerifyPIN(requester, PINRequestContext::Purpose::signing, nullptr, std::move(key));
        co_return co_await std::move(asking);
    }
    if (providedPIN && !providedPIN->empty()) {
        auto checking = checkRequestPIN(std::move(*providedPIN));
        co_return co_await std::move(checking);
    }
    auto holding = holdLogin();
    co_return co_await std::move(holding);
}

QCoro::Task<SigningGrant> AuthenticationService::holdLogin()
{
    co_await lock_->acquireShared();
    co_return grantOn(TokenLease(lock_));
}

SigningGrant AuthenticationService::refusal(Verification verification) const
{
    if (verification == Verification::tokenError)
        return SigningGrant { SigningPINOutcome::tokenError, {}, 0, {}, tokenTrouble_ };
    if (verification == Verification::noToken)
        return SigningGrant { SigningPINOutcome::noToken, {}, 0, {}, {} };
    return SigningGrant { SigningPINOutcome::wrongPIN, {}, 0, {}, {} };
}

SigningGrant AuthenticationService::grantOn(TokenLease lease) const
{
    if (!isAuthenticated_ || !currentSessionID_ || !currentToken_)
        return SigningGrant { SigningPINOutcome::notLoggedIn, {}, 0, {} };
    return SigningGrant { SigningPINOutcome::proceed, std::move(lease), *currentSessionID_, *currentToken_ };
}

QCoro::Task<SigningGrant> AuthenticationService::checkRequestPIN(std::string pin)
{
    {
        // The PIN this login was made with has been accepted by the token already: checking it
        // again would log out the session other requests are signing with.
        co_await lock_->acquireShared();
        TokenLease lease(lock_);
        if (isAuthenticated_ && currentSessionID_ && currentToken_ && isLoginPIN(pin)) {
            const std::string counter = requestPINCounter(currentToken_->slotID, *currentToken_);
            if (requestPINsRefused(counter)) {
                logger().error("Request PIN refused after repeated wrong PINs");
                co_return SigningGrant { SigningPINOutcome::wrongPIN, {}, 0, {} };
            }
            wrongRequestPINs_.erase(counter);
            co_return grantOn(std::move(lease));
        }
    }
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    auto finding = signingTarget();
    const std::optional<SigningTarget> target = co_await std::move(finding);
    if (!target) {
        logger().error("Request PIN not checked: no token present");
        co_return SigningGrant { SigningPINOutcome::noToken, {}, 0, {} };
    }
    // Checked under the lock, so requests queued behind a wrong PIN see its count.
    if (requestPINsRefused(target->serial)) {
        // Guessing through requests stops here; the token's retry counter is left alone.
        logger().error("Request PIN refused after repeated wrong PINs");
        co_return SigningGrant { SigningPINOutcome::wrongPIN, {}, 0, {} };
    }
    const Verification verification = co_await verifyLocked(std::move(pin), target->slotID);
    // Only the token's verdict on the PIN counts toward the refusal, never a failing token.
    if (verification == Verification::wrongPIN)
        ++wrongRequestPINs_[target->serial];
    if (verification != Verification::verified)
        co_return refusal(verification);
    wrongRequestPINs_.erase(target->serial);
    co_return grantOn(guard.downgrade());
}

QCoro::Task<SigningGrant> AuthenticationService::askAndVerifyPIN(
    SigningRequester requester, PINRequestContext::Purpose purpose, std::string* typed, PINKeyDescription key)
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
    // The dialog names the token whose PIN it asks for; the caller adds the certificate it knows.
    key.store = PINKeyDescription::Store::usbToken;
    if (key.tokenLabel.empty()) {
        if (currentToken_) {
            key.tokenLabel = currentToken_->label;
        } else {
            PKCS11Manager* manager = &pkcs11Manager_;
            try {
                auto reading = backgroundCall([manager]() -> std::string {
                    manager->initialize();
                    for (const auto& slot : manager->getSlots()) {
                        if (slot.isTokenPresent)
                            return manager->getTokenInfo(slot.slotID).label;
                    }
                    return {};
                });
                key.tokenLabel = co_await std::move(reading);
            } catch (const std::exception&) {
                // The check below says what is wrong with the token.
            }
        }
    }
    context.key = std::move(key);
    // The PIN is checked while the dialog is open, so that a refusal is told there.
    const auto accepted = std::make_shared<DialogCheck>();
    QPointer<AuthenticationService> self(this);
    context.check = [self, accepted](std::string pin) -> QCoro::Task<PINCheck> {
        if (!self)
            return readyPINCheck(PINCheck { .kind = PINCheck::Kind::failed });
        return self->checkDialogPIN(std::move(pin), accepted);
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
    case PINInputResult::Kind::wrongPIN:
        co_return SigningGrant { SigningPINOutcome::wrongPIN, {}, 0, {} };
    case PINInputResult::Kind::success:
        break;
    }
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    if (const Verification verification = co_await verifyLocked(answer.pin); verification != Verification::verified)
        co_return refusal(verification);
    acceptedByUser();
    if (typed)
        *typed = answer.pin;
    co_return grantOn(guard.downgrade());
}

QCoro::Task<PINCheck> AuthenticationService::checkDialogPIN(std::string pin, std::shared_ptr<DialogCheck> accepted)
{
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    const bool wasLoggedIn = isAuthenticated_;
    auto finding = signingTarget();
    const std::optional<SigningTarget> target = co_await std::move(finding);
    PINCheck verdict;
    if (!target) {
        verdict.kind = PINCheck::Kind::tokenRemoved;
        co_return verdict;
    }
    const Verification verification = co_await verifyLocked(pin, target->slotID);
    if (verification == Verification::verified) {
        acceptedByUser();
        accepted->pin = std::move(pin);
        accepted->grant = grantOn(guard.downgrade());
        co_return PINCheck::accepted();
    }
    // A wrong PIN ends the login (the kept PIN must not reset the token's count): the user is told.
    verdict.loginEnded = wasLoggedIn && !isAuthenticated_;
    // What the token says of its PIN now: locked, or how near to it.
    auto reading = presentTokenFlags(target->slotID);
    const std::optional<std::uint64_t> flags = co_await std::move(reading);
    if (!flags || verification == Verification::noToken) {
        verdict.kind = PINCheck::Kind::tokenRemoved;
        if (!tokenRemoved_) {
            tokenRemoved_ = true;
            emit authenticationStateChanged();
        }
    } else if (*flags & CKF_USER_PIN_LOCKED) {
        verdict.kind = PINCheck::Kind::locked;
    } else if (verification == Verification::wrongPIN) {
        verdict.kind = PINCheck::Kind::wrongPIN;
        verdict.finalTry = (*flags & CKF_USER_PIN_FINAL_TRY) != 0;
        verdict.fewTriesLeft = (*flags & CKF_USER_PIN_COUNT_LOW) != 0;
    } else {
        verdict.kind = PINCheck::Kind::failed;
        verdict.detail = verification == Verification::tokenError ? tokenTrouble_ : "the token refused the login";
    }
    co_return verdict;
}

QCoro::Task<SigningPINResult> AuthenticationService::requestAndVerifyPINForSigning(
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
        co_return SigningPINResult::tokenError(std::string(tokenNotConnected));
    case SigningPINOutcome::tokenError:
        co_return SigningPINResult::tokenError(grant.message);
    case SigningPINOutcome::wrongPIN:
        break;
    }
    co_return SigningPINResult::wrongPIN();
}

QCoro::Task<bool> AuthenticationService::verifyPINForSigning(std::string pin)
{
    co_await lock_->acquireExclusive();
    LockGuard guard(lock_);
    co_return co_await verifyLocked(std::move(pin)) == Verification::verified;
}

void AuthenticationService::rememberLoginPIN(const std::string& pin)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(loginPINSalt_);
    hash.addData(QByteArrayView(pin.data(), qsizetype(pin.size())));
    loginPINDigest_ = hash.result();
}

bool AuthenticationService::isLoginPIN(const std::string& pin) const
{
    if (!loginPINDigest_)
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(loginPINSalt_);
    hash.addData(QByteArrayView(pin.data(), qsizetype(pin.size())));
    const QByteArray candidate = hash.result();
    if (candidate.size() != loginPINDigest_->size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < candidate.size(); ++i)
        difference |= static_cast<unsigned char>(candidate[i] ^ (*loginPINDigest_)[i]);
    return difference == 0;
}

QCoro::Task<std::optional<AuthenticationService::SigningTarget>> AuthenticationService::signingTarget()
{
    if (currentSessionID_ && currentToken_)
        co_return SigningTarget { currentToken_->slotID, requestPINCounter(currentToken_->slotID, *currentToken_) };
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto call = backgroundCall([manager]() -> std::optional<SigningTarget> {
            manager->initialize();
            for (const auto& slot : manager->getSlots()) {
                if (slot.isTokenPresent)
                    return SigningTarget { slot.slotID,
                        requestPINCounter(slot.slotID, manager->getTokenInfo(slot.slotID)) };
            }
            return std::nullopt;
        });
        co_return co_await std::move(call);
    } catch (const std::exception& error) {
        logger().error(std::string("Finding the signing token failed: ") + error.what());
        co_return std::nullopt;
    }
}

QCoro::Task<AuthenticationService::Verification> AuthenticationService::verifyLocked(
    std::string pin, std::optional<std::uint64_t> slot)
{
    if (!currentSessionID_ || !currentToken_)
        co_return co_await establishSigningSession(std::move(pin), slot);

    const TokenInfo token = *currentToken_;
    const std::uint64_t session = *currentSessionID_;
    PKCS11Manager* manager = &pkcs11Manager_;
    std::optional<PKCS11Error> failure;
    try {
        auto call = backgroundCall([manager, session, pin] {
            // A logged-in token answers any PIN with CKR_USER_ALREADY_LOGGED_IN: the login must
            // end before the PIN can be checked, and a logout that fails leaves nothing proven.
            manager->logout(session);
            manager->verifyPIN(session, pin);
        });
        co_await std::move(call);
        logger().info("PIN verified successfully for signing (re-login)");
        rememberLoginPIN(pin);
        auto saving = savePIN(pin, token);
        co_await std::move(saving);
        co_return Verification::verified;
    } catch (const PKCS11Error& error) {
        failure = error;
    } catch (const std::exception& error) {
        failure = PKCS11Error::unknown(error.what());
    }

    const bool loginRefused = failure->kind() == PKCS11Error::Kind::loginFailed;
    const CK_RV code = failure->code();
    if (loginRefused && code == CKR_PIN_LOCKED)
        logger().error("PIN verification failed: PIN locked");
    else if (loginRefused && code == CKR_PIN_INCORRECT)
        logger().error("PIN verification failed: incorrect PIN");
    else if (loginRefused)
        logger().error("PIN verification failed with code: " + PKCS11Error::hexCode(code));
    else
        logger().error(std::string("PIN verification error: ") + failure->what());
    Verification answer = loginRefused && isWrongPINCode(code) ? Verification::wrongPIN : Verification::failed;
    // A token that is gone, or a session it no longer knows, judged no PIN, even when C_Login is
    // the call that says so.
    if (answer != Verification::wrongPIN) {
        if (std::optional<std::string> trouble = failure->tokenTrouble()) {
            tokenTrouble_ = std::move(*trouble);
            answer = Verification::tokenError;
        }
    }

    auto checking = sessionIsLoggedIn(session);
    if (co_await std::move(checking)) {
        // The check never got as far as ending the login (or the token kept it): it stands.
        co_return answer;
    }
    // The token judged the PIN: logging in again with the kept PIN would reset its count of
    // wrong PINs, so the login ends here. Lost otherwise, the session is logged in again.
    const bool judged = loginRefused && (isWrongPINCode(code) || code == CKR_PIN_LOCKED);
    bool restored = false;
    if (loginRefused && !judged) {
        auto restoring = restoreSessionWithSavedPIN(session, token);
        restored = co_await std::move(restoring);
    }
    if (!restored) {
        // Rather than shown as alive on a session that can no longer sign.
        co_await logoutLocked();
        if (judged) {
            // The window says why the user is logged out.
            authenticationError_ = AuthenticationError::loginEnded();
            emit authenticationStateChanged();
        }
    }
    co_return answer;
}

QCoro::Task<AuthenticationService::Verification> AuthenticationService::establishSigningSession(
    std::string pin, std::optional<std::uint64_t> slot)
{
    if (!slot) {
        PKCS11Manager* manager = &pkcs11Manager_;
        std::vector<SlotData> found;
        try {
            auto call = backgroundCall([manager] {
                manager->initialize();
                return manager->getSlots();
            });
            found = co_await std::move(call);
        } catch (const PKCS11Error& error) {
            logger().error(std::string("On-demand signing login error: ") + error.what());
            tokenTrouble_
                = error.tokenTrouble().value_or("The token did not answer. Reconnect it, log in and try again.");
            co_return Verification::tokenError;
        } catch (const std::exception& error) {
            logger().error(std::string("On-demand signing login error: ") + error.what());
            co_return Verification::failed;
        }
        const auto present
            = std::find_if(found.begin(), found.end(), [](const SlotData& s) { return s.isTokenPresent; });
        if (present == found.end()) {
            logger().error("On-demand signing login: no token present");
            co_return Verification::noToken;
        }
        slot = present->slotID;
    }
    co_await loginLocked(*slot, std::move(pin));
    if (isAuthenticated_ && currentSessionID_) {
        logger().info("On-demand signing session established (no prior app login)");
        if (signingSessionPolicy_.autoLogoutEnabled)
            startSessionTimeout(signingSessionPolicy_.minutes(false));
        co_return Verification::verified;
    }
    logger().error("On-demand signing login failed (wrong PIN or token error)");
    const bool wrong = authenticationError_ && authenticationError_->kind() == AuthenticationError::Kind::invalidPIN;
    if (!wrong && loginTrouble_) {
        tokenTrouble_ = *loginTrouble_;
        co_return Verification::tokenError;
    }
    co_return wrong ? Verification::wrongPIN : Verification::failed;
}

QCoro::Task<std::optional<std::uint64_t>> AuthenticationService::presentTokenFlags(std::uint64_t slotID)
{
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto reading = backgroundCall([manager, slotID]() -> std::optional<std::uint64_t> {
            for (const auto& present : manager->getSlots()) {
                if (present.slotID == slotID && present.isTokenPresent)
                    return manager->getTokenInfo(slotID).flags;
            }
            return std::nullopt;
        });
        co_return co_await std::move(reading);
    } catch (const std::exception& error) {
        logger().info(std::string("The token does not answer: ") + error.what());
    }
    co_return std::nullopt;
}

void AuthenticationService::markTokenRemoved()
{
    if (tokenRemoved_)
        return;
    tokenRemoved_ = true;
    emit authenticationStateChanged();
}

QCoro::Task<bool> AuthenticationService::confirmTokenRemoved()
{
    if (tokenRemoved_)
        co_return true;
    if (!currentToken_)
        co_return false;
    QPointer<AuthenticationService> self(this);
    auto reading = presentTokenFlags(currentToken_->slotID);
    const bool gone = !(co_await std::move(reading));
    if (gone && self)
        markTokenRemoved();
    co_return gone;
}

QCoro::Task<bool> AuthenticationService::sessionIsLoggedIn(std::uint64_t sessionID)
{
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto call = backgroundCall([manager, sessionID] { return manager->sessionState(sessionID); });
        const CK_STATE state = co_await std::move(call);
        co_return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    } catch (const std::exception&) {
        co_return false; // a session that cannot be asked is no login
    }
}

QCoro::Task<bool> AuthenticationService::restoreSessionWithSavedPIN(std::uint64_t sessionID, TokenInfo token)
{
    std::string saved;
    try {
        auto reading = keychain_.getPIN(token.id, token.serialNumber);
        saved = co_await std::move(reading);
    } catch (const std::exception& error) {
        logger().error(std::string("Failed to restore session: ") + error.what());
        co_return false;
    }
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto call = backgroundCall([manager, sessionID, saved] { manager->login(sessionID, saved); });
        co_await std::move(call);
        logger().info("Session restored with saved PIN");
        rememberLoginPIN(saved);
        co_return true;
    } catch (const std::exception& error) {
        logger().error(std::string("Failed to restore session: ") + error.what());
        co_return false;
    }
}

} // namespace orvo
