/*
 * Turns the PIN lengths a token reports into bounds worth believing, checks a PIN against them
 * counted in characters, and words the refusal either as a translation key with its numbers or as
 * English text with the numbers filled in.
 */
#include "core/PINBounds.h"

#include "core/Utf8.h"

namespace orvo
{

PINBounds PINBounds::reported(std::uint64_t minimum, std::uint64_t maximum)
{
    PINBounds bounds;
    // Example: reported(4, 1000000) keeps minimum 4 and drops the maximum; reported(8, 4) believes
    // both sides at first, then returns no bounds at all.
    if (minimum > 0 && minimum <= plausibleLength)
        bounds.minimum = static_cast<std::size_t>(minimum);
    if (maximum > 0 && maximum <= plausibleLength)
        bounds.maximum = static_cast<std::size_t>(maximum);
    // A minimum above the maximum cannot both be true: neither is believed.
    if (bounds.maximum && bounds.minimum > *bounds.maximum)
        return {};
    return bounds;
}

std::size_t PINBounds::characters(std::string_view pin)
{
    const auto points = utf8CodePoints(pin);
    // "é" counts as one character; text that is not valid UTF-8 counts its bytes instead.
    return points ? points->size() : pin.size();
}

bool PINBounds::admitsLength(std::size_t length) const
{
    return length >= minimum && (!maximum || length <= *maximum);
}

PINBounds::Words PINBounds::words() const
{
    if (minimum > 0 && maximum)
        return { pinBoundsText::between, { std::to_string(minimum), std::to_string(*maximum) } };
    if (maximum)
        return { pinBoundsText::atMost, { std::to_string(*maximum) } };
    return { pinBoundsText::atLeast, { std::to_string(minimum) } };
}

std::string PINBounds::range() const
{
    if (minimum > 0 && maximum)
        return std::to_string(minimum) + " to " + std::to_string(*maximum);
    if (maximum)
        return "at most " + std::to_string(*maximum);
    return "at least " + std::to_string(minimum);
}

std::string PINBounds::refusal() const
{
    const Words said = words();
    std::string text(said.text);
    for (const std::string& number : said.numbers) {
        // Each pass fills the first marker still left; the numbers are digits only, so a later
        // search never finds a marker it put in itself.
        const std::size_t at = text.find("%@");
        if (at == std::string::npos)
            break;
        text.replace(at, 2, number);
    }
    return text;
}

} // namespace orvo
