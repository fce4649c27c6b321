// Two checks over a window as it is drawn: every shown text can be read (WCAG AA, 4.5:1 between
// the text's pixels and what lies under them), and every word of it belongs to the window's
// language (its translation table, its locale's month names and size units, or data: names,
// origins, numbers, dates).
#pragma once

#include "l10n/LanguageService.h"
#include "l10n/Translations.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>
#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

// WCAG 2 relative luminance and contrast ratio.
inline double relativeLuminance(QRgb pixel)
{
    const auto channel = [](int value) {
        const double v = value / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
}

inline double contrastRatio(QRgb a, QRgb b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a text widget shows as text (not what the user typed), plain.
inline QString shownText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (label->textFormat() == Qt::RichText
            || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))) {
            QTextDocument document;
            document.setHtml(label->text());
            return document.toPlainText();
        }
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return QString(button->text()).remove(QLatin1Char('&'));
    if (const auto* field = qobject_cast<const QLineEdit*>(widget))
        return field->text().isEmpty() ? field->placeholderText() : QString();
    if (const auto* box = qobject_cast<const QComboBox*>(widget))
        return box->currentText();
    // A value shown for reading and copying (a certificate's subject, the trusted origins).
    if (const auto* value = qobject_cast<const QTextEdit*>(widget))
        return value->toPlainText();
    if (const auto* value = qobject_cast<const QPlainTextEdit*>(widget))
        return value->toPlainText();
    return {};
}

// The shown text widgets of a window, enabled or not.
inline std::vector<QWidget*> textWidgets(QWidget& window)
{
    std::vector<QWidget*> found;
    for (auto* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window) || widget->width() <= 2 || widget->height() <= 2)
            continue;
        if (!qobject_cast<QLabel*>(widget) && !qobject_cast<QAbstractButton*>(widget)
            && !qobject_cast<QLineEdit*>(widget) && !qobject_cast<QComboBox*>(widget)
            && !qobject_cast<QTextEdit*>(widget) && !qobject_cast<QPlainTextEdit*>(widget))
            continue;
        if (shownText(widget).trimmed().isEmpty())
            continue;
        found.push_back(widget);
    }
    return found;
}

inline std::string describeWidget(const QWidget* widget)
{
    return std::string(widget->metaObject()->className()) + " " + widget->objectName().toStdString() + " \""
        + shownText(widget).left(60).toStdString() + "\"";
}

// Large text as WCAG counts it: 18 points, or 14 points bold (24 and 18.7 pixels).
inline bool isLargeText(const QWidget* widget)
{
    const QFontInfo font(widget->font());
    return font.pixelSize() >= 24 || (font.bold() && font.pixelSize() * 3 >= 56);
}

// The area's most frequent colour (its background) and the strongest contrast any of its pixels
// makes against it.
inline double strongestContrast(const QImage& image, const QRect& area, QRgb& background)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrastRatio(it.key(), background));
    return best;
}

// The rendered text against its background: the most frequent colour of the widget's area is the
// background, the pixel that stands out most from it is the text. Frames and focus rings of
// buttons and fields stay out of the sample. Body text needs 4.5:1, large text 3:1. Disabled
// controls are held to 3:1: a user reads what a button would do before it can be pressed
// (expectVisiblyDisabled checks that they look it); a text of symbols only is a glyph: a button's
// needs 3:1 (a control), a label's is decoration.
inline void expectReadable(QWidget& window, const std::string& where)
{
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal scale = image.width() / qreal(std::max(1, window.width()));
    static const QRegularExpression letterOrDigit(QStringLiteral("[\\p{L}\\p{N}]"));
    for (QWidget* widget : textWidgets(window)) {
        const bool glyph = !shownText(widget).contains(letterOrDigit);
        const bool control = qobject_cast<QAbstractButton*>(widget) != nullptr;
        if (glyph && !control)
            continue;
        const double needed = glyph || isLargeText(widget) || !widget->isEnabled() ? 3.0 : 4.5;
        // Only what is drawn: a part scrolled or clipped away shows its neighbours.
        const QRect visible = widget->visibleRegion().boundingRect();
        if (visible.height() < widget->height() * 3 / 5 || visible.width() < widget->width() * 3 / 5)
            continue;
        QRect area(widget->mapTo(&window, visible.topLeft()), visible.size());
        if (!qobject_cast<QLabel*>(widget))
            area.adjust(3, 3, -3, -3);
        area = QRect(QPoint(int(area.left() * scale), int(area.top() * scale)),
            QSize(int(area.width() * scale), int(area.height() * scale)))
                   .intersected(image.rect());
        if (area.width() < 2 || area.height() < 2)
            continue;
        QRgb background = 0;
        const double best = strongestContrast(image, area, background);
        EXPECT_GE(best, needed) << where << ": " << describeWidget(widget) << " on "
                                << QColor(background).name().toStdString();
    }
}

