#include "token/AuthenticationService.h"

#include "core/Log.h"
#include "platform/BackgroundCall.h"
#include "token/LoginStrategy.h"
#include "token/PCSCService.h"
#include "token/PINGate.h"
#include "token/PKCS11ModelBuilders.h"
#include "token/ReaderEvents.h"
#include "token/TokenPINState.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <string_view>
#include <tuple>

namespace orvo
{

namespace
{

AppLogger& logger()
{
    return AppLogger::shared();
}

// A present token is offered for login when it is one a user has; a spare, uninitialised one has
// no PIN to log in with. A token whose record cannot be read stays: its login says why it fails.
bool offersLogin(PKCS11Manager& manager, std::uint64_t slotID)
{
    try {
        return isUserToken(manager.getTokenInfo(slotID));
    } catch (const std::exception&) {
        return true;
    }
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
void logoutAndClose(PKCS11Manager& manager, std::uint64_t session, bool close = true)
{
    try {
        manager.logout(session);
    } catch (const std::exception&) {
    }
    if (!close)
        return;
    try {
        manager.closeSession(session);
    } catch (const std::exception&) {
    }
}

// The slot's token's flags as they are now; 0 when it does not answer.
std::uint64_t flagsNow(PKCS11Manager& manager, std::uint64_t slotID)
{
    try {
        return manager.getTokenInfo(slotID).flags;
    } catch (const std::exception&) {
        return 0;
    }
}

// The token's flags warn of wrong PINs they did not warn of at the login, or say its PIN locked.
bool pinStateWorsened(std::uint64_t atLogin, std::uint64_t now)
{
    constexpr std::uint64_t warnings = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    return ((now & ~atLogin) & warnings) != 0;
}

// Whether the slot's token can be taken away (a card, a USB token); a software token cannot, and
// loses no login behind the agent's back. Unknown counts as removable.
bool slotIsRemovable(PKCS11Manager& manager, std::uint64_t slotID)
{
    try {
        for (const SlotData& slot : manager.getSlots()) {
            if (slot.slotID == slotID)
                return (slot.flags & CKF_REMOVABLE_DEVICE) != 0;
        }
    } catch (const std::exception&) {
    }
    return true;
}

} // namespace

bool AuthServiceError::isNoToken() const
{
    const std::string_view said = what();
    return code_ == 404 && (said == noTokensText || said == noTokensConnectText);
}

SessionClock& SessionClock::system()
{
    static SystemSessionClock clock;
    return clock;
}

// Holds the token alone for an operation that logs the login's session in or out; released when
// dropped, unless handed on to a signature as its lease.
AuthenticationService::AuthenticationService(PKCS11Manager& pkcs11Manager, SessionClock& clock, QObject* parent)
    : QObject(parent)
    , pkcs11Manager_(pkcs11Manager)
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

QCoro::Task<> AuthenticationService::authenticate(std::uint64_t slotID, std::string pin, PINEntry entry)
{
    TokenHold hold = co_await holdTokenAlone();
    co_await loginHeld(slotID, std::move(pin), entry);
    if (isAuthenticated_)
        emit userLoginAccepted();
}

QCoro::Task<> AuthenticationService::loginHeld(std::uint64_t slotID, std::string pin, PINEntry entry)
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
        context.entry = entry;
        context.refused = refusedPINs_.get();
        PKCS11Manager* manager = &pkcs11Manager_;
        auto call = backgroundCall([manager, context, refused = refusedPINs_] {
            TarvikLoginStrategy strategy(*manager);
            AuthenticationResult result = strategy.authenticate(context);
            // Watched from the login on: a reset after it is what ends it.
            std::shared_ptr<ReaderResetWatch> watch
                = result.success ? ReaderResetWatch::forSlot(*manager, context.slotID) : nullptr;
            const bool removable = result.success && slotIsRemovable(*manager, context.slotID);
            return std::tuple(std::move(result), strategy.tokenTrouble(), std::move(watch), removable);
        });
        auto [result, trouble, watch, removable] = co_await std::move(call);
        loginTrouble_ = trouble;
        readerWatch_ = std::move(watch);
        loginRemovable_ = removable;

