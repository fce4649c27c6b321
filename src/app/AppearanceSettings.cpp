/*
 * Maps the appearance choice to and from its raw text through the settings catalogue, and reads
 * and writes it in the shared store, emitting changed() on each write.
 */
#include "app/AppearanceSettings.h"

#include "platform/SettingsStore.h"

#include <QString>

namespace orvo
{

std::string_view rawValue(AppearancePreference preference)
{
    // The catalogue lists the values in the order of the enumeration.
    static_assert(Settings::appearances.size() == allAppearances.size());
    const auto index = std::size_t(preference);
    // An index past the catalogue, which only a value cast outside the enumeration gives, falls
    // back to the first entry.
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
    // Announced on every write, even of the value already stored.
    SettingsStore::shared().write(Settings::classicAppearance, rawValue(preference));
    emit changed(preference);
}

} // namespace orvo

#include "moc_AppearanceSettings.cpp"
