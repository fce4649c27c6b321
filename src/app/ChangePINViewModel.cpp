#include "app/ChangePINViewModel.h"

#include "l10n/LanguageService.h"
#include "l10n/MenuPINValidator.h"
#include "platform/NotificationCenter.h"
#include "token/AuthenticationService.h"
#include "token/BackgroundCall.h"
#include "token/PKCS11Manager.h"

#include <QPointer>
#include <exception>

namespace orvo
{

namespace
{

// The logout after a PIN change. It belongs to the authentication service, not to the screen:
// leaving the screen must not keep a session open under a PIN the user believes is retired.
class PendingLogout : public QObject
{
public:
    PendingLogout(AuthenticationService& auth, NotificationCenter& notifications, SessionClock& clock,
        QPointer<ChangePINViewModel> model, std::function<void()> dismiss)
        : QObject(&auth)
        , auth_(auth)
        , notifications_(notifications)
        , model_(std::move(model))
        , dismiss_(std::move(dismiss))
    {
        timer_ = clock.schedule(ChangePINViewModel::logoutDelay, [this] { [[maybe_unused]] auto running = run(); });
    }

private:
    QCoro::Task<> run()
    {
        QPointer<PendingLogout> self(this);
        auto logout = auth_.logout();
        co_await std::move(logout);
        if (!self)
            co_return;
        if (model_)
            dismiss_();
        notifications_.post(ChangePINViewModel::changedNotification);
        deleteLater();
    }

    AuthenticationService& auth_;
    NotificationCenter& notifications_;
    QPointer<ChangePINViewModel> model_;
    std::function<void()> dismiss_;
    std::unique_ptr<SessionTimer> timer_;
};

} // namespace

ChangePINViewModel::ChangePINViewModel(Services services, QObject* parent)
    : QObject(parent)
    , services_(services)
{
}

std::string ChangePINViewModel::l(std::string_view english) const
{
    return services_.language.translate(english);
}

void ChangePINViewModel::setCurrentPin(std::string pin)
{
    if (pin == currentPin_)
        return;
    currentPin_ = std::move(pin);
    emit changed();
}

void ChangePINViewModel::setNewPin(std::string pin)
{
    newPin_ = std::move(pin);
    validateNewPin();
    emit changed();
}

void ChangePINViewModel::setConfirmPin(std::string pin)
{
    confirmPin_ = std::move(pin);
    validateConfirmPin();
    emit changed();
}

void ChangePINViewModel::setShowCurrentPassword(bool show)
{
    showCurrent_ = show;
    emit changed();
}

void ChangePINViewModel::setShowNewPassword(bool show)
{
    showNew_ = show;
    emit changed();
}

void ChangePINViewModel::setShowConfirmPassword(bool show)
{
    showConfirm_ = show;
    emit changed();
}

void ChangePINViewModel::validateNewPin()
{
    if (newPin_.empty()) {
        validationMessage_.reset();
        return;
    }
    if (auto broken = MenuPINValidator::validate(newPin_, currentPin_)) {
        validationMessage_ = std::move(broken);
        return;
    }
    if (confirmPin_.empty())
        validationMessage_ = l("Repeat new PIN");
    else if (newPin_ != confirmPin_)
        validationMessage_ = l("PINs do not match");
    else
        validationMessage_.reset();
}

void ChangePINViewModel::validateConfirmPin()
{
    if (newPin_.empty())
        return;
    if (!confirmPin_.empty() && confirmPin_ != newPin_)
        validationMessage_ = l("PINs do not match");
    else
        validationMessage_ = MenuPINValidator::validate(newPin_, currentPin_);
}

bool ChangePINViewModel::isFormValid() const
{
    return !currentPin_.empty() && !newPin_.empty() && !confirmPin_.empty() && newPin_ == confirmPin_
        && newPin_ != currentPin_ && !MenuPINValidator::validate(newPin_, currentPin_);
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
    const auto fail = [this](std::string message) {
        errorMessage_ = std::move(message);
        emit changed();
    };
    if (currentPin_.empty())
        co_return fail(l("Please enter current PIN"));
    if (newPin_.empty())
        co_return fail(l("Please enter new PIN"));
    if (auto broken = MenuPINValidator::validate(newPin_, currentPin_))
        co_return fail(std::move(*broken));
    if (newPin_ != confirmPin_)
        co_return fail(l("PINs do not match"));
    const std::optional<std::uint64_t> session = services_.auth.currentSessionID();
    if (!session)
        co_return fail(l("No active session. Please login first."));

    errorMessage_.reset();
    successMessage_.reset();
    isLoading_ = true;
    emit changed();

    // The token call may take seconds on a card; the window keeps drawing (the spinner) meanwhile.
    QPointer<ChangePINViewModel> self(this);
    PKCS11Manager* pkcs11 = &services_.pkcs11;
    std::optional<std::string> failure;
    try {
        auto change = backgroundCall([pkcs11, session = *session, oldPIN = currentPin_, newPIN = newPin_] {
            pkcs11->changePIN(session, oldPIN, newPIN);
        });
        co_await std::move(change);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!self)
        co_return;
    isLoading_ = false;
    if (failure) {
        errorMessage_ = LanguageService::format(l("PIN change error: %@"), *failure);
        emit changed();
        co_return;
    }
    successMessage_ = l("PIN changed successfully. Logging out...");
    currentPin_.clear();
    newPin_.clear();
    confirmPin_.clear();
    validateNewPin();
    emit changed();
    scheduleLogout();
}

void ChangePINViewModel::scheduleLogout()
{
    QPointer<ChangePINViewModel> self(this);
    new PendingLogout(services_.auth, services_.notifications, services_.clock, self, [self] {
        if (!self)
            return;
        self->shouldDismiss_ = true;
        emit self->changed();
    });
}

} // namespace orvo
