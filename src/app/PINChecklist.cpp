/*
 * Works out what the change-PIN form shows as the user types: which checklist rows are met and the
 * outline of each PIN field. The rows use the validator's single checks, while the new PIN's
 * outline asks the full validator, which also compares with the current PIN.
 */
#include "app/PINChecklist.h"

#include "l10n/MenuPINValidator.h"

#include <optional>
#include <string>

namespace orvo::PINChecklist
{

std::array<bool, 5> rows(std::string_view newPin, std::string_view confirmPin)
{
    // An empty new PIN has no Cyrillic and equals an empty confirmation, so the last two rows need
    // this guard to stay unmet.
    const bool typed = !newPin.empty();
    // The order must match rowTexts, since the form pairs each flag with the text at the same
    // index.
    return {
        MenuPINValidator::characterCount(newPin) > 5,
        MenuPINValidator::containsUppercase(newPin),
        MenuPINValidator::containsSpecialChar(newPin),
        typed && !MenuPINValidator::containsCyrillic(newPin),
        typed && newPin == confirmPin,
    };
}

Outline newPinOutline(std::string_view newPin, std::string_view currentPin)
{
    if (newPin.empty())
        return Outline::neutral;
    // The validator's answer is falsy only when no rule fails, so passing here includes differing
    // from the current PIN.
    const bool passes = !MenuPINValidator::validate(newPin, std::optional<std::string>(std::string(currentPin)));
    return passes ? Outline::valid : Outline::invalid;
}

Outline confirmOutline(std::string_view confirmPin, std::string_view newPin)
{
    if (confirmPin.empty())
        return Outline::neutral;
    // A byte-for-byte comparison, so a confirmation that is only a prefix of the new PIN stays
    // invalid.
    return confirmPin == newPin ? Outline::valid : Outline::invalid;
}

} // namespace orvo::PINChecklist
