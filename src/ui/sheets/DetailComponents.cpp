/*
 * Builds the parts of the certificate detail windows: captioned value rows, a row whose value can
 * be copied, key-usage tags, property badges, rounded sections and a close button. Each factory
 * returns a new widget that the given parent owns. Badge and section backgrounds are read from
 * chosenPalette at build time, because these widgets exist before they are placed in a window.
 * Captions are dimmed through CertificateText::dim, so their grey keeps tracking later palette
 * changes. DetailRowCopyable keeps its copied flag and its button icon in step through setCopied,
 * which runs once at construction, then on each click and again when that click's timer fires.
 */
#include "ui/sheets/DetailComponents.h"

#include "l10n/LanguageService.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/Symbols.h"
#include "ui/sheets/CertificateText.h"
#include "ui/shell/WindowAppearance.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace orvo
{
namespace
{

QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // Captions are 85% of the inherited point size, semi-bold, and dimmed to the secondary grey.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    CertificateText::dim(label);
    return label;
}

// A one-line value cut in the middle to the width it is given, so a long thumbprint keeps its
// start and end and never widens the window.
class MiddleCutValue : public QLabel
{
public:
    MiddleCutValue(QString full, QWidget* parent)
        : QLabel(parent)
        , full_(std::move(full))
    {
        // The Ignored horizontal policy keeps the text's width out of the layout's sums, so a long
        // value cannot widen the window. The tooltip keeps the full value.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(full_);
        setText(full_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // The text is cut again from full_ on every resize, never from the text already shown, so
        // widening the label brings the hidden characters back.
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }

private:
    QString full_;
};

} // namespace

QLabel* makeStyledLabel(
    const QString& text, int pixelSize, QFont::Weight weight, const QString& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // A pixel size replaces the inherited point size. colour is placed into the style sheet as it
    // is, so it must be a valid CSS colour.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
    return label;
}

QLabel* makeLabel(const QString& text, QWidget* parent, const char* name, qreal scale)
{
    auto* l = new QLabel(text, parent);
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    // The font is touched only for a real scale, so an unscaled label keeps the font it inherits.
    if (scale != 1.0) {
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() * scale);
        l->setFont(f);
    }
    return l;
}

QWidget* makeDetailRow(const QString& label, const QString& value, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(caption(label, row));
    auto* text = new QLabel(value, row);
    text->setObjectName(QStringLiteral("value"));
    text->setWordWrap(true);
    // Two line spacings plus 2 pixels: a wrapped value shows at most two lines, and the rest is
    // clipped.
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
    layout->addWidget(text);
    return row;
}

QLabel* makeKeyUsageTag(const QString& text, const QColor& color, QWidget* parent)
{
    auto* tag = new QLabel(text, parent);
    QFont font = tag->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    tag->setFont(font);
    tag->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 4px 8px; }")
                           .arg(CertificateText::cssColor(color), CertificateText::cssColor(color, 0.15)));
    return tag;
}

QWidget* makePropertyBadge(const QString& label, const QString& value, const QString& symbol, QWidget* parent)
{
    auto* badge = new QFrame(parent);
    badge->setObjectName(QStringLiteral("propertyBadge"));
    // The badge background is the Base colour of the chosen palette at half opacity.
    const QColor base = chosenPalette(*badge).color(QPalette::Base);
    badge->setStyleSheet(QStringLiteral("#propertyBadge { background: %1; border-radius: 6px; }")
                             .arg(CertificateText::cssColor(base, 0.5)));
    auto* layout = new QHBoxLayout(badge);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    auto* icon = new QLabel(symbol, badge);
    // The symbol is plain text in a label, drawn in the palette's Highlight colour.
    icon->setForegroundRole(QPalette::Highlight);
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(caption(label, badge));
    auto* valueLabel = new QLabel(value, badge);
    valueLabel->setObjectName(QStringLiteral("value"));
    QFont font = valueLabel->font();
    font.setWeight(QFont::Medium);
    valueLabel->setFont(font);
    texts->addWidget(valueLabel);
    layout->addLayout(texts);
    return badge;
}

DetailRowCopyable::DetailRowCopyable(const QString& label, const QString& value, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(caption(label, this));
    auto* row = new QHBoxLayout;
    value_ = new MiddleCutValue(value, this);
    value_->setObjectName(QStringLiteral("value"));
    // A monospace family at the widget's point size, so the characters of a thumbprint line up.
    value_->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), font().pointSize()));
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(value_, 1);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("copy"));
    button_->setFlat(true);
    button_->setIconSize(QSize(16, 16));
    button_->setCursor(Qt::PointingHandCursor);
    row->addWidget(button_);
    layout->addLayout(row);
    setCopied(false);
    // The value is captured by copy, so the clipboard gets the full text, not the cut text on
    // screen.
    connect(button_, &QPushButton::clicked, this, [this, value] {
        QApplication::clipboard()->setText(value);
        setCopied(true);
        // The timer uses this as its context, so the reset is dropped if the row is destroyed
        // first. Each click starts its own timer: after two clicks 1 s apart, the first timer
        // clears the tick 0.5 s after the second click.
        QTimer::singleShot(copiedMarkMs, this, [this] { setCopied(false); });
    });
}

void DetailRowCopyable::setCopied(bool copied)
{
    copied_ = copied;
    // Drawn symbols: the fonts a desktop has may lack a copy glyph.
    ScreenSymbols::ensureResources();
    // The chosen appearance's ink (the row is made before it has its window): a symbol alone on a
    // button reads 3:1 on the light and the dark window only in it.
    const QPalette chosen = chosenPalette(*this);
    // A window lightness below 128 counts as the dark appearance.
    const bool dark = chosen.color(QPalette::Window).lightness() < 128;
    const QColor tone = copied ? CertificateText::textColor(CertificateText::Shade::green, dark)
                               : CertificateText::secondaryText(chosen);
    // The pixmap is drawn at the widget's device pixel ratio so the 16-pixel symbol stays sharp on
    // scaled screens.
    button_->setIcon(QIcon(Symbols::pixmap(
        copied ? ScreenSymbols::checkmarkCircleFill : ScreenSymbols::docOnDoc, 16, tone, devicePixelRatioF())));
    button_->setToolTip(LanguageService::text(copied ? "Copied" : "Copy"));
}

QWidget* makeSection(const QString& title, const QString& symbol, QWidget* content, QWidget* parent)
{
    auto* section = new QFrame(parent);
    section->setObjectName(QStringLiteral("section"));
    // The chosen appearance's: the section is made before it has its window.
    const QColor base = chosenPalette(*section).color(QPalette::Base);
    section->setStyleSheet(
        QStringLiteral("#section { background: %1; border-radius: 10px; }").arg(CertificateText::cssColor(base)));
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* icon = new QLabel(symbol, section);
    icon->setForegroundRole(QPalette::Highlight);
    header->addWidget(icon);
    auto* heading = new QLabel(title, section);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    header->addWidget(heading, 1);
    layout->addLayout(header);
    // Adding content to the layout reparents it to the section, which then owns it.
    layout->addWidget(content);
    return section;
}

QPushButton* makeCloseButton(const QString& text, QDialog* window, QWidget* parent)
{
    auto* close = new QPushButton(text, parent);
    close->setObjectName(QStringLiteral("close"));
    // As the default button it is pressed by Enter. The window is the receiver, so the connection
    // ends if the window is destroyed.
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
    return close;
}

} // namespace orvo

#include "moc_DetailComponents.cpp"
