/*
 * Implements the parts of the virtual-token screens. Each part stores its look in members, and its
 * setters ask for a repaint and, where size depends on it, a new layout. The parts then draw
 * themselves in paintEvent with the theme's colours. VirtualTokenButton derives its size from its
 * font, symbol and padding, and swaps its content for a spinner while loading. The banner shows or
 * hides itself from an optional message. VirtualTokenRowList owns the rows it is given, replaces
 * them wholesale and draws dividers between them. Every part that draws symbols first calls
 * ensureResources.
 */
#include "ui/virtual/VirtualTokenParts.h"

#include "l10n/LanguageService.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <mutex>

// Outside any namespace, as the resource macro requires.
static void initVirtualTokenResources()
{
    Q_INIT_RESOURCE(VirtualTokenSymbols);
}

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;
namespace Style = VirtualTokenStyle;

// The shared symbol sets are registered through their own ensureResources on every call. This
// screen's own resource is registered only once.
void VirtualTokenStyle::ensureResources()
{
    // Some symbols are shared with the panel's other screens.
    Symbols::ensureResources();
    ScreenSymbols::ensureResources();
    // std::call_once runs the registration on the first call only; concurrent first callers wait
    // for it to finish.
    static std::once_flag once;
    std::call_once(once, initVirtualTokenResources);
}

// MARK: - RoundedPanel

RoundedPanel::RoundedPanel(QWidget* parent)
    : QFrame(parent)
{
    // QFrame itself draws nothing; paintEvent draws the whole shape.
    setFrameShape(QFrame::NoFrame);
}

void RoundedPanel::setFill(std::optional<Tint> fill)
{
    fill_ = fill;
    update();
}

void RoundedPanel::setOutline(std::optional<Tint> outline)
{
    outline_ = outline;
    update();
}

void RoundedPanel::setRadius(qreal radius)
{
    radius_ = radius;
    update();
}

void RoundedPanel::setBottomLineOnly(bool bottomOnly)
{
    bottomOnly_ = bottomOnly;
    update();
}

void RoundedPanel::paintEvent(QPaintEvent*)
{
    // The painter is set up with the panel's radius. The bottom-only branch below ignores it and
    // draws square.
    ClassicStyle::RoundedPainter painter(this, radius_, 0.5);
    // Bottom-only fills the full square rectangle and draws the outline as a one-pixel row at the
    // bottom. For example, at height 44 the line lies at y 43.
    if (bottomOnly_) {
        if (fill_)
            painter.fillRect(rect(), ClassicStyle::color(*fill_, this));
        if (outline_)
            painter.fillRect(QRect(0, height() - 1, width(), 1), ClassicStyle::color(*outline_, this));
        return;
    }
    // The fill goes first so the outline lies on top of it.
    if (fill_)
        painter.fill(*fill_);
    if (outline_)
        painter.outline(*outline_);
}

// MARK: - VirtualTokenButton

VirtualTokenButton::VirtualTokenButton(QWidget* parent)
    : QAbstractButton(parent)
    , spinner_(new ClassicSpinner(this))
{
    // Resources are registered before any symbol can be drawn.
    Style::ensureResources();
    spinner_->hide();
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // This also sets the symbol size to 15, two more than the text size.
    setTextStyle(13, QFont::DemiBold);
    setFullWidth(true);
    // The hover effect starts with the default radius 10; setRadius replaces it.
    ClassicHover::attach(this, radius_);
}

void VirtualTokenButton::setLook(Look look)
{
    look_ = look;
    // The plain look drops the vertical padding. Choosing another look afterwards does not restore
    // it; setVerticalPadding must be called again.
    if (look == Look::plain)
        setVerticalPadding(0);
    update();
}

void VirtualTokenButton::setTitle(const QString& title)
{
    // updateGeometry is needed because the size hint depends on the title's width.
    setText(title);
    updateGeometry();
    update();
}

void VirtualTokenButton::setSymbol(std::string_view symbol)
{
    symbol_ = std::string(symbol);
    updateGeometry();
    update();
}

void VirtualTokenButton::setShapeTint(Tint tint)
{
    shape_ = tint;
    update();
}

void VirtualTokenButton::setForeground(Tint tint)
{
    foreground_ = tint;
    // The spinner takes the same tint, so the busy state keeps the button's colour.
    spinner_->setTint(tint);
    update();
}

void VirtualTokenButton::setTextStyle(int pixelSize, QFont::Weight weight)
{
    setFont(ClassicStyle::font(pixelSize, weight));
    // Any setSymbolSize must come after this call, since this call resets the symbol size.
    symbolSize_ = pixelSize + 2;
    updateGeometry();
    update();
}

