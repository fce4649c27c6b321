/*
 * Defines the fixed table of rows the settings screens build, and the model that reads and writes
 * those rows through a SettingsStore. Each row points at a typed settings record. value() and
 * setValue() pick their handling from that record's type with std::visit. setValue sends a servers
 * on/off flag through APIServerControl when one was given. Every setValue call on an existing row
 * emits changed(row), whether or not anything was stored.
 */
#include "app/ShownSettings.h"

#include "app/APIServerControl.h"
#include "core/Overloaded.h"
#include "platform/SettingsStore.h"

#include <algorithm>
#include <array>

namespace orvo
{

namespace
{

using enum ShownGroup;
using enum ShownEffect;

// clang-format off
constexpr std::array rows {
    ShownSetting { .record = &Settings::apiServerEnabled, .label = "Enable API Server", .group = apiServer,
        .effect = serversOnOff, .note = "Allow external applications to access token operations" },
    // Beside "Start at login" this switch reads like the same thing: the panel's note says what it is.
    ShownSetting { .record = &Settings::autoStartAPI, .label = "Auto-start on launch", .group = apiServer,
        .note = "Start API servers when application launches",
        .panelNote = "Remembered only: the servers start with the agent whenever the API server is enabled.",
        .under = &Settings::apiServerEnabled },
    ShownSetting { .record = &Settings::httpPort, .label = "HTTP Port:", .group = ports, .effect = serverPort,
        .on = ShownOn::sheet },
    // Shown beside the others; the settings file changes it.
    ShownSetting { .record = &Settings::httpsPort, .label = "HTTPS Port:", .group = ports, .effect = shownOnly,
        .on = ShownOn::sheet },
    ShownSetting { .record = &Settings::wsPort, .label = "WebSocket Port:", .group = ports, .effect = serverPort,
        .on = ShownOn::sheet },
    ShownSetting { .record = &Settings::allowRemoteConnections, .label = "Allow remote connections",
        .group = security, .effect = shownOnly, .on = ShownOn::sheet,
        .note = "Warning: This may expose sensitive operations", .warns = true },
};
// clang-format on

} // namespace

// A span over the namespace-scope table, which lives for the whole program.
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

// Delegates to the store-only constructor, then keeps the servers control. Without it, servers_
// stays null and a serversOnOff flag is written straight to the store.
ShownSettingsModel::ShownSettingsModel(
    std::span<const ShownSetting> rows, SettingsStore& store, APIServerControl& servers, QObject* parent)
    : ShownSettingsModel(rows, store, parent)
{
    servers_ = &servers;
}

// Linear search by record key. The distance from begin equals rows_.size() when no row matches;
// for example, it is 6 for an unknown key with the shown table's six rows.
std::size_t ShownSettingsModel::rowOf(std::string_view key) const
{
    return std::size_t(std::find_if(rows_.begin(), rows_.end(), [key](const ShownSetting& row) {
        return row.key() == key;
    }) - rows_.begin());
}

ShownValue ShownSettingsModel::value(std::size_t row) const
{
    // An out-of-range row yields a default-constructed ShownValue, which holds false.
    if (row >= rows_.size())
        return {};
    // The generic lambda calls store_.read for whichever record type the row holds, and the result
    // converts to the matching alternative of ShownValue.
    return std::visit([this](const auto* record) -> ShownValue { return store_.read(*record); }, rows_[row].record);
}

bool ShownSettingsModel::setValue(std::size_t row, const ShownValue& value)
{
    if (row >= rows_.size())
        return false;
    // Nothing is written, but changed still fires so the control redraws the stored value.
    if (rows_[row].effect == ShownEffect::shownOnly) {
        emit changed(row);
        return false;
    }
    const bool stored = std::visit(
        Overloaded {
            [&](const Settings::Flag* record) {
                // A value of any alternative other than bool is refused. With a servers control, a
                // serversOnOff bool goes to setAPIEnabled instead of the store.
                const auto* on = std::get_if<bool>(&value);
                if (on && servers_ && rows_[row].effect == ShownEffect::serversOnOff)
                    servers_->setAPIEnabled(*on);
                else if (on)
                    store_.write(*record, *on);
                return on != nullptr;
            },
            [&](const Settings::Number* record) {
                const auto* number = std::get_if<std::int64_t>(&value);
                // The record's range decides the bounds. A value outside it, or a value that is
                // not an integer, returns false and nothing is written.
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
                // Only one of the record's allowed strings is stored. Any other text, or a value
                // that is not a string, is refused.
                if (!text || std::find(record->allowed.begin(), record->allowed.end(), *text) == record->allowed.end())
                    return false;
                store_.write(*record, *text);
                return true;
            },
        },
        rows_[row].record);
    // Emitted after any write for every record type, so listeners read the new value inside their
    // handler.
    emit changed(row);
    return stored;
}

} // namespace orvo

#include "moc_ShownSettings.cpp"
