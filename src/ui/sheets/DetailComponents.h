// Small building blocks of the certificate detail window: a label over a value, the same with a
// copy button, a usage tag and a property badge; and the sheets' label of a size and colour of its own.
#pragma once

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace orvo
{

// A caption over a value cut at the end after two lines.
// A label with an object name for the style sheet, its font scaled when scale is not 1.
QLabel* makeLabel(const QString& text, QWidget* parent, const char* name = nullptr, qreal scale = 1.0);

// A label in its own pixel size, weight and style-sheet colour, on no background of its own.
QLabel* makeStyledLabel(
    const QString& text, int pixelSize, QFont::Weight weight, const QString& colour, QWidget* parent);

QWidget* makeDetailRow(const QString& label, const QString& value, QWidget* parent = nullptr);
// A coloured capsule for one key-usage name.
QLabel* makeKeyUsageTag(const QString& text, const QColor& color, QWidget* parent = nullptr);
// A symbol beside a caption and a value.
QWidget* makePropertyBadge(
    const QString& label, const QString& value, const QString& symbol, QWidget* parent = nullptr);

// A caption over a selectable value with a copy button; the button shows a green tick for
// 1.5 s after each copy (an earlier pending reset is not postponed).
class DetailRowCopyable : public QWidget
{
    Q_OBJECT
public:
    static constexpr int copiedMarkMs = 1500;

    DetailRowCopyable(const QString& label, const QString& value, QWidget* parent = nullptr);

    bool copied() const { return copied_; }
    QPushButton* copyButton() const { return button_; }
    QLabel* valueLabel() const { return value_; }

private:
    void setCopied(bool copied);

    QLabel* value_;
    QPushButton* button_;
    bool copied_ = false;
};

// A rounded box with a caption and a title row; the sections of the detail windows.
QWidget* makeSection(const QString& title, const QString& symbol, QWidget* content, QWidget* parent = nullptr);

// A detail window's default button, which closes it; Escape reaches QDialog::reject, which closes
// it the same way.
QPushButton* makeCloseButton(const QString& text, QDialog* window, QWidget* parent);

} // namespace orvo