// A button disabled on purpose must not look like one that can be pressed: drawn enabled, it
// differs. (One disabled through its parent is the parent's matter.)
inline void expectVisiblyDisabled(QWidget& window, const std::string& where)
{
    for (QWidget* widget : textWidgets(window)) {
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (!button || !button->testAttribute(Qt::WA_ForceDisabled))
            continue;
        const QImage disabled = button->grab().toImage();
        button->setEnabled(true);
        const QImage enabled = button->grab().toImage();
        button->setEnabled(false);
        EXPECT_NE(disabled, enabled) << where << ": " << describeWidget(button) << " looks enabled while disabled";
    }
}

// Whether the control's edge is what sets it apart: the main window's input fields and full-width
// buttons, a push button with no fill of its own (drawn as an outline: the pixel a few steps inside
// its left edge is the one outside it), a frame whose style sheet draws the edge of a field or of
// the PIN dialog's key box, the square of every check box Qt's style draws, and a switch's track (only
// its end away from the knob, which may be any colour). Answers the box and its sides to sample.
struct ControlEdge {
    QRect box; // in the widget
    bool left = true, right = true, top = true, bottom = true;
};

inline std::optional<ControlEdge> controlEdge(QWidget& window, QWidget& widget, const QImage& image, qreal scale)
{
    if (auto* box = qobject_cast<QCheckBox*>(&widget)) {
        QStyleOptionButton option;
        option.initFrom(box);
        return ControlEdge { box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box) };
    }
    if (!widget.isEnabled())
        return std::nullopt;
    if (widget.inherits("orvo::ClassicSwitch")) {
        const QSize track = widget.sizeHint();
        const QRect box(QPoint((widget.width() - track.width()) / 2, (widget.height() - track.height()) / 2), track);
        const bool on = static_cast<QAbstractButton&>(widget).isChecked();
        return ControlEdge { box, on, !on, false, false };
    }
    if (widget.inherits("orvo::ClassicPlainField") || widget.inherits("orvo::ClassicPrimaryButton"))
        return ControlEdge { widget.rect() };
    // The box around the PIN dialog's field, and the box naming the key the PIN is for.
    if (qobject_cast<QFrame*>(&widget) && !qobject_cast<QLabel*>(&widget)
        && (widget.objectName() == QLatin1String("keyBox")
            || widget.findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly))
        && widget.styleSheet().contains(QStringLiteral("solid")))
        return ControlEdge { widget.rect() };
    auto* button = qobject_cast<QPushButton*>(&widget);
    if (!button || button->isFlat() || widget.width() < 12 || widget.height() < 12)
        return std::nullopt;
    const QPoint left = widget.mapTo(&window, QPoint(0, widget.height() / 2));
    const auto at = [&](QPoint point) { return QPoint(int(point.x() * scale), int(point.y() * scale)); };
    const QPoint inside = at(left + QPoint(5, 0));
    const QPoint outside = at(left - QPoint(2, 0));
    if (!image.rect().contains(inside) || !image.rect().contains(outside)
        || contrastRatio(image.pixel(inside), image.pixel(outside)) > 1.02)
        return std::nullopt;
    return ControlEdge { widget.rect() };
}

