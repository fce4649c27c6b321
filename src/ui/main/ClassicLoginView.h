// The login face: whether a token is connected, the PIN, the login, the guest entry and the
// language picker. Its state lives in a LoginViewModel made with the screen.
#pragma once

#include <QWidget>
#include <memory>

namespace Ui
{
class ClassicLoginView;
}

namespace orvo
{

class AuthenticationService;
class LanguageService;
class LoginViewModel;
class TokenMonitorService;
class UIBusinessService;

class ClassicLoginView : public QWidget
{
    Q_OBJECT
public:
    // With a monitor, the screen lists the slots again whenever its listing changes.
    ClassicLoginView(AuthenticationService& auth, LanguageService& language, std::shared_ptr<UIBusinessService> service,
        const TokenMonitorService* monitor = nullptr, QWidget* parent = nullptr);
    ~ClassicLoginView() override;

    LoginViewModel& viewModel() const { return *viewModel_; }
    // The message the error row shows (a failure, then the token's own state); empty when the row
    // is hidden.
    QString shownError() const;

signals:
    // The guest entry was clicked.
    void guestLoginRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildFooter();
    // The last failure's words alone.
    QString failureText() const;
    void refresh();
    // The choice among the tokens present, shown when there are several.
    void refreshTokenPicker();
    void startLoadingSlots();
    void startLogin();

    std::unique_ptr<Ui::ClassicLoginView> ui_;
    AuthenticationService& auth_;
    LanguageService& language_;
    LoginViewModel* viewModel_;
    bool loadedOnce_ = false;
};

} // namespace orvo
