// Parts the panel's screens share beyond the window's own set: a label drawn in a theme colour,
// a coloured message row, a rounded list of rows with inset dividers, a selectable value that
// wraps anywhere, and a clickable area that holds other widgets.
#pragma once

#include "ui/main/ClassicStyle.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QTextEdit>
#include <QToolButton>
#include <string_view>

class QButtonGroup;
class QMenu;
class QVBoxLayout;

namespace orvo
{

class SymbolView;

// A label whose text colour is a tint of the window's theme, resolved when drawn.
class TintedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit TintedLabel(QWidget* parent = nullptr);
    TintedLabel(const QString& text, ClassicStyle::Tint tint, QWidget* parent = nullptr);
    void setTint(ClassicStyle::Tint tint);
    ClassicStyle::Tint tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ClassicStyle::Tint tint_ { ClassicStyle::Color::primary };
};

// One line of text that gives way in its middle ("/home/…/file.pfx") when the room is short.
class MiddleElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn at the present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A short text in the accent colour on a capsule of the accent at 12 %.
class ClassicBadge : public QLabel
{
    Q_OBJECT
public:
    explicit ClassicBadge(QWidget* parent = nullptr);
    ClassicBadge(const QString& text, int pixelSize, QWidget* parent = nullptr);
    // Inner margins: the capsule's padding around the text.
    void setPadding(int horizontal, int vertical);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int horizontal_ = 6;
    int vertical_ = 2;
};

// A symbol and a message in one colour on a 10 % veil of it, rounded 8.
class ClassicBanner : public QWidget
{
    Q_OBJECT
public:
    ClassicBanner(std::string_view symbol, ClassicStyle::Color color, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ClassicStyle::Color color_;
    TintedLabel* label_;
};

// Rows on the card background, rounded 12 with a hairline outline; a divider inset 62 from the
// leading edge between rows.
class ClassicRowList : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicRowList(QWidget* parent = nullptr);
    // Takes the rows in order, replacing any earlier ones.
    void setRows(const QList<QWidget*>& rows);
    int rowCount() const { return int(rows_.size()); }
    int dividerCount() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* column_;
    QList<QWidget*> rows_;
};

// A value the user can select and copy as it stands. Plain text that breaks anywhere (serials,
// thumbprints) or at word boundaries, never truncated, as tall as its text.
class SelectableValue : public QTextEdit
{
    Q_OBJECT
public:
    explicit SelectableValue(QWidget* parent = nullptr);
    void setValue(const QString& value);
    QString value() const { return toPlainText(); }
    // Breaks anywhere rather than only between words.
    void setBreakAnywhere(bool anywhere);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

// A plain button whose face is the widgets laid out in it; clicks anywhere on it count, and it
// carries the hover highlight.
class ClickableArea : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ClickableArea(QWidget* parent = nullptr);
    void setHoverRadius(qreal radius);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void childEvent(QChildEvent* event) override;
};

// A row of exclusive segments, one of them chosen.
class ClassicSegmentedPicker : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicSegmentedPicker(QWidget* parent = nullptr);
    void addSegment(const QString& title);
    int currentIndex() const;
    // Chooses a segment without announcing it.
    void setCurrentIndex(int index);
    QAbstractButton* segment(int index) const;

signals:
    // The user chose another segment (clicked it, or checked it through its accessible action).
    void segmentChosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QButtonGroup* group_;
    bool settingIndex_ = false;
};

// A button in the accent colour with white text that opens its menu when clicked.
class ClassicMenuButton : public QToolButton
{
    Q_OBJECT
public:
    ClassicMenuButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvo
