/*
 * Small painted widgets that screens build from: labels drawn in a theme tint or elided in the
 * middle, badges, banners, a card of rows with inset dividers, a read-only value sized by its
 * wrapped text, a whole-row button, a segmented picker and a menu button. Colours are looked up
 * through ClassicStyle at paint time for the widget's window, so a theme applied later shows on
 * the next repaint. The first ClickableArea made installs an accessibility factory for every later
 * one. ClassicRowList::setRows deletes whatever rows it held before.
 */
#include "ui/main/ScreenParts.h"

#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/ScreenSymbols.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessibleWidget>
#include <QButtonGroup>
#include <QChildEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QVBoxLayout>
#include <cmath>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

// MARK: - TintedLabel

TintedLabel::TintedLabel(QWidget* parent)
    : QLabel(parent)
{
}

TintedLabel::TintedLabel(const QString& text, Tint tint, QWidget* parent)
    : QLabel(text, parent)
    , tint_(tint)
{
}

void TintedLabel::setTint(Tint tint)
{
    tint_ = tint;
    update();
}

void TintedLabel::paintEvent(QPaintEvent*)
{
    // The style sheet gives labels one colour per theme; this one is drawn in its own.
    QPainter painter(this);
    // The tint is resolved on every paint for the window this label is in, so it follows a theme
    // switch made after the label was created.
    painter.setPen(ClassicStyle::color(tint_, this));
    painter.setFont(font());
    int flags = int(alignment());
    if (wordWrap())
        flags |= Qt::TextWordWrap;
    painter.drawText(contentsRect(), flags, text());
}

// MARK: - MiddleElidedLabel

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    // Ignored width lets the layout make the label narrower than its text; the text is then elided
    // rather than widening the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    // Four ellipsis widths across, e.g. 32 px when "…" advances 8 px; the height stays QLabel's.
    return { fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height() };
}

QString MiddleElidedLabel::shownText() const
{
    // Elided to the current contents width, keeping both the start and the end of the text
    // visible.
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void MiddleElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Drawn with the palette and enabled state, so a disabled label dims as a plain QLabel would.
    style()->drawItemText(
        &painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(), foregroundRole());
}

// MARK: - ClassicBadge

