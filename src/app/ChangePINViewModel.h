// The change-PIN form: checks the new PIN as it is typed, changes it on the logged-in token, and
// logs the user out 1.5 seconds after a change.
#pragma once

#include "platform/NotificationCenter.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvo
{

class AuthenticationService;
class PKCS11Manager;
class SessionActivity;
class SessionClock;
class SessionTimer;

class ChangePINViewModel : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds logoutDelay { 1500 };

    struct Services {
        AuthenticationService& auth;
        PKCS11Manager& pkcs11;
        // Timers of the delayed logout.
        SessionClock& clock;
        // The session is marked busy while the change runs on it.
        SessionActivity* activity = nullptr;
        NotificationCenter& notifications = NotificationCenter::shared();
    };

    explicit ChangePINViewModel(Services services, QObject* parent = nullptr);
    ~ChangePINViewModel() override;

    const std::string& currentPin() const { return currentPin_; }
    void setCurrentPin(std::string pin);
    const std::string& newPin() const { return newPin_; }
    // Runs validateNewPin() after the assignment.
    void setNewPin(std::string pin);
    const std::string& confirmPin() const { return confirmPin_; }
    // Runs validateConfirmPin() after the assignment.
    void setConfirmPin(std::string pin);

    bool showCurrentPassword() const { return showCurrentPassword_; }
    void setShowCurrentPassword(bool show);
    bool showNewPassword() const { return showNewPassword_; }
    void setShowNewPassword(bool show);
    bool showConfirmPassword() const { return showConfirmPassword_; }
    void setShowConfirmPassword(bool show);

    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::optional<std::string>& successMessage() const { return successMessage_; }
    const std::optional<std::string>& validationMessage() const { return validationMessage_; }
    bool shouldDismiss() const { return shouldDismiss_; }

    // Whether the change button may be enabled.
    bool isFormValid() const;
    void validateNewPin();
    void validateConfirmPin();
    // The change itself; the token call runs on a worker thread, its outcome lands here.
    QCoro::Task<> changePIN();
    void clearMessages();

signals:
    // Any of the properties above changed.
    void changed();
    void shouldDismissChanged(bool shouldDismiss);

private:
    void setValidationMessage(std::optional<std::string> message);
    QCoro::Task<> finishAfterChange();

    Services services_;
    QPointer<AuthenticationService> auth_;
    std::string currentPin_;
    std::string newPin_;
    std::string confirmPin_;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
    bool showCurrentPassword_ = false;
    bool showNewPassword_ = false;
    bool showConfirmPassword_ = false;
    std::optional<std::string> successMessage_;
    std::optional<std::string> validationMessage_;
    bool shouldDismiss_ = false;
    // Dropped with the view model, so a view model gone before it fires logs nobody out.
    std::unique_ptr<SessionTimer> logoutTimer_;
};

} // namespace orvo
