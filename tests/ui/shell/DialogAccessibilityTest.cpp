// The PIN and consent dialogs as a screen reader meets them: a dialog whose every control has a
// role and a name to speak, a PIN field that is a password text, and buttons pressed through
// their accessible action, which the quiet time of a new window refuses like a click.
#include "l10n/LanguageService.h"
#include "support/TestTime.h"
#include "ui/shell/ConsentDialogController.h"
#include "ui/shell/DialogInputGuard.h"
#include "ui/shell/SignaturePINDialogController.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCoro/QCoroTask>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace orvo::test
{
namespace
{

// Every control below `node`: what a screen reader lists, by the object's name.
void collect(QAccessibleInterface* node, std::map<QString, QAccessibleInterface*>& found)
{
    // Walks depth-first. Children the interface cannot give are skipped, and only objects with a
    // name are recorded. A descendant with the same name replaces its ancestor's entry, since it
    // is stored after it.
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (!child)
            continue;
        if (QObject* object = child->object(); object && !object->objectName().isEmpty())
            found[object->objectName()] = child;
        collect(child, found);
    }
}

// One control a case expects: its object name, the role a screen reader announces, and the name it
// speaks.
struct Control {
    const char* object;
    QAccessible::Role role;
    const char* name; // nullptr: any name but none
};

TEST(DialogAccessibility, EveryControlHasARoleAndANameAndButtonsPressThroughTheirAction)
{
    // English is set first so the spoken names match the English strings in the table.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    // A 700 ms quiet time, scaled for slow machines, makes the first accessible press fall inside
    // the window's first moments. It is reset to zero at the end so later tests are not held.
    DialogInputGuard::setQuietTime(scaled(std::chrono::milliseconds(700)));
    const struct {
        bool pinDialog;
        std::vector<Control> controls;
        const char* pressed; // pressed through its action, early and then after the quiet time
    } cases[] = {
        { true,
            { { "pinField", QAccessible::EditableText, "PIN of the virtual token" },
                { "eyeButton", QAccessible::CheckBox, "Show or hide the PIN (Alt+V)" },
                { "originLabel", QAccessible::StaticText, "https://xn--aypal-to1b.com" },
                { "keyHolderLabel", QAccessible::StaticText, "ALISHER NAVOIY" },
                { "cancelButton", QAccessible::Button, "Cancel" },
                { "confirmButton", QAccessible::Button, "Confirm" } },
            "cancelButton" },
        { false,
            { { "originLabel", QAccessible::StaticText, "https://xn--aypal-to1b.com" },
                { "allowButton", QAccessible::Button, "Allow" }, { "denyButton", QAccessible::Button, "Deny" } },
            "allowButton" },
    };
    // Both controllers are made fresh in each case, but only one dialog is opened. They are
    // destroyed as the iteration ends, so no window outlives its case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pinDialog ? "PIN dialog" : "consent dialog");
        SignaturePINDialogController pins;
        ConsentDialogController consent;
        std::optional<QCoro::Task<PINInputResult>> pin;
        std::optional<QCoro::Task<ConsentAnswer>> asking;
        QWidget* window = nullptr;
        // The PIN dialog is asked for a virtual-token key. The table expects its holder label to
        // speak the subject's common name.
        if (c.pinDialog) {
            PINRequestContext context { "https://xn--aypal-to1b.com" };
            context.key = { PINKeyDescription::Store::virtualToken, "", "CN=ALISHER NAVOIY, O=Test",
                "CN=Test Bank CA, O=Test", std::nullopt, std::nullopt };
            pin.emplace(pins.requestPIN(context));
            window = pins.currentWindow();
        } else {
            asking.emplace(consent.askConsent(
                ConsentRequest { ConsentRequest::Kind::identify, "https://xn--aypal-to1b.com", "getTokens", nullptr }));
            window = consent.currentWindow();
        }
        ASSERT_TRUE(window);
        // The window itself must be announced as a dialog with a non-empty name before its
        // controls are checked.
        QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(window);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->role(), QAccessible::Dialog);
        EXPECT_FALSE(dialog->text(QAccessible::Name).isEmpty());
        std::map<QString, QAccessibleInterface*> found;
        collect(dialog, found);
        for (const Control& control : c.controls) {
            SCOPED_TRACE(control.object);
            // Asserting here stops the lookup below from inserting a null entry and dereferencing
            // it.
            ASSERT_TRUE(found.count(control.object)) << "not in the accessibility tree";
            QAccessibleInterface* node = found[control.object];
            EXPECT_EQ(node->role(), control.role);
            EXPECT_EQ(node->text(QAccessible::Name).toStdString(), control.name);
        }
        // Every button, field and check box is named, whatever the table lists.
        for (const auto& [object, node] : found) {
            const QAccessible::Role role = node->role();
            if (role == QAccessible::Button || role == QAccessible::EditableText || role == QAccessible::CheckBox) {
                EXPECT_FALSE(node->text(QAccessible::Name).isEmpty()) << object.toStdString();
            }
        }
        if (c.pinDialog) {
            // The passwordEdit state tells a screen reader to hide the characters typed into the
            // PIN field.
            EXPECT_TRUE(found["pinField"]->state().passwordEdit) << "the PIN is read out";
        }
        // Only one of the two optionals is engaged, the one for the dialog this case opened.
        const auto answered = [&] { return pin ? pin->isReady() : asking->isReady(); };
        QAccessibleActionInterface* press = found[c.pressed]->actionInterface();
        ASSERT_TRUE(press);
        // The press goes through the accessible action, not a mouse event. Processing events lets
        // any queued handling run before the check that nothing was answered.
        press->doAction(QAccessibleActionInterface::pressAction());
        QCoreApplication::processEvents();
        EXPECT_FALSE(answered()) << "an accessible press of the window's first moments";
        // The window's acceptsInput property turns true when the quiet time ends. The wait gives
        // up after a scaled 5 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->property("acceptsInput").toBool(); }, scaledMs(5000)));
        // The same press after the quiet time answers: Cancel ends the PIN request as cancelled,
        // and Allow answers the consent question as allowed.
        press->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_TRUE(QTest::qWaitFor(answered, scaledMs(5000)));
        if (pin)
            EXPECT_EQ(QCoro::waitFor(std::move(*pin)), PINInputResult::cancelled());
        else
            EXPECT_EQ(QCoro::waitFor(std::move(*asking)), ConsentAnswer::allowed);
    }
    DialogInputGuard::setQuietTime(std::chrono::milliseconds(0));
}

} // namespace
} // namespace orvo::test
