#include "ui/main/ClassicAboutScreen.h"

#include "app/ClassicAppInfo.h"
#include "app/ClassicPanelState.h"
#include "l10n/LanguageService.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/Symbols.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

namespace
{

// Builds a centred, word-wrapped label in the style font. A secondary one gets the "tone" property
// set to "secondary", as the footer's maker label does below.
QLabel* centred(const QString& text, int pixelSize, QFont::Weight weight, bool secondary, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(ClassicStyle::font(pixelSize, weight));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    if (secondary)
        label->setProperty("tone", QStringLiteral("secondary"));
    return label;
}

// The card of the identity: wider padding than a ClassicCard.
class IdentityCard : public QWidget
{
public:
    explicit IdentityCard(QWidget* parent)
        : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    // Paints with the shared card painter; the wider padding comes from the 16 by 20 margins set
    // on its layout in the constructor.
    void paintEvent(QPaintEvent*) override { paintClassicCard(*this); }
};

// A one-pixel divider that stretches across its row.
class InsetLine : public QWidget
{
public:
    explicit InsetLine(QWidget* parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Inset by 8 pixels at each end: a 300-pixel-wide line gets a fill 284 pixels wide,
        // starting at x 8.
        painter.fillRect(rect().adjusted(8, 0, -8, 0), ClassicStyle::color(Tint { Color::hairline }, this));
    }
};

} // namespace

ClassicAboutScreen::ClassicAboutScreen(const LanguageService& language, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , header_(new ClassicScreenHeader(QString::fromStdString(language.translate("About")), this))
{
    // Translates through the language service passed in.
    const auto tr = [&](std::string_view english) { return QString::fromStdString(language.translate(english)); };
    // One routing action shared by Back and Close, so both lead to the home route.
    const auto home = [&panel] { panel.setRoute(ClassicRoute::home()); };
    connect(header_, &ClassicScreenHeader::back, &panel, home);

    auto* card = new IdentityCard(this);
    card->setObjectName(QStringLiteral("identityCard"));
    auto* glyph = new ClassicGlyph(Symbols::checkmarkShieldFill, 72, 18, card);
    auto* shadow = new QGraphicsDropShadowEffect(glyph);
    // The shadow's tint is resolved for the light theme explicitly, not for this widget's theme.
    shadow->setColor(ClassicStyle::color(Tint { Color::accent, 0.35 }, ClassicStyle::Theme::light));
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 4);
    glyph->setGraphicsEffect(shadow);
    auto* name = centred(toQString(ClassicAppInfo::name), 20, QFont::Bold, false, card);
    // Reads as the translated word, a space, the version, and the build in parentheses, e.g.
    // "Version 1.2 (345)".
    version_ = centred(tr("Version") + u' ' + QString::fromStdString(ClassicAppInfo::version()) + QStringLiteral(" (")
            + QString::fromStdString(ClassicAppInfo::build()) + u')',
        13, QFont::Normal, true, card);
    version_->setObjectName(QStringLiteral("versionLabel"));
    auto* maker = centred(toQString(ClassicAppInfo::company), 13, QFont::Medium, true, card);
    description_ = centred(tr("Modern Linux app for managing USB smart-card tokens."), 12, QFont::Normal, true, card);
    description_->setObjectName(QStringLiteral("descriptionLabel"));
    auto* rights = centred(tr("All rights to this software belong to Orvo Systems."), 11, QFont::Normal, true, card);

    auto* identity = new QVBoxLayout(card);
    identity->setContentsMargins(16, 20, 16, 20);
    identity->setSpacing(10);
    identity->addWidget(glyph, 0, Qt::AlignHCenter);
    identity->addWidget(name);
    identity->addWidget(version_);
    identity->addWidget(maker);
    identity->addSpacing(4);
    identity->addWidget(description_);
    identity->addSpacing(6);
    identity->addWidget(new InsetLine(card));
    identity->addSpacing(6);
    identity->addWidget(rights);

    auto* footerMaker = new QLabel(QStringLiteral("\u00A9 ") + toQString(ClassicAppInfo::company), this);
    footerMaker->setFont(ClassicStyle::font(11));
    footerMaker->setProperty("tone", QStringLiteral("secondary"));
    close_ = makeLinkButton(tr("Close"), 12, QFont::Medium, "accent", this);
    close_->setObjectName(QStringLiteral("closeButton"));
    connect(close_, &QPushButton::clicked, &panel, home);
    auto* footer = new QHBoxLayout;
    footer->addWidget(footerMaker);
    footer->addStretch(1);
    footer->addWidget(close_);

    // The card and footer are appended below the header in the column `screenContent` returns,
    // spaced by 14.
    auto* content = screenContent(this, header_, 14);
    content->addWidget(card);
    content->addLayout(footer);
}

QString ClassicAboutScreen::versionLine() const
{
    return version_->text();
}

QString ClassicAboutScreen::description() const
{
    return description_->text();
}

} // namespace orvo

#include "moc_ClassicAboutScreen.cpp"
