/*
 * Builds the panel face: a header with the product name, status pill and gear, a body holding one
 * screen for the current route, and a footer with the HTTP and WS dots and two link buttons. A
 * ClassicPanelState, a child of the view, holds the pill, the route and the session action. Its
 * pillChanged and routeChanged signals drive refreshHeader and showRoute, and both ServerStatus
 * objects' changed signals drive refreshFooter. Each route change drops the old screen and has
 * makeScreen build a new one. An Escape that reaches the panel from outside the screen is handed
 * to the screen once.
 */
#include "ui/main/ClassicPanelView.h"

#include "app/ClassicAppInfo.h"
#include "app/ClassicPanelState.h"
#include "app/MainWindowServices.h"
#include "app/ServerStatus.h"
#include "l10n/LanguageService.h"
#include "ui/main/ClassicAboutScreen.h"
#include "ui/main/ClassicCertificateDetailScreen.h"
#include "ui/main/ClassicCertificatesScreen.h"
#include "ui/main/ClassicChangePINScreen.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicHomeScreen.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/ClassicImportScreen.h"
#include "ui/main/ClassicPlaceholderScreen.h"
#include "ui/main/ClassicSettingsScreen.h"
#include "ui/main/FitScrollArea.h"
#include "ui/main/KeyboardFocus.h"
#include "ui/main/Symbols.h"
#include "ui_ClassicPanelView.h"

#include <QApplication>
#include <QKeyEvent>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

namespace
{

// Gray for a guest, green when ready, red when the token was removed; serversStopped and
// tokenNotFound fall out of the switch to orange.
Tint pillColor(ClassicPanelState::Pill pill)
{
    switch (pill) {
    case ClassicPanelState::Pill::guest:
        return { Color::gray };
    case ClassicPanelState::Pill::ready:
        return { Color::green };
    case ClassicPanelState::Pill::tokenRemoved:
        return { Color::red };
    case ClassicPanelState::Pill::serversStopped:
    case ClassicPanelState::Pill::tokenNotFound:
        break;
    }
    return { Color::orange };
}

} // namespace

