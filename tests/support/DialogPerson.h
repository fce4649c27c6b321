// A person at the agent's dialogs on a private X display (support/dialog_person.py): acts once a
// dialog looks ready, reads what it says as a screen reader does, and acts again only when the
// dialog tells a person to. The agent must run on the accessibility bus given (its
// DBUS_SESSION_BUS_ADDRESS), in English.
#pragma once

#include "support/AccessibilityBus.h"
#include "support/Process.h"
#include "support/XvfbDisplay.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

class DialogPerson
{
public:
    // What is missing for a person to read the dialogs, or nothing.
    static std::optional<std::string> missing() { return AccessibilityBus::missing(); }

    DialogPerson(const XvfbDisplay& display, const AccessibilityBus& bus);

    struct Outcome {
        bool gone = false; // the dialog went
        std::string end; // "gone", or how it ended otherwise ("refused: <words>", "waiting: <words>")
        int asked = 0; // how many times the PIN dialog asked for the whole PIN again
        double typedAfter = -1; // seconds from the PIN dialog's map to the first key
        bool chatFocus = false; // chatting: the keyboard went from the chat to the dialog as it mapped
        std::string output; // what the person printed, for a failure's message
    };

    // Types the PIN and Return into the PIN dialog once it looks ready, giving it the keyboard when
    // it lacks it; with `secondsAfterMap`, in a hurry at that moment after it maps, into whatever
    // has the keyboard. Types it again whole only when the dialog asks; ends when it is gone.
    Outcome typePIN(const std::string& pin, std::optional<double> secondsAfterMap = std::nullopt) const;
    // As typePIN once the dialog looks ready, writing "pressed" to `atReturn` right before its first
    // Return (a page that watches the file gives its request up as the person presses OK).
    Outcome typePINSaying(const std::string& pin, const std::filesystem::path& atReturn) const;
    // As typePIN in a hurry, with a slip the first time: the PIN's first two keys at that moment,
    // and once the dialog looks ready (unless it asks for the whole PIN) a wrong key erased with
    // BackSpace at once, the rest and Return.
    Outcome slipAndTypePIN(const std::string& pin, double secondsAfterMap) const;
    // Writes short lines with Return in a chat window of its own (`started` is created once it
    // does) and goes on until `secondsAfterMap` after the PIN dialog maps, not having seen it; then
    // types the PIN as typePIN does once the dialog looks ready. `paused`: a pause of 1-3 s after
    // every line, and `started` created after the first, so that the dialog maps in a pause.
    Outcome chatThenTypePIN(const std::string& pin, double secondsAfterMap, const std::filesystem::path& started,
        bool paused = false) const;
    // Presses the key (Return, Escape) in the dialog of that title once it looks ready, and again
    // while it stays ready without having taken it; ends when it is gone.
    Outcome pressKey(const std::string& title, const std::string& key) const;
    // Moves the focus with Tab to the dialog's push button of that name and presses space on it.
    Outcome pressButton(const std::string& title, const std::string& button) const;

private:
    Outcome run(const std::vector<std::string>& arguments) const;

    Environment environment_;
};

} // namespace orvo::test
