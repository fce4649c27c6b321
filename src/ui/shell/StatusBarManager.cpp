#include "ui/shell/StatusBarManager.h"

#include "app/AppActivation.h"
#include "app/TokenTexts.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "platform/TrayHostWatch.h"
#include "store/InstallationKeySource.h"
#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"
#include "token/TokenMonitorService.h"
#include "token/TokenPINState.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QTimer>
#include <algorithm>
#include <array>
#include <mutex>

static void initStatusIconResources()
{
    Q_INIT_RESOURCE(StatusIcons);
}

namespace orvo
{

namespace
{

struct IconRow {
    TokenStatusIcon status;
    std::string_view image;
    std::string_view tooltip;
};

// clang-format off
constexpr std::array<IconRow, 4> iconRows { {
    { TokenStatusIcon::removed,              "tknRemoved",   "Orvo Token Manager - Token not connected" },
    { TokenStatusIcon::ok,                   "tknOk",        "Orvo Token Manager - Token ready" },
    { TokenStatusIcon::connectedNotLoggedIn, "tknConnected", "Orvo Token Manager - Token connected, not logged in" },
    { TokenStatusIcon::empty,                "tknEmpty",     "Orvo Token Manager - Token is empty" },
} };
// clang-format on

const IconRow& rowOf(TokenStatusIcon status)
{
    for (const auto& row : iconRows) {
        if (row.status == status)
            return row;
    }
    return iconRows.front();
}

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString key(std::string_view name)
{
    return qs(name);
}

constexpr std::string_view fallbackSymbol = "lock.shield.fill";
constexpr std::string_view certificateSymbol = "doc.badge.lock.fill";

} // namespace

std::string_view imageName(TokenStatusIcon status)
{
    return rowOf(status).image;
}

std::string_view tooltip(TokenStatusIcon status)
{
    return rowOf(status).tooltip;
}

std::optional<TokenStatusIcon> tokenStatusIconFromRaw(std::string_view raw)
{
    for (const auto& row : iconRows) {
        if (row.image == raw)
            return row.status;
    }
    return std::nullopt;
}

void loadShellResources()
{
    static std::once_flag loaded;
    std::call_once(loaded, [] { initStatusIconResources(); });
}

namespace
{

// A menu whose shortcuts act while it is open: an open popup takes every key, and a plain menu
// only walks its items with them. A key is looked for in this menu, then in the menus above it.
class ShortcutMenu : public QMenu
{
public:
    using QMenu::QMenu;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) {
            const QKeySequence pressed(event->keyCombination());
            for (QWidget* level = this; auto* menu = qobject_cast<QMenu*>(level); level = menu->parentWidget()) {
                for (QAction* action : menu->actions()) {
                    if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == pressed) {
                        event->accept();
                        closeAll();
                        action->trigger();
                        return;
                    }
                }
            }
        }
        QMenu::keyPressEvent(event);
    }

private:
    // This menu and the menus it was opened from, as choosing an item does.
    void closeAll()
    {
        for (QWidget* level = this; auto* menu = qobject_cast<QMenu*>(level); level = menu->parentWidget())
            menu->hide();
    }
};

} // namespace

StatusBarManager::StatusBarManager(NotificationCenter& notifications, QObject* parent)
    : QObject(parent)
    , notifications_(notifications)
{
    loadShellResources();
    // The menu and the tooltip speak the language chosen, from the moment it is chosen.
    connect(&LanguageService::shared(), &LanguageService::changed, this, [this] {
        iconShown_ = false;
        if (item_ && item_->hasButton())
            updateStatusIcon(currentIconStatus_);
        updateMenuItems();
    });
}

StatusBarManager::~StatusBarManager()
{
    // The item refers to the menu; it goes first.
    item_.reset();
}

