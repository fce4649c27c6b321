// The parts the virtual-token screens are built from, drawn in the main window's colours of the
// window's theme: rounded panels, buttons with a busy state, banners, labelled fields, the
// list of token rows and the header.
#pragma once

#include "ui/main/ClassicStyle.h"
#include "ui/main/ScreenParts.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>

class QVBoxLayout;

namespace orvo
{

class ClassicSpinner;
class ElidedLabel;
class SymbolView;
struct VirtualTokenRecord;

namespace VirtualTokenStyle
{

// The main window's own colours, so that these screens look like the rest of it in both appearances.
inline constexpr ClassicStyle::Tint accent { ClassicStyle::Color::accent };
inline constexpr ClassicStyle::Tint card { ClassicStyle::Color::cardBg };
inline constexpr ClassicStyle::Tint hair { ClassicStyle::Color::hairline };
inline constexpr ClassicStyle::Tint sub { ClassicStyle::Color::labelGray };
inline constexpr ClassicStyle::Tint background { ClassicStyle::Color::panelBg };

// Registers the bundled symbols of these screens beside the window's own. Safe to call often.
void ensureResources();

// The symbols these screens draw.
namespace Symbol
{
inline constexpr std::string_view chevronLeft = "chevron.left";
inline constexpr std::string_view chevronRight = "chevron.right";
inline constexpr std::string_view clockBadgeExclamationmark = "clock.badge.exclamationmark";
inline constexpr std::string_view clockBadgeQuestionmark = "clock.badge.questionmark";
inline constexpr std::string_view clockBadgeCheckmark = "clock.badge.checkmark";
inline constexpr std::string_view squareStack3dUpSlash = "square.stack.3d.up.slash";
inline constexpr std::string_view checkmarkSealFill = "checkmark.seal.fill";
inline constexpr std::string_view checkmarkSeal = "checkmark.seal";
inline constexpr std::string_view checkmarkCircle = "checkmark.circle";
inline constexpr std::string_view checkmarkCircleFill = "checkmark.circle.fill";
inline constexpr std::string_view buildingColumns = "building.columns";
inline constexpr std::string_view buildingColumnsFill = "building.columns.fill";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view exclamationmarkTriangleFill = "exclamationmark.triangle.fill";
inline constexpr std::string_view docBadgeGearshape = "doc.badge.gearshape";
inline constexpr std::string_view docOnDoc = "doc.on.doc";
inline constexpr std::string_view key = "key";
inline constexpr std::string_view trash = "trash";
} // namespace Symbol

} // namespace VirtualTokenStyle

// A rounded rectangle in a fill, with or without an outline; the content is laid out inside.
class RoundedPanel : public QFrame
{
    Q_OBJECT
public:
    explicit RoundedPanel(QWidget* parent = nullptr);
    void setFill(std::optional<ClassicStyle::Tint> fill);
    void setOutline(std::optional<ClassicStyle::Tint> outline);
    void setRadius(qreal radius);
    // Only the line along the bottom edge, no rounding (the header).
    void setBottomLineOnly(bool bottomOnly);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<ClassicStyle::Tint> fill_;
    std::optional<ClassicStyle::Tint> outline_;
    qreal radius_ = 12;
    bool bottomOnly_ = false;
};

// A plain button drawn as a filled or outlined rounded label, or as its content alone; a symbol
// before the title; a spinner in place of the content while it is busy. Disabled, it fades and
// takes no clicks.
class VirtualTokenButton : public QAbstractButton
{
    Q_OBJECT
public:
    enum class Look { filled, outlined, plain };

    explicit VirtualTokenButton(QWidget* parent = nullptr);

