#include "app/AppearanceSettings.h"

#include "platform/AppConfig.h"

#include <QString>

namespace orvo
{

std::string_view rawValue(AppearancePreference preference)
{
    switch (preference) {
    case AppearancePreference::system:
        break;
    case AppearancePreference::light:
        return "light";
    case AppearancePreference::dark:
        return "dark";
    }
    return "system";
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
    const std::string raw = AppConfig::textValue(settingsKey, rawValue(AppearancePreference::system));
    return appearanceFromRaw(raw).value_or(AppearancePreference::system);
}

void AppearanceSettings::setPreference(AppearancePreference preference)
{
    const std::string_view raw = rawValue(preference);
    SettingsStore::shared().setValue(settingsKey, QString::fromUtf8(raw.data(), qsizetype(raw.size())));
    emit changed(preference);
}

} // namespace orvo