ClassicBadge::ClassicBadge(QWidget* parent)
    : QLabel(parent)
{
    setFont(ClassicStyle::font(9, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

ClassicBadge::ClassicBadge(const QString& text, int pixelSize, QWidget* parent)
    : ClassicBadge(parent)
{
    setText(text);
    // Replaces the 9 px font set by the delegated constructor.
    setFont(ClassicStyle::font(pixelSize, QFont::DemiBold));
}

void ClassicBadge::setPadding(int horizontal, int vertical)
{
    horizontal_ = horizontal;
    vertical_ = vertical;
    updateGeometry();
}

QSize ClassicBadge::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Text advance plus padding on both sides: a 30 px text with horizontal padding 6 gives 42 px.
    return { metrics.horizontalAdvance(text()) + 2 * horizontal_, metrics.height() + 2 * vertical_ };
}

void ClassicBadge::paintEvent(QPaintEvent*)
{
    // A radius of half the height makes a capsule.
    ClassicStyle::RoundedPainter painter(this, height() / 2.0);
    painter.fill(Tint { Color::accent, 0.12 });
    // The fill's own blue is too dark to read on a dark card: the text takes the link blue.
    const bool dark = ClassicStyle::themeOf(this) == ClassicStyle::Theme::dark;
    painter.setPen(dark ? QColor(138, 164, 255) : QColor(50, 86, 204));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// MARK: - ClassicBanner

ClassicBanner::ClassicBanner(std::string_view symbol, Color color, QWidget* parent)
    : QWidget(parent)
    , color_(color)
    , label_(new TintedLabel(QString(), Tint { color == Color::red ? Color::errorText : color }, this))
{
    ScreenSymbols::ensureResources();
    label_->setObjectName(QStringLiteral("bannerText"));
    label_->setFont(ClassicStyle::font(11));
    label_->setWordWrap(true);
    // Selectable so the user can copy the message.
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The icon keeps the banner's colour; a red banner's text uses errorText instead, set in the
    // initializer.
    auto* icon = new SymbolView(symbol, 13, Tint { color }, this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    // Top-aligned so the icon stays beside the first line when the text wraps.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(label_, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ClassicBanner::setText(const QString& text)
{
    label_->setText(text);
}

QString ClassicBanner::text() const
{
    return label_->text();
}

void ClassicBanner::paintEvent(QPaintEvent*)
{
    // A 10% veil of the banner colour with 8 px corners, behind the icon and text.
    ClassicStyle::RoundedPainter(this, 8).fill(Tint { color_, 0.1 });
}

// MARK: - ClassicRowList

namespace
{

// A hairline from the inset to the trailing edge.
class InsetDivider : public QWidget
{
public:
    explicit InsetDivider(QWidget* parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setObjectName(QStringLiteral("divider"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The line starts at x = 62: in a 400 px row it is 338 px long.
        painter.fillRect(QRect(62, 0, width() - 62, 1), ClassicStyle::color(Tint { Color::hairline }, this));
    }
};

} // namespace

ClassicRowList::ClassicRowList(QWidget* parent)
    : QWidget(parent)
    , column_(new QVBoxLayout(this))
{
    // A pixel of margin on each side keeps the rows inside the card drawn in paintEvent.
    column_->setContentsMargins(1, 1, 1, 1);
    column_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ClassicRowList::setRows(const QList<QWidget*>& rows)
{
    // Every widget held by the layout is deleted, old rows and dividers alike; pointers to rows
    // from an earlier call must not be used afterwards.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        delete item;
    }
    rows_ = rows;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Dividers go only between rows: three rows get two, and an empty list gets none.
        if (i > 0)
            column_->addWidget(new InsetDivider(this));
        rows[i]->setParent(this);
        column_->addWidget(rows[i]);
    }
}

int ClassicRowList::dividerCount() const
{
    // Counts direct children named "divider"; a row given that name would be counted too.
    return int(findChildren<QWidget*>(QStringLiteral("divider"), Qt::FindDirectChildrenOnly).size());
}

void ClassicRowList::paintEvent(QPaintEvent*)
{
    paintClassicCard(*this);
}

// MARK: - SelectableValue

SelectableValue::SelectableValue(QWidget* parent)
    : QTextEdit(parent)
{
    setReadOnly(true);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Nothing is typed here: a blinking caret in a value reads as a field to fill in. The
    // selection still shows.
    setCursorWidth(0);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    // The card shows through; the text takes the theme's colour from the window's style sheet,
    // as the labels do, so it follows a theme chosen after it was made. A palette set here would
    // be a copy of the colours of that moment (the desktop's, before the value is in the window),
    // which the window's style sheet then keeps.
    viewport()->setAutoFillBackground(false);
    // A zero margin keeps the text flush with neighbouring labels; heightForWidth measures with
    // the same margin.
    document()->setDocumentMargin(0);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With height-for-width on, layouts ask heightForWidth for the height at the width they give.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SelectableValue::setValue(const QString& value)
{
    setPlainText(value);
    updateGeometry();
}

void SelectableValue::setBreakAnywhere(bool anywhere)
{
    setWordWrapMode(anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
    updateGeometry();
}

int SelectableValue::heightForWidth(int width) const
{
    // A separate document with the same font, margin and wrap mode is measured, so the displayed
    // document's layout is left untouched.
    QTextDocument copy;
    copy.setDefaultFont(font());
    copy.setDocumentMargin(0);
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(wordWrapMode());
    copy.setDefaultTextOption(option);
    copy.setPlainText(toPlainText());
    // At least 1 px, so a zero or negative width still lays out.
    copy.setTextWidth(qMax(width, 1));
    // Rounded up so a fractional height such as 33.2 becomes 34 and the last line is not clipped.
    return int(std::ceil(copy.size().height()));
}

QSize SelectableValue::sizeHint() const
{
    // Before layout the widget's width may be tiny; 120 px is the floor for the hint.
    const int width = qMax(this->width(), 120);
    return { width, heightForWidth(width) };
}

QSize SelectableValue::minimumSizeHint() const
{
    return { 40, fontMetrics().height() };
}

void SelectableValue::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // A new width may need another number of lines.
    if (heightForWidth(width()) != height())
        updateGeometry();
}

// MARK: - ClickableArea

namespace
{

// A screen reader meets the area as a button that speaks the words on its face (the labels in it,
// in the order they were made) unless it was given a name, and presses it with its action.
class ClickableAreaAccessible : public QAccessibleWidget
{
public:
    explicit ClickableAreaAccessible(QWidget* area)
        : QAccessibleWidget(area, QAccessible::Button)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        // A name set on the area wins; other text kinds always come from the base class.
        const QString given = QAccessibleWidget::text(kind);
        if (kind != QAccessible::Name || !given.isEmpty())
            return given;
        QStringList words;
        for (const QLabel* label : widget()->findChildren<QLabel*>()) {
            const QString text = Qt::mightBeRichText(label->text())
                ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                : label->text();
            // Labels hidden within the area are skipped; e.g. visible labels "Mail" and "3 new"
            // give the name "Mail, 3 new".
            if (label->isVisibleTo(widget()) && !text.trimmed().isEmpty())
                words << text.trimmed();
        }
        return words.join(QStringLiteral(", "));
    }

    QStringList actionNames() const override
    {
        // The press action comes first, ahead of the base class's actions.
        return QStringList { pressAction() } + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override
    {
        // click() emits clicked just as a mouse press would.
        if (name == pressAction())
            static_cast<QAbstractButton*>(widget())->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* clickableAreaAccessible(const QString&, QObject* object)
{
    // Other objects get null, leaving them to other factories.
    if (auto* area = qobject_cast<ClickableArea*>(object))
        return new ClickableAreaAccessible(area);
    return nullptr;
}

} // namespace

ClickableArea::ClickableArea(QWidget* parent)
    : QAbstractButton(parent)
{
    // The static local makes the factory install happen once per process, on the first area
    // constructed.
    static const bool spoken = (QAccessible::installFactory(clickableAreaAccessible), true);
    (void)spoken;
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // No rounding by default; setHoverRadius replaces the highlight.
    ClassicHover::attach(this, 0);
}

void ClickableArea::setHoverRadius(qreal radius)
{
    // The old highlight is removed with deleteLater before the new one is attached.
    if (ClassicHover* hover = ClassicHover::of(this))
        hover->deleteLater();
    ClassicHover::attach(this, radius);
}

QSize ClickableArea::sizeHint() const
{
    // The area is sized by the layout of its face.
    return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
}

QSize ClickableArea::minimumSizeHint() const
{
    return layout() ? layout()->minimumSize() : QAbstractButton::minimumSizeHint();
}

void ClickableArea::paintEvent(QPaintEvent*)
{
    // The face is the child widgets; the hover highlight lies over them.
}

void ClickableArea::childEvent(QChildEvent* event)
{
    // Clicks on the face's parts belong to the area.
    if (event->added() && event->child()->isWidgetType() && !qobject_cast<ClassicHover*>(event->child()))
        static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
    QAbstractButton::childEvent(event);
}

// MARK: - ClassicSegmentedPicker

namespace
{

class Segment : public QAbstractButton
{
public:
    Segment(const QString& title, QWidget* parent)
        : QAbstractButton(parent)
    {
        setText(title);
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setFont(ClassicStyle::font(12));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // Text advance plus 20 by line height plus 8: a 40 px title at 15 px height gives 60 × 23.
        return { metrics.horizontalAdvance(text()) + 20, metrics.height() + 8 };
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            QPainterPath shape;
            // Inset 2 px so the chosen segment sits inside the picker's rounded background.
            shape.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 5, 5);
            painter.fillPath(shape, ClassicStyle::color(Tint { Color::cardBg }, this));
            painter.setPen(QPen(ClassicStyle::color(Tint { Color::hairline }, this), 1));
            painter.drawPath(shape);
        }
        painter.setPen(ClassicStyle::color(Tint { Color::primary }, this));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

ClassicSegmentedPicker::ClassicSegmentedPicker(QWidget* parent)
    : QWidget(parent)
    , group_(new QButtonGroup(this))
{
    group_->setExclusive(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Any way a segment gets checked counts (a click, the keyboard, a screen reader's Toggle
    // action, which checks it without a click); only setCurrentIndex stays quiet.
    connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked && !settingIndex_)
            emit segmentChosen(id);
    });
}

void ClassicSegmentedPicker::addSegment(const QString& title)
{
    auto* segment = new Segment(title, this);
    // The id is the count before adding, so segments are numbered 0, 1, 2… in the order added, the
    // same indexes currentIndex and setCurrentIndex use.
    group_->addButton(segment, int(group_->buttons().size()));
    layout()->addWidget(segment);
}

int ClassicSegmentedPicker::currentIndex() const
{
    // QButtonGroup gives -1 while no segment is checked.
    return group_->checkedId();
}

void ClassicSegmentedPicker::setCurrentIndex(int index)
{
    // An index with no segment is ignored.
    if (QAbstractButton* button = group_->button(index)) {
        // idToggled fires synchronously inside setChecked, so the flag is up exactly while it runs
        // and segmentChosen stays quiet.
        settingIndex_ = true;
        button->setChecked(true);
        settingIndex_ = false;
    }
}

QAbstractButton* ClassicSegmentedPicker::segment(int index) const
{
    return group_->button(index);
}

void ClassicSegmentedPicker::paintEvent(QPaintEvent*)
{
    // The half-pixel inset puts the 7 px rounded box on whole pixels.
    ClassicStyle::RoundedPainter(this, 7, 0.5).fill(Tint { Color::primary, 0.06 });
}

// MARK: - ClassicMenuButton

ClassicMenuButton::ClassicMenuButton(const QString& title, QWidget* parent)
    : QToolButton(parent)
{
    setText(title);
    setFont(ClassicStyle::font(12, QFont::DemiBold));
    // The menu opens on press, with no separate arrow part.
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Hover radius 8 matches the 8 px corners painted below.
    ClassicHover::attach(this, 8);
}

QSize ClassicMenuButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Padding of 14 px per side and 6 px above and below the text.
    return { metrics.horizontalAdvance(text()) + 28, metrics.height() + 12 };
}

void ClassicMenuButton::paintEvent(QPaintEvent*)
{
    ClassicStyle::RoundedPainter painter(this, 8);
    if (!isEnabled()) {
        // Disabled: a dashed grey outline and a grey pen for the title; enabled: an accent fill
        // with white text.
        painter.outlineAsDisabled();
    } else {
        painter.fill(Tint { Color::accent });
        painter.setPen(QColor(255, 255, 255));
    }
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace orvo

#include "moc_ScreenParts.cpp"
