// The status item and its menu: the icon tells whether a token is plugged in, whether somebody is
// logged in and whether the token holds certificates; the menu lists the logged-in token's
// certificates and asks the main window, through named notifications, for its screens.
#pragma once

#include "core/Models.h"
#include "platform/NotificationCenter.h"
#include "ui/shell/StatusItem.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QMenu;

namespace orvo
{

class AppActivation;
class AuthenticationService;
class TrayHostWatch;
class SessionActivity;
class TokenMonitorService;

// Registers the shell's images (state icons, menu and dialog symbols); once per process.
void loadShellResources();

enum class TokenStatusIcon { removed, ok, connectedNotLoggedIn, empty };

// The image's name in the resources, which is also the state's raw value.
std::string_view imageName(TokenStatusIcon status);
// Fixed Russian texts, not translated.
std::string_view tooltip(TokenStatusIcon status);
// Exactly one of the four image names, else none.
std::optional<TokenStatusIcon> tokenStatusIconFromRaw(std::string_view raw);

// The menu's texts, fixed Russian like the tooltips.
namespace StatusMenuTexts
{
// Keys of the translation table: the menu speaks the language the user chose.
inline constexpr std::string_view allCertificates = "All certificates";
inline constexpr std::string_view importCertificate = "Import certificate";
inline constexpr std::string_view settings = "Settings";
inline constexpr std::string_view logoutToken = "Log out of the token";
inline constexpr std::string_view quit = "Quit";
inline constexpr std::string_view login = "Log in";
inline constexpr std::string_view changePIN = "Change PIN";
} // namespace StatusMenuTexts

class StatusBarManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isMenuOpen READ isMenuOpen NOTIFY isMenuOpenChanged)
public:
    // The token's certificates in a login session; throws when they cannot be read.
    using CertificateLoader
        = std::function<QCoro::Task<std::vector<CertificateInfo>>(std::uint64_t sessionID, std::string tokenID)>;

    struct Services {
        AuthenticationService* auth = nullptr;
        TokenMonitorService* monitor = nullptr;
        CertificateLoader certificates;
        // Reads and signatures under way on the login session; none: nothing is known to run.
        SessionActivity* activity = nullptr;
        AppActivation* activation = nullptr;
        // The item; a tray icon when none is given.
        std::function<std::unique_ptr<StatusItem>()> makeItem;
        // Tray hosts on the bus: the item is made again when one appears, since an icon given to
        // no host (or to the one before) is not shown by a host that comes later.
        TrayHostWatch* trayHosts = nullptr;
        // Ends the application; QCoreApplication::quit when empty.
        std::function<void()> quit;
        // Where the state images are looked up (":/status/" unless changed).
        QString imageFolder = QStringLiteral(":/status/");
    };

    explicit StatusBarManager(
        NotificationCenter& notifications = NotificationCenter::shared(), QObject* parent = nullptr);
    ~StatusBarManager() override;

    // Makes the item (showing `removed`) and its logged-out menu, and starts following the token
    // monitor and the login. Once.
    void setup(Services services);

    // Shows a state; without a button nothing is shown and the state is not taken.
    void updateStatusIcon(TokenStatusIcon status);
    void updateIconForTokenPresence(bool hasToken, bool hasCertificates);
    // Brings icon, certificate list and menu in line with the login: the once-a-second refresh and
    // every login and logout. A refresh that finds nothing changed touches nothing (no repaint, no
    // rebuild); the logged-in token's list is read again only when it may have changed (a new
    // session, certificatesMayHaveChanged, a read that failed or was put off) or when the last
    // read is older than certificateRecheckInterval, which catches changes made by other programs.
    void notifyAuthenticationStateChanged();
    // An import or a token event may have changed the token's certificates: the next refresh reads.
    void certificatesMayHaveChanged();
    static constexpr std::chrono::seconds certificateRecheckInterval { 30 };
    // When the next refresh has work: a read put off or failed is tried again after
    // retryInterval, a list read is checked again certificateRecheckInterval after its read, and
    // a tray host is looked for every trayRecheckInterval while none shows the item. None: only
    // an event (login, logout, token monitor, import) can change what the item shows.
    std::optional<std::chrono::milliseconds> nextRefreshIn() const;
    static constexpr std::chrono::seconds retryInterval { 1 };
    static constexpr std::chrono::seconds trayRecheckInterval { 5 };
    // Rebuilds the menu when what it shows changed; while it is open, once it has closed.
    void updateMenuItems();
    // A server that could not start, said at the top of the menu and in the tooltip until cleared
    // (an empty text). In the user's language.
    void setServerProblem(QString text);
    const QString& serverProblem() const { return serverProblem_; }
    // A dialog waits for the person without the keyboard (`text` says what it asks; empty: none
    // waits): the item shows the waiting image, its tooltip and the menu's first entry say so, and
    // that entry brings the dialog forward (waitingDialogChosen).
    void setWaitingDialog(QString text);
    const QString& waitingDialog() const { return waitingDialog_; }
    static constexpr std::string_view waitingImage = "tknWaiting";
    // What the tray says of the tokens while nobody is logged in: the smart-card service stopped,
    // or every present token's PIN locked (then no "Log in" is offered), or a token that takes a PIN
    // at its last tries, read from the tokens' own flags. Read again on each token event and each
    // login or logout.
    QCoro::Task<> readTokenState();
    QString tokenNotice() const;
    // Reads the logged-in token's certificates unless a read or a signature already runs on the
    // session; a finished read replaces the list and rebuilds the menu.
    QCoro::Task<> loadCertificates();

    // A token already in at the monitor's first look was not put in: it opens no window (a start
    // in the tray stays there; a start with its window has it).
    QCoro::Task<> handleTokenConnected(bool putIn);
    // Only the login's own token ends the login; the icon then says whether a token is left.
    QCoro::Task<> handleTokenDisconnected(QString tokenID);

    // The menu's actions.
    void showCertificates();
    void showImportCertificate();
    void showChangePIN();
    void showSettings();
    void showLogin();
    QCoro::Task<> logout();
    void exit();
    // `tag` is the certificate's index in the list the menu was built from.
    void showCertificateDetails(int tag);

    void menuWillOpen();
    void menuDidClose();

    // The CN value of a subject, else its O value, else the subject ("Unknown" when empty).
    static std::string extractOwnerName(const std::string& subject);

    TokenStatusIcon currentIconStatus() const { return currentIconStatus_; }
    const std::vector<CertificateInfo>& certificates() const { return certificates_; }
    bool isMenuOpen() const { return isMenuOpen_; }
    QMenu* menu() const { return menu_.get(); }
    StatusItem* statusItem() const { return item_.get(); }