void StatusBarManager::setup(Services services)
{
    if (item_)
        return;
    services_ = std::move(services);
    auth_ = services_.auth;
    monitor_ = services_.monitor;

    if (!services_.makeItem) {
        const TrayHostWatch* hosts = services_.trayHosts;
        services_.makeItem = [hosts] { return std::make_unique<TrayStatusItem>(hosts); };
    }
    item_ = services_.makeItem();
    if (services_.trayHosts)
        connect(services_.trayHosts, &TrayHostWatch::appeared, this, &StatusBarManager::renewItem);
    updateStatusIcon(TokenStatusIcon::removed);
    menu_ = std::make_unique<ShortcutMenu>();
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusBarManager::menuWillOpen);
    connect(menu_.get(), &QMenu::aboutToHide, this, &StatusBarManager::menuDidClose);
    item_->setMenu(menu_.get());
    updateMenuItems();

    if (monitor_) {
        tokensListed_ = monitor_->lastCheckDate().has_value();
        connect(monitor_, &TokenMonitorService::tokenConnected, this,
            [this] { [[maybe_unused]] auto handling = handleTokenConnected(tokensListed_); });
        // Told after the look's appearances.
        connect(monitor_, &TokenMonitorService::connectedTokensChanged, this, [this] { tokensListed_ = true; });
        connect(monitor_, &TokenMonitorService::tokenDisconnected, this,
            [this](const QString& tokenID) { [[maybe_unused]] auto handling = handleTokenDisconnected(tokenID); });
        connect(monitor_, &TokenMonitorService::slotsChanged, this,
            [this] { [[maybe_unused]] auto reading = readTokenState(); });
    }
    // What needs the installation key waits for the keychain, or is refused: the item says why.
    notifications_.addObserver(Notifications::installationKeyStatus, this, [this](const Notification& notice) {
        const int state = notice.userInfo.value(qs(Notifications::installationKeyStateKey)).toInt();
        const std::string text
            = notice.userInfo.value(qs(Notifications::installationKeyTextKey)).toString().toStdString();
        if (state == int(InstallationKeySource::State::waiting))
            keychainNotice_ = "Waiting for the keychain: answer its window to go on";
        else if (state == int(InstallationKeySource::State::unavailable))
            keychainNotice_ = text;
        else
            keychainNotice_.clear();
        // The same state with another notice: drawn again.
        iconShown_ = false;
        if (item_ && item_->hasButton())
            updateStatusIcon(currentIconStatus_);
    });
    // The next refresh reads the list again after an import.
    notifications_.addObserver(
        Notifications::certificatesUpdated, this, [this](const Notification&) { certificatesMayHaveChanged(); });
    // Every login and logout ends with this signal.
    if (auth_) {
        connect(auth_, &AuthenticationService::authenticationStateChanged, this,
            &StatusBarManager::notifyAuthenticationStateChanged);
        // A login or a logout may follow a lock, a wrong PIN or a token gone.
        connect(auth_, &AuthenticationService::authenticationStateChanged, this,
            [this] { [[maybe_unused]] auto reading = readTokenState(); });
    }
    Log::debug("🔔 StatusBarManager: Token monitoring observers registered");
}

void StatusBarManager::renewItem()
{
    if (!item_)
        return;
    Log::debug("🔔 StatusBarManager: a tray host appeared, the item is made for it");
    item_.reset();
    item_ = services_.makeItem();
    item_->setMenu(menu_.get());
    iconShown_ = false;
    updateStatusIcon(currentIconStatus_);
    emit refreshWanted();
}

QIcon StatusBarManager::symbol(std::string_view name) const
{
    return QIcon(QStringLiteral(":/status-symbols/") + qs(name) + QStringLiteral(".svg"));
}

QIcon StatusBarManager::stateImage(TokenStatusIcon status) const
{
    return symbolAt(qs(imageName(status)));
}

QIcon StatusBarManager::symbolAt(const QString& image) const
{
    const QString path = services_.imageFolder + image + QStringLiteral(".svg");
    if (QFile::exists(path))
        return QIcon(path);
    return symbol(fallbackSymbol);
}

void StatusBarManager::updateStatusIcon(TokenStatusIcon status)
{
    if (!item_ || !item_->hasButton()) {
        // Said once until a tray host appears: the refresh comes every second.
        if (!buttonMissingLogged_)
            Log::debug("⚠️ StatusBarManager: statusItem.button is nil");
        buttonMissingLogged_ = true;
        iconShown_ = false;
        return;
    }
    buttonMissingLogged_ = false;
    const bool changed = status != currentIconStatus_;
    // The refresh asks every second: only a new state is drawn.
    if (!changed && iconShown_)
        return;
    currentIconStatus_ = status;
    item_->setImage(waitingDialog_.isEmpty() ? stateImage(status) : symbolAt(qs(waitingImage)));
    QString tip = qs(LanguageService::l(tooltip(status)));
    if (!waitingDialog_.isEmpty())
        tip = waitingDialog_ + '\n' + tip;
    if (!keychainNotice_.empty())
        tip += '\n' + qs(LanguageService::l(keychainNotice_));
    if (!serverProblem_.isEmpty())
        tip += '\n' + serverProblem_;
    if (!tokenNoticeKey_.empty())
        tip += '\n' + tokenNotice();
    item_->setToolTip(tip);
    iconShown_ = true;
    if (changed)
        emit currentIconStatusChanged(status);
}

