// The form in which the logged-in user changes the token PIN: the three PINs, the live rule
// message, the change itself on the login session (off the main thread), and the logout that
// follows a success.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <optional>
#include <string>

namespace orvo
{

class AuthenticationService;
class LanguageService;
class NotificationCenter;
class PKCS11Manager;
class SessionClock;

class ChangePINViewModel : public QObject
{
    Q_OBJECT
public:
    struct Services {
        AuthenticationService& auth;
        PKCS11Manager& pkcs11;
        NotificationCenter& notifications;
        const LanguageService& language;
        SessionClock& clock;
    };

    static constexpr std::chrono::milliseconds logoutDelay { 1500 };
    static constexpr std::string_view changedNotification = "PINChangedSuccessfully";

    explicit ChangePINViewModel(Services services, QObject* parent = nullptr);

    const std::string& currentPin() const { return currentPin_; }
    const std::string& newPin() const { return newPin_; }
    const std::string& confirmPin() const { return confirmPin_; }
    // The current PIN changes nothing else.
    void setCurrentPin(std::string pin);
    // Recomputes the rule message.
    void setNewPin(std::string pin);
    void setConfirmPin(std::string pin);
    bool showCurrentPassword() const { return showCurrent_; }
    bool showNewPassword() const { return showNew_; }
    bool showConfirmPassword() const { return showConfirm_; }
    void setShowCurrentPassword(bool show);
    void setShowNewPassword(bool show);
    void setShowConfirmPassword(bool show);

    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::optional<std::string>& successMessage() const { return successMessage_; }
    const std::optional<std::string>& validationMessage() const { return validationMessage_; }
    bool shouldDismiss() const { return shouldDismiss_; }

    // All three typed, the repeat equal, different from the current PIN, every rule met.
    bool isFormValid() const;

    // Checks the form and the session, then changes the PIN on the token off the main thread.
    // A success empties the fields; logoutDelay later the session is logged out, the view is
    // asked to close and changedNotification is posted. The logout is kept by the
    // authentication service, so it happens even when this model is gone by then.
    QCoro::Task<> changePIN();
    void clearMessages();

signals:
    void changed();

private:
    void validateNewPin();
    void validateConfirmPin();
    void scheduleLogout();
    std::string l(std::string_view english) const;

    Services services_;
    std::string currentPin_;
    std::string newPin_;
    std::string confirmPin_;
    bool showCurrent_ = false;
    bool showNew_ = false;
    bool showConfirm_ = false;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> successMessage_;
    std::optional<std::string> validationMessage_;
    bool shouldDismiss_ = false;
};

} // namespace orvo
