// The panel's settings: the API servers (switch, state, start and stop, the last start failure),
// the answers kept for pages (each origin's, to forget one or all), export of the encrypted logs, start at login and
// the browsers' trust of the local HTTPS authority, the appearance, the interface language and the way to about.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <cstddef>
#include <string_view>
#include <vector>

class QComboBox;
class QLabel;
class QMenu;
class QVBoxLayout;

namespace orvo
{

class APIServerControl;
class BrowserTrustControl;
class ClassicMenuButton;
class ClassicPanelState;
class ClassicSegmentedPicker;
class ClassicSmallButton;
class ClassicSpinner;
class ClassicSwitch;
class ColorDot;
class ShownSettingsModel;
class TintedLabel;
struct MainWindowServices;

class ClassicSettingsScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicSettingsScreen(const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent = nullptr);

    // Null when the window was given no servers to switch.
    APIServerControl* control() const { return control_; }
    // The switches of the shown settings' server rows, by key; null for a key not shown.
    ClassicSwitch* switchOf(std::string_view key) const;
    ClassicSwitch* apiSwitch() const;
    ClassicSwitch* autoStartSwitch() const;
    // The status line of a server: "HTTP", "HTTPS" or "WebSocket".
    QString statusText(std::string_view server) const;
    // Stop while a server runs, Start while none does; hidden with the API off.
    ClassicSmallButton* stopButton() const { return stopButton_; }
    ClassicSmallButton* startButton() const { return startButton_; }
    // The question Stop asks, while it is open.
    QMessageBox* stopQuestion() const { return stopQuestion_; }
    // Forgets the pages' "Allow" and "Deny" of the session; null when the window was given no way to.
    ClassicSmallButton* forgetPagesButton() const { return forgetButton_; }
    // The origins listed with a kept answer, in the order shown, and the button that forgets one
    // (null when it is not listed).
    QStringList keptOrigins() const;
    ClassicSmallButton* forgetOriginButton(const QString& origin) const;
    // Shown once answers are forgotten (one origin's or all).
    TintedLabel* forgottenLabel() const { return forgotten_; }
    // The last start failure, hidden when there is none.
    TintedLabel* errorLabel() const { return error_; }
    QMenu* exportMenu() const { return exportMenu_; }
    ClassicSwitch* loginStartSwitch() const { return loginStartSwitch_; }
    BrowserTrustControl* browserTrust() const { return browserTrust_; }
    ClassicSmallButton* trustButton() const { return trustButton_; }
    ClassicSmallButton* untrustButton() const { return untrustButton_; }
    // Shown while some browser trusts the authority: Remove before uninstalling.
    QLabel* uninstallNote() const { return uninstallNote_; }
    // Which browsers trust the authority, or why that could not be done.
    QString browserTrustText() const;
    ClassicSegmentedPicker* appearancePicker() const { return appearance_; }
    QComboBox* languagePicker() const { return languagePicker_; }

private:
    // The card of the shown settings' API server rows, each a switch with its title and note.
    QWidget* makeAPICard();
    void addSwitchRow(std::size_t row, QWidget* card, QVBoxLayout& column);
    QWidget* makeStatusCard();
    QWidget* makeLogCard();
    QWidget* makeDesktopCard();
    void refreshBrowserTrust();
    QWidget* makeAppearanceCard();
    QWidget* makeLanguageCard();
    // The card of the shown settings' controls, or null when the table has none.
    QWidget* makeShownSettingsCard();
    QWidget* makeAboutButton();
    void refresh();
    // The kept answers, one row per origin, rebuilt whenever they change.
    void showPageAnswers();
    // A screen text in the interface language (QObject::tr would take a literal first).
    QString l(std::string_view english) const;

    struct ServerLine {
        ColorDot* dot = nullptr;
        TintedLabel* status = nullptr;
    };
    QWidget* makeServerLine(const QString& name, ServerLine& line, QWidget* parent);
    void showServer(ServerLine& line, bool running, bool failed, int port);

    const MainWindowServices& services_;
    ClassicPanelState& panel_;
    APIServerControl* control_ = nullptr;
    ShownSettingsModel* shownSettings_ = nullptr;
    // A shown setting's switch; a row under another's flag has a holder it shows and hides by.
    struct ShownSwitch {
        std::size_t row = 0;
        ClassicSwitch* control = nullptr;
        QWidget* holder = nullptr;
    };
    std::vector<ShownSwitch> switches_;
    ServerLine http_;
    ServerLine https_;
    ServerLine webSocket_;
    QWidget* buttonLine_ = nullptr;
    ClassicSmallButton* stopButton_ = nullptr;
    ClassicSmallButton* startButton_ = nullptr;
    QPointer<QMessageBox> stopQuestion_;
    ClassicSmallButton* forgetButton_ = nullptr;
    QWidget* answersList_ = nullptr;
    TintedLabel* forgotten_ = nullptr;
    ClassicSpinner* spinner_ = nullptr;
    TintedLabel* error_ = nullptr;
    QMenu* exportMenu_ = nullptr;
    ClassicSwitch* loginStartSwitch_ = nullptr;
    BrowserTrustControl* browserTrust_ = nullptr;
    TintedLabel* browserState_ = nullptr;
    QLabel* uninstallNote_ = nullptr;
    ClassicSmallButton* trustButton_ = nullptr;
    ClassicSmallButton* untrustButton_ = nullptr;
    ClassicSegmentedPicker* appearance_ = nullptr;
    QComboBox* languagePicker_ = nullptr;
};

} // namespace orvo