        if (result.success) {
            tokenRemoved_ = false;
            currentToken_ = result.token;
            currentSessionID_ = result.sessionID;
            loginFlags_ = result.token ? result.token->flags : 0;
            isAuthenticated_ = true;
            authenticationError_.reset();
            requiresPINChange_ = defaultPINs().contains(pin);
            rememberLoginPIN(pin);
            watchSession();
            logger().info("Authentication successful for slot " + std::to_string(slotID));
        } else {
            isAuthenticated_ = false;
            auto judging = judgeFailedLogin(slotID, result.error);
            co_await std::move(judging);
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
    TokenHold hold = co_await holdTokenAlone();
    // While it waited for the lock, a new login or a new time-out may have replaced the one
    // that fired; that session is not this time-out's to end.
    if (armed != sessionTimeoutGeneration_)
        co_return;
    co_await logoutHeld();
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
    TokenHold hold = co_await holdTokenAlone();
    co_await logoutHeld();
}

QCoro::Task<> AuthenticationService::logoutHeld()
{
    cancelSessionTimeout();
    sessionWatchTimer_.reset();
    // Nothing may go on as logged in while the session is being closed.
    isAuthenticated_ = false;
    authenticationError_.reset();
    requiresPINChange_ = false;
    co_await closeHeldSession();
    logger().info("Logged out from token");
    emit authenticationStateChanged();
}

QCoro::Task<> AuthenticationService::judgeFailedLogin(std::uint64_t slotID, std::optional<AuthenticationError> error)
{
    authenticationError_ = error;
    // A token pulled out answers the right PIN with anything, a wrong PIN included.
    auto reading = presentTokenFlags(slotID);
    const std::optional<std::uint64_t> flags = co_await std::move(reading);
    // The wrong PIN that was the last try: the PIN is locked now, which is what to tell.
    if (flags && (*flags & CKF_USER_PIN_LOCKED) && error && error->kind() == AuthenticationError::Kind::invalidPIN)
        authenticationError_ = AuthenticationError::pinLocked(std::string(pinLockedMessage));
    if (!flags) {
        // Without the smart-card service there was no token to remove, and the user is told what
        // to start.
        auto asking = serviceAbsence(slotID, false);
        sayTokenGone(co_await std::move(asking));
    }
    logger().error("Authentication failed: " + (error ? error->errorDescription() : std::string("Unknown error")));
}

QCoro::Task<> AuthenticationService::closeHeldSession()
{
    const auto session = currentSessionID_;
    currentSessionID_.reset();
    loginPINDigest_.reset();
    currentToken_.reset();
    // Let go of off the main thread, as it talks to pcscd.
    std::shared_ptr<ReaderResetWatch> watch = std::move(readerWatch_);
    if (!session)
        co_return;
    PKCS11Manager* manager = &pkcs11Manager_;
    const std::uint64_t handle = *session;
    auto call = backgroundCall([manager, handle, watch = std::move(watch)]() mutable {
        watch.reset();
        logoutAndClose(*manager, handle);
    });
    co_await std::move(call);
}

QCoro::Task<std::vector<SlotData>> AuthenticationService::getAvailableSlots()
{
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto call = backgroundCall([manager] {
            manager->initialize();
            std::vector<SlotData> offered;
            for (SlotData& slot : manager->getSlots()) {
                if (!slot.isTokenPresent || offersLogin(*manager, slot.slotID))
                    offered.push_back(std::move(slot));
            }
            return offered;
        });
        std::vector<SlotData> found = co_await std::move(call);
        // A module keeps listing the readers of a pcscd that went away, empty: no token can be
        // there, and the service is what to mend.
        const bool staleReaders = std::all_of(found.begin(), found.end(),
            [](const SlotData& slot) { return !slot.isTokenPresent && (slot.flags & CKF_REMOVABLE_DEVICE) != 0; });
        if (!found.empty() && staleReaders) {
            if (const char* service = unreachableServiceText())
                throw AuthServiceError(404, service);
        }
        if (found.empty()) {
            logger().error("PKCS#11 initialized but no tokens found");
            // Without the smart-card service no token could be listed: that is what to mend.
            if (const char* service = unreachableServiceText())
                throw AuthServiceError(404, service);
            const AuthServiceError error(404, noTokensText);
            logger().error(std::string("Unexpected error: ") + error.what());
            throw error;
        }
        co_return found;
    } catch (const PKCS11Error& error) {
        logger().error(std::string("PKCS#11 Error: ") + error.what());
        switch (error.kind()) {
        case PKCS11Error::Kind::noTokens:
            if (const char* service = unreachableServiceText())
                throw AuthServiceError(404, service);
            throw AuthServiceError(404, noTokensConnectText);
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
            break;
        }
        // A driver that cannot reach the smart-card service fails to start or to list slots:
        // no token can be there, which is what the user is told, with what to do about the service.
        if (const char* service = unreachableServiceText())
            throw AuthServiceError(404, service);
        throw;
    } catch (const AuthServiceError&) {
        throw;
    } catch (const std::exception& error) {
        logger().error(std::string("Unexpected error: ") + error.what());
        if (const char* service = unreachableServiceText())
            throw AuthServiceError(404, service);
        throw;
    }
}

// MARK: - The token held for a step

QCoro::Task<TokenHold> AuthenticationService::holdTokenAlone()
{
    co_await lock_->acquireExclusive();
    co_return TokenHold(lock_);
}

QCoro::Task<TokenLease> AuthenticationService::shareToken()
{
    co_await lock_->acquireShared();
    co_return TokenLease(lock_);
}

QCoro::Task<SigningGrant> AuthenticationService::holdLogin()
{
    co_await lock_->acquireShared();
    co_return grantOn(TokenLease(lock_));
}

SigningGrant AuthenticationService::grantOn(TokenLease lease) const
{
    if (!isAuthenticated_ || !currentSessionID_ || !currentToken_)
        return SigningGrant { SigningPINOutcome::notLoggedIn, {}, 0, {} };
    return SigningGrant { SigningPINOutcome::proceed, std::move(lease), *currentSessionID_, *currentToken_ };
}

QCoro::Task<std::optional<PKCS11Error>> AuthenticationService::reloginHeld(std::string pin, PINEntry entry)
{
    if (!currentSessionID_ || !currentToken_)
        co_return PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID);
    const TokenInfo token = *currentToken_;
    const std::uint64_t session = *currentSessionID_;
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto call = backgroundCall([manager, session, pin, entry, slot = token.slotID, refused = refusedPINs_] {
            TokenInfo now = manager->getTokenInfo(slot);
            const std::string key = RefusedPINs::tokenKey(slot, now);
            if (const std::optional<CK_RV> refusal = pinRefusedBeforeToken(now, pin, entry, refused.get(), key)) {
                // Locked under the login (another program's wrong PINs): the login cannot stand.
                // Otherwise never presented, the login left as it was.
                if (*refusal == CKR_PIN_LOCKED)
                    logoutAndClose(*manager, session, false);
                throw PKCS11Error::loginFailed(*refusal);
            }
            manager->logout(session);
            try {
                manager->verifyPIN(session, pin);
            } catch (const PKCS11Error& error) {
                if (error.code() == CKR_PIN_INCORRECT || error.code() == CKR_PIN_INVALID)
                    refused->refused(key, pin, flagsNow(*manager, slot));
                throw;
            }
            refused->accepted(key, pin, flagsNow(*manager, slot));
        });
        co_await std::move(call);
    } catch (const PKCS11Error& error) {
        co_return error;
    } catch (const std::exception& error) {
        co_return PKCS11Error::unknown(error.what());
    }
    logger().info("PIN verified successfully for signing (re-login)");
    rememberLoginPIN(pin);
    co_return std::nullopt;
}

