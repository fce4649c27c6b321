/*
 * Builds the menu-bar popover and two pieces it uses: a label counting down to a session's expiry
 * and a banner for an expiring certificate. MenuBarView throws away and rebuilds its whole content
 * widget whenever the expiry view model, the language, the session timeout or the login state
 * changes. It asks the view model to check again when shown, when certificates are updated, and
 * when the session ID differs from the one last checked. The header, token facts and buttons are
 * made by helpers that parent their widgets to content_, so they must run after rebuild has set
 * it. showMenuPopover creates a self-deleting popup and keeps it inside the screen's available
 * area.
 */
#include "ui/sheets/MenuPopover.h"

#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "token/AuthenticationService.h"
#include "ui/main/Symbols.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/DetailComponents.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace orvo
{
namespace
{

using namespace CertificateText;

// Fixed colours rather than palette roles; the panel colour also fills the bands and the menu
// buttons.
const QColor panel(235, 237, 247); // sRGB 0.92, 0.93, 0.97
const QColor hairlineColor(217, 217, 230); // sRGB 0.85, 0.85, 0.90
const QColor blue(0, 122, 255);
// Wide enough for the title, the language menu and the two symbols on one row in English.
constexpr int popoverWidth = 420;

// Forwards to makeStyledLabel with the colour turned into its CSS form, so callers can pass a
// QColor or a Qt colour name.
QLabel* textLabel(const QString& value, int px, QFont::Weight weight, const QColor& colour, QWidget* parent)
{
    return makeStyledLabel(value, px, weight, cssColor(colour), parent);
}

// A band of the panel with a hairline under it, named for its style sheet.
QFrame* band(const QString& name, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    // The ID selector matches only widgets with this object name, so the background and hairline
    // stop at this frame and do not reach the labels or combo box inside it.
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border-bottom: 1px solid %3; }")
                             .arg(name, cssColor(panel), cssColor(hairlineColor)));
    return frame;
}

// `captionWidth` is shared by the rows so that their values line up.
QWidget* infoRow(const QString& label, const QString& value, int captionWidth, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* caption = textLabel(label, 12, QFont::DemiBold, Qt::gray, row);
    caption->setObjectName(QStringLiteral("infoCaption"));
    // Every row gets the same fixed caption width, so the value columns start at the same x.
    caption->setFixedWidth(captionWidth);
    layout->addWidget(caption);
    auto* shown = textLabel(value, 12, QFont::Normal, Qt::black, row);
    shown->setObjectName(QStringLiteral("infoValue"));
    // Stretch factor 1 gives the value all the width the fixed caption leaves.
    layout->addWidget(shown, 1);
    return row;
}

QPushButton* menuButton(const QString& icon, const QString& title, bool destructive, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("menuButton"));
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(46);
    // A destructive entry tints both symbol and title red; any other entry tints only the symbol
    // blue and keeps a black title.
    const QColor accent = destructive ? color(Shade::red) : blue;
    button->setStyleSheet(QStringLiteral("QPushButton#menuButton { background: %1; border: none; border-radius: 8px; }"
                                         "QPushButton#menuButton:hover { background: %2; }")
                              .arg(cssColor(panel), cssColor(panel.darker(106))));
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    auto* symbol = textLabel(icon, 16, QFont::DemiBold, accent, button);
    // A fixed symbol width keeps the titles of all buttons aligned whatever glyph is shown.
    symbol->setFixedWidth(20);
    layout->addWidget(symbol);
    auto* label = textLabel(title, 14, QFont::Normal, destructive ? accent : QColor(Qt::black), button);
    label->setObjectName(QStringLiteral("title"));
    layout->addWidget(label, 1);
    layout->addWidget(textLabel(QStringLiteral("›"), 14, QFont::DemiBold, Qt::gray, button));
    // The button has no text of its own, only child labels, so the translated title is set as its
    // accessible name.
    button->setAccessibleName(title);
    return button;
}

} // namespace

SessionCountdownView::SessionCountdownView(TimePoint expiresAt, Now now, QWidget* parent)
    : QLabel(parent)
    , expiresAt_(expiresAt)
    , now_(now ? std::move(now) : Now([] { return Clock::now(); }))
{
    setObjectName(QStringLiteral("countdown"));
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    setFont(f);
    // The timer is a member, so it stops with the label; the immediate redraw fills the text
    // before the first one-second tick.
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &SessionCountdownView::redraw);
    timer_.start();
    redraw();
}

