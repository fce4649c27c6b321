/*
 * The panel's home screen: a token user sees a card with the token's name, family badge, serial,
 * session line, ring and login dot, then a certificates section, then action tiles; a guest sees a
 * guest card and the virtual-token tile alone. The constructor builds the widgets and, only for a
 * token user, follows the authentication service and the certificate list model. A one-second
 * timer redraws the session line and ring, and it runs only while the screen is visible and a
 * session expiry is set. The first show loads the certificates of the current session; later shows
 * only refresh the session display. The refresh methods check their widget pointers before use,
 * since a guest screen builds no token card or section.
 */
#include "ui/main/ClassicHomeScreen.h"

#include "app/CertificateListViewModel.h"
#include "app/ClassicPanelState.h"
#include "app/MainWindowServices.h"
#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "store/ActiveSignCertStore.h"
#include "token/AuthenticationService.h"
#include "ui/main/ClassicCertificateRow.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicSessionViews.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/Symbols.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

// A clock passed in the services replaces the system clock for every session time this screen
// shows.
ClassicHomeScreen::ClassicHomeScreen(const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , services_(services)
    , auth_(services.authentication)
    , language_(services.language)
    , panel_(panel)
    , clock_(services.clock ? *services.clock : SessionClock::system())
    , certificates_(new CertificateListViewModel(services.tokenCertificates, services.virtualCertificates, this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    column->addWidget(panel_.guest() ? makeGuestCard() : makeTokenCard());
    if (!panel_.guest())
        column->addWidget(makeCertificatesSection());
    column->addWidget(makeTiles());

    // The timer is set up for every screen but started only in refreshSession, which a guest
    // screen never reaches.
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &ClassicHomeScreen::tick);
    // A guest has no token, so no authentication or certificate signal is followed and the card is
    // never filled.
    if (panel_.guest())
        return;
    connect(&auth_, &AuthenticationService::authenticationStateChanged, this, &ClassicHomeScreen::refreshToken);
    connect(&auth_, &AuthenticationService::sessionTimeoutChanged, this, &ClassicHomeScreen::refreshSession);
    connect(certificates_, &CertificateListViewModel::changed, this, &ClassicHomeScreen::refreshCertificates);
    // Of the two callbacks, the first re-marks the active row in the list already shown, and the
    // second reloads the whole list from the token.
    followCertificates(
        this, services_, [this] { refreshActive(); }, [this] { reload(); });
    // refreshToken ends in refreshSession, so the title, serial, dot, line and ring are all
    // current before the first show.
    refreshToken();
    refreshCertificates();
}

// Translates an English key through the language service and decodes the result as UTF-8 for a
// widget.
QString ClassicHomeScreen::l(std::string_view english) const
{
    return QString::fromStdString(language_.translate(english));
}

QWidget* ClassicHomeScreen::makeTokenCard()
{
    auto* card = new ClassicCard(this);
    title_ = new ElidedLabel(card);
    title_->setObjectName(QStringLiteral("tokenCardTitle"));
    title_->setFont(ClassicStyle::font(16, QFont::DemiBold));
    badge_ = new ClassicBadge(QString(), 11, card);
    badge_->setObjectName(QStringLiteral("tokenCardBadge"));
    static_cast<ClassicBadge*>(badge_)->setPadding(8, 3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(title_);
    titleRow->addWidget(badge_);
    titleRow->addStretch(1);
    titleCard_ = card;
    titleRow_ = titleRow;
    // The filter sees the card's resizes, so fitTitleRow can drop or restore the badge as the
    // width changes.
    card->installEventFilter(this);

    auto* serialLabel = new QLabel(l("Serial") + u':', card);
    serialLabel->setFont(ClassicStyle::font(13));
    serialLabel->setProperty("tone", QStringLiteral("secondary"));
    serial_ = new QLabel(card);
    serial_->setFont(ClassicStyle::digitsFont(13, QFont::DemiBold));
    serial_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* serialRow = new QHBoxLayout;
    serialRow->setSpacing(6);
    serialRow->addWidget(serialLabel);
    serialRow->addWidget(serial_);
    serialRow->addStretch(1);

    line_ = new ClassicSessionLine(l("Session"), l("left"), card);
    line_->setObjectName(QStringLiteral("sessionLine"));

    auto* lines = new QVBoxLayout;
    lines->setSpacing(8);
    lines->addLayout(titleRow);
    lines->addLayout(serialRow);
    lines->addWidget(line_);

    ring_ = new ClassicSessionRing(card);
    loginDot_ = new ColorDot(9, Tint { Color::gray, 0.4 }, card);
    auto* status = new QVBoxLayout;
    status->setSpacing(10);
    status->addWidget(ring_, 0, Qt::AlignHCenter);
    status->addWidget(loginDot_, 0, Qt::AlignHCenter);

    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addLayout(lines, 1);
    row->addSpacing(8);
    row->addLayout(status);
    row->setAlignment(status, Qt::AlignTop);
    return card;
}

QWidget* ClassicHomeScreen::makeGuestCard()
{
    auto* card = new ClassicCard(this);
    auto* glyph = new ClassicGlyph(Symbols::personCropCircle, 40, 10, card);
    glyph->setForeground({ Color::accent });
    glyph->setBackground({ Color::accent, 0.12 });
    auto* title = new QLabel(l("Guest mode"), card);
    title->setFont(ClassicStyle::font(15, QFont::DemiBold));
    auto* note = new QLabel(l("Virtual tokens only \u2014 no physical key"), card);
    note->setFont(ClassicStyle::font(11));
    note->setProperty("tone", QStringLiteral("secondary"));
    note->setWordWrap(true);
    leadingRow(card, 12, glyph, columnOf(3, { title, note }));
    return card;
}

QWidget* ClassicHomeScreen::makeCertificatesSection()
{
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("certificatesSection"));
    sectionBody_ = new QVBoxLayout(section);
    sectionBody_->setContentsMargins(0, 0, 0, 0);
    sectionBody_->setSpacing(8);
    sectionBody_->addWidget(new ClassicSectionHeader(l("Certificates"), section));
    return section;
}

QWidget* ClassicHomeScreen::makeTiles()
{
    struct Tile {
        std::string_view symbol;
        std::string_view title;
        ClassicRoute route;
    };
    const Tile tiles[] = {
        { Symbols::keyFill, "Change PIN", ClassicRoute::changePIN() },
        { Symbols::docTextFill, "Certificates", ClassicRoute::certificates() },
        { Symbols::squareStack3dUpFill, "Virtual token", ClassicRoute::virtualToken() },
    };
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // A guest has no token: only the virtual tokens.
    for (std::size_t i = panel_.guest() ? 2 : 0; i < std::size(tiles); ++i) {
        auto* tile = new ClassicActionTile(tiles[i].symbol, l(tiles[i].title), box);
        const ClassicRoute route = tiles[i].route;
        // The route is copied into the lambda; the panel state is the context, so the connection
        // ends with it.
        connect(tile, &ClassicActionTile::clicked, &panel_, [this, route] { panel_.setRoute(route); });
        row->addWidget(tile);
    }
    return box;
}

void ClassicHomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (panel_.guest())
        return;
    // Only the first show loads the list; later shows only restart the session display, whose
    // timer hideEvent stopped.
    if (!appeared_) {
        appeared_ = true;
        reload();
    }
    refreshSession();
}