std::function<void()> AuthenticationService::pinChange(std::string oldPIN, std::string newPIN) const
{
    if (!currentSessionID_ || !currentToken_)
        return [] { throw PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID); };
    PKCS11Manager* manager = &pkcs11Manager_;
    return [manager, session = *currentSessionID_, slot = currentToken_->slotID, refused = refusedPINs_,
               oldPIN = std::move(oldPIN), newPIN = std::move(newPIN)] {
        const TokenInfo now = manager->getTokenInfo(slot);
        const std::string key = RefusedPINs::tokenKey(slot, now);
        // The form's PINs were typed for this change.
        if (const std::optional<CK_RV> refusal
            = pinRefusedBeforeToken(now, oldPIN, PINEntry::typed, refused.get(), key))
            throw PKCS11Error::loginFailed(*refusal);
        if (!now.pinBounds.admits(newPIN))
            throw PKCS11Error::loginFailed(CKR_PIN_LEN_RANGE);
        try {
            manager->changePIN(session, oldPIN, newPIN);
        } catch (const PKCS11Error& error) {
            if (error.code() == CKR_PIN_INCORRECT || error.code() == CKR_PIN_INVALID)
                refused->refused(key, oldPIN, flagsNow(*manager, slot));
            throw;
        }
        // The token's PIN is another now: what it refused before may be the new one.
        refused->forget(key);
    };
}

