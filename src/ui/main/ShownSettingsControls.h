// The controls of the shown settings (app/ShownSettings.h) outside the servers' groups, which both
// settings screens build alike from the one table: per row its label and the control its record's
// type asks for, each named by the setting's key. Every change goes through the model; a control
// shows what the model holds.
#pragma once

#include <QString>
#include <functional>
#include <string_view>

class QWidget;

namespace orvo
{

class ShownSettingsModel;
enum class ShownOn;

// The model's `common` rows shown on the screen; null when there are none.
QWidget* shownSettingsControls(ShownSettingsModel& model, ShownOn screen,
    const std::function<QString(std::string_view)>& translate, QWidget* parent);

} // namespace orvo
