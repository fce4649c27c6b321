// The controls of the shown settings (app/ShownSettings.h) that both settings screens build from
// the one table: per row its label and the control its record's type asks for, each named by the
// setting's key. Every change goes through the model; a control shows what the model holds.
#pragma once

#include <QString>
#include <functional>
#include <string_view>

class QWidget;

namespace orvo
{

class ShownSettingsModel;

// Null when the model has no rows.
QWidget* shownSettingsControls(
    ShownSettingsModel& model, const std::function<QString(std::string_view)>& translate, QWidget* parent);

} // namespace orvo
