/*
 * BaseUIService is a thin facade: slot listing and logout go straight to AuthenticationService,
 * token details are read from PKCS11Manager on a background call, and login turns the
 * authentication state into a LoginResult before arming the policy's auto-logout. The log and
 * language operations only pass on to the actions given at construction, so an unset action does
 * nothing.
 */
#include "app/UIBusinessService.h"

#include "app/TokenTexts.h"
#include "platform/BackgroundCall.h"

namespace orvo
{

namespace
{

// Shared by the three log operations, so that an empty std::function is skipped instead of being
// called.
void run(const std::function<void()>& action)
{
    if (action)
        action();
}

} // namespace

BaseUIService::BaseUIService(
    AuthenticationService& auth, PKCS11Manager& pkcs11, SessionPolicy policy, UIServiceActions actions)
    : auth_(auth)
    , pkcs11_(pkcs11)
    , policy_(policy)
    , actions_(std::move(actions))
{
}

QCoro::Task<std::vector<SlotData>> BaseUIService::loadSlots()
{
    co_return co_await auth_.getAvailableSlots();
}

QCoro::Task<std::optional<TokenModelAndSerial>> BaseUIService::tokenInfo(SlotData slot)
{
    // The lambda runs off this coroutine's thread, so it captures a plain pointer and the slot
    // number rather than the coroutine's parameters.
    PKCS11Manager* manager = &pkcs11_;
    const std::uint64_t slotID = slot.slotID;
    try {
        auto call = backgroundCall([manager, slotID] { return manager->getTokenInfo(slotID); });
        const TokenInfo token = co_await std::move(call);
        co_return TokenModelAndSerial { trimmedBlanks(token.model), trimmedBlanks(token.serialNumber), token.flags };
    } catch (const std::exception&) {
        // Any exception from the read, whether at the call or while awaiting it, gives an absent
        // value, and the caller gets no reason.
        co_return std::nullopt;
    }
}

QCoro::Task<LoginResult> BaseUIService::login(SlotData slot, std::string pin, bool extendedSession)
{
    co_await auth_.authenticate(slot.slotID, std::move(pin));
    // The outcome is read from auth_'s state after the await. An empty error, or a kind other than
    // the two PIN kinds, counts as authFailed.
    if (!auth_.isAuthenticated()) {
        const auto& error = auth_.authenticationError();
        if (error && error->kind() == AuthenticationError::Kind::invalidPIN)
            co_return LoginResult::wrongPIN;
        if (error && error->kind() == AuthenticationError::Kind::pinLocked)
            co_return LoginResult::pinLocked;
        co_return LoginResult::authFailed;
    }
    // Runs only after a successful login.
    armSession(extendedSession);
    co_return LoginResult::success;
}

QCoro::Task<> BaseUIService::logout()
{
    co_await auth_.logout();
}

void BaseUIService::armSession(bool extended)
{
    const SessionPolicy policy = sessionPolicy();
    // When autoLogoutEnabled is false, no timeout is started at all. Otherwise minutes(extended)
    // picks the span for the session kind that was asked for.
    if (policy.autoLogoutEnabled)
        auth_.startSessionTimeout(policy.minutes(extended));
}

void BaseUIService::setLanguage(const std::string& languageCode)
{
    if (actions_.setLanguage)
        actions_.setLanguage(languageCode);
}

void BaseUIService::exportLogsSave()
{
    run(actions_.saveLogs);
}

void BaseUIService::exportLogsShare()
{
    run(actions_.shareLogs);
}

void BaseUIService::revealLogs()
{
    run(actions_.revealLogs);
}

} // namespace orvo