void AuthenticationService::markLoginEnded()
{
    authenticationError_ = AuthenticationError::loginEnded();
    emit authenticationStateChanged();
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

void AuthenticationService::sessionInvalidated(std::uint64_t sessionID)
{
    // Runs to its end by itself, once the token's holders let go.
    [[maybe_unused]] auto ending = endInvalidatedLogin(sessionID);
}

void AuthenticationService::watchSession()
{
    const std::uint64_t watched = currentSessionID_.value_or(0);
    // A card in a reader pcscd tells of is asked when pcscd's events or the requests that read the
    // login say so, and by the timer now and then, for the window and the tray: pcscd does not tell
    // of a reset, nor of another program's wrong PIN or lock, which only the token's own state
    // shows. Without events a token that can be taken away is asked each second; one that cannot
    // only now and then.
    const bool told = followingReaders_ && readerWatch_;
    const auto delay = loginRemovable_ && !told ? sessionWatchInterval : sessionRecheckInterval;
    QPointer<AuthenticationService> self(this);
    sessionWatchTimer_ = clock_.schedule(delay, [self, watched] {
        if (self) {
            [[maybe_unused]] auto checking = self->checkSession(watched);
        }
    });
}

void AuthenticationService::followReaderEvents(ReaderEvents& events)
{
    followingReaders_ = true;
    // Once, however often the agent starts them.
    connect(&events, &ReaderEvents::readersChanged, this, &AuthenticationService::readersChanged, Qt::UniqueConnection);
    connect(&events, &ReaderEvents::serviceChanged, this, &AuthenticationService::serviceChanged, Qt::UniqueConnection);
    // A login armed the each-second watch before the events were followed.
    if (isAuthenticated_ && currentSessionID_)
        watchSession();
}

void AuthenticationService::readersChanged()
{
    // A card taken out and put back may hold another PIN (changed elsewhere meanwhile).
    refusedPINs_->forgetAll();
    if (!isAuthenticated_ || !currentSessionID_)
        return;
    [[maybe_unused]] auto checking = checkSession(*currentSessionID_);
}

void AuthenticationService::serviceChanged(bool reachable)
{
    serviceGone_ = !reachable;
    if (!reachable) {
        readersChanged();
        // A login that ended on the card taken out as pcscd ended its readers: the service is why.
        if (!isAuthenticated_ && tokenRemoved_ && authenticationError_
            && authenticationError_->kind() == AuthenticationError::Kind::tokenRemoved) {
            sayTokenGone(PCSCService::goneText());
            emit authenticationStateChanged();
        }
        return;
    }
    const bool saidGone = authenticationError_
        && authenticationError_->kind() == AuthenticationError::Kind::sessionError
        && PCSCService::isServiceText(authenticationError_->message());
    if (saidGone) {
        authenticationError_.reset();
        emit authenticationStateChanged();
    }
}

QCoro::Task<bool> AuthenticationService::confirmLogin()
{
    if (!isAuthenticated_ || !currentSessionID_ || !readerWatch_)
        co_return isAuthenticated_;
    QPointer<AuthenticationService> self(this);
    const std::uint64_t session = *currentSessionID_;
    auto asking = readerCardChanged();
    const bool changed = co_await std::move(asking);
    if (!self)
        co_return false;
    if (changed && isAuthenticated_ && currentSessionID_ == session) {
        // At once when nothing holds the token, else once its holders let go.
        sessionInvalidated(session);
    }
    co_return isAuthenticated_;
}

QCoro::Task<> AuthenticationService::checkSession(std::uint64_t watched)
{
    QPointer<AuthenticationService> self(this);
    bool ended = false;
    {
        // Shared: signatures go on meanwhile; no login or logout comes between.
        TokenLease lease = co_await shareToken();
        if (!self || !isAuthenticated_ || currentSessionID_ != watched)
            co_return;
        auto asking = sessionDropped(watched);
        ended = co_await std::move(asking);
    }
    if (!self)
        co_return;
    if (ended) {
        co_await endInvalidatedLogin(watched);
        co_return;
    }
    if (isAuthenticated_ && currentSessionID_ == watched)
        watchSession();
}

QCoro::Task<bool> AuthenticationService::readerCardChanged()
{
    std::shared_ptr<ReaderResetWatch> watch = readerWatch_;
    if (!watch)
        co_return false;
    auto asking = backgroundCall([watch] { return watch->cardChanged(); });
    co_return co_await std::move(asking);
}

QCoro::Task<bool> AuthenticationService::sessionDropped(std::uint64_t sessionID)
{
    PKCS11Manager* manager = &pkcs11Manager_;
    const std::uint64_t slot = currentToken_ ? currentToken_->slotID : 0;
    const bool known = currentToken_ && currentSessionID_ == sessionID;
    auto asking = backgroundCall([manager, sessionID, watch = readerWatch_, slot, known, atLogin = loginFlags_] {
        // A card reset or pulled since the login has forgot its PIN, whatever the driver says.
        if (watch && watch->cardChanged())
            return true;
        // Listing the slots is what makes a driver look at its readers and drop the sessions of a
        // card that went, even for an instant.
        try {
            manager->getSlots();
        } catch (const std::exception&) {
        }
        try {
            const CK_STATE state = manager->sessionState(sessionID);
            if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)
                return true;
            // A driver keeps saying logged in after another program's wrong PIN reset the card.
            return known && pinStateWorsened(atLogin, manager->getTokenInfo(slot).flags);
        } catch (const PKCS11Error& error) {
            return error.endsLogin();
        } catch (const std::exception&) {
            return false; // no answer is no verdict: the next check asks again
        }
    });
    co_return co_await std::move(asking);
}