void SessionCountdownView::setExpiresAt(TimePoint expiresAt)
{
    // Redraws at once instead of waiting up to a second for the next tick.
    expiresAt_ = expiresAt;
    redraw();
}

void SessionCountdownView::redraw()
{
    // The time left is passed as seconds in a double and goes negative once expiry has passed; for
    // example, expiry 95 s ahead gives 95.0, which countdown turns into the text and the urgent
    // flag.
    const Countdown shown = countdown(std::chrono::duration<double>(expiresAt_ - now_()).count());
    urgent_ = shown.urgent;
    setText(QStringLiteral("◷ ") + shown.text);
    // The style sheet is set again on every redraw, so the colour switches to red as soon as
    // countdown reports urgent, and back to grey if a later expiry is set.
    setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                      .arg(cssColor(shown.urgent ? color(Shade::red) : QColor(Qt::gray))));
}

CertificateExpiryWarningBanner::CertificateExpiryWarningBanner(
    const CertificateInfo& certificate, TimePoint now, QWidget* parent)
    : QPushButton(parent)
{
    setObjectName(QStringLiteral("expiryBanner"));
    setCursor(Qt::PointingHandCursor);
    // bannerState derives the shade, title, optional day line and validity from the certificate
    // and the time passed in.
    const BannerState state = bannerState(certificate, now);
    warning_ = color(state.shade);
    // The shade is stored as an int dynamic property, so it can be read from outside without the
    // private colour.
    setProperty("shade", int(state.shade));
    setStyleSheet(QStringLiteral("QPushButton#expiryBanner { background: %1; border: 1px solid %2; border-radius: 0; }")
                      .arg(cssColor(warning_, 0.15), cssColor(warning_, 0.3)));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    // A certificate whose validity is valid gets ⚠; any other validity gets ✖.
    layout->addWidget(textLabel(state.validity == Validity::valid ? QStringLiteral("⚠") : QStringLiteral("✖"), 16,
        QFont::Normal, warning_, this));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* title = textLabel(state.title, 12, QFont::DemiBold, warning_, this);
    title->setObjectName(QStringLiteral("bannerTitle"));
    // Longer translations take a second line rather than being cut.
    title->setWordWrap(true);
    lines->addWidget(title);
    // The day line is added only when non-empty, so no blank gap appears under the title.
    if (!state.dayLine.isEmpty()) {
        auto* days = textLabel(state.dayLine, 11, QFont::Normal, Qt::gray, this);
        days->setObjectName(QStringLiteral("bannerDays"));
        lines->addWidget(days);
    }
    layout->addLayout(lines, 1);
    layout->addWidget(textLabel(LanguageService::text("View Certificates"), 11, QFont::Medium, warning_, this));
    QColor faded = warning_;
    // The chevron uses the warning colour at 70 % opacity.
    faded.setAlphaF(0.7);
    layout->addWidget(textLabel(QStringLiteral("›"), 12, QFont::DemiBold, faded, this));
    // A button's own size hint ignores the layout inside it.
    setMinimumHeight(layout->sizeHint().height());
    // The lambda captures nothing, so it stays valid however long the banner lives.
    connect(this, &QPushButton::clicked, this,
        [] { NotificationCenter::shared().post(Notifications::showCertificatesFromMenu); });
}

