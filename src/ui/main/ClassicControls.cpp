#include "ui/main/ClassicControls.h"

#include "l10n/LanguageService.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QShortcut>
#include <cmath>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

namespace
{

constexpr int spinnerSteps = 12;

} // namespace

// MARK: - ClassicSpinner

ClassicSpinner::ClassicSpinner(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(16, 16);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % spinnerSteps;
        update();
    });
}

void ClassicSpinner::setTint(Tint tint)
{
    tint_ = tint;
    update();
}

void ClassicSpinner::showEvent(QShowEvent*)
{
    timer_.start();
}

void ClassicSpinner::hideEvent(QHideEvent*)
{
    timer_.stop();
}

void ClassicSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    QColor track = ClassicStyle::color(tint_, this);
    track.setAlphaF(track.alphaF() * 0.3f);
    painter.setPen(QPen(track, 2));
    painter.drawEllipse(box);
    painter.setPen(QPen(ClassicStyle::color(tint_, this), 2, Qt::SolidLine, Qt::RoundCap));
    const int start = 90 * 16 - step_ * (360 / spinnerSteps) * 16;
    painter.drawArc(box, start, -100 * 16);
}

// MARK: - ClassicPrimaryButton

ClassicPrimaryButton::ClassicPrimaryButton(QWidget* parent)
    : QAbstractButton(parent)
    , spinner_(new ClassicSpinner(this))
{
    spinner_->hide();
    setFocusPolicy(Qt::StrongFocus);
    setFont(ClassicStyle::font(13, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ClassicHover::attach(this, 10);
}

void ClassicPrimaryButton::setTitle(const QString& title)
{
    setText(title);
    updateGeometry();
    update();
}

void ClassicPrimaryButton::setSymbol(std::string_view symbol)
{
    symbol_ = std::string(symbol);
    update();
}

void ClassicPrimaryButton::setLoading(bool loading)
{
    loading_ = loading;
    spinner_->setVisible(loading);
    update();
}

bool ClassicPrimaryButton::showsSpinner() const
{
    return loading_;
}

QSize ClassicPrimaryButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int content = qMax(metrics.height(), 16);
    return { metrics.horizontalAdvance(text()) + 48, content + 20 };
}

QSize ClassicPrimaryButton::minimumSizeHint() const
{
    return { 60, sizeHint().height() };
}

void ClassicPrimaryButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        update();
    QAbstractButton::changeEvent(event);
}

void ClassicPrimaryButton::resizeEvent(QResizeEvent* event)
{
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    QAbstractButton::resizeEvent(event);
}