void VirtualTokenButton::setSymbolSize(int pixelSize)
{
    symbolSize_ = pixelSize;
    updateGeometry();
    update();
}

void VirtualTokenButton::setSpacing(int spacing)
{
    spacing_ = spacing;
    updateGeometry();
    update();
}

void VirtualTokenButton::setRadius(qreal radius)
{
    radius_ = radius;
    // The old hover helper is deleted later and a new one is attached, so the hover shape follows
    // the new radius.
    if (ClassicHover* hover = ClassicHover::of(this))
        hover->deleteLater();
    ClassicHover::attach(this, radius);
    update();
}

void VirtualTokenButton::setVerticalPadding(int padding)
{
    verticalPadding_ = padding;
    // No repaint is requested, because padding changes only the size hint.
    updateGeometry();
}

void VirtualTokenButton::setSecondary(std::string_view symbol, const QString& title)
{
    // setVerticalPadding(9) comes last, after setLook, so the taller secondary padding is what
    // remains.
    setLook(Look::outlined);
    setShapeTint(Style::hair);
    setForeground({ Color::primary });
    setSymbol(symbol);
    setTitle(title);
    setVerticalPadding(9);
}

void VirtualTokenButton::setFullWidth(bool fullWidth)
{
    fullWidth_ = fullWidth;
    // Only the horizontal policy differs: Expanding fills the row, Fixed keeps the size hint.
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

void VirtualTokenButton::setLoading(bool loading)
{
    loading_ = loading;
    // While loading, paintEvent draws the shape but skips the symbol and title.
    spinner_->setVisible(loading);
    update();
}

// Without a symbol, the width is the text alone. With one, the width is the symbol plus spacing
// and text, and the spacing counts only when there is text. For example, symbol 15, spacing 6 and
// text 80 give 101; with empty text it is 15.
int VirtualTokenButton::contentWidth() const
{
    const int textWidth = QFontMetrics(font()).horizontalAdvance(text());
    if (symbol_.empty())
        return textWidth;
    return symbolSize_ + (text().isEmpty() ? 0 : spacing_ + textWidth);
}

QSize VirtualTokenButton::sizeHint() const
{
    // Height is the tallest of the font's line height, the symbol and the spinner, plus padding
    // above and below. Width adds 16 on each side unless the look is plain, so content 101 on a
    // filled button gives 133.
    const int content = qMax(QFontMetrics(font()).height(), qMax(symbolSize_, spinner_->height()));
    const int sidePadding = look_ == Look::plain ? 0 : 16;
    return { contentWidth() + 2 * sidePadding, content + 2 * verticalPadding_ };
}

QSize VirtualTokenButton::minimumSizeHint() const
{
    // A full-width button may shrink to 40 pixels wide in a layout but never below its natural
    // height.
    return fullWidth_ ? QSize(40, sizeHint().height()) : sizeHint();
}

void VirtualTokenButton::resizeEvent(QResizeEvent* event)
{
    // The spinner is re-centred on every resize.
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    QAbstractButton::resizeEvent(event);
}

void VirtualTokenButton::changeEvent(QEvent* event)
{
    // Painting depends on isEnabled, so enabling or disabling forces a repaint.
    if (event->type() == QEvent::EnabledChange)
        update();
    QAbstractButton::changeEvent(event);
}

void VirtualTokenButton::paintEvent(QPaintEvent*)
{
    ClassicStyle::RoundedPainter painter(this, radius_, 0.5);
    // Disabled: grey words instead of the button's colours, and the dashed outline where it has a shape.
    const bool disabled = !isEnabled() && !loading_;
    if (disabled && look_ != Look::plain)
        painter.outlineAsDisabled();
    else if (look_ == Look::filled)
        painter.fill(shape_);
    else if (look_ == Look::outlined)
        painter.outline(shape_);
    // The shape is already drawn; only the content is left out.
    if (loading_)
        return; // the spinner alone

    QColor foreground = ClassicStyle::color(foreground_, this);
    // The accent is dark enough for white text on it, too dark as a text on the dark panel.
    if (look_ != Look::filled && foreground_.color == ClassicStyle::Color::accent
        && ClassicStyle::themeOf(this) == ClassicStyle::Theme::dark)
        foreground = QColor(138, 164, 255);
    if (disabled)
        foreground = ClassicStyle::color(Tint { Color::labelGray }, this);
    const int total = contentWidth();
    // Content is centred except for a plain, non-full-width button, which starts at its left edge.
    // For example, width 200 and content 101 start at x 49.
    int x = fullWidth_ ? (width() - total) / 2 : (look_ == Look::plain ? 0 : (width() - total) / 2);
    if (!symbol_.empty()) {
        const QPixmap image = Symbols::pixmap(symbol_, symbolSize_, foreground, devicePixelRatioF());
        // The symbol is centred vertically. x then moves past the symbol and the spacing, even
        // when the title is empty.
        painter.drawPixmap(QPointF(x, (height() - symbolSize_) / 2.0), image);
        x += symbolSize_ + spacing_;
    }
    painter.setPen(foreground);
    painter.setFont(font());
    // The title is drawn left-aligned from x to the right edge, so the centring comes from x
    // alone.
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// MARK: - VirtualTokenBanner

VirtualTokenBanner::VirtualTokenBanner(QWidget* parent)
    : QWidget(parent)
    , symbol_(new SymbolView(this))
    , label_(new TintedLabel(this))
{
    Style::ensureResources();
    label_->setFont(ClassicStyle::font(11));
    label_->setWordWrap(true);
    symbol_->setPixelSize(13);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(6);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 1);
    // The constructor gives the red failure look; pinExpiry replaces it afterwards.
    setLook(Style::Symbol::exclamationmarkTriangleFill, { Color::red }, { Color::errorText }, { Color::red, 0.1 });
}

VirtualTokenBanner* VirtualTokenBanner::pinExpiry(QWidget* parent)
{
    auto* banner = new VirtualTokenBanner(parent);
    banner->setLook(
        Style::Symbol::clockBadgeExclamationmark, { Color::orange }, { Color::primary }, { Color::orange, 0.12 });
    return banner;
}

VirtualTokenBanner* VirtualTokenBanner::error(QWidget* parent)
{
    return new VirtualTokenBanner(parent);
}

void VirtualTokenBanner::setLook(std::string_view symbol, Tint symbolTint, Tint textTint, Tint veil)
{
    symbol_->setSymbol(symbol);
    symbol_->setTint(symbolTint);
    label_->setTint(textTint);
    veil_ = veil;
    update();
}

void VirtualTokenBanner::setText(const QString& text)
{
    label_->setText(text);
}

QString VirtualTokenBanner::text() const
{
    return label_->text();
}

void VirtualTokenBanner::showMessage(const std::optional<std::string>& message)
{
    // Without a message the banner only hides, and the previous text stays in the label.
    if (message)
        setText(QString::fromStdString(*message));
    setVisible(message.has_value());
}

void VirtualTokenBanner::paintEvent(QPaintEvent*)
{
    // Only the rounded veil is painted; the symbol and label are child widgets drawn over it.
    ClassicStyle::RoundedPainter(this, 8).fill(veil_);
}

// MARK: - VirtualTokenField

VirtualTokenField::VirtualTokenField(QWidget* parent)
    : QWidget(parent)
    , labelLine_(new QWidget(this))
    , label_(new TintedLabel(QString(), Style::sub, labelLine_))
    , star_(new TintedLabel(QStringLiteral("*"), { Color::red }, labelLine_))
    , frame_(new RoundedPanel(this))
    , edit_(new QLineEdit(frame_))
{
    label_->setFont(ClassicStyle::font(11));
    star_->setFont(ClassicStyle::font(11));
    auto* line = new QHBoxLayout(labelLine_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    line->addWidget(label_);
    line->addWidget(star_);
    line->addStretch(1);

    // The rounded-border look: the control background with a gray outline; the edit itself is
    // transparent and borderless in the window's style sheet.
    frame_->setFill(Style::card);
    frame_->setOutline(Tint { Color::gray, 0.5 });
    frame_->setRadius(6);
    edit_->setProperty("classicRole", QStringLiteral("entry"));
    edit_->setFont(ClassicStyle::font(12));
    edit_->setFrame(false);
    auto* inner = new QHBoxLayout(frame_);
    inner->setContentsMargins(7, 4, 7, 4);
    inner->addWidget(edit_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(labelLine_);
    column->addWidget(frame_);
    // The label line stays hidden until setLabel is given a non-empty label.
    labelLine_->hide();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Focus given to the field goes to its text; the focus ring goes around the box.
    setFocusProxy(edit_);
    frame_->setProperty("focusRingHost", true);
    // The edit's textChanged is re-emitted as the field's own, including changes made through
    // setText.
    connect(edit_, &QLineEdit::textChanged, this, &VirtualTokenField::textChanged);
}

void VirtualTokenField::setLabel(const QString& label, bool required)
{
    label_->setText(label);
    star_->setVisible(required);
    // An empty label hides the whole label line, so the star is hidden too even when required.
    labelLine_->setVisible(!label.isEmpty());
}

QString VirtualTokenField::label() const
{
    return label_->text();
}

bool VirtualTokenField::isRequired() const
{
    // The star's own hidden flag is read rather than isVisible, so the answer holds while the
    // label line or the field is hidden.
    return !star_->isHidden();
}

void VirtualTokenField::setSecure(bool secure)
{
    edit_->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
}

void VirtualTokenField::setPlaceholder(const QString& placeholder)
{
    edit_->setPlaceholderText(placeholder);
}

QString VirtualTokenField::text() const
{
    return edit_->text();
}

void VirtualTokenField::setText(const QString& text)
{
    edit_->setText(text);
}

// MARK: - VirtualTokenRow

VirtualTokenRow::VirtualTokenRow(const QString& title, const QString& subtitle, bool active, QWidget* parent)
    : ClickableArea(parent)
    , title_(new ElidedLabel(this))
    , subtitle_(new TintedLabel(subtitle, Style::sub, this))
    , active_(active)
{
    Style::ensureResources();
    // The symbol and its tint both follow active: green seal when active, orange clock otherwise.
    auto* status = new SymbolView(active ? Style::Symbol::checkmarkSealFill : Style::Symbol::clockBadgeQuestionmark, 18,
        active ? Tint { Color::green } : Tint { Color::orange }, this);
    title_->setText(title);
    title_->setFont(ClassicStyle::font(13, QFont::DemiBold));
    subtitle_->setFont(ClassicStyle::font(11));
    auto* texts = columnOf(2, { title_, subtitle_ });
    auto* chevron = new SymbolView(Style::Symbol::chevronRight, 10, Tint { Style::sub.color, 0.7 }, this);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 11, 14, 11);
    row->setSpacing(12);
    row->addWidget(status, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    row->addSpacing(6);
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    setCursor(Qt::PointingHandCursor);
}

QString VirtualTokenRow::title() const
{
    return title_->text();
}

QString VirtualTokenRow::subtitle() const
{
    return subtitle_->text();
}

// MARK: - VirtualTokenRowList

VirtualTokenRowList::VirtualTokenRowList(QWidget* parent)
    : QWidget(parent)
    , column_(new QVBoxLayout(this))
{
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void VirtualTokenRowList::setRows(const QList<QWidget*>& rows)
{
    for (QWidget* old : rows_) {
        column_->removeWidget(old);
        old->hide();
        // A click on the old row may still be on its way out.
        old->deleteLater();
    }
    rows_ = rows;
    for (QWidget* row : rows_) {
        // Reparenting makes the list own each row, including rows created without a parent.
        row->setParent(this);
        column_->addWidget(row);
        row->show();
    }
    update();
}

void VirtualTokenRowList::paintEvent(QPaintEvent*)
{
    ClassicStyle::RoundedPainter painter(this, 12, 0.5);
    painter.fill(Style::card);
    const QColor hair = ClassicStyle::color(Style::hair, this);
    // A divider goes under each row but the last, so n rows give n - 1 dividers, matching
    // dividerCount. Each runs from x 46 to the right edge at the row's bottom.
    for (int i = 0; i + 1 < rows_.size(); ++i) {
        const int y = rows_[i]->geometry().bottom();
        painter.fillRect(QRect(dividerInset, y, width() - dividerInset, 1), hair);
    }
    // The outline is drawn last so it lies over the dividers' ends and the fill.
    painter.outline(Style::hair);
}

// MARK: - VirtualTokenHeader

VirtualTokenHeader::VirtualTokenHeader(const QString& title, QWidget* parent)
    : RoundedPanel(parent)
    , back_(new VirtualTokenButton(this))
{
    setFill(Style::card);
    setOutline(Style::hair);
    setBottomLineOnly(true);
    back_->setLook(VirtualTokenButton::Look::plain);
    back_->setFullWidth(false);
    back_->setTitle(title);
    back_->setSymbol(Style::Symbol::chevronLeft);
    back_->setTextStyle(13, QFont::DemiBold);
    // The symbol size is set after setTextStyle, which would otherwise reset it to 15.
    back_->setSymbolSize(12);
    back_->setSpacing(3);
    back_->setForeground(Style::accent);
    back_->setRadius(6);
    // It shows the screen's title; a screen reader says what it does as well, as the main window's headers do.
    back_->setAccessibleDescription(LanguageService::text("Back"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);
    row->addWidget(back_);
    row->addStretch(1);
}

// MARK: - VirtualTokenDivider

VirtualTokenDivider::VirtualTokenDivider(QWidget* parent)
    : QWidget(parent)
{
    // The fixed height of 1 with an expanding width makes a full-width hairline.
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void VirtualTokenDivider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), ClassicStyle::color(Style::hair, this));
}

} // namespace orvo

#include "moc_VirtualTokenParts.cpp"