// The state is a child of this view, so it lives and dies with the panel. The constructor wires
// header, footer and state, then fills all three once, so the panel is complete before any signal
// comes.
ClassicPanelView::ClassicPanelView(
    const MainWindowServices& services, bool guest, WindowActivation* activation, QWidget* parent)
    : QWidget(parent)
    , ui_(std::make_unique<Ui::ClassicPanelView>())
    , services_(services)
    , state_(new ClassicPanelState(services.authentication, guest, services.notifications, activation, this))
{
    ui_->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(ClassicStyle::panelWidth);
    FitScrollArea::wrap(ui_->body);
    // Texts are set once, here and in the calls below; nothing in this view sets them again when
    // the language changes.
    const auto tr
        = [this](std::string_view english) { return QString::fromStdString(services_.language.translate(english)); };

    // Header
    ui_->productGlyph->setSymbol(Symbols::lockShieldFill);
    ui_->productName->setText(toQString(ClassicAppInfo::name));
    ui_->productName->setFont(ClassicStyle::font(16, QFont::DemiBold));
    // The name is never cut and the pill never lies over it: where the pill leaves too little
    // room (a long one, in Russian or Uzbek), the name takes a second line.
    QSizePolicy namePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With height-for-width the label's height follows the width it gets, so a wrapped name gets
    // the height of its second line.
    namePolicy.setHeightForWidth(true);
    ui_->productName->setSizePolicy(namePolicy);
    ui_->productName->setWordWrap(true);
    // Stretch 1 gives the name whatever width the pill and the gear leave.
    ui_->headerLayout->setStretchFactor(ui_->productName, 1);
    ui_->headerLayout->setSpacing(8);
    ui_->gearButton->setSymbol(Symbols::gearshape);
    ui_->gearButton->setPixelSize(16);
    ui_->gearButton->setTint({ Color::labelGray });
    // A symbol alone: what a screen reader speaks and a pointer's tip shows.
    ui_->gearButton->setAccessibleName(tr("Settings"));
    ui_->gearButton->setToolTip(tr("Settings"));
    connect(ui_->gearButton, &SymbolButton::clicked, state_, &ClassicPanelState::toggleSettings);

    // Footer
    ui_->httpDot->setName(QStringLiteral("HTTP"));
    ui_->webSocketDot->setName(QStringLiteral("WS"));
    ui_->settingsButton->setText(tr("Settings"));
    ui_->settingsButton->setProperty("classicRole", QStringLiteral("link"));
    ui_->settingsButton->setProperty("tone", QStringLiteral("accent"));
    ui_->settingsButton->setFont(ClassicStyle::font(12, QFont::Medium));
    ui_->settingsButton->setFlat(true);
    ClassicHover::attach(ui_->settingsButton, 6);
    // Unlike the gear, which toggles, this link always sets the settings route.
    connect(ui_->settingsButton, &QPushButton::clicked, state_, [this] { state_->setRoute(ClassicRoute::settings()); });
    ui_->separatorLabel->setText(QStringLiteral("\u00B7"));
    ui_->separatorLabel->setFont(ClassicStyle::font(12, QFont::Medium));
    // The session action's title is read once, at construction; this view does not update the
    // button's text later.
    ui_->sessionButton->setText(tr(state_->sessionActionTitle()));
    ui_->sessionButton->setProperty("classicRole", QStringLiteral("link"));
    ui_->sessionButton->setProperty("tone", QStringLiteral("secondary"));
    ui_->sessionButton->setFont(ClassicStyle::font(12, QFont::Medium));
    ui_->sessionButton->setFlat(true);
    ClassicHover::attach(ui_->sessionButton, 6);
    connect(ui_->sessionButton, &QPushButton::clicked, state_, &ClassicPanelState::endSession);
    // Relayed so the main window can connect to the view without reaching into its state.
    connect(state_, &ClassicPanelState::exitGuestRequested, this, &ClassicPanelView::exitGuestRequested);

    // The state is given both servers before pillChanged is connected; refreshHeader below runs
    // anyway, so the first pill is right either way.
    state_->followServers(services_.httpServer, services_.webSocketServer);
    connect(state_, &ClassicPanelState::pillChanged, this, &ClassicPanelView::refreshHeader);
    connect(state_, &ClassicPanelState::routeChanged, this, &ClassicPanelView::showRoute);
    connect(&services_.httpServer, &ServerStatus::changed, this, &ClassicPanelView::refreshFooter);
    connect(&services_.webSocketServer, &ServerStatus::changed, this, &ClassicPanelView::refreshFooter);
    refreshHeader();
    refreshFooter();
    // The first screen: screen_ is still null, so showRoute has nothing to remove.
    showRoute(state_->route());
}

ClassicPanelView::~ClassicPanelView() = default;

void ClassicPanelView::refreshHeader()
{
    // The pill's text is translated each time it is shown, in the language current at that moment.
    const ClassicPanelState::Pill pill = state_->pill();
    ui_->statusPill->setText(QString::fromStdString(services_.language.translate(ClassicPanelState::pillText(pill))));
    ui_->statusPill->setColor(pillColor(pill));
}

void ClassicPanelView::refreshFooter()
{
    ui_->httpDot->setPort(services_.httpServer.port());
    // Both running and failed go to the dot, so a server that failed can look different from one
    // merely stopped.
    ui_->httpDot->setRunning(services_.httpServer.isRunning(), services_.httpServer.hasFailed());
    ui_->webSocketDot->setPort(services_.webSocketServer.port());
    ui_->webSocketDot->setRunning(services_.webSocketServer.isRunning(), services_.webSocketServer.hasFailed());
}