// The edges a person finds a control by stand out 3:1 from what lies around them (WCAG's non-text
// contrast), for the controls controlEdge names. At the middle of each side, the pixels just inside
// the control's box are held against the pixel two steps outside it. Disabled fields and buttons
// are left out, as WCAG leaves them; a disabled check box's square still stays 3:1, its words
// beside it being readable too.
inline void expectVisibleOutlines(QWidget& window, const std::string& where)
{
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal scale = image.width() / qreal(std::max(1, window.width()));
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window))
            continue;
        const std::optional<ControlEdge> edge = controlEdge(window, *widget, image, scale);
        if (!edge)
            continue;
        const QRect own = edge->box;
        // Only a control drawn whole: a part scrolled away shows its neighbours.
        if (own.isEmpty() || widget->visibleRegion().intersected(QRegion(own)) != QRegion(own))
            continue;
        const QRect box(widget->mapTo(&window, own.topLeft()), own.size());
        const QPoint middle = box.center();
        const struct {
            bool sampled;
            QPoint edge;
            QPoint inward;
        } sides[] = { { edge->left, { box.left(), middle.y() }, { 1, 0 } },
            { edge->right, { box.right(), middle.y() }, { -1, 0 } }, { edge->top, { middle.x(), box.top() }, { 0, 1 } },
            { edge->bottom, { middle.x(), box.bottom() }, { 0, -1 } } };
        for (const auto& side : sides) {
            if (!side.sampled)
                continue;
            const auto at = [&](QPoint point) { return QPoint(int(point.x() * scale), int(point.y() * scale)); };
            const QPoint outside = at(side.edge - 2 * side.inward);
            if (!image.rect().contains(outside))
                continue;
            double best = 1.0;
            for (int step = 0; step < 3; ++step) {
                const QPoint inside = at(side.edge + step * side.inward);
                if (image.rect().contains(inside))
                    best = std::max(best, contrastRatio(image.pixel(inside), image.pixel(outside)));
            }
            EXPECT_GE(best, 3.0) << where << ": the edge of " << describeWidget(widget) << " at " << side.edge.x()
                                 << "," << side.edge.y() << " on " << QColor(image.pixel(outside)).name().toStdString();
        }
    }
}

// A button shown as a symbol alone (no words: the PIN's eye, the refresh and gear symbols) is found
// by its symbol, which stands out 3:1 from the button's background as drawn: the commonest colour
// of the button's area is the background, the pixel furthest from it the symbol.
inline void expectVisibleSymbols(QWidget& window, const std::string& where)
{
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal scale = image.width() / qreal(std::max(1, window.width()));
    for (auto* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window) || !button->isEnabled() || button->icon().isNull()
            || !shownText(button).trimmed().isEmpty())
            continue;
        const QRect visible = button->visibleRegion().boundingRect();
        if (visible.size() != button->size())
            continue;
        const QRect own(button->mapTo(&window, QPoint(0, 0)), button->size());
        const QRect area = QRect(QPoint(int(own.left() * scale), int(own.top() * scale)),
            QSize(int(own.width() * scale), int(own.height() * scale)))
                               .intersected(image.rect());
        QRgb background = 0;
        const double best = strongestContrast(image, area, background);
        EXPECT_GE(best, 3.0) << where << ": the symbol of " << describeWidget(button) << " \""
                             << button->accessibleName().toStdString() << "\" on "
                             << QColor(background).name().toStdString();
    }
}

// Words: runs of letters, with the apostrophes Uzbek writes inside them ("o'z", "ko‘rinish").
inline QStringList wordsOf(const QString& text)
{
    // A run of letters glued to digits ("703fe1f6", "P12") is a serial or a format, not a word.
    static const QRegularExpression word(
        QStringLiteral("(?<![\\p{L}\\p{N}])\\p{L}+(?:['’ʻʼ`]\\p{L}+)*(?![\\p{L}\\p{N}])"));
    // Bytes written as "AC:DD:…" (serials, thumbprints) are data, not words.
    static const QRegularExpression bytes(
        QStringLiteral("(?<![\\p{L}\\p{N}])[0-9A-F]{2}(?=[:…])|(?<=[:…])[0-9A-F]{2}(?![\\p{L}\\p{N}])"));
    const QString plain = QString(text).replace(bytes, QStringLiteral(" "));
    QStringList words;
    for (auto it = word.globalMatch(plain); it.hasNext();) {
        const QString found = it.next().captured(0);
        if (found.size() > 1)
            words << found.toLower();
    }
    return words;
}

