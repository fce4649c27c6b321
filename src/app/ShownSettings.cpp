#include "app/ShownSettings.h"

#include "core/Overloaded.h"
#include "platform/AppConfig.h"

#include <algorithm>
#include <array>

namespace orvo
{

namespace
{

// No setting is shown this way yet: the servers', the appearance and the language have controls
// of their own.
constexpr std::array<ShownSetting, 0> rows {};

} // namespace

std::span<const ShownSetting> shownSettings()
{
    return rows;
}

ShownSettingsModel::ShownSettingsModel(std::span<const ShownSetting> rows, SettingsStore& store, QObject* parent)
    : QObject(parent)
    , rows_(rows)
    , store_(store)
{
}

ShownValue ShownSettingsModel::value(std::size_t row) const
{
    if (row >= rows_.size())
        return {};
    return std::visit([this](const auto* record) -> ShownValue { return store_.read(*record); }, rows_[row].record);
}

bool ShownSettingsModel::setValue(std::size_t row, const ShownValue& value)
{
    if (row >= rows_.size())
        return false;
    const bool stored = std::visit(
        Overloaded {
            [&](const Settings::Flag* record) {
                const auto* on = std::get_if<bool>(&value);
                if (on)
                    store_.write(*record, *on);
                return on != nullptr;
            },
            [&](const Settings::Number* record) {
                const auto* number = std::get_if<std::int64_t>(&value);
                if (!number || !record->range.contains(*number))
                    return false;
                store_.write(*record, *number);
                return true;
            },
            [&](const Settings::Text* record) {
                const auto* text = std::get_if<std::string>(&value);
                if (text)
                    store_.write(*record, *text);
                return text != nullptr;
            },
            [&](const Settings::Choice* record) {
                const auto* text = std::get_if<std::string>(&value);
                if (!text || std::find(record->allowed.begin(), record->allowed.end(), *text) == record->allowed.end())
                    return false;
                store_.write(*record, *text);
                return true;
            },
        },
        rows_[row].record);
    emit changed(row);
    return stored;
}

} // namespace orvo

#include "moc_ShownSettings.cpp"