void ClassicHomeScreen::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Nothing ticks while hidden; refreshSession starts the timer again when the screen is shown.
    timer_.stop();
}

void ClassicHomeScreen::reload()
{
    // A guest has no token session; nothing is loaded without one.
    if (panel_.guest())
        return;
    // Both a session and a token are needed; with either missing the list stays as it is.
    const std::optional<std::uint64_t> session = auth_.currentSessionID();
    const std::optional<TokenInfo>& token = auth_.currentToken();
    if (!session || !token)
        return;
    // The label, not the id, names the token to the certificate listing.
    certificates_->load(*session, token->label);
}

void ClassicHomeScreen::refreshToken()
{
    const std::optional<TokenInfo>& token = auth_.currentToken();
    const QString model = QString::fromStdString(token ? token->model : std::string()).trimmed();
    // When the family is empty the title begins with the translated "Token", and fitTitleRow hides
    // the empty badge.
    const QString badge = QString::fromStdString(tokenFamily(model.toStdString()));
    title_->setText(
        (badge.isEmpty() ? l("Token") : badge) + u' ' + l(auth_.tokenRemoved() ? "token removed" : "token connected"));
    badge_->setText(badge);
    // Refreshes the badge's size hint so that fitTitleRow measures the new text, not the old one.
    badge_->updateGeometry();
    fitTitleRow();
    const QString serial = QString::fromStdString(token ? token->serialNumber : std::string()).trimmed();
    // Without a serial an em dash stands in its place, so the row keeps its height and label.
    serial_->setText(serial.isEmpty() ? QStringLiteral("\u2014") : serial);
    loginDot_->setTint(auth_.isAuthenticated() ? Tint { Color::green } : Tint { Color::gray, 0.4 });
    refreshSession();
}