// Every word the tables give a language, with its month and day names.
inline const QSet<QString>& languageWords(AppLanguage language)
{
    static QHash<int, QSet<QString>> built;
    QSet<QString>& words = built[int(language)];
    if (!words.isEmpty())
        return words;
    const auto add = [&](std::string_view text) {
        for (const QString& w : wordsOf(QString::fromUtf8(text.data(), qsizetype(text.size()))))
            words.insert(w);
    };
    for (const auto rows : { Translations::table(), Translations::resourceTable() })
        for (const auto& row : rows)
            add(row.in(language));
    // A partial language that leaves a counted word out shows its English forms.
    for (const auto& row : Translations::pluralTable()) {
        for (const std::string_view form :
            row.forms[indexOf(language)][0].empty() ? row.forms[0] : row.forms[indexOf(language)])
            add(form);
    }
    const QLocale locale = LanguageService::locale(language);
    for (int i = 1; i <= 12; ++i)
        for (const auto format : { QLocale::LongFormat, QLocale::ShortFormat, QLocale::NarrowFormat }) {
            add(locale.monthName(i, format).toStdString());
            add(locale.standaloneMonthName(i, format).toStdString());
        }
    for (int i = 1; i <= 7; ++i)
        add(locale.dayName(i, QLocale::ShortFormat).toStdString());
    add(locale.amText().toStdString());
    add(locale.pmText().toStdString());
    // The units the locale writes sizes in (a file list's sizes).
    for (const qint64 bytes : { qint64(1), qint64(12), qint64(2600), qint64(3) << 20, qint64(5) << 30 })
        add(locale.formattedDataSize(bytes).toStdString());
    return words;
}

// Each word of each shown text is the language's or data's (`data`: names of tokens and
// certificates, origins, bank names, the product's name, the languages' own names, and the labels
// shown as they stand in every language).
inline void expectInLanguage(QWidget& window, AppLanguage language, const QSet<QString>& data, const std::string& where)
{
    const QSet<QString>& own = languageWords(language);
    std::vector<QString> texts;
    if (window.isWindow() && !window.windowTitle().isEmpty())
        texts.push_back(window.windowTitle());
    for (QWidget* widget : textWidgets(window)) {
        // A value shown for copying is the data's own (a certificate's fields, the trusted origins).
        if (qobject_cast<QTextEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget))
            continue;
        const QString text = shownText(widget);
        for (const QString& word : wordsOf(text)) {
            if (own.contains(word) || data.contains(word))
                continue;
            ADD_FAILURE() << where << ": \"" << word.toStdString() << "\" in " << describeWidget(widget)
                          << " is not in the " << rawValue(language) << " table";
        }
    }
    for (const QString& title : texts)
        for (const QString& word : wordsOf(title))
            if (!own.contains(word) && !data.contains(word))
                ADD_FAILURE() << where << ": \"" << word.toStdString() << "\" in the window title \""
                              << title.toStdString() << "\" is not in the " << rawValue(language) << " table";
    // What a screen reader says and a tooltip shows is read in the language too (a symbol button has
    // no other words).
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window))
            continue;
        for (const QString& said : { widget->accessibleName(), widget->accessibleDescription(), widget->toolTip() })
            for (const QString& word : wordsOf(said))
                if (!own.contains(word) && !data.contains(word))
                    ADD_FAILURE() << where << ": \"" << word.toStdString() << "\" said for "
                                  << widget->metaObject()->className() << " " << widget->objectName().toStdString()
                                  << " (\"" << said.toStdString() << "\") is not in the " << rawValue(language)
                                  << " table";
    }
}

// The same for the cells of an item view in `columns` (a file list's sizes and dates), the rows
// under its root.
inline void expectCellsInLanguage(const QAbstractItemView& view, std::initializer_list<int> columns,
    AppLanguage language, const QSet<QString>& data, const std::string& where)
{
    const QSet<QString>& own = languageWords(language);
    const QAbstractItemModel* model = view.model();
    ASSERT_TRUE(model) << where;
    for (int row = 0; row < model->rowCount(view.rootIndex()); ++row)
        for (const int column : columns) {
            const QString text = model->index(row, column, view.rootIndex()).data().toString();
            for (const QString& word : wordsOf(text))
                if (!own.contains(word) && !data.contains(word))
                    ADD_FAILURE() << where << ": \"" << word.toStdString() << "\" in the cell \"" << text.toStdString()
                                  << "\" is not in the " << rawValue(language) << " table";
        }
}

// The words of data texts, for expectInLanguage.
inline QSet<QString> dataWords(std::initializer_list<std::string_view> texts)
{
    QSet<QString> words;
    for (const auto text : texts)
        for (const QString& w : wordsOf(QString::fromUtf8(text.data(), qsizetype(text.size()))))
            words.insert(w);
    return words;
}

} // namespace orvo::test
