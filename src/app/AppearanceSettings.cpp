#include "app/AppearanceSettings.h"

#include "platform/AppConfig.h"

#include <QColor>
#include <QPalette>
#include <QString>
#include <QStyle>
#include <QWidget>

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
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(30, 30, 32));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Base, QColor(44, 44, 46));
        dark.setColor(QPalette::AlternateBase, QColor(54, 54, 56));
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::Button, QColor(58, 58, 60));
        dark.setColor(QPalette::ButtonText, Qt::white);
        dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        dark.setColor(QPalette::PlaceholderText, QColor(152, 152, 157));
        dark.setColor(QPalette::ToolTipBase, QColor(44, 44, 46));
        dark.setColor(QPalette::ToolTipText, Qt::white);
        dark.setColor(QPalette::Mid, QColor(84, 84, 88));
        dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(152, 152, 157));
        dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(152, 152, 157));
        window.setPalette(dark);
        return;
    }
    }
}

} // namespace orvo