void StatusBarManager::updateIconForTokenPresence(bool hasToken, bool hasCertificates)
{
    if (!hasToken)
        updateStatusIcon(TokenStatusIcon::removed);
    else
        updateStatusIcon(hasCertificates ? TokenStatusIcon::ok : TokenStatusIcon::empty);
}

void StatusBarManager::notifyAuthenticationStateChanged()
{
    if (auth_ && auth_->isAuthenticated()) {
        // `ok` at once on a login; a token already shown as empty stays so until the read says
        // otherwise, instead of blinking once a second.
        if (currentIconStatus_ != TokenStatusIcon::empty)
            updateStatusIcon(TokenStatusIcon::ok);
        if (!certificatesNeedReading()) {
            emit certificatesLoadSettled();
            return;
        }
        [[maybe_unused]] auto loading = loadCertificates();
        return;
    }
    readSession_.reset();
    setCertificates({});
    updateMenuItems();
    updateStatusIcon(
        monitor_ && monitor_->hasConnectedTokens() ? TokenStatusIcon::connectedNotLoggedIn : TokenStatusIcon::removed);
}

QCoro::Task<> StatusBarManager::readTokenState()
{
    QPointer<StatusBarManager> self(this);
    QPointer<AuthenticationService> auth = auth_;
    if (!auth)
        co_return;
    // Token events and logins start reads that may end out of order: the newest decides.
    const std::uint64_t run = ++tokenStateRun_;
    // Locked only when every present token is: another one still takes a PIN. Otherwise the
    // gravest warning of those that do (the states are ordered by it).
    bool anyPresent = false;
    std::optional<TokenPINState> usable;
    const std::vector<std::string> tokens = monitor_ ? monitor_->connectedTokens() : std::vector<std::string> {};
    for (const std::string& token : tokens) {
        const auto slot = TokenMonitorService::slotOf(QString::fromStdString(token));
        if (!slot || !auth)
            continue;
        auto reading = auth->presentTokenFlags(*slot);
        const std::optional<std::uint64_t> flags = co_await std::move(reading);
        if (!self)
            co_return;
        if (!flags)
            continue;
        anyPresent = true;
        if (const TokenPINState state = tokenPINState(*flags); acceptsPIN(state))
            usable = std::max(usable.value_or(state), state);
    }
    if (!self || !auth || run != tokenStateRun_)
        co_return;
    const TokenPINState state = usable.value_or(TokenPINState::locked);
    std::string_view notice;
    // Without the smart-card service no card is listed: "not connected" alone would send the
    // user looking for the token.
    if (!anyPresent) {
        if (const char* service = auth->serviceText())
            notice = service;
    } else if (const auto said = tokenPINStateNotice(state)) {
        notice = *said;
    }
    tokenLocked_ = anyPresent && !acceptsPIN(state);
    if (notice != tokenNoticeKey_) {
        tokenNoticeKey_ = notice;
        iconShown_ = false; // the same state with another tooltip
        if (item_ && item_->hasButton())
            updateStatusIcon(currentIconStatus_);
    }
    updateMenuItems();
}

QString StatusBarManager::tokenNotice() const
{
    // Kept in English and said in the language shown now, which may change while it holds.
    return tokenNoticeKey_.empty() ? QString() : qs(LanguageService::l(tokenNoticeKey_));
}

void StatusBarManager::certificatesMayHaveChanged()
{
    certificatesStale_ = true;
    emit refreshWanted();
}

std::optional<std::chrono::milliseconds> StatusBarManager::nextRefreshIn() const
{
    using std::chrono::milliseconds;
    std::optional<milliseconds> due;
    const auto sooner = [&due](milliseconds wait) {
        if (!due || wait < *due)
            due = wait;
    };
    if (item_ && !iconShown_ && item_->mayGetButton())
        sooner(trayRecheckInterval);
    // A read under way reschedules when it settles.
    if (auth_ && auth_->isAuthenticated() && !loading_) {
        if (certificatesStale_ || !readSession_ || readSession_ != auth_->currentSessionID()) {
            sooner(retryInterval);
        } else {
            const auto left = readAt_ + certificateRecheckInterval - std::chrono::steady_clock::now();
            sooner(std::max(milliseconds(0), std::chrono::ceil<milliseconds>(left)));
        }
    }
    return due;
}

