// The stand-alone login view: language menu, token menu, PIN with its eye button, login and
// refresh; fixed light colours.
#pragma once

#include "app/LoginViewModel.h"

#include <QWidget>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvo
{

class AuthenticationService;
class UIBusinessService;

class LoginView : public QWidget
{
    Q_OBJECT
public:
    // Takes the authentication service by reference, so that service has to outlive the view; the
    // business service is held through a shared pointer.
    LoginView(AuthenticationService& auth, std::shared_ptr<UIBusinessService> service, QWidget* parent = nullptr);

    // Dereferences viewModel_ without a check, so it must not be called while that pointer is
    // null.
    LoginViewModel& viewModel() { return *viewModel_; }
    // These accessors hand out the child controls themselves, as non-const pointers, so callers
    // can read or drive them directly.
    QComboBox* tokenMenu() const { return tokens_; }
    QLineEdit* pinField() const { return pin_; }
    QPushButton* loginButton() const { return login_; }
    QPushButton* refreshButton() const { return refresh_; }
    QLabel* errorBanner() const { return error_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The constructor's parts.
    void addLanguageRow(QVBoxLayout& column);
    void addCard(QVBoxLayout& column);
    void connectControls();

    void redraw();

    AuthenticationService& auth_;
    LoginViewModel* viewModel_;
    QComboBox* language_;
    QComboBox* tokens_;
    QLineEdit* pin_;
    QPushButton* eye_;
    QPushButton* login_;
    QPushButton* refresh_;
    QLabel* error_;
    // Starts false for every new view, so it can only tell a first show apart from later ones.
    bool loadedOnce_ = false;
};

} // namespace orvo
