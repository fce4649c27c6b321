// The panel's home: the connected token (or the guest card) and the action tiles that lead to
// the other routes.
#pragma once

#include <QWidget>
#include <string_view>

class QLabel;

namespace orvo
{

class AuthenticationService;
class ClassicPanelState;
class LanguageService;
class ColorDot;

class ClassicHomeScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicHomeScreen(
        AuthenticationService& auth, LanguageService& language, ClassicPanelState& panel, QWidget* parent = nullptr);

    // The token card's title line and serial, as shown.
    QString tokenTitle() const;
    QString serial() const;

private:
    QWidget* makeTokenCard();
    QWidget* makeGuestCard();
    QWidget* makeTiles();
    void refreshToken();
    QString tr(std::string_view english) const;

    AuthenticationService& auth_;
    LanguageService& language_;
    ClassicPanelState& panel_;
    QLabel* title_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* serial_ = nullptr;
    ColorDot* loginDot_ = nullptr;
};

} // namespace orvo
