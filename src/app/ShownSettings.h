// The settings both settings screens show with a control of their type, one row each, and the
// view model every such control reads and writes through. Settings with a control of their own
// (the servers' switches and ports, the trusted pages, the appearance, the language) are built by
// hand over APIServerControl, SettingsSheetModel, AppearanceSettings and LanguageService.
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

class SettingsStore;

struct ShownSetting {
    // The control follows the record's type: a Flag a check box, a Number a spin box over its
    // range, a Text a line edit, a Choice a list of its values.
    std::variant<const Settings::Flag*, const Settings::Number*, const Settings::Text*, const Settings::Choice*> record;
    // English, translated where shown: a row of Translations.cpp.
    std::string_view label;
};

// The rows both screens build, in the order shown; none today.
std::span<const ShownSetting> shownSettings();

// A value of a shown setting, of its record's type (a Choice's is one of its values).
using ShownValue = std::variant<bool, std::int64_t, std::string>;

class ShownSettingsModel : public QObject
{
    Q_OBJECT
public:
    ShownSettingsModel(std::span<const ShownSetting> rows, SettingsStore& store, QObject* parent = nullptr);

    std::span<const ShownSetting> rows() const { return rows_; }
    // The row's stored value, else its default.
    ShownValue value(std::size_t row) const;
    // Stores a value of the row's type, a number within the range, a choice among the values;
    // refuses (false) anything else and leaves the setting as it was. `changed` follows either
    // way, so that a control showing a refused value shows the stored one again.
    bool setValue(std::size_t row, const ShownValue& value);

signals:
    void changed(std::size_t row);

private:
    std::span<const ShownSetting> rows_;
    SettingsStore& store_;
};

} // namespace orvo
