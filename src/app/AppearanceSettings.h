// The window's appearance choice (system, light or dark), kept in the settings under
// Settings::classicAppearance and written through one object, so that the window restyles at once.
#pragma once

#include <QObject>
#include <array>
#include <optional>
#include <string_view>

namespace orvo
{

enum class AppearancePreference { system, light, dark };

inline constexpr std::array<AppearancePreference, 3> allAppearances
    = { AppearancePreference::system, AppearancePreference::light, AppearancePreference::dark };

// "system", "light", "dark".
std::string_view rawValue(AppearancePreference preference);
// Exactly one of the three raw values (case-sensitive), else absent.
std::optional<AppearancePreference> appearanceFromRaw(std::string_view raw);

class AppearanceSettings : public QObject
{
    Q_OBJECT
public:
    explicit AppearanceSettings(QObject* parent = nullptr);

    // The stored choice; an absent key or an unknown value counts as system.
    AppearancePreference preference() const;
    // Stores the raw value and announces it.
    void setPreference(AppearancePreference preference);

signals:
    void changed(orvo::AppearancePreference preference);
};

} // namespace orvo
