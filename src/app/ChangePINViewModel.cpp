/*
 * Runs the change-PIN form. The setters store input and emit changed; the two PIN setters then
 * recompute the inline validation message. changePIN re-checks the form, the session and the
 * token's PIN length bounds, and runs the PIN change on a worker thread through awaitTokenCall
 * while the session is marked busy. After a success it clears the fields and schedules
 * finishAfterChange. That method logs out, then asks the view to close and posts a notification. A
 * QPointer to this object guards every step after a suspension.
 */
#include "app/ChangePINViewModel.h"

#include "app/TokenFailure.h"
#include "app/TokenTexts.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "l10n/MenuPINValidator.h"
#include "platform/BackgroundCall.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"
#include "token/SessionActivity.h"

namespace orvo
{

namespace
{

std::optional<std::string> ruleMessage(const std::string& newPin, const std::string& currentPin)
{
    return MenuPINValidator::validate(newPin, currentPin);
}

} // namespace

ChangePINViewModel::ChangePINViewModel(Services services, QObject* parent)
    : QObject(parent)
    , services_(services)
    , auth_(&services.auth)
{
}

ChangePINViewModel::~ChangePINViewModel() = default;

void ChangePINViewModel::setCurrentPin(std::string pin)
{
    currentPin_ = std::move(pin);
    emit changed();
}

void ChangePINViewModel::setNewPin(std::string pin)
{
    newPin_ = std::move(pin);
    emit changed();
    validateNewPin();
}

void ChangePINViewModel::setConfirmPin(std::string pin)
{
    confirmPin_ = std::move(pin);
    emit changed();
    validateConfirmPin();
}

void ChangePINViewModel::setShowCurrentPassword(bool show)
{
    showCurrentPassword_ = show;
    emit changed();
}

void ChangePINViewModel::setShowNewPassword(bool show)
{
    showNewPassword_ = show;
    emit changed();
}

void ChangePINViewModel::setShowConfirmPassword(bool show)
{
    showConfirmPassword_ = show;
    emit changed();
}

void ChangePINViewModel::setValidationMessage(std::optional<std::string> message)
{
    validationMessage_ = std::move(message);
    emit changed();
}

bool ChangePINViewModel::isFormValid() const
{
    // These are the checks changePIN repeats at press time, without the session and length-bound
    // checks.
    return !currentPin_.empty() && !newPin_.empty() && !confirmPin_.empty() && newPin_ == confirmPin_
        && newPin_ != currentPin_ && !ruleMessage(newPin_, currentPin_);
}

void ChangePINViewModel::validateNewPin()
{
    // The first applicable message wins: a rule breach hides a mismatch, and an empty confirmation
    // gives "Repeat new PIN" even when the rule passes.
    if (newPin_.empty())
        setValidationMessage(std::nullopt);
    else if (auto message = ruleMessage(newPin_, currentPin_))
        setValidationMessage(std::move(message));
    else if (confirmPin_.empty())
        setValidationMessage(LanguageService::l("Repeat new PIN"));
    else if (newPin_ != confirmPin_)
        setValidationMessage(LanguageService::l("PINs do not match"));
    else
        setValidationMessage(std::nullopt);
}

void ChangePINViewModel::validateConfirmPin()
{
    // While the new PIN is empty, the current message is left as it stands.
    if (newPin_.empty())
        return;
    // An empty confirmation falls through to the rule check, so the message clears when the new
    // PIN passes.
    if (!confirmPin_.empty() && confirmPin_ != newPin_)
        setValidationMessage(LanguageService::l("PINs do not match"));
    else
        setValidationMessage(ruleMessage(newPin_, currentPin_));
}

void ChangePINViewModel::clearMessages()
{
    errorMessage_.reset();
    successMessage_.reset();
    validationMessage_.reset();
    emit changed();
}

QCoro::Task<> ChangePINViewModel::changePIN()
{
    // The guard lets only one change run at a time, since isLoading_ stays set from the start of
    // the call until its outcome is handled.
    if (isLoading_)
        co_return; // a second press while the token works
    auto fail = [this](std::string message) {
        errorMessage_ = std::move(message);
        emit changed();
    };
    // The first failing check sets errorMessage_ and ends the coroutine; the validation message is
    // not touched.
    if (currentPin_.empty())
        co_return fail(LanguageService::l("Please enter current PIN"));
    if (newPin_.empty())
        co_return fail(LanguageService::l("Please enter new PIN"));
    if (auto message = ruleMessage(newPin_, currentPin_))
        co_return fail(std::move(*message));
    if (newPin_ != confirmPin_)
        co_return fail(LanguageService::l("PINs do not match"));
    if (!auth_ || !auth_->currentSessionID())
        co_return fail(LanguageService::l("No active session. Please login first."));
    // A PIN the token's own length bounds refuse is never sent: the old one could only cost a try.
    if (const std::optional<TokenInfo>& held = auth_->currentToken()) {
        // Both the current and the new PIN must fit the bounds. The check is skipped when no token
        // information is held.
        for (const std::string* pin : { &currentPin_, &newPin_ }) {
            if (!held->pinBounds.admits(*pin))
                co_return fail(pinBoundsRefusalText(held->pinBounds, LanguageService::shared()));
        }
    }

    errorMessage_.reset();
    successMessage_.reset();
    isLoading_ = true;
    emit changed();

    const std::uint64_t session = *auth_->currentSessionID();
    // The scope stays empty when no activity service was given; it is moved into awaitTokenCall,
    // which holds it for the length of the call.
    SessionActivity::Scope busy;
    if (services_.activity)
        busy = services_.activity->begin(session);
    QPointer<ChangePINViewModel> self(this);
    // A copy of the new PIN, since the fields are cleared before the login is told of the change.
    const std::string changedTo = newPin_;
    // pinChange is called here on the main thread with both PINs. The worker only runs the
    // callable it returns, and true is the value backgroundCall carries back.
    auto call = backgroundCall([change = auth_->pinChange(currentPin_, newPin_)] {
        change();
        return true;
    });
    auto waiting = awaitTokenCall(this, auth_, std::move(busy), std::move(call));
    const auto outcome = co_await std::move(waiting);
    // An empty outcome ends the coroutine without changing any field.
    if (!outcome)
        co_return;
    const std::optional<std::string>& failure = outcome->failure;

    if (failure) {
        // The failure text is formatted into the translated template; the fields keep their input
        // for another try.
        errorMessage_ = LanguageService::format(LanguageService::l("PIN change error: %@"), *failure);
        isLoading_ = false;
        emit changed();
        co_return;
    }
    // Until the logout, a request carrying the old PIN must not pass as the login's.
    if (auth_)
        auth_->loginPINChanged(changedTo);
    successMessage_ = LanguageService::l("PIN changed successfully. Logging out...");
    emit changed();
    // Clearing the new PIN makes validateNewPin clear the validation message. validateConfirmPin
    // then returns early because the new PIN is empty.
    setCurrentPin({});
    setNewPin({});
    setConfirmPin({});
    isLoading_ = false;
    emit changed();

    // The delay is 1500 ms. The lambda checks its QPointer, so it does nothing once this object is
    // gone.
    logoutTimer_ = services_.clock.schedule(logoutDelay, [self] {
        if (self) [[maybe_unused]]
            auto finishing = self->finishAfterChange();
    });
}

QCoro::Task<> ChangePINViewModel::finishAfterChange()
{
    QPointer<ChangePINViewModel> self(this);
    // A local QPointer copy: the logout is awaited only while the service exists, and self is
    // checked after the wait.
    if (QPointer<AuthenticationService> auth = auth_) {
        auto leaving = auth->logout();
        co_await std::move(leaving);
    }
    if (!self)
        co_return;
    // The dismissal and the pinChangedSuccessfully notification happen only when this object
    // outlived the logout.
    shouldDismiss_ = true;
    emit changed();
    emit shouldDismissChanged(true);
    services_.notifications.post(Notifications::pinChangedSuccessfully);
}

} // namespace orvo

#include "moc_ChangePINViewModel.cpp"