    void setLook(Look look);
    Look look() const { return look_; }
    void setTitle(const QString& title);
    QString title() const { return text(); }
    void setSymbol(std::string_view symbol);
    const std::string& symbol() const { return symbol_; }
    // Fill of a filled look, outline of an outlined one.
    void setShapeTint(ClassicStyle::Tint tint);
    void setForeground(ClassicStyle::Tint tint);
    ClassicStyle::Tint foreground() const { return foreground_; }
    void setTextStyle(int pixelSize, QFont::Weight weight);
    void setSymbolSize(int pixelSize);
    void setSpacing(int spacing);
    void setRadius(qreal radius);
    void setVerticalPadding(int padding);
    // A secondary action: outlined in the hairline, its words in the primary colour, a little taller.
    void setSecondary(std::string_view symbol, const QString& title);
    // As wide as the row allows, content centred; otherwise as wide as the content.
    void setFullWidth(bool fullWidth);
    void setLoading(bool loading);
    bool isLoading() const { return loading_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int contentWidth() const;

    Look look_ = Look::filled;
    std::string symbol_;
    ClassicStyle::Tint shape_ = VirtualTokenStyle::accent;
    ClassicStyle::Tint foreground_ { ClassicStyle::Color::white };
    int symbolSize_ = 15;
    int spacing_ = 6;
    qreal radius_ = 10;
    int verticalPadding_ = 10;
    bool fullWidth_ = true;
    bool loading_ = false;
    ClassicSpinner* spinner_;
};

// A symbol and a message that wraps, on a veil of a colour, rounded 8.
class VirtualTokenBanner : public QWidget
{
    Q_OBJECT
public:
    explicit VirtualTokenBanner(QWidget* parent = nullptr);
    // The orange PIN-age notice in the primary text colour.
    static VirtualTokenBanner* pinExpiry(QWidget* parent = nullptr);
    // A red failure.
    static VirtualTokenBanner* error(QWidget* parent = nullptr);

    void setLook(
        std::string_view symbol, ClassicStyle::Tint symbolTint, ClassicStyle::Tint textTint, ClassicStyle::Tint veil);
    void setText(const QString& text);
    QString text() const;
    // Shows the message, or hides the banner without one.
    void showMessage(const std::optional<std::string>& message);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolView* symbol_;
    TintedLabel* label_;
    ClassicStyle::Tint veil_ { ClassicStyle::Color::red, 0.1 };
};

// A label line (with a red "*" when required) over a rounded-border text field; without a label,
// the field alone with a placeholder. Return in the field does nothing.
class VirtualTokenField : public QWidget
{
    Q_OBJECT
public:
    explicit VirtualTokenField(QWidget* parent = nullptr);

    void setLabel(const QString& label, bool required);
    QString label() const;
    bool isRequired() const;
    void setSecure(bool secure);
    void setPlaceholder(const QString& placeholder);
    QString text() const;
    void setText(const QString& text);
    QLineEdit* lineEdit() const { return edit_; }

signals:
    void textChanged(const QString& text);

private:
    QWidget* labelLine_;
    TintedLabel* label_;
    TintedLabel* star_;
    RoundedPanel* frame_;
    QLineEdit* edit_;
};

// One token in the list: status symbol, name and status line, chevron; the whole row clicks.
class VirtualTokenRow : public ClickableArea
{
    Q_OBJECT
public:
    VirtualTokenRow(const QString& title, const QString& subtitle, bool active, QWidget* parent = nullptr);
    QString title() const;
    QString subtitle() const;
    bool isActive() const { return active_; }

private:
    ElidedLabel* title_;
    TintedLabel* subtitle_;
    bool active_;
};

// Rows on the control background, rounded 12 with an outline, a divider inset 46 between rows.
class VirtualTokenRowList : public QWidget
{
    Q_OBJECT
public:
    static constexpr int dividerInset = 46;

    explicit VirtualTokenRowList(QWidget* parent = nullptr);
    // Takes the rows in order, replacing (and deleting) any earlier ones.
    void setRows(const QList<QWidget*>& rows);
    const QList<QWidget*>& rows() const { return rows_; }
    int dividerCount() const { return rows_.isEmpty() ? 0 : int(rows_.size()) - 1; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* column_;
    QList<QWidget*> rows_;
};

// The header over every screen: a back button (chevron and title in the accent colour) on the
// control background with a line below.
class VirtualTokenHeader : public RoundedPanel
{
    Q_OBJECT
public:
    explicit VirtualTokenHeader(const QString& title, QWidget* parent = nullptr);
    VirtualTokenButton* backButton() const { return back_; }

private:
    VirtualTokenButton* back_;
};

// A 1-point line in the separator colour.
class VirtualTokenDivider : public QWidget
{
    Q_OBJECT
public:
    explicit VirtualTokenDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvo
