// The settings the settings screens show, one row each, and the view model every such control
// reads and writes through. Both screens build the rows' controls from this table: the servers'
// switches and ports in their own groups and look, any other row in a card of plain controls.
// Settings with a control of their own (the trusted pages, the appearance, the language) are built
// by hand over SettingsSheetModel, AppearanceSettings and LanguageService.
#pragma once

#include "platform/Settings.h"

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvo
{

class APIServerControl;
class SettingsStore;

// Where a row's control sits. The servers' groups are drawn by each screen in its own look: a
// Flag is a switch with its note, a Number a field with its default (the sheet's ports). A
// `common` row is built alike on both screens by shownSettingsControls, in a card of its own.
enum class ShownGroup { apiServer, ports, security, common };

// What a row's control does besides storing its value.
enum class ShownEffect {
    // Stored; read where it is used.
    stored,
    // On starts both servers, off stops them (APIServerControl::setAPIEnabled).
    serversOnOff,
    // A port the servers take at their next start: the sheet offers to restart them.
    serverPort,
    // Shown, never changed on the screens (the settings file changes it): a control that is off,
    // or a number as text.
    shownOnly,
};

// The screens a row is shown on: the main window's settings screen (the panel) and the sheet.
enum class ShownOn { both, panel, sheet };

struct ShownSetting {
    // The control follows the record's type: a Flag a check box, a Number a spin box over its
    // range, a Text a line edit, a Choice a list of its values. Named by the record's key.
    std::variant<const Settings::Flag*, const Settings::Number*, const Settings::Text*, const Settings::Choice*> record;
    // English, translated where shown: a row of Translations.cpp. A switch's accessible name too.
    std::string_view label;
    ShownGroup group = ShownGroup::common;
    ShownEffect effect = ShownEffect::stored;
    ShownOn on = ShownOn::both;
    // Under the label of a switch, in smaller words; empty for none.
    std::string_view note = {};
    // The panel's note where it says more than the sheet's; empty for `note`.
    std::string_view panelNote = {};
    // Its note is a warning, drawn in the warning colour.
    bool warns = false;
    // Shown only while this flag is on, below the flag's row.
    const Settings::Flag* under = nullptr;

    std::string_view key() const
    {
        return std::visit([](const auto* entry) { return entry->key; }, record);
    }
    bool shownOn(ShownOn screen) const { return on == ShownOn::both || on == screen; }
    std::string_view noteOn(ShownOn screen) const
    {
        return screen == ShownOn::panel && !panelNote.empty() ? panelNote : note;
    }
};

// The rows the screens build, in the order shown.
std::span<const ShownSetting> shownSettings();

// A value of a shown setting, of its record's type (a Choice's is one of its values).
using ShownValue = std::variant<bool, std::int64_t, std::string>;

class ShownSettingsModel : public QObject
{
    Q_OBJECT
public:
    ShownSettingsModel(std::span<const ShownSetting> rows, SettingsStore& store, QObject* parent = nullptr);
    // A `serversOnOff` row goes through the servers' control, which starts or stops them.
    ShownSettingsModel(
        std::span<const ShownSetting> rows, SettingsStore& store, APIServerControl& servers, QObject* parent = nullptr);

    std::span<const ShownSetting> rows() const { return rows_; }
    // The row's stored value, else its default.
    ShownValue value(std::size_t row) const;
    // The row of a key, or rows().size() when none has it.
    std::size_t rowOf(std::string_view key) const;
    // Stores a value of the row's type, a number within the range, a choice among the values;
    // refuses (false) anything else, and any value of a `shownOnly` row, and leaves the setting
    // as it was. `changed` follows either way, so that a control showing a refused value shows
    // the stored one again.
    bool setValue(std::size_t row, const ShownValue& value);

signals:
    void changed(std::size_t row);

private:
    std::span<const ShownSetting> rows_;
    SettingsStore& store_;
    APIServerControl* servers_ = nullptr;
};

} // namespace orvo
