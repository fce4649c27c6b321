// The window's form controls: a full-width primary button with a busy state, a small tinted
// button, a text field with a leading symbol and a secret field with a reveal toggle.
#pragma once

#include "ui/main/ClassicComponents.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTimer>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// A small turning arc, drawn while visible.
class ClassicSpinner : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicSpinner(QWidget* parent = nullptr);
    void setTint(ClassicStyle::Tint tint);
    QSize sizeHint() const override { return { 16, 16 }; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
    ClassicStyle::Tint tint_ { ClassicStyle::Color::white };
};

// Accent while enabled, faded gray when not; while loading it shows only a white spinner and
// still takes clicks. A disabled button never calls its action.
class ClassicPrimaryButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ClassicPrimaryButton(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const { return text(); }
    // A symbol before the title; empty for none.
    void setSymbol(std::string_view symbol);
    const std::string& symbol() const { return symbol_; }
    void setLoading(bool loading);
    bool isLoading() const { return loading_; }
    // What the label shows now: the spinner, or the title with its symbol.
    bool showsSpinner() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::string symbol_;
    bool loading_ = false;
    ClassicSpinner* spinner_;
};

// White title on a background of the caller's colour.
class ClassicSmallButton : public QAbstractButton
{
    Q_OBJECT
public:
    ClassicSmallButton(const QString& title, ClassicStyle::Tint tint, QWidget* parent = nullptr);
    void setTint(ClassicStyle::Tint tint);
    ClassicStyle::Tint tint() const { return tint_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ClassicStyle::Tint tint_;
};

// A one-line text field with a leading symbol, on the card background with a rounded outline.
class ClassicPlainField : public QFrame
{
    Q_OBJECT
public:
    explicit ClassicPlainField(QWidget* parent = nullptr);

    void setSymbol(std::string_view symbol);
    void setPlaceholder(const QString& placeholder);
    // Changes the text without announcing it (the caller's own value).
    void setText(const QString& text);
    QString text() const;
    QLineEdit* lineEdit() const { return edit_; }

signals:
    // Every edit by the user, at once.
    void textEdited(const QString& text);
    void submitted();

protected:
    void paintEvent(QPaintEvent* event) override;
    // Outline width and colour of the frame.
    virtual qreal outlineWidth() const { return 1.0; }
    virtual ClassicStyle::Tint outlineTint() const { return { ClassicStyle::Color::hairline }; }

    QHBoxLayout* row() const { return row_; }

private:
    SymbolView* icon_;
    QLineEdit* edit_;
    QHBoxLayout* row_;
};

// A secret field: masked unless show-in-clear is on and it is not always secure; the reveal button
// asks for the other state and is absent when always secure. The outline colour is the caller's.
class ClassicSecureField : public ClassicPlainField
{
    Q_OBJECT
public:
    explicit ClassicSecureField(QWidget* parent = nullptr);

    // The caller's show-in-clear value.
    void setShowSecret(bool show);
    bool showSecret() const { return show_; }
    void setAlwaysSecure(bool alwaysSecure);
    bool alwaysSecure() const { return alwaysSecure_; }
    // The reveal button's tooltip and accessible name, which name its shortcut.
    void setRevealName(const QString& name);
    void setBorder(ClassicStyle::Tint tint);
    bool isMasked() const;
    SymbolButton* revealButton() const { return reveal_; }

signals:
    // The reveal button asked for the other state.
    void showSecretToggled(bool show);

protected:
    qreal outlineWidth() const override { return 1.2; }
    ClassicStyle::Tint outlineTint() const override { return border_; }

private:
    void refresh();

    SymbolButton* reveal_;
    bool show_ = false;
    bool alwaysSecure_ = false;
    ClassicStyle::Tint border_ { ClassicStyle::Color::hairline };
};

} // namespace orvo
