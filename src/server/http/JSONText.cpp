#include "server/http/JSONText.h"

namespace orvo
{

std::string encodeJSON(const OrderedJSON& value)
{
    const std::string compact = value.dump();
    // Compact JSON has no "/" outside strings, so every one of them is inside a string.
    std::string text;
    text.reserve(compact.size() + 16);
    for (const char c : compact) {
        if (c == '/')
            text += '\\';
        text += c;
    }
    return text;
}

} // namespace orvo
