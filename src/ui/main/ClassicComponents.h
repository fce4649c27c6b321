// The main window's display parts: symbols, plain symbol buttons, card, section header, status
// pill, glyph, action tile, server dot and screen header. Texts are shown as passed in; callers
// translate first.
#pragma once

#include "ui/main/ClassicStyle.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

class QHBoxLayout;
class QLayout;
class QVBoxLayout;

namespace orvo
{

// A UTF-8 text of the model layer, for a widget.
inline QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Paints the panel's card over the whole of `widget`: a rounded box in the card colour with a
// one-pixel outline.
void paintClassicCard(
    QWidget& widget, ClassicStyle::Tint outline = ClassicStyle::Tint { ClassicStyle::Color::hairline });

// A text button without frame or background (tone "accent" or "secondary"), optionally with a
// symbol before the text, with the hover highlight.
QPushButton* makeLinkButton(
    const QString& text, int pixelSize, QFont::Weight weight, std::string_view tone, QWidget* parent = nullptr);
// Gives a link button a symbol in the accent colour.
void setLinkSymbol(QPushButton* button, std::string_view symbol, int pixelSize);
// Sets the style-sheet tone of a label or link button ("secondary", "accent", "red").
void setTone(QWidget* widget, std::string_view tone);

// One line of text that ends in "…" when the room is short, instead of being cut.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Paints `symbol` in `tint`, `pixelSize` square, centred in `area`.
void drawSymbol(QPainter& painter, const QWidget* widget, const std::string& symbol, int pixelSize,
    ClassicStyle::Tint tint, const QRectF& area);

// One symbol in one tint at one pixel size, drawn centred: what a symbol view and a symbol button
// both are.
template <typename Base> class SymbolWidget : public Base
{
public:
    static constexpr int defaultPixelSize = 13;

    SymbolWidget(std::string_view symbol, int pixelSize, ClassicStyle::Tint tint, QWidget* parent)
        : Base(parent)
        , symbol_(symbol)
        , pixelSize_(pixelSize)
        , tint_(tint)
    {
    }

    void setSymbol(std::string_view symbol)
    {
        symbol_ = std::string(symbol);
        this->update();
    }
    const std::string& symbol() const { return symbol_; }
    void setPixelSize(int pixelSize)
    {
        pixelSize_ = pixelSize;
        this->updateGeometry();
        this->update();
    }
    int pixelSize() const { return pixelSize_; }
    void setTint(ClassicStyle::Tint tint)
    {
        tint_ = tint;
        this->update();
    }
    ClassicStyle::Tint tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        drawSymbol(painter, this, symbol_, pixelSize_, tint_, QRectF(this->rect()));
    }

    std::string symbol_;
    int pixelSize_;
    ClassicStyle::Tint tint_;
};

// One symbol in one tint, in a square of its pixel size (or a wider slot).
class SymbolView : public SymbolWidget<QWidget>
{
    Q_OBJECT
public:
    explicit SymbolView(QWidget* parent = nullptr);
    SymbolView(std::string_view symbol, int pixelSize, ClassicStyle::Tint tint, QWidget* parent = nullptr);

    // Centres the symbol in a slot this wide (0: as wide as the symbol).
    void setSlotWidth(int width);

    QSize sizeHint() const override;

private:
    int slotWidth_ = 0;
};

// A plain button drawn as a symbol alone, with the hover highlight; clicks anywhere on it count.
class SymbolButton : public SymbolWidget<QAbstractButton>
{
    Q_OBJECT
public:
    explicit SymbolButton(QWidget* parent = nullptr);
    SymbolButton(std::string_view symbol, int pixelSize, ClassicStyle::Tint tint, QWidget* parent = nullptr);

    QSize sizeHint() const override;
};

// A filled circle.
class ColorDot : public QWidget
{
    Q_OBJECT
public:
    explicit ColorDot(QWidget* parent = nullptr);
    ColorDot(int diameter, ClassicStyle::Tint tint, QWidget* parent = nullptr);

    void setDiameter(int diameter);
    void setTint(ClassicStyle::Tint tint);
    ClassicStyle::Tint tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int diameter_ = 8;
    ClassicStyle::Tint tint_ { ClassicStyle::Color::gray };
};