bool StatusBarManager::certificatesNeedReading() const
{
    return certificatesStale_ || !readSession_ || readSession_ != auth_->currentSessionID()
        || std::chrono::steady_clock::now() - readAt_ >= certificateRecheckInterval;
}

void StatusBarManager::setCertificates(std::vector<CertificateInfo> certificates)
{
    const bool changed = !(certificates.empty() && certificates_.empty());
    certificates_ = std::move(certificates);
    if (changed)
        emit certificatesChanged();
}

QCoro::Task<> StatusBarManager::loadCertificates()
{
    QPointer<AuthenticationService> auth = auth_;
    if (!auth || !auth->isAuthenticated() || !auth->currentSessionID() || !auth->currentToken()
        || !services_.certificates) {
        setCertificates({});
        emit certificatesLoadSettled();
        co_return;
    }
    const std::uint64_t session = *auth->currentSessionID();
    // A refresh must not pile reads onto a session that a read or a signature is using: the list
    // shown stays until the next tick finds the session free.
    if (loading_ || (services_.activity && services_.activity->isBusy(session))) {
        emit certificatesLoadSettled();
        co_return;
    }
    loading_ = true;
    // A change announced while this read runs asks for another.
    certificatesStale_ = false;
    SessionActivity::Scope busy;
    if (services_.activity)
        busy = services_.activity->begin(session);

    QPointer<StatusBarManager> self(this);
    std::optional<std::vector<CertificateInfo>> loaded;
    try {
        auto reading = services_.certificates(session, auth->currentToken()->id);
        loaded = co_await std::move(reading);
    } catch (const std::exception&) {
        loaded.reset();
    }
    busy = {};
    if (!self)
        co_return;
    loading_ = false;
    // A logout or another login while the read ran: its result belongs to no one.
    if (!auth || !auth->isAuthenticated() || auth->currentSessionID() != session) {
        emit certificatesLoadSettled();
        co_return;
    }
    if (!loaded) {
        certificatesStale_ = true;
        setCertificates({});
        emit certificatesLoadSettled();
        co_return;
    }
    readSession_ = session;
    readAt_ = std::chrono::steady_clock::now();
    const bool any = !loaded->empty();

    setCertificates(std::move(*loaded));
    updateMenuItems();
    updateIconForTokenPresence(true, any);
    emit certificatesLoadSettled();
}

QCoro::Task<> StatusBarManager::handleTokenConnected(bool putIn)
{
    Log::debug("🔌 StatusBarManager: Token connected notification received");
    certificatesMayHaveChanged();
    if (!auth_ || auth_->isAuthenticated())
        co_return;
    updateStatusIcon(TokenStatusIcon::connectedNotLoggedIn);
    if (!services_.activation)
        co_return;
    services_.activation->setPolicy(ActivationPolicy::regular);
    if (!putIn)
        co_return;
    Log::debug("📱 StatusBarManager: Showing login window for new token");
    services_.activation->activateFirstWindow();
}

QCoro::Task<> StatusBarManager::handleTokenDisconnected(QString tokenID)
{
    Log::debug("🔌 StatusBarManager: Token disconnected notification received");
    QPointer<StatusBarManager> self(this);
    QPointer<AuthenticationService> auth = auth_;
    // Another token pulled out leaves the login, its certificates and its icon as they are.
    if (auth && auth->isAuthenticated() && auth->currentToken()
        && TokenMonitorService::slotOf(tokenID) != auth->currentToken()->slotID)
        co_return;
    certificatesMayHaveChanged();
    if (auth && auth->isAuthenticated()) {
        // The window says "token removed" at once, not "Ready" until the logout ends.
        auth->markTokenRemoved();
        Log::debug("🚪 StatusBarManager: Logging out user due to token removal");
        auto leaving = auth->logout();
        co_await std::move(leaving);
    }
    if (!self)
        co_return;
    const bool tokenLeft = monitor_ && monitor_->hasConnectedTokens();
    updateStatusIcon(tokenLeft ? TokenStatusIcon::connectedNotLoggedIn : TokenStatusIcon::removed);
    updateMenuItems();
}

void StatusBarManager::updateMenuItems()
{
    if (!menu_)
        return;
    if (builtShape_ == menuShape()) {
        rebuildPending_ = false;
        return;
    }
    // Actions are not taken away from under the pointer: the rebuild waits for the menu to close.
    if (isMenuOpen_) {
        rebuildPending_ = true;
        return;
    }
    rebuildNow();
}

