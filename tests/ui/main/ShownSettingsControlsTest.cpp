// The controls both settings screens build from the table of shown settings: the kind follows the
// record's type, a change goes through the view model, and a control shows what the model holds.
#include "ui/main/ShownSettingsControls.h"

#include "app/ShownSettings.h"
#include "platform/SettingsStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace orvo::test
{
namespace
{

// Index order here is the order of the combo box items: 0 is "quiet", the default, and 1 is
// "loud", which the tests pick through `activated(1)`.
constexpr std::string_view modes[] = { "quiet", "loud" };
constexpr Settings::Flag flag { "controlsTestFlag", Settings::Area::appearance, false };
// The default of 30 lies inside the range 5 to 90, and the spin box takes its minimum, maximum and
// starting value from these three numbers.
constexpr Settings::Number number { "controlsTestNumber", Settings::Area::appearance, 30, { 5, 90 }, "seconds" };
constexpr Settings::Text text { "controlsTestText", Settings::Area::appearance, "" };
constexpr Settings::Choice choice { "controlsTestChoice", Settings::Area::appearance, modes, "quiet" };
// A record's position in this table is its index in the model, so `setValue(0, …)` through
// `setValue(3, …)` reach the flag, number, text and choice in that order.
constexpr ShownSetting rows[]
    = { { &flag, "Keep me" }, { &number, "Wait" }, { &text, "Program" }, { &choice, "Mode" } };

// Wraps each English text in angle brackets, so an assertion can tell text that went through the
// function given to `shownSettingsControls` from text shown raw: "Keep me" shows as "<Keep me>".
QString marked(std::string_view english)
{
    return QStringLiteral("<") + QString::fromUtf8(english.data(), qsizetype(english.size())) + QStringLiteral(">");
}

class ShownSettingsControlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clearing the keys first means values left in the shared store by an earlier run cannot
        // change the defaults the tests expect.
        clear();
        model_ = std::make_unique<ShownSettingsModel>(rows, SettingsStore::shared());
        controls_.reset(shownSettingsControls(*model_, ShownOn::panel, marked, nullptr));
        ASSERT_NE(controls_, nullptr);
    }
    void TearDown() override
    {
        // The controls are destroyed while the model they were built from still lives, and before
        // the keys are removed.
        controls_.reset();
        clear();
    }
    static void clear()
    {
        for (const std::string_view key : { flag.key, number.key, text.key, choice.key })
            SettingsStore::shared().remove(key);
    }
    // Each control carries its record's key as its object name; a wrong type or key gives null.
    template <class Control> Control* control(std::string_view key) const
    {
        return controls_->findChild<Control*>(QString::fromUtf8(key.data(), qsizetype(key.size())));
    }

    std::unique_ptr<ShownSettingsModel> model_;
    std::unique_ptr<QWidget> controls_;
};

TEST_F(ShownSettingsControlsTest, EachRecordTypeGetsItsControlShowingTheStoredValue)
{
    auto* box = control<QCheckBox>(flag.key);
    auto* spin = control<QSpinBox>(number.key);
    auto* field = control<QLineEdit>(text.key);
    auto* list = control<QComboBox>(choice.key);
    // Stops the test before any of the lookups is used, if one of them came back null.
    ASSERT_TRUE(box && spin && field && list);
    EXPECT_EQ(box->text(), "<Keep me>");
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(spin->minimum(), 5);
    EXPECT_EQ(spin->maximum(), 90);
    EXPECT_EQ(spin->value(), 30);
    EXPECT_EQ(field->text(), "");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(1), "<loud>");
    EXPECT_EQ(list->currentIndex(), 0);
    QStringList labels;
    // The check box shows its own text, so only the other three records get a label; sorting makes
    // the check independent of layout order.
    for (const QLabel* label : controls_->findChildren<QLabel*>())
        labels << label->text();
    labels.sort();
    EXPECT_EQ(labels, QStringList({ "<Mode>", "<Program>", "<Wait>" }));
}

TEST_F(ShownSettingsControlsTest, ChangesAreStoredThroughTheModel)
{
    // Clicking turns the unchecked box on, and the store then holds true.
    control<QCheckBox>(flag.key)->click();
    EXPECT_TRUE(SettingsStore::shared().read(flag));

    auto* spin = control<QSpinBox>(number.key);
    spin->setValue(75);
    // `setValue` does not emit `editingFinished`, so the test emits it itself before reading the
    // store.
    emit spin->editingFinished();
    EXPECT_EQ(SettingsStore::shared().read(number), 75);

    auto* field = control<QLineEdit>(text.key);
    field->setText(QStringLiteral("/opt/bin/openssl"));
    emit field->editingFinished();
    EXPECT_EQ(SettingsStore::shared().read(text), "/opt/bin/openssl");

    // `activated` is emitted only on user action, so the test emits it; index 1 maps to "loud".
    emit control<QComboBox>(choice.key)->activated(1);
    EXPECT_EQ(SettingsStore::shared().read(choice), "loud");
}

TEST_F(ShownSettingsControlsTest, ControlsFollowTheModel)
{
    model_->setValue(0, true);
    // The number record takes a `std::int64_t` and the text and choice records a `std::string`.
    model_->setValue(1, std::int64_t(12));
    model_->setValue(2, std::string("/usr/local/bin/openssl"));
    model_->setValue(3, std::string("loud"));
    EXPECT_TRUE(control<QCheckBox>(flag.key)->isChecked());
    EXPECT_EQ(control<QSpinBox>(number.key)->value(), 12);
    EXPECT_EQ(control<QLineEdit>(text.key)->text(), "/usr/local/bin/openssl");
    EXPECT_EQ(control<QComboBox>(choice.key)->currentIndex(), 1);
    // A refused value leaves the control on the stored one.
    model_->setValue(3, std::string("deafening"));
    EXPECT_EQ(control<QComboBox>(choice.key)->currentIndex(), 1);
}

TEST(ShownSettingsControls, AnEmptyTableBuildsNothing)
{
    ShownSettingsModel model({}, SettingsStore::shared());
    // An empty table gives no widget at all, not an empty one.
    EXPECT_EQ(shownSettingsControls(model, ShownOn::panel, marked, nullptr), nullptr);
}

} // namespace
} // namespace orvo::test