bool ClassicHomeScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == titleCard_ && event->type() == QEvent::Resize)
        fitTitleRow();
    return QWidget::eventFilter(watched, event);
}

void ClassicHomeScreen::fitTitleRow()
{
    if (!title_ || !badge_ || !titleRow_)
        return;
    // For example, with room 300, a title of 220, spacing 8 and a badge of 60, 288 fits and the
    // badge shows; at room 280 it hides.
    const int room = titleRow_->geometry().width();
    const int needed = title_->sizeHint().width() + titleRow_->spacing() + badge_->sizeHint().width();
    // Before the first layout the row has no width yet: the badge shows until it is known.
    badge_->setVisible(!badge_->text().isEmpty() && (room <= 0 || needed <= room));
}

void ClassicHomeScreen::refreshSession()
{
    if (!line_)
        return;
    // The session counts as running while the service reports an expiry time, whatever that time
    // is.
    const bool running = auth_.sessionExpiresAt().has_value();
    line_->setVisible(running);
    // One timer for line and ring, only while they can be seen and a time-out runs.
    if (running && isVisible())
        timer_.start();
    else
        timer_.stop();
    // One tick at once, so the line and ring are right without waiting a second for the timer.
    tick();
}

void ClassicHomeScreen::tick()
{
    if (!ring_)
        return;
    const TimePoint now = clock_.now();
    // The line is only updated with an expiry; the ring takes the optional expiry as it is, empty
    // included.
    if (const std::optional<TimePoint> expiresAt = auth_.sessionExpiresAt())
        line_->showMoment(*expiresAt, now);
    ring_->showMoment(auth_.sessionExpiresAt(), auth_.sessionTotalSeconds(), now);
}

ClassicSessionLine* ClassicHomeScreen::sessionLine() const
{
    // isHidden reads the line's own flag, so the line is returned while a session runs even when
    // the screen itself is hidden.
    return line_ && !line_->isHidden() ? line_ : nullptr;
}

void ClassicHomeScreen::refreshCertificates()
{
    if (!sectionBody_)
        return;
    // The old block leaves the layout and is hidden at once; deleteLater frees it in the event
    // loop.
    if (sectionBlock_) {
        sectionBody_->removeWidget(sectionBlock_);
        sectionBlock_->hide();
        sectionBlock_->deleteLater();
    }
    // Cleared first and set only in the list branch, so refreshActive never marks rows of a list
    // that is gone.
    list_ = nullptr;
    QWidget* section = sectionBody_->parentWidget();
    // A failed load keeps the previous list and shows no message here.
    if (certificates_->isLoading()) {
        sectionBlock_ = makeLoadingCard(8, section);
    } else if (certificates_->certificates().empty()) {
        sectionBlock_ = makeEmptyCard(l("No certificates"), 8, section);
    } else {
        list_ = makeCertificateList(certificates_->certificates(), services_.activeCertificate,
            ClassicCertificateRow::Ending::chevron, language_, panel_, section);
        sectionBlock_ = list_;
    }
    // The new block goes under the section header, the only widget that stays in the section body.
    sectionBody_->addWidget(sectionBlock_);
}

void ClassicHomeScreen::refreshActive()
{
    if (!list_ || !services_.activeCertificate)
        return;
    // Every certificate row under the list is passed, and markActive compares each with the
    // active-certificate store.
    markActive(list_->findChildren<ClassicCertificateRow*>(), *services_.activeCertificate);
}

QString ClassicHomeScreen::tokenTitle() const
{
    // A guest screen has no title label and answers with an empty text.
    return title_ ? title_->text() : QString();
}

QString ClassicHomeScreen::serial() const
{
    return serial_ ? serial_->text() : QString();
}

} // namespace orvo

#include "moc_ClassicHomeScreen.cpp"
