#include "ui/main/ClassicHomeScreen.h"

#include "app/ClassicPanelState.h"
#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/Symbols.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

ClassicHomeScreen::ClassicHomeScreen(
    AuthenticationService& auth, LanguageService& language, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , auth_(auth)
    , language_(language)
    , panel_(panel)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    column->addWidget(panel_.guest() ? makeGuestCard() : makeTokenCard());
    column->addWidget(makeTiles());
    if (!panel_.guest()) {
        connect(&auth_, &AuthenticationService::authenticationStateChanged, this, &ClassicHomeScreen::refreshToken);
        refreshToken();
    }
}

QString ClassicHomeScreen::tr(std::string_view english) const
{
    return QString::fromStdString(language_.translate(english));
}

QWidget* ClassicHomeScreen::makeTokenCard()
{
    auto* card = new ClassicCard(this);
    title_ = new ElidedLabel(card);
    title_->setFont(ClassicStyle::font(16, QFont::DemiBold));
    badge_ = new QLabel(card);
    badge_->setFont(ClassicStyle::font(11, QFont::DemiBold));
    badge_->setProperty("classicRole", QStringLiteral("badge"));
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(title_);
    titleRow->addWidget(badge_);
    titleRow->addStretch(1);

    auto* serialLabel = new QLabel(tr("Serial") + u':', card);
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

    auto* lines = new QVBoxLayout;
    lines->setSpacing(8);
    lines->addLayout(titleRow);
    lines->addLayout(serialRow);

    loginDot_ = new ColorDot(9, Tint { Color::gray, 0.4 }, card);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addLayout(lines, 1);
    row->addWidget(loginDot_, 0, Qt::AlignTop);
    return card;
}

QWidget* ClassicHomeScreen::makeGuestCard()
{
    auto* card = new ClassicCard(this);
    auto* glyph = new ClassicGlyph(Symbols::personCropCircle, 40, 10, card);
    glyph->setForeground({ Color::accent });
    glyph->setBackground({ Color::accent, 0.12 });
    auto* title = new QLabel(tr("Guest mode"), card);
    title->setFont(ClassicStyle::font(15, QFont::DemiBold));
    auto* note = new QLabel(tr("Virtual tokens only \u2014 no physical key"), card);
    note->setFont(ClassicStyle::font(11));
    note->setProperty("tone", QStringLiteral("secondary"));
    note->setWordWrap(true);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    lines->addWidget(title);
    lines->addWidget(note);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(glyph, 0, Qt::AlignVCenter);
    row->addLayout(lines, 1);
    return card;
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
        auto* tile = new ClassicActionTile(tiles[i].symbol, tr(tiles[i].title), box);
        const ClassicRoute route = tiles[i].route;
        connect(tile, &ClassicActionTile::clicked, &panel_, [this, route] { panel_.setRoute(route); });
        row->addWidget(tile);
    }
    return box;
}

void ClassicHomeScreen::refreshToken()
{
    const std::optional<TokenInfo>& token = auth_.currentToken();
    const QString model = QString::fromStdString(token ? token->model : std::string()).trimmed();
    const QString badge = QString::fromStdString(tokenFamily(model.toStdString()));
    title_->setText((badge.isEmpty() ? tr("Token") : badge) + u' ' + tr("token connected"));
    badge_->setText(badge);
    badge_->setVisible(!badge.isEmpty());
    const QString serial = QString::fromStdString(token ? token->serialNumber : std::string()).trimmed();
    serial_->setText(serial.isEmpty() ? QStringLiteral("\u2014") : serial);
    loginDot_->setTint(auth_.isAuthenticated() ? Tint { Color::green } : Tint { Color::gray, 0.4 });
}

QString ClassicHomeScreen::tokenTitle() const
{
    return title_ ? title_->text() : QString();
}

QString ClassicHomeScreen::serial() const
{
    return serial_ ? serial_->text() : QString();
}

} // namespace orvo