signals:
    void currentIconStatusChanged(orvo::TokenStatusIcon status);
    void certificatesChanged();
    void isMenuOpenChanged(bool isOpen);
    void menuRebuilt();
    // A certificate read finished, was skipped or failed.
    void certificatesLoadSettled();
    // nextRefreshIn() may have come nearer.
    void refreshWanted();
    // The person chose the menu's entry of the waiting dialog.
    void waitingDialogChosen();

private:
    QIcon stateImage(TokenStatusIcon status) const;
    // The image of that name in the image folder, else the fallback symbol.
    QIcon symbolAt(const QString& image) const;
    QIcon symbol(std::string_view name) const;
    void rebuildNow();
    void clearMenu();
    // Shows `text` where `shown` is shown (a line of the tooltip and the menu), once it changed.
    void showText(QString& shown, QString text);
    // A tray host appeared: a new item for it, showing what the old one showed.
    void renewItem();
    void buildLoggedInMenu();
    void buildLoggedOutMenu();
    QAction* addItem(QMenu* menu, std::string_view title, void (StatusBarManager::*action)(), int key = 0);
    void setCertificates(std::vector<CertificateInfo> certificates);
    bool certificatesNeedReading() const;
    // What the menu shows, as one comparable value.
    std::string menuShape() const;

    NotificationCenter& notifications_;
    Services services_;
    QPointer<AuthenticationService> auth_;
    QPointer<TokenMonitorService> monitor_;
    std::unique_ptr<StatusItem> item_;
    std::unique_ptr<QMenu> menu_;

    bool isMenuOpen_ = false;
    // The monitor has told its first look's tokens.
    bool tokensListed_ = false;
    TokenStatusIcon currentIconStatus_ = TokenStatusIcon::removed;
    std::vector<CertificateInfo> certificates_;
    // What the certificate items of the menu on screen stand for (their tags index it).
    std::vector<CertificateInfo> menuCertificates_;
    bool rebuildPending_ = false;
    bool loading_ = false;
    // Said under the state while the installation key is fetched or cannot be had; else empty.
    std::string keychainNotice_;
    bool buttonMissingLogged_ = false;
    // The icon on screen is currentIconStatus_'s.
    bool iconShown_ = false;
    // The menu on screen was built from builtShape_.
    std::optional<std::string> builtShape_;
    // The session whose list certificates_ holds, and when it was read.
    std::optional<std::uint64_t> readSession_;
    std::chrono::steady_clock::time_point readAt_;
    bool certificatesStale_ = true;
    QString serverProblem_;
    QString waitingDialog_;
    // readTokenState's words in English (a key of the translation table); empty when it has none.
    std::string_view tokenNoticeKey_;
    bool tokenLocked_ = false; // every present token's PIN is locked: no "Log in"
    std::uint64_t tokenStateRun_ = 0; // the newest readTokenState()
};

} // namespace orvo
