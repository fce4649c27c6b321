#include "ui/shell/WindowAppearance.h"

#include "app/AppearanceSettings.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace orvo
{

namespace
{

double luminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour furthest from `ink` towards `back` that still stands out `wanted`:1 from `back`.
QColor towards(const QColor& ink, const QColor& back, double wanted)
{
    QColor chosen = ink;
    for (int step = 1; step < 20; ++step) {
        const double t = step / 20.0;
        const QColor mixed = QColor::fromRgbF(float(ink.redF() + (back.redF() - ink.redF()) * t),
            float(ink.greenF() + (back.greenF() - ink.greenF()) * t),
            float(ink.blueF() + (back.blueF() - ink.blueF()) * t));
        if (contrast(mixed, back) < wanted)
            break;
        chosen = mixed;
    }
    return chosen;
}

// Disabled words that still read at 4.5:1 (a margin kept for the shading of buttons) yet look
// unlike enabled ones: the enabled colour moved towards what lies under it only as far as that
// allows. A style's own disabled grey reads at 2:1.
void readableDisabledText(QPalette& palette)
{
    constexpr double wanted = 5.0;
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> roles[] = { { QPalette::ButtonText, QPalette::Button },
        { QPalette::WindowText, QPalette::Window }, { QPalette::Text, QPalette::Base } };
    for (const auto& [text, under] : roles) {
        const QColor ink = palette.color(QPalette::Active, text);
        const QColor back = palette.color(QPalette::Disabled, under);
        palette.setColor(QPalette::Disabled, text, towards(ink, back, wanted));
    }
}

// Qt's style draws a check box's square in the window's colour a shade darker, 1.2:1 to 1.6:1
// from the window in either appearance: its edge is drawn again in the window's text colour moved
// towards the window, 4.5:1 from it while the box can be ticked, 3.3:1 once disabled (plainly
// fainter, still found). The palette is the box's own at each paint, so a new appearance or the
// box being disabled shows at once.
class OutlinedIndicatorStyle : public QProxyStyle
{
public:
    void drawPrimitive(
        PrimitiveElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override
    {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        // The keyboard's focus keeps the style's highlighted edge.
        const bool focusShown
            = option->state.testFlag(State_HasFocus) && option->state.testFlag(State_KeyboardFocusChange);
        if (element != PE_IndicatorCheckBox || focusShown)
            return;
        const bool enabled = option->state.testFlag(State_Enabled);
        const QColor window = option->palette.color(QPalette::Window);
        const QColor edge = towards(option->palette.color(QPalette::WindowText), window, enabled ? 4.5 : 3.3);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(edge, 1));
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

} // namespace

void outlineIndicator(QWidget& box)
{
    // One style for every box, ended with the application.
    static QPointer<QStyle> shared;
    if (!shared) {
        shared = new OutlinedIndicatorStyle;
        shared->setParent(QCoreApplication::instance());
    }
    box.setStyle(shared);
}

namespace
{

constexpr const char* chosenMark = "orvoChosenAppearance";

// Qt gives a widget under a style sheet the application's palette (the desktop's), whatever its
// window's: in a window given the chosen appearance, each such widget takes the chosen palette
// again for every role its style sheet leaves alone, once polished, put in its window or shown, and
// whenever its palette is set anew.
class StyleSheetPalettes : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
        case QEvent::PaletteChange:
        // A widget polished before it was put in its window (an item view's row) is seen again
        // once there.
        case QEvent::ParentChange:
        case QEvent::Show:
            break;
        default:
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->testAttribute(Qt::WA_StyleSheet) || !widget->window()->property(chosenMark).toBool())
            return false;
        const QPalette current = widget->palette();
        QPalette repaired = current.resolve(chosenPalette(*widget->window()));
        // Every role marked as set, or Qt would fill the unmarked ones from the application's again.
        repaired.setResolveMask(~QPalette::ResolveMask(0));
        if (repaired != current)
            widget->setPalette(repaired);
        return false;
    }
};

} // namespace

QPalette chosenPalette(const QWidget& window)
{
    switch (AppearanceSettings().preference()) {
    case AppearancePreference::system:
        break;
    case AppearancePreference::light: {
        QPalette light = window.style()->standardPalette();
        // Every role marked as set: a role left unset is inherited from the application's
        // palette, which a dark desktop makes dark (white words on the light window).
        for (int group = 0; group < QPalette::NColorGroups; ++group) {
            for (int role = 0; role < QPalette::NColorRoles; ++role) {
                const auto colourGroup = QPalette::ColorGroup(group);
                const auto colourRole = QPalette::ColorRole(role);
                if (colourRole != QPalette::NoRole)
                    light.setBrush(colourGroup, colourRole, light.brush(colourGroup, colourRole));
            }
        }
        readableDisabledText(light);
        return light;
    }
    case AppearancePreference::dark: {
        // Each colour and the roles it fills, in every colour group.
        struct Fill {
            QColor colour;
            std::initializer_list<QPalette::ColorRole> roles;
        };
        const Fill fills[] = {
            { QColor(30, 30, 32), { QPalette::Window } },
            { QColor(44, 44, 46), { QPalette::Base, QPalette::ToolTipBase } },
            { QColor(54, 54, 56), { QPalette::AlternateBase } },
            { QColor(58, 58, 60), { QPalette::Button } },
            { QColor(84, 84, 88), { QPalette::Mid } },
            { QColor(10, 132, 255), { QPalette::Highlight } },
            { QColor(152, 152, 157), { QPalette::PlaceholderText } },
            { Qt::white,
                { QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText,
                    QPalette::ToolTipText } },
        };
        QPalette dark;
        for (const Fill& fill : fills) {
            for (const QPalette::ColorRole role : fill.roles)
                dark.setColor(QPalette::All, role, fill.colour);
        }
        readableDisabledText(dark);
        return dark;
    }
    }
    return QApplication::palette(&window);
}

void applyAppearance(QWidget& window)
{
    if (AppearanceSettings().preference() == AppearancePreference::system)
        return;
    window.setPalette(chosenPalette(window));
    window.setProperty(chosenMark, true);
    static QPointer<StyleSheetPalettes> repair;
    if (!repair && QCoreApplication::instance()) {
        repair = new StyleSheetPalettes(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(repair);
    }
}

int widthForTitle(const QWidget& window)
{
    // A title is centred between the bar's icon and its buttons: room for three buttons on each side.
    constexpr int barParts = 2 * 60;
    QFont bold = window.font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(window.windowTitle()) + barParts;
}

} // namespace orvo
