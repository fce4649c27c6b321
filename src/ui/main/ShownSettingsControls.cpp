/*
 * Builds, for one settings screen, a form of the model's common rows shown there. controlOf picks
 * a control by the type of each row's record, wires its edit signal to model.setValue, and returns
 * a closure that shows a value. shownSettingsControls lays out the controls and keeps those
 * closures, indexed by row, in a shared vector. The model's changed signal reads that vector to
 * push values back, so a control shows the model's value once when built and again after every
 * change.
 */
#include "ui/main/ShownSettingsControls.h"

#include "app/ShownSettings.h"
#include "core/Overloaded.h"
#include "ui/shell/WindowAppearance.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace orvo
{

namespace
{

QString toQString(std::string_view text)
{
    // The size is passed explicitly because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Shows the model's value of the row in its control.
using Refresh = std::function<void(const ShownValue&)>;

// The control of one row, connected to write through the model, and how it shows a value.
std::pair<QWidget*, Refresh> controlOf(ShownSettingsModel& model, std::size_t row,
    const std::function<QString(std::string_view)>& translate, QWidget* parent)
{
    const ShownSetting& shown = model.rows()[row];
    // One branch per record type; each returns the new control and its refresh closure.
    return std::visit(
        Overloaded {
            [&](const Settings::Flag*) -> std::pair<QWidget*, Refresh> {
                auto* box = new QCheckBox(translate(shown.label), parent);
                outlineIndicator(*box);
                // toggled, not clicked: a screen reader's Toggle action checks the box without a click.
                QObject::connect(box, &QCheckBox::toggled, &model, [&model, row](bool on) { model.setValue(row, on); });
                return { box, [box](const ShownValue& value) {
                            // Without the blocker, setChecked would emit toggled and write the
                            // same value back into the model.
                            const QSignalBlocker quiet(box);
                            box->setChecked(std::get<bool>(value));
                        } };
            },
            [&](const Settings::Number* record) -> std::pair<QWidget*, Refresh> {
                auto* spin = new QSpinBox(parent);
                // QSpinBox only takes int, so the 64-bit range is clamped; a maximum of 2^40
                // becomes 2147483647.
                constexpr std::int64_t least = std::numeric_limits<int>::min();
                constexpr std::int64_t most = std::numeric_limits<int>::max();
                spin->setRange(
                    int(std::clamp(record->range.min, least, most)), int(std::clamp(record->range.max, least, most)));
                // The value is written once, on Return or loss of focus, rather than on every
                // keystroke.
                QObject::connect(spin, &QSpinBox::editingFinished, &model,
                    [&model, row, spin] { model.setValue(row, std::int64_t(spin->value())); });
                return { spin, [spin](const ShownValue& value) {
                            const QSignalBlocker quiet(spin);
                            spin->setValue(int(std::get<std::int64_t>(value)));
                        } };
            },
            [&](const Settings::Text*) -> std::pair<QWidget*, Refresh> {
                auto* field = new QLineEdit(parent);
                QObject::connect(field, &QLineEdit::editingFinished, &model,
                    [&model, row, field] { model.setValue(row, field->text().toStdString()); });
                return { field, [field](const ShownValue& value) {
                            field->setText(QString::fromStdString(std::get<std::string>(value)));
                        } };
            },
            [&](const Settings::Choice* record) -> std::pair<QWidget*, Refresh> {
                auto* list = new QComboBox(parent);
                // Item text is translated for display; item data keeps the untranslated allowed
                // value, which is what is written and looked up.
                for (const std::string_view allowed : record->allowed)
                    list->addItem(translate(allowed), toQString(allowed));
                // activated fires only on a user's choice, not on setCurrentIndex, so refreshing
                // never echoes back into the model.
                QObject::connect(list, &QComboBox::activated, &model, [&model, row, list](int index) {
                    model.setValue(row, list->itemData(index).toString().toStdString());
                });
                return { list, [list](const ShownValue& value) {
                            // findData gives -1 for a value not in the list, which leaves nothing
                            // selected.
                            list->setCurrentIndex(list->findData(QString::fromStdString(std::get<std::string>(value))));
                        } };
            },
        },
        shown.record);
}

} // namespace

QWidget* shownSettingsControls(ShownSettingsModel& model, ShownOn screen,
    const std::function<QString(std::string_view)>& translate, QWidget* parent)
{
    // A row is built only when it is in the common group and shown on this screen.
    const auto built = [&model, screen](std::size_t row) {
        const ShownSetting& shown = model.rows()[row];
        return shown.group == ShownGroup::common && shown.shownOn(screen);
    };
    bool any = false;
    // This first pass only decides whether any row qualifies, so that no widget is created when
    // the answer is null.
    for (std::size_t row = 0; row < model.rows().size(); ++row)
        any = any || built(row);
    if (!any)
        return nullptr;
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("shownSettings"));
    auto* form = new QFormLayout(holder);
    form->setContentsMargins(0, 0, 0, 0);
    // Per row of the model, how its control shows a value; none for a row not built here.
    auto refreshes = std::make_shared<std::vector<Refresh>>(model.rows().size());
    for (std::size_t row = 0; row < model.rows().size(); ++row) {
        if (!built(row))
            continue;
        auto [control, refresh] = controlOf(model, row, translate, holder);
        const ShownSetting& shown = model.rows()[row];
        control->setObjectName(toQString(shown.key()));
        // A check box carries its own label, so it takes the whole row.
        if (std::holds_alternative<const Settings::Flag*>(shown.record))
            form->addRow(control);
        else
            form->addRow(new QLabel(translate(shown.label), holder), control);
        // Shows the model's current value before any change arrives.
        refresh(model.value(row));
        (*refreshes)[row] = std::move(refresh);
    }
    // With holder as context, the connection ends when the holder is destroyed; rows not built
    // here have an empty closure and are skipped.
    QObject::connect(&model, &ShownSettingsModel::changed, holder, [&model, refreshes](std::size_t row) {
        if (row < refreshes->size() && (*refreshes)[row])
            (*refreshes)[row](model.value(row));
    });
    return holder;
}

} // namespace orvo
