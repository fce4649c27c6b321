/*
 * Provides the classic panel's small building blocks. These are painting helpers for symbols and
 * cards, link buttons and tone switching, and widgets: an eliding label, symbol views and buttons,
 * a coloured dot, cards, section headers, status pills, glyph tiles, action tiles, a server
 * indicator and the screen header with its back link. Several widgets are built from others: the
 * status pill and the server indicator each wrap a ColorDot, and the action tile wraps a
 * SymbolView. Most colours come from a Tint that ClassicStyle resolves at paint time. The layout
 * helpers at the end build zero-margin rows and columns that screens use to place their content
 * under a header.
 */
#include "ui/main/ClassicComponents.h"

#include "l10n/LanguageService.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

// Centres the symbol in area at its pixel size: a 16-pixel symbol in a 40 by 40 area starting at
// 0,0 is drawn from 12,12. The pixmap is rendered at the widget's device pixel ratio, and nothing
// is drawn when Symbols gives a null pixmap.
void drawSymbol(
    QPainter& painter, const QWidget* widget, const std::string& symbol, int pixelSize, Tint tint, const QRectF& area)
{
    const QPixmap image
        = Symbols::pixmap(symbol, pixelSize, ClassicStyle::color(tint, widget), widget->devicePixelRatioF());
    if (image.isNull())
        return;
    const QPointF topLeft(area.center().x() - pixelSize / 2.0, area.center().y() - pixelSize / 2.0);
    painter.drawPixmap(topLeft, image);
}

// The classicRole and tone properties let the style sheet select the button. With tab focus only,
// a click does not take the focus away from the field that holds it.
QPushButton* makeLinkButton(
    const QString& text, int pixelSize, QFont::Weight weight, std::string_view tone, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setProperty("classicRole", QStringLiteral("link"));
    button->setProperty("tone", toQString(tone));
    button->setFont(ClassicStyle::font(pixelSize, weight));
    button->setFlat(true);
    button->setFocusPolicy(Qt::TabFocus);
    ClassicHover::attach(button, 6);
    return button;
}

void setLinkSymbol(QPushButton* button, std::string_view symbol, int pixelSize)
{
    // The accent is the same in both themes, so the tinted image needs no redraw on a theme change.
    const QPixmap image = Symbols::pixmap(
        symbol, pixelSize, ClassicStyle::color(Color::accent, ClassicStyle::Theme::light), button->devicePixelRatioF());
    button->setIcon(QIcon(image));
    button->setIconSize(QSize(pixelSize, pixelSize));
}