QCoro::Task<> AuthenticationService::endInvalidatedLogin(std::uint64_t sessionID)
{
    QPointer<AuthenticationService> self(this);
    TokenHold hold = co_await holdTokenAlone();
    if (!self || currentSessionID_ != sessionID)
        co_return;
    logger().info("The token ended the login's session; logged out");
    const std::uint64_t slot = currentToken_ ? currentToken_->slotID : 0;
    const bool onReader = readerWatch_ != nullptr;
    cancelSessionTimeout();
    sessionWatchTimer_.reset();
    isAuthenticated_ = false;
    requiresPINChange_ = false;
    co_await closeHeldSession();
    if (!self)
        co_return;
    auto reading = presentTokenFlags(slot);
    const std::optional<std::uint64_t> flags = co_await std::move(reading);
    const bool present = flags.has_value();
    if (!self)
        co_return;
    if (present && !acceptsPIN(tokenPINState(*flags))) {
        // Another program's wrong PINs locked it: that is what the user can act on.
        authenticationError_ = AuthenticationError::pinLocked(std::string(pinLockedMessage));
    } else if (!present) {
        auto asking = serviceAbsence(slot, onReader);
        const char* service = co_await std::move(asking);
        if (!self)
            co_return;
        sayTokenGone(service);
    } else {
        authenticationError_
            = AuthenticationError::sessionError(PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID).publicText());
    }
    emit authenticationStateChanged();
}