// Content on the card background, rounded 12 with a hairline outline, as wide as it may be.
class ClassicCard : public QFrame
{
    Q_OBJECT
public:
    explicit ClassicCard(QWidget* parent = nullptr);
    // The inner margin on all four sides (16 unless set).
    void setPadding(int padding);
    int padding() const { return padding_; }

protected:
    bool event(QEvent* event) override;

private:
    int padding_ = 16;
};

// A section title in capitals, small and gray.
class ClassicSectionHeader : public QLabel
{
    Q_OBJECT
public:
    explicit ClassicSectionHeader(const QString& title = {}, QWidget* parent = nullptr);
    void setTitle(const QString& title);
};

// A capsule with a coloured dot and a short text.
class ClassicStatusPill : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicStatusPill(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    void setColor(ClassicStyle::Tint tint);
    ClassicStyle::Tint color() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorDot* dot_;
    QLabel* label_;
};

// A symbol on a rounded square.
class ClassicGlyph : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicGlyph(QWidget* parent = nullptr);
    ClassicGlyph(std::string_view symbol, int size = 44, int corner = 12, QWidget* parent = nullptr);

    void setSymbol(std::string_view symbol);
    const std::string& symbol() const { return symbol_; }
    void setGlyphSize(int size);
    int glyphSize() const { return size_; }
    void setCorner(int corner);
    void setForeground(ClassicStyle::Tint tint);
    ClassicStyle::Tint foreground() const { return fg_; }
    void setBackground(ClassicStyle::Tint tint);
    ClassicStyle::Tint background() const { return bg_; }
    // The symbol's size: 45 % of the glyph's.
    qreal symbolPointSize() const { return size_ * 0.45; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    int size_ = 44;
    int corner_ = 12;
    ClassicStyle::Tint fg_ { ClassicStyle::Color::white };
    ClassicStyle::Tint bg_ { ClassicStyle::Color::accent };
};

// A card-like button with a symbol over a title.
class ClassicActionTile : public QAbstractButton
{
    Q_OBJECT
public:
    ClassicActionTile(std::string_view symbol, const QString& title, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolView* icon_;
    QLabel* title_;
};

// A server's name and port with a dot: green while it runs, red when it failed to start, faded
// gray while it is stopped.
class ClassicServerDot : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicServerDot(QWidget* parent = nullptr);
    void setName(const QString& name);
    void setPort(int port);
    void setRunning(bool running, bool failed = false);
    QString portText() const;
    bool isRunning() const { return running_; }
    bool hasFailed() const { return failed_; }

private:
    ColorDot* dot_;
    QLabel* name_;
    QLabel* port_;
    bool running_ = false;
    bool failed_ = false;
};

// A back button (chevron and title in the accent colour) on the section background.
class ClassicScreenHeader : public QFrame
{
    Q_OBJECT
public:
    explicit ClassicScreenHeader(const QString& title = {}, QWidget* parent = nullptr);
    void setTitle(const QString& title);

    QAbstractButton* backButton() const { return button_; }

signals:
    // The back button, or Escape anywhere in the screen that holds the header.
    void back();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton* button_;
};

// A panel screen's frame: `header` across the top and below it the content column, with the
// screen's 16 px margin and `spacing` between its rows (-1: the style's), for the caller to fill.
QVBoxLayout* screenContent(QWidget* screen, QWidget* header, int spacing);

// Widgets one under the other, `spacing` apart: a title and its note beside a symbol, a header over
// its content. With a host, they fill it edge to edge.
QVBoxLayout* columnOf(int spacing, std::initializer_list<QWidget*> widgets, QWidget* host = nullptr);
// The widgets kept below a form's scrolling part, so that they are in reach at any height: one
// under another, 12 apart, within `margins`; `name` names the footer for its style sheet.
QWidget* pinnedFooter(
    const char* name, const QMargins& margins, std::initializer_list<QWidget*> widgets, QWidget* parent);
// A row filling `host` edge to edge, `spacing` apart: `lead` centred on the left, `body` taking the
// rest.
QHBoxLayout* leadingRow(QWidget* host, int spacing, QWidget* lead, QLayout* body);
// The same with `trail` centred on the right; without a host, a row to nest in another layout.
QHBoxLayout* trailingRow(QWidget* host, int spacing, QLayout* body, QWidget* trail);

} // namespace orvo