// Changing a dynamic property alone does not restyle the widget, hence the re-polish below and the
// repaint after it.
void setTone(QWidget* widget, std::string_view tone)
{
    widget->setProperty("tone", toQString(tone));
    // Property selectors are matched when a widget is polished.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// A card is a rounded shape with a 12-pixel corner, filled with the card background and outlined
// with the given tint.
void paintClassicCard(QWidget& widget, ClassicStyle::Tint outline)
{
    ClassicStyle::RoundedPainter painter(&widget, 12, 0.5);
    painter.fill(ClassicStyle::Tint { ClassicStyle::Color::cardBg });
    painter.outline(outline);
}

// MARK: - ElidedLabel

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The minimum width is four ellipsis widths, so a layout can squeeze the label until little more
// than the ellipsis is left; the height stays QLabel's.
QSize ElidedLabel::minimumSizeHint() const
{
    return { fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height() };
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    // Elides while painting, to the current content width, so text() keeps the full string and
    // only the drawn copy is cut; alignment, palette and the enabled state still apply.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

// MARK: - SymbolView

SymbolView::SymbolView(QWidget* parent)
    : SymbolView({}, defaultPixelSize, Tint { Color::primary }, parent)
{
}

SymbolView::SymbolView(std::string_view symbol, int pixelSize, Tint tint, QWidget* parent)
    : SymbolWidget(symbol, pixelSize, tint, parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSlotWidth(int width)
{
    slotWidth_ = width;
    // updateGeometry makes the layout ask for the new sizeHint.
    updateGeometry();
}

QSize SymbolView::sizeHint() const
{
    // The width is the larger of the symbol size and the slot width, so symbols of different sizes
    // in a column can share one width: a 12-pixel symbol in a 20-pixel slot reports 20 by 12.
    return { qMax(pixelSize_, slotWidth_), pixelSize_ };
}

// MARK: - SymbolButton

SymbolButton::SymbolButton(QWidget* parent)
    : SymbolButton({}, defaultPixelSize, Tint { Color::labelGray }, parent)
{
}

SymbolButton::SymbolButton(std::string_view symbol, int pixelSize, Tint tint, QWidget* parent)
    : SymbolWidget(symbol, pixelSize, tint, parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    ClassicHover::attach(this, 6);
}

QSize SymbolButton::sizeHint() const
{
    // A little room around the symbol, so that the hover highlight frames it.
    return { pixelSize_ + 8, pixelSize_ + 8 };
}

// MARK: - ColorDot

ColorDot::ColorDot(QWidget* parent)
    : QWidget(parent)
{
    // Fixes the widget to the default diameter_; setDiameter keeps the stored value and the fixed
    // size in step.
    setFixedSize(diameter_, diameter_);
}

ColorDot::ColorDot(int diameter, Tint tint, QWidget* parent)
    : ColorDot(parent)
{
    setDiameter(diameter);
    tint_ = tint;
}

void ColorDot::setDiameter(int diameter)
{
    diameter_ = diameter;
    setFixedSize(diameter, diameter);
}

void ColorDot::setTint(Tint tint)
{
    tint_ = tint;
    update();
}

void ColorDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ClassicStyle::color(tint_, this));
    // The ellipse fills the whole widget, and the fixed square size makes it a circle; with no pen
    // only the fill is drawn.
    painter.drawEllipse(QRectF(rect()));
}

// MARK: - ClassicCard

ClassicCard::ClassicCard(QWidget* parent)
    : QFrame(parent)
{
    setProperty("classicRole", QStringLiteral("card"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ClassicCard::setPadding(int padding)
{
    padding_ = padding;
    // Without a layout the value is only stored, and event() applies it on Polish.
    if (layout())
        layout()->setContentsMargins(padding, padding, padding, padding);
}

bool ClassicCard::event(QEvent* event)
{
    // The content's layout may come after the card (a form file builds it later): the padding
    // goes on it once the card is about to be shown. Style sheets reset a frame's own margins.
    if (event->type() == QEvent::Polish)
        setPadding(padding_);
    return QFrame::event(event);
}

// MARK: - ClassicSectionHeader

ClassicSectionHeader::ClassicSectionHeader(const QString& title, QWidget* parent)
    : QLabel(parent)
{
    setProperty("tone", QStringLiteral("secondary"));
    setFont(ClassicStyle::font(11, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    setTitle(title);
}

void ClassicSectionHeader::setTitle(const QString& title)
{
    // Stored in upper case, so text() returns the upper-cased form, not the title passed in.
    setText(title.toUpper());
}

// MARK: - ClassicStatusPill

ClassicStatusPill::ClassicStatusPill(QWidget* parent)
    : QWidget(parent)
    , dot_(new ColorDot(8, Tint { Color::gray }, this))
    , label_(new QLabel(this))
{
    label_->setFont(ClassicStyle::font(12, QFont::Medium));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(6);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ClassicStatusPill::setText(const QString& text)
{
    label_->setText(text);
}

QString ClassicStatusPill::text() const
{
    return label_->text();
}

void ClassicStatusPill::setColor(Tint tint)
{
    dot_->setTint(tint);
}

Tint ClassicStatusPill::color() const
{
    return dot_->tint();
}

void ClassicStatusPill::paintEvent(QPaintEvent*)
{
    // Half the height as the corner radius makes both ends fully round: a 26-pixel-tall pill gets
    // a 13-pixel radius.
    ClassicStyle::RoundedPainter(this, height() / 2.0).fill(Tint { Color::primary, 0.06 });
}

// MARK: - ClassicGlyph

ClassicGlyph::ClassicGlyph(QWidget* parent)
    : QWidget(parent)
{
    // Fixes the widget to the default size_; the second constructor resizes it through
    // setGlyphSize.
    setFixedSize(size_, size_);
}

ClassicGlyph::ClassicGlyph(std::string_view symbol, int size, int corner, QWidget* parent)
    : ClassicGlyph(parent)
{
    symbol_ = std::string(symbol);
    corner_ = corner;
    setGlyphSize(size);
}

void ClassicGlyph::setSymbol(std::string_view symbol)
{
    symbol_ = std::string(symbol);
    update();
}

void ClassicGlyph::setGlyphSize(int size)
{
    size_ = size;
    setFixedSize(size, size);
    update();
}

void ClassicGlyph::setCorner(int corner)
{
    corner_ = corner;
    update();
}

void ClassicGlyph::setForeground(Tint tint)
{
    fg_ = tint;
    update();
}

void ClassicGlyph::setBackground(Tint tint)
{
    bg_ = tint;
    update();
}

void ClassicGlyph::paintEvent(QPaintEvent*)
{
    ClassicStyle::RoundedPainter painter(this, corner_);
    painter.fill(bg_);
    // The symbol's size comes from symbolPointSize() rounded to whole pixels, and the symbol is
    // centred on the whole glyph.
    drawSymbol(painter, this, symbol_, qRound(symbolPointSize()), fg_, QRectF(rect()));
}

// MARK: - ClassicActionTile

ClassicActionTile::ClassicActionTile(std::string_view symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent)
    , icon_(new SymbolView(symbol, 20, Tint { Color::accent }, this))
    , title_(new QLabel(title, this))
{
    setText(title);
    setFocusPolicy(Qt::TabFocus);
    title_->setFont(ClassicStyle::font(12, QFont::Medium));
    title_->setAlignment(Qt::AlignCenter);
    // The tile takes the clicks of its whole rectangle.
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 14, 6, 14);
    column->setSpacing(8);
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ClassicHover::attach(this, 12);
}

QSize ClassicActionTile::sizeHint() const
{
    // Both size hints come straight from the layout, that is the icon and title with the margins
    // and spacing set above.
    return layout()->sizeHint();
}

QSize ClassicActionTile::minimumSizeHint() const
{
    return layout()->minimumSize();
}

void ClassicActionTile::paintEvent(QPaintEvent*)
{
    paintClassicCard(*this);
}

// MARK: - ClassicServerDot

ClassicServerDot::ClassicServerDot(QWidget* parent)
    : QWidget(parent)
    , dot_(new ColorDot(7, Tint { Color::gray, 0.45 }, this))
    , name_(new QLabel(this))
    , port_(new QLabel(this))
{
    name_->setFont(ClassicStyle::font(11, QFont::Medium));
    // In the text's own colour: thin 11-pixel digits in the faded secondary one read 3.5:1 as drawn.
    port_->setFont(ClassicStyle::digitsFont(11, QFont::Medium));
    leadingRow(this, 6, dot_, columnOf(0, { name_, port_ }));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ClassicServerDot::setName(const QString& name)
{
    name_->setText(name);
}

void ClassicServerDot::setPort(int port)
{
    // Plain digits: no grouping separator, whatever the locale.
    port_->setText(QString::number(port));
}

QString ClassicServerDot::portText() const
{
    return port_->text();
}

void ClassicServerDot::setRunning(bool running, bool failed)
{
    running_ = running;
    // A failure counts only while the server is not running, so running wins: green, else red for
    // a failure, else faded grey.
    failed_ = failed && !running;
    dot_->setTint(running ? Tint { Color::green } : failed_ ? Tint { Color::red } : Tint { Color::gray, 0.45 });
}

// MARK: - ClassicScreenHeader

ClassicScreenHeader::ClassicScreenHeader(const QString& title, QWidget* parent)
    : QFrame(parent)
{
    setProperty("classicRole", QStringLiteral("screenHeader"));
    // The screen's title is also the back link, with a left chevron as its icon.
    auto* button = makeLinkButton(title, 13, QFont::DemiBold, "accent", this);
    setLinkSymbol(button, Symbols::chevronLeft, 12);
    button_ = button;
    // It shows the screen's title; a screen reader says what it does as well.
    button->setAccessibleDescription(LanguageService::text("Back"));
    connect(button, &QPushButton::clicked, this, &ClassicScreenHeader::back);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);
    row->addWidget(button);
    row->addStretch(1);
    // Escape goes back like the button, wherever in the screen the focus is: a key no control of
    // the screen takes reaches the screen.
    if (parent)
        parent->installEventFilter(this);
}

bool ClassicScreenHeader::eventFilter(QObject* watched, QEvent* event)
{
    // Only key presses sent to the screen itself are handled, and Escape with any modifier passes
    // on. Returning true consumes the key, so nothing after the filter sees it.
    if (watched == parent() && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            emit back();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void ClassicScreenHeader::setTitle(const QString& title)
{
    button_->setText(title);
}

QVBoxLayout* screenContent(QWidget* screen, QWidget* header, int spacing)
{
    // The header sits flush at the top of a zero-margin column; the content gets 16-pixel margins
    // below it, and the caller fills the returned layout.
    QVBoxLayout* column = columnOf(0, { header }, screen);
    auto* content = new QVBoxLayout;
    content->setContentsMargins(16, 16, 16, 16);
    content->setSpacing(spacing);
    column->addLayout(content);
    return content;
}

QVBoxLayout* columnOf(int spacing, std::initializer_list<QWidget*> widgets, QWidget* host)
{
    // With a host the column becomes its layout; with a null host it is free-standing, for the
    // caller to nest in another layout.
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget* widget : widgets)
        column->addWidget(widget);
    return column;
}

QWidget* pinnedFooter(
    const char* name, const QMargins& margins, std::initializer_list<QWidget*> widgets, QWidget* parent)
{
    auto* footer = new QWidget(parent);
    footer->setObjectName(QLatin1String(name));
    // The footer's column uses 12-pixel spacing and the caller's margins.
    columnOf(12, widgets, footer)->setContentsMargins(margins);
    return footer;
}

QHBoxLayout* leadingRow(QWidget* host, int spacing, QWidget* lead, QLayout* body)
{
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    // The lead keeps its own size and is centred vertically, while stretch 1 gives all the spare
    // width to the body.
    row->addWidget(lead, 0, Qt::AlignVCenter);
    row->addLayout(body, 1);
    return row;
}

QHBoxLayout* trailingRow(QWidget* host, int spacing, QLayout* body, QWidget* trail)
{
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    // The mirror of leadingRow: the body takes all the spare width, and the trailing widget keeps
    // its size at the end.
    row->addLayout(body, 1);
    row->addWidget(trail, 0, Qt::AlignVCenter);
    return row;
}

} // namespace orvo

#include "moc_ClassicComponents.cpp"