void ClassicPrimaryButton::paintEvent(QPaintEvent*)
{
    ClassicStyle::RoundedPainter painter(this, 10, 0.5);
    // Disabled, it is drawn as the small buttons are: no fill, a dashed outline and its words in
    // the secondary colour, which reads 4.5:1 on the light and the dark panel. A faded fill under
    // white words could be read neither as text nor as "not now". Busy, it keeps its fill under
    // the white spinner.
    if (isEnabled() || loading_)
        painter.fill(Tint { Color::accent });
    else
        painter.outlineAsDisabled();
    if (loading_)
        return; // the spinner alone

    const QColor foreground
        = ClassicStyle::color(isEnabled() ? Tint { Color::white } : Tint { Color::labelGray }, this);
    const QFontMetrics metrics(font());
    const int symbolSize = 16;
    const int spacing = 6;
    const bool hasSymbol = !symbol_.empty();
    const int textWidth = metrics.horizontalAdvance(text());
    const int total = textWidth + (hasSymbol ? symbolSize + spacing : 0);
    int x = (width() - total) / 2;
    if (hasSymbol) {
        const QPixmap image = Symbols::pixmap(symbol_, symbolSize, foreground, devicePixelRatioF());
        painter.drawPixmap(QPointF(x, (height() - symbolSize) / 2.0), image);
        x += symbolSize + spacing;
    }
    painter.setPen(foreground);
    painter.setFont(font());
    painter.drawText(QRect(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// MARK: - ClassicSmallButton

ClassicSmallButton::ClassicSmallButton(const QString& title, Tint tint, QWidget* parent)
    : QAbstractButton(parent)
    , tint_(tint)
{
    setText(title);
    setFont(ClassicStyle::font(12, QFont::DemiBold));
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ClassicHover::attach(this, 8);
}

void ClassicSmallButton::setTint(Tint tint)
{
    tint_ = tint;
    update();
}

QSize ClassicSmallButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return { metrics.horizontalAdvance(text()) + 28, metrics.height() + 12 };
}

namespace
{

// WCAG relative luminance of an opaque colour.
double smallButtonLuminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The tint, darkened until white text on it reads at 4.5:1 ("Stop Servers" on the system red
// would read at 3.5:1).
QColor fillForWhiteText(QColor fill)
{
    for (int step = 0; step < 20 && 1.05 / (smallButtonLuminance(fill) + 0.05) < 4.5; ++step)
        fill = fill.darker(108);
    return fill;
}

} // namespace

void ClassicSmallButton::paintEvent(QPaintEvent*)
{
    ClassicStyle::RoundedPainter painter(this, 8);
    if (!isEnabled()) {
        painter.outlineAsDisabled();
    } else {
        painter.fillPath(painter.shape(), fillForWhiteText(ClassicStyle::color(tint_, this)));
        painter.setPen(ClassicStyle::color(Tint { Color::white }, this));
    }
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// MARK: - ClassicPlainField

ClassicPlainField::ClassicPlainField(QWidget* parent)
    : QFrame(parent)
    , icon_(new SymbolView(std::string_view(), 13, Tint { Color::labelGray }, this))
    , edit_(new QLineEdit(this))
    , row_(new QHBoxLayout(this))
{
    icon_->setSlotWidth(16);
    edit_->setProperty("classicRole", QStringLiteral("entry"));
    edit_->setFrame(false);
    edit_->setFont(ClassicStyle::font(13));
    row_->setContentsMargins(12, 10, 12, 10);
    row_->setSpacing(10);
    row_->addWidget(icon_, 0, Qt::AlignVCenter);
    row_->addWidget(edit_, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Focus given to the field goes to its text, and the focus ring goes around the whole field.
    setFocusProxy(edit_);
    setProperty("focusRingHost", true);
    connect(edit_, &QLineEdit::textEdited, this, &ClassicPlainField::textEdited);
    connect(edit_, &QLineEdit::returnPressed, this, &ClassicPlainField::submitted);
}

void ClassicPlainField::setSymbol(std::string_view symbol)
{
    icon_->setSymbol(symbol);
}

void ClassicPlainField::setPlaceholder(const QString& placeholder)
{
    edit_->setPlaceholderText(placeholder);
    // The field has no caption of its own: the placeholder is what a screen reader names it by.
    edit_->setAccessibleName(placeholder);
}

void ClassicPlainField::setText(const QString& text)
{
    if (edit_->text() != text)
        edit_->setText(text);
}

QString ClassicPlainField::text() const
{
    return edit_->text();
}

void ClassicPlainField::paintEvent(QPaintEvent*)
{
    ClassicStyle::RoundedPainter painter(this, 10, outlineWidth() / 2);
    painter.fill(Tint { Color::cardBg });
    painter.outline(outlineTint(), outlineWidth());
    // The theme is known here; Qt's own placeholder is the text at half strength, too faint (4:1).
    const QColor placeholder = ClassicStyle::color(Tint { Color::labelGray }, this);
    if (edit_->palette().color(QPalette::PlaceholderText) != placeholder) {
        QPalette palette = edit_->palette();
        palette.setColor(QPalette::PlaceholderText, placeholder);
        edit_->setPalette(palette);
    }
}

// MARK: - ClassicSecureField

ClassicSecureField::ClassicSecureField(QWidget* parent)
    : ClassicPlainField(parent)
    , reveal_(new SymbolButton(Symbols::eye, 13, Tint { Color::labelGray }, this))
{
    row()->addWidget(reveal_, 0, Qt::AlignVCenter);
    connect(reveal_, &SymbolButton::clicked, this, [this] { emit showSecretToggled(!show_); });
    // Out of the Tab chain, so that Tab goes from one secret to the next (a repeat typed blind
    // must not land on the button); Alt+V in the field does what the button does.
    reveal_->setFocusPolicy(Qt::NoFocus);
    auto* reveal = new QShortcut(QKeySequence(QStringLiteral("Alt+V")), this);
    reveal->setContext(Qt::WidgetWithChildrenShortcut);
    connect(reveal, &QShortcut::activated, this, [this] {
        if (!alwaysSecure_)
            emit showSecretToggled(!show_);
    });
    setRevealName(LanguageService::text("Show or hide the PIN (Alt+V)"));
    refresh();
}

void ClassicSecureField::setShowSecret(bool show)
{
    show_ = show;
    refresh();
}

void ClassicSecureField::setRevealName(const QString& name)
{
    reveal_->setToolTip(name);
    reveal_->setAccessibleName(name);
}

void ClassicSecureField::setAlwaysSecure(bool alwaysSecure)
{
    alwaysSecure_ = alwaysSecure;
    refresh();
}

void ClassicSecureField::setBorder(Tint tint)
{
    border_ = tint;
    update();
}

bool ClassicSecureField::isMasked() const
{
    return lineEdit()->echoMode() != QLineEdit::Normal;
}

void ClassicSecureField::refresh()
{
    // Switching the echo mode keeps the text typed so far.
    lineEdit()->setEchoMode(show_ && !alwaysSecure_ ? QLineEdit::Normal : QLineEdit::Password);
    reveal_->setVisible(!alwaysSecure_);
    reveal_->setSymbol(show_ ? Symbols::eyeSlash : Symbols::eye);
}

} // namespace orvo

#include "moc_ClassicControls.cpp"