void ClassicPanelView::showRoute(const ClassicRoute& route)
{
    // Each route gets a new screen; the old one goes once the event that changed the route
    // (possibly a click inside it) has been handled.
    if (screen_) {
        // Taken out of the layout first, so the layout stops giving it room before the new screen
        // is added.
        ui_->bodyLayout->removeWidget(screen_);
        screen_->hide();
        screen_->deleteLater();
    }
    screen_ = makeScreen(route);
    ui_->bodyLayout->addWidget(screen_);
    // The new screen's first control gets the focus once the screen is shown, so the keyboard
    // works right after a route change.
    focusFirstControlWhenShown(screen_);
}

void ClassicPanelView::keyPressEvent(QKeyEvent* event)
{
    // Escape pressed outside the screen (the header's gear still has the focus after a click on
    // it) is the screen's: it goes back from there as from inside.
    const bool escape = event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier;
    // forwarding_ is set while the copy travels: an Escape the screen ignores goes up through its
    // parents, reaches this method again and, with the flag set, falls to the base class instead
    // of being sent back down.
    if (escape && screen_ && !forwarding_) {
        const QWidget* focused = QApplication::focusWidget();
        // With the focus inside the screen the Escape has already gone through the screen on its
        // way here; sending it again would handle it twice.
        if (!focused || !screen_->isAncestorOf(focused)) {
            forwarding_ = true;
            // A new event is sent, not the original, so its accepted flag shows only the screen's
            // answer.
            QKeyEvent copy(QEvent::KeyPress, event->key(), event->modifiers());
            QCoreApplication::sendEvent(screen_, &copy);
            forwarding_ = false;
            // Accepted means the screen used it (went back, for example), so the key goes no
            // further.
            if (copy.isAccepted())
                return;
        }
    }
    // The base class ignores the key, letting it go on to the window.
    QWidget::keyPressEvent(event);
}

// One screen per route kind, each parented to the body. A virtualToken route uses the factory in
// services_, which may be empty; then, and for any kind the switch does not return, a placeholder
// titled with the route's translated title is built.
QWidget* ClassicPanelView::makeScreen(const ClassicRoute& route)
{
    // Shared by the virtualToken factory and the placeholder: both go back to home.
    const auto back = [this] { state_->setRoute(ClassicRoute::home()); };
    switch (route.kind()) {
    case ClassicRoute::Kind::home:
        return new ClassicHomeScreen(services_, *state_, ui_->body);
    case ClassicRoute::Kind::certificates:
        return new ClassicCertificatesScreen(services_, *state_, ui_->body);
    case ClassicRoute::Kind::certificateDetail:
        // A certificateDetail route must carry a certificate: it is dereferenced without a check.
        return new ClassicCertificateDetailScreen(*route.certificate(), services_, *state_, ui_->body);
    case ClassicRoute::Kind::settings:
        return new ClassicSettingsScreen(services_, *state_, ui_->body);
    case ClassicRoute::Kind::about:
        return new ClassicAboutScreen(services_.language, *state_, ui_->body);
    case ClassicRoute::Kind::virtualToken:
        if (services_.virtualTokenScreen)
            return services_.virtualTokenScreen(
                QString::fromStdString(services_.language.translate(titleOf(route.kind()))), back, ui_->body);
        break;
    case ClassicRoute::Kind::changePIN:
        return new ClassicChangePINScreen(services_, *state_, ui_->body);
    case ClassicRoute::Kind::importCertificate:
        return new ClassicImportScreen(services_, *state_, ui_->body);
    }
    // Its back signal goes to the state, which sets the home route.
    auto* screen = new ClassicPlaceholderScreen(
        QString::fromStdString(services_.language.translate(titleOf(route.kind()))), ui_->body);
    connect(screen, &ClassicPlaceholderScreen::back, state_, back);
    return screen;
}

} // namespace orvo

#include "moc_ClassicPanelView.cpp"