MenuBarView::MenuBarView(
    AuthenticationService& auth, ExpiringCertificateViewModel::Loader loader, Now now, QWidget* parent)
    : QFrame(parent)
    , auth_(auth)
    , expiry_(std::move(loader), now)
    , now_(now ? std::move(now) : Now([] { return Clock::now(); }))
{
    setObjectName(QStringLiteral("menuPopover"));
    setMinimumSize(100, 200);
    // Fixed colours in both themes.
    setStyleSheet(QStringLiteral("#menuPopover { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 "
                                 "rgb(242,242,250), stop:1 rgb(235,237,247)); }"
                                 "QComboBox { color: black; background: white; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The panel takes the height of what it shows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Each of these sources triggers a full rebuild of the content.
    connect(&expiry_, &ExpiringCertificateViewModel::changed, this, &MenuBarView::rebuild);
    connect(&LanguageService::shared(), &LanguageService::changed, this, &MenuBarView::rebuild);
    connect(&auth_, &AuthenticationService::sessionTimeoutChanged, this, &MenuBarView::rebuild);
    connect(&auth_, &AuthenticationService::authenticationStateChanged, this, [this] {
        // A logout or another login must not leave the old token's warning up.
        if (auth_.currentSessionID() != lastSession_)
            check();
        // The rebuild happens on every login-state change, whether or not the session changed.
        rebuild();
    });
    // A certificate update only re-checks; the rebuild follows if the view model then emits
    // changed.
    NotificationCenter::shared().addObserver(
        Notifications::certificatesUpdated, this, [this](const Notification&) { check(); });
    rebuild();
}

void MenuBarView::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    Log::debug("MenuBarView appeared");
    // Every show re-checks, after the base class has handled the event.
    check();
}

void MenuBarView::check()
{
    // Recording the session here lets the login-state handler compare against the session last
    // checked.
    lastSession_ = auth_.currentSessionID();
    std::optional<std::string> label;
    // The token label is passed only when a token is present; otherwise the check gets an empty
    // optional.
    if (auth_.currentToken())
        label = auth_.currentToken()->label;
    expiry_.check(lastSession_, label);
}

void MenuBarView::rebuild()
{
    // Deferred: this may run inside a click of one of the old buttons.
    if (content_) {
        // Hiding first removes the old content from view at once, while deleteLater keeps its
        // buttons alive until control returns to the event loop.
        content_->hide();
        content_->deleteLater();
    }
    // Each rebuild makes a new content widget of the fixed width 420, which the helpers below use
    // as parent.
    content_ = new QWidget(this);
    content_->setFixedWidth(popoverWidth);
    layout()->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    const auto& token = auth_.currentToken();
    column->addWidget(makeHeader());

    // now_() is read once per rebuild, so the banner's text stays as built until the next rebuild.
    if (const auto& certificate = expiry_.expiringCertificate())
        column->addWidget(new CertificateExpiryWarningBanner(*certificate, now_(), content_));
    // The token facts band appears only while a token is present.
    if (token)
        column->addWidget(makeTokenFacts(*token));
    column->addLayout(makeButtons());
    column->addStretch(1);
    content_->show();
    // Resizes the frame to the new content right away.
    adjustSize();
}

// The symbol, the name, the token and its session's countdown, and the language.
QFrame* MenuBarView::makeHeader()
{
    const auto& token = auth_.currentToken();
    QFrame* header = band(QStringLiteral("header"), content_);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    headerRow->setSpacing(12);
    headerRow->addWidget(textLabel(QStringLiteral("◈"), 24, QFont::Normal, blue, header));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = textLabel(LanguageService::text("Orvo Token Manager"), 16, QFont::DemiBold, Qt::black, header);
    title->setWordWrap(true);
    titles->addWidget(title);
    if (token) {
        auto* label = textLabel(QString::fromStdString(token->label), 12, QFont::Normal, Qt::gray, header);
        label->setObjectName(QStringLiteral("tokenLabel"));
        titles->addWidget(label);
    }
    // A countdown appears only when the session has an expiry time; it shares the view's clock
    // function.
    if (const auto expires = auth_.sessionExpiresAt())
        titles->addWidget(new SessionCountdownView(*expires, now_, header));
    headerRow->addLayout(titles, 1);
    auto* picker = new QComboBox(header);
    picker->setObjectName(QStringLiteral("languagePicker"));
    picker->setAccessibleName(QStringLiteral("Language"));
    picker->setFixedWidth(130);
    // Items are added in allLanguages order, and setCurrentIndex below uses the language's integer
    // value, so each value must equal its position in allLanguages.
    for (const AppLanguage language : allLanguages)
        picker->addItem(QIcon(Symbols::flag(language, QSize(18, 12), devicePixelRatioF())),
            QString::fromUtf8(displayName(language).data(), int(displayName(language).size())));
    picker->setCurrentIndex(int(LanguageService::shared().currentLanguage()));
    // activated fires only on a user choice, not on setCurrentIndex, so the initial selection does
    // not set the language again; a real change leads to a rebuild, which deletes this picker
    // later through deleteLater.
    connect(picker, &QComboBox::activated, this,
        [](int index) { LanguageService::shared().setCurrentLanguage(allLanguages[std::size_t(index)]); });
    headerRow->addWidget(picker);
    headerRow->addWidget(textLabel(QStringLiteral("✔"), 24, QFont::Normal, color(Shade::green), header));
    return header;
}

// The token's maker, model, serial number and firmware.
QFrame* MenuBarView::makeTokenFacts(const TokenInfo& token)
{
    QFrame* facts = band(QStringLiteral("tokenFacts"), content_);
    auto* rows = new QVBoxLayout(facts);
    rows->setContentsMargins(16, 16, 16, 16);
    rows->setSpacing(12);
    const std::pair<QString, std::string> facts4[] = { { LanguageService::text("Manufacturer"), token.manufacturer },
        { LanguageService::text("Model"), token.model }, { LanguageService::text("Serial"), token.serialNumber },
        { LanguageService::text("Firmware"), token.firmwareVersion } };
    // The view's font is sized and weighted like the caption labels, so the measured widths match
    // what is drawn.
    QFont captionFont = font();
    captionFont.setPixelSize(12);
    captionFont.setWeight(QFont::DemiBold);
    // The caption width is at least 80 px and is widened to the widest translated caption plus 2
    // px; for example, captions of 64, 70, 50 and 91 px give 93.
    int captionWidth = 80;
    for (const auto& [caption, value] : facts4)
        captionWidth = std::max(captionWidth, QFontMetrics(captionFont).horizontalAdvance(caption) + 2);
    for (const auto& [caption, value] : facts4)
        rows->addWidget(infoRow(caption, QString::fromStdString(value), captionWidth, facts));
    return facts;
}

// The screens the menu opens, and the logout.
QVBoxLayout* MenuBarView::makeButtons()
{
    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(16, 16, 16, 16);
    buttons->setSpacing(8);
    struct Entry {
        std::string_view icon;
        std::string_view title;
        std::string_view notification;
    };
    // Titles are untranslated keys; each rebuild looks them up again, so a language change shows
    // new titles.
    const Entry entries[] = {
        { "☰", "Certificates", Notifications::showCertificatesFromMenu },
        { "+", "Import Certificate", Notifications::showImportCertificateFromMenu },
        { "⚷", "Change PIN", Notifications::showChangePINFromMenu },
        { "⚙", "Settings", Notifications::showSettingsFromMenu },
    };
    for (const auto& entry : entries) {
        auto* button = menuButton(QString::fromUtf8(entry.icon.data(), int(entry.icon.size())),
            LanguageService::text(entry.title), false, content_);
        // The notification is copied into a std::string because the entries array ends with this
        // function, while the lambda must outlive it.
        const std::string name(entry.notification);
        connect(button, &QPushButton::clicked, this, [name] { NotificationCenter::shared().post(name); });
        buttons->addWidget(button);
    }
    auto* logout = menuButton(QStringLiteral("⏏"), LanguageService::text("Logout"), true, content_);
    // A logout changes the login state, which triggers a rebuild while this click is still
    // running, which is why rebuild defers deletion.
    connect(logout, &QPushButton::clicked, this, [this] { [[maybe_unused]] auto task = auth_.logout(); });
    buttons->addWidget(logout);
    return buttons;
}

MenuBarView* showMenuPopover(
    AuthenticationService& auth, ExpiringCertificateViewModel::Loader loader, QSystemTrayIcon* trayIcon)
{
    // The popover has no parent and uses the default clock.
    auto* popover = new MenuBarView(auth, std::move(loader));
    popover->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    // Combined with the Popup flag, a click outside closes the popover and it then deletes itself,
    // so the returned pointer must not be used after it closes.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    // The size is fixed here so that width and height are known before positioning.
    popover->adjustSize();
    const QRect icon = trayIcon ? trayIcon->geometry() : QRect();
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the area falls back to a 1280 × 800 rectangle at the origin.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // Under a valid icon the popover is centred on it, 4 px below; for example, an icon centred at
    // x 1000 with width 420 gives x 790.
    QPoint at = icon.isValid() ? QPoint(icon.center().x() - popover->width() / 2, icon.bottom() + 4)
                               : QPoint(area.right() - popover->width() - 8, area.top() + 8);
    // Keep it on screen when the icon sits at the bottom or at an edge.
    if (at.y() + popover->height() > area.bottom())
        at.setY((icon.isValid() ? icon.top() : area.bottom()) - popover->height() - 4);
    // The max keeps clamp's upper bound no lower than its lower one when the popover is wider than
    // the area; for an area from 0 to 1279 and width 420, x is limited to 0 to 859.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - popover->width())));
    popover->move(at);
    popover->show();
    return popover;
}

} // namespace orvo

#include "moc_MenuPopover.cpp"
