// The user's settings: a persistent INI file, then an in-memory table of registered defaults.
#pragma once

#include "platform/Settings.h"

#include <QVariant>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

namespace orvo
{

// The settings store; safe to use from any thread.
class SettingsStore
{
public:
    static SettingsStore& shared();

    // $ORVO_SETTINGS_FILE, else OrvoTokenManager.conf in Paths::configuration(). Throws
    // Paths::PathsError when there is no private home for it.
    static std::string defaultFilePath();

    // Points the store at another file (tests, a second profile). Registered defaults stay.
    // The file is created 0600 (and its default folder 0700); throws Paths::PathsError when it
    // cannot be kept private.
    void useFile(const std::string& path);
    std::string filePath() const;

    // The persistent value, else the registered one.
    std::optional<QVariant> value(std::string_view key) const;
    // A catalogue entry's value: the persistent one, else the registered one, else its default.
    bool read(const Settings::Flag& setting) const;
    // Refuses (and logs) a value outside the range or not a number; the default stands in.
    std::int64_t read(const Settings::Number& setting) const;
    std::string read(const Settings::Text& setting) const;
    // A text not allowed reads as the default.
    std::string read(const Settings::Choice& setting) const;
    // Trimmed, without empty items; a single text may list its items separated by commas.
    std::vector<std::string> read(const Settings::TextList& setting) const;
    void write(const Settings::Flag& setting, bool value);
    void write(const Settings::Number& setting, std::int64_t value);
    void write(const Settings::Text& setting, std::string_view value);
    void write(const Settings::Choice& setting, std::string_view value);
    bool hasPersistentValue(std::string_view key) const;
    void setValue(std::string_view key, const QVariant& value);
    void remove(std::string_view key);
    void sync();

    void registerDefault(std::string_view key, const QVariant& value);
    void clearRegisteredDefaults();

private:
    SettingsStore();
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    std::map<std::string, QVariant, std::less<>> registered_;
};

} // namespace orvo
