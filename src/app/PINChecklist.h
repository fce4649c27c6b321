// What the change-PIN form shows while the user types: the five rules as met or not, and the
// outline colour of the new-PIN and confirmation fields.
#pragma once

#include <array>
#include <string_view>

namespace orvo::PINChecklist
{

// The rows in order, English before translation.
inline constexpr std::array<std::string_view, 5> rowTexts = {
    "Minimum 6 characters",
    "Minimum 1 uppercase letter (A-Z)",
    "Minimum 1 special character: * - = +",
    "No Cyrillic characters",
    "PINs match",
};

// Which rows the new PIN meets: more than 5 characters as the user sees them; any upper-case
// letter (a Cyrillic capital counts); one of * - = +; not empty and no Russian letter; not empty
// and equal to the confirmation. Nothing is met while the new PIN is empty. No row compares
// with the current PIN.
std::array<bool, 5> rows(std::string_view newPin, std::string_view confirmPin);

enum class Outline { neutral, valid, invalid };
// Neutral while empty; valid when the new PIN passes every rule, difference from the current
// PIN included.
Outline newPinOutline(std::string_view newPin, std::string_view currentPin);
// Neutral while empty; valid when it equals the new PIN.
Outline confirmOutline(std::string_view confirmPin, std::string_view newPin);

} // namespace orvo::PINChecklist
