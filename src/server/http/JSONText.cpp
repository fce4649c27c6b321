#include "server/http/JSONText.h"

namespace orvo
{

std::string encodeJSON(const OrderedJSON& value)
{
    const std::string compact = value.dump();
    // Compact JSON has no "/" outside strings, so every one of them is inside a string.
    std::string text;
    text.reserve(compact.size() + compact.size() / 16);
    std::size_t from = 0;
    for (std::size_t slash = compact.find('/'); slash != std::string::npos; slash = compact.find('/', from)) {
        text.append(compact, from, slash - from);
        text += "\\/";
        from = slash + 1;
    }
    text.append(compact, from);
    return text;
}

} // namespace orvo