void AuthenticationService::sayTokenGone(const char* serviceText)
{
    tokenRemoved_ = !serviceText;
    authenticationError_
        = serviceText ? AuthenticationError::sessionError(serviceText) : AuthenticationError::tokenRemoved();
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

const char* AuthenticationService::unreachableServiceText() const
{
    // pcscd said it went: its socket may not be gone yet, or may stay behind a pcscd that crashed.
    return serviceGone_ ? PCSCService::goneText() : PCSCService::unreachableText(PCSCService::state());
}

QCoro::Task<const char*> AuthenticationService::serviceAbsence(std::uint64_t slotID, bool onReader)
{
    const char* text = unreachableServiceText();
    if (!text || onReader)
        co_return text;
    // A module keeps listing the readers of a pcscd that went; a token of no reader (a software
    // token) needs no pcscd.
    PKCS11Manager* manager = &pkcs11Manager_;
    try {
        auto listing = backgroundCall([manager, slotID] {
            manager->initialize();
            const std::vector<SlotData> listed = manager->getSlots();
            return listed.empty() || std::any_of(listed.begin(), listed.end(), [slotID](const SlotData& slot) {
                return slot.slotID == slotID && (slot.flags & CKF_REMOVABLE_DEVICE) != 0;
            });
        });
        co_return co_await std::move(listing) ? text : nullptr;
    } catch (const PKCS11Error& error) {
        const bool noSlot
            = error.kind() == PKCS11Error::Kind::noSlots || error.kind() == PKCS11Error::Kind::initializationFailed;
        co_return noSlot ? text : nullptr;
    } catch (const std::exception&) {
    }
    co_return nullptr;
}

void AuthenticationService::markTokenRemoved()
{
    if (tokenRemoved_)
        return;
    tokenRemoved_ = true;
    emit authenticationStateChanged();
}

QCoro::Task<CardFate> AuthenticationService::fateAfterFailure()
{
    if (tokenRemoved_)
        co_return CardFate::removed;
    if (!currentToken_)
        co_return CardFate::present;
    auto judging = fateAfterFailure(currentToken_->slotID);
    co_return co_await std::move(judging);
}

QCoro::Task<CardFate> AuthenticationService::fateAfterFailure(std::uint64_t slotID)
{
    QPointer<AuthenticationService> self(this);
    std::shared_ptr<ReaderResetWatch> watch
        = currentToken_ && currentToken_->slotID == slotID ? readerWatch_ : std::shared_ptr<ReaderResetWatch>();
    CardFate fate = CardFate::present;
    if (watch) {
        // pcscd knows first; the module lists a card gone only after it has been asked again.
        auto asking = backgroundCall([watch] { return watch->fateAfterFailure(failureWitnessWait); });
        fate = co_await std::move(asking);
    } else {
        auto reading = presentTokenFlags(slotID);
        if (!(co_await std::move(reading))) {
            auto asking = serviceAbsence(slotID, false);
            fate = co_await std::move(asking) ? CardFate::serviceGone : CardFate::removed;
        }
    }
    if (fate == CardFate::removed && self)
        markTokenRemoved();
    co_return fate;
}

} // namespace orvo

#include "moc_AuthenticationService.cpp"