void StatusBarManager::clearMenu()
{
    // An action may be mid-trigger when its menu is rebuilt (a logout from the menu): the old
    // items go away once control is back in the event loop.
    for (QAction* action : menu_->actions()) {
        menu_->removeAction(action);
        if (QMenu* submenu = action->menu())
            submenu->deleteLater();
        if (action->parent() == menu_.get())
            action->deleteLater();
    }
}

void StatusBarManager::setServerProblem(QString text)
{
    showText(serverProblem_, std::move(text));
}

void StatusBarManager::setWaitingDialog(QString text)
{
    showText(waitingDialog_, std::move(text));
}

void StatusBarManager::showText(QString& shown, QString text)
{
    if (text == shown)
        return;
    shown = std::move(text);
    iconShown_ = false; // the same state with another image or tooltip
    if (item_ && item_->hasButton())
        updateStatusIcon(currentIconStatus_);
    updateMenuItems();
}

void StatusBarManager::rebuildNow()
{
    rebuildPending_ = false;
    clearMenu();
    builtShape_ = menuShape();
    if (!waitingDialog_.isEmpty()) {
        // First, where the person looks: the dialog they may have lost behind another window.
        QAction* waiting = menu_->addAction(symbolAt(qs(waitingImage)), waitingDialog_);
        waiting->setObjectName(QStringLiteral("waitingDialog"));
        connect(waiting, &QAction::triggered, this, &StatusBarManager::waitingDialogChosen);
        menu_->addSeparator();
    }
    if (!serverProblem_.isEmpty()) {
        // Pages cannot reach the agent: the user learns it here, not only from the log.
        QAction* problem = menu_->addAction(serverProblem_);
        problem->setObjectName(QStringLiteral("serverProblem"));
        problem->setEnabled(false);
        menu_->addSeparator();
    }
    if (!tokenNoticeKey_.empty() && !(auth_ && auth_->isAuthenticated())) {
        // Before "Log in": why it is not offered, or what the next wrong PIN does.
        QAction* notice = menu_->addAction(tokenNotice());
        notice->setObjectName(QStringLiteral("tokenNotice"));
        notice->setEnabled(false);
        menu_->addSeparator();
    }
    if (auth_ && auth_->isAuthenticated())
        buildLoggedInMenu();
    else
        buildLoggedOutMenu();
    emit menuRebuilt();
}

std::string StatusBarManager::menuShape() const
{
    // The language is part of the shape: a menu in another language is rebuilt.
    std::string shape(rawValue(LanguageService::shared().currentLanguage()));
    shape.push_back('\0');
    shape += serverProblem_.toStdString();
    shape.push_back('\0');
    shape += waitingDialog_.toStdString();
    shape.push_back('\0');
    if (!auth_ || !auth_->isAuthenticated())
        return shape + "out" + std::string(tokenNoticeKey_) + (tokenLocked_ ? "\1" : "");
    shape += "in";
    const auto& token = auth_->currentToken();
    shape.push_back('\0');
    shape += token ? tokenDisplayName(token->model, token->label, token->serialNumber) : std::string();
    for (const CertificateInfo& certificate : certificates_) {
        shape.push_back('\0');
        shape += certificate.id;
        shape.push_back('\0');
        shape += certificate.subject;
    }
    return shape;
}

QAction* StatusBarManager::addItem(QMenu* menu, std::string_view title, void (StatusBarManager::*action)(), int keyCode)
{
    auto* item = new QAction(qs(LanguageService::l(title)), menu);
    if (keyCode)
        item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(keyCode)));
    connect(item, &QAction::triggered, this, action);
    menu->addAction(item);
    return item;
}

