#include "app/AppearanceSettings.h"

#include "platform/AppConfig.h"

#include <QColor>
#include <QPalette>
#include <QString>
#include <QStyle>
#include <QWidget>
#include <tuple>

namespace orvo
{

std::string_view rawValue(AppearancePreference preference)
{
    // The catalogue lists the values in the order of the enumeration.
    static_assert(Settings::appearances.size() == allAppearances.size());
    const auto index = std::size_t(preference);
    return index < Settings::appearances.size() ? Settings::appearances[index] : Settings::appearances.front();
}

std::optional<AppearancePreference> appearanceFromRaw(std::string_view raw)
{
    for (const AppearancePreference preference : allAppearances) {
        if (rawValue(preference) == raw)
            return preference;
    }
    return std::nullopt;
}

AppearanceSettings::AppearanceSettings(QObject* parent)
    : QObject(parent)
{
}

AppearancePreference AppearanceSettings::preference() const
{
    const std::string raw = SettingsStore::shared().read(Settings::classicAppearance);
    return appearanceFromRaw(raw).value_or(AppearancePreference::system);
}

void AppearanceSettings::setPreference(AppearancePreference preference)
{
    SettingsStore::shared().write(Settings::classicAppearance, rawValue(preference));
    emit changed(preference);
}

void applyAppearance(QWidget& window)
{
    switch (AppearanceSettings().preference()) {
    case AppearancePreference::system:
        return;
    case AppearancePreference::light:
        window.setPalette(window.style()->standardPalette());
        return;
    case AppearancePreference::dark: {
        // clang-format off
        static const std::tuple<QPalette::ColorGroup, QPalette::ColorRole, QColor> darkColors[] = {
            { QPalette::All,      QPalette::Window,          QColor(30, 30, 32) },
            { QPalette::All,      QPalette::WindowText,      Qt::white },
            { QPalette::All,      QPalette::Base,            QColor(44, 44, 46) },
            { QPalette::All,      QPalette::AlternateBase,   QColor(54, 54, 56) },
            { QPalette::All,      QPalette::Text,            Qt::white },
            { QPalette::All,      QPalette::Button,          QColor(58, 58, 60) },
            { QPalette::All,      QPalette::ButtonText,      Qt::white },
            { QPalette::All,      QPalette::Highlight,       QColor(10, 132, 255) },
            { QPalette::All,      QPalette::HighlightedText, Qt::white },
            { QPalette::All,      QPalette::PlaceholderText, QColor(152, 152, 157) },
            { QPalette::All,      QPalette::ToolTipBase,     QColor(44, 44, 46) },
            { QPalette::All,      QPalette::ToolTipText,     Qt::white },
            { QPalette::All,      QPalette::Mid,             QColor(84, 84, 88) },
            { QPalette::Disabled, QPalette::ButtonText,      QColor(152, 152, 157) },
            { QPalette::Disabled, QPalette::WindowText,      QColor(152, 152, 157) },
        };
        // clang-format on
        QPalette dark;
        for (const auto& [group, role, colour] : darkColors)
            dark.setColor(group, role, colour);
        window.setPalette(dark);
        return;
    }
    }
}

} // namespace orvo

#include "moc_AppearanceSettings.cpp"