void StatusBarManager::buildLoggedInMenu()
{
    menuCertificates_ = certificates_;
    if (const auto& token = auth_->currentToken()) {
        // The token as the window and the dialogs name it, not by its label alone.
        auto* submenu = new ShortcutMenu(
            QString::fromStdString(tokenDisplayName(token->model, token->label, token->serialNumber)), menu_.get());
        submenu->menuAction()->setIcon(stateImage(TokenStatusIcon::ok));
        for (std::size_t index = 0; index < menuCertificates_.size(); ++index) {
            auto* item
                = new QAction(QString::fromStdString(extractOwnerName(menuCertificates_[index].subject)), submenu);
            item->setData(int(index));
            item->setIcon(symbol(certificateSymbol));
            connect(item, &QAction::triggered, this, [this, item] { showCertificateDetails(item->data().toInt()); });
            submenu->addAction(item);
        }
        if (!menuCertificates_.empty())
            submenu->addSeparator();
        addItem(submenu, StatusMenuTexts::changePIN, &StatusBarManager::showChangePIN);
        menu_->addMenu(submenu);
        menu_->addSeparator();
    }
    addItem(menu_.get(), StatusMenuTexts::allCertificates, &StatusBarManager::showCertificates, Qt::Key_C);
    addItem(menu_.get(), StatusMenuTexts::importCertificate, &StatusBarManager::showImportCertificate, Qt::Key_I);
    addItem(menu_.get(), StatusMenuTexts::settings, &StatusBarManager::showSettings, Qt::Key_Comma);
    menu_->addSeparator();
    auto* logoutItem = new QAction(qs(LanguageService::l(StatusMenuTexts::logoutToken)), menu_.get());
    logoutItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(logoutItem, &QAction::triggered, this, [this] { [[maybe_unused]] auto leaving = logout(); });
    menu_->addAction(logoutItem);
    addItem(menu_.get(), StatusMenuTexts::quit, &StatusBarManager::exit, Qt::Key_Q);
}

void StatusBarManager::buildLoggedOutMenu()
{
    menuCertificates_.clear();
    if (!tokenLocked_) {
        addItem(menu_.get(), StatusMenuTexts::login, &StatusBarManager::showLogin);
        menu_->addSeparator();
    }
    addItem(menu_.get(), StatusMenuTexts::quit, &StatusBarManager::exit, Qt::Key_Q);
}

void StatusBarManager::showCertificates()
{
    notifications_.post(Notifications::showCertificatesFromMenu);
}

void StatusBarManager::showImportCertificate()
{
    notifications_.post(Notifications::showImportCertificateFromMenu);
}

void StatusBarManager::showChangePIN()
{
    notifications_.post(Notifications::showChangePINFromMenu);
}

void StatusBarManager::showSettings()
{
    notifications_.post(Notifications::showSettingsFromMenu);
}

void StatusBarManager::showLogin()
{
    if (services_.activation)
        services_.activation->activateFirstWindow();
}

QCoro::Task<> StatusBarManager::logout()
{
    QPointer<StatusBarManager> self(this);
    if (QPointer<AuthenticationService> auth = auth_) {
        auto leaving = auth->logout();
        co_await std::move(leaving);
    }
    if (self)
        updateMenuItems();
}

void StatusBarManager::exit()
{
    Log::debug("🚪 StatusBarManager: Quit chosen from the status menu");
    if (services_.quit)
        services_.quit();
    else
        QCoreApplication::quit();
}

void StatusBarManager::showCertificateDetails(int tag)
{
    // The tag indexes the list the menu on screen was built from, so an item always opens the
    // certificate it names, even when a later read changed the list.
    if (tag < 0 || std::size_t(tag) >= menuCertificates_.size())
        return;
    const CertificateInfo& certificate = menuCertificates_[std::size_t(tag)];
    Log::debug("📋 StatusBarManager: Showing details for certificate: " + certificate.id);
    notifications_.post(Notifications::showCertificateDetails,
        { { key(Notifications::certificateKey), QVariant::fromValue(certificate) } });
}

void StatusBarManager::menuWillOpen()
{
    if (isMenuOpen_)
        return;
    isMenuOpen_ = true;
    emit isMenuOpenChanged(true);
}

void StatusBarManager::menuDidClose()
{
    if (!isMenuOpen_)
        return;
    isMenuOpen_ = false;
    emit isMenuOpenChanged(false);
    // After the chosen item (if any) has been triggered: Qt hides the menu first.
    if (rebuildPending_)
        QTimer::singleShot(0, this, [this] {
            if (rebuildPending_)
                updateMenuItems();
        });
}

std::string StatusBarManager::extractOwnerName(const std::string& subject)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = subject.find(", ", start);
        parts.push_back(subject.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    for (auto& part : parts) {
        const auto first = part.find_first_not_of(" \t");
        const auto last = part.find_last_not_of(" \t");
        part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
    }
    for (const auto& part : parts) {
        if (part.starts_with("CN="))
            return part.substr(3);
    }
    for (const auto& part : parts) {
        if (part.starts_with("O="))
            return part.substr(2);
    }
    return subject.empty() ? std::string("Unknown") : subject;
}

} // namespace orvo

#include "moc_StatusBarManager.cpp"
