/*
 * Builds the form in which thumbprints are compared, in one pass: colons and whitespace are
 * dropped and every other character is upper-cased.
 */
#include "core/Thumbprint.h"

#include "core/AsciiCase.h"

#include <cctype>

namespace orvo
{

std::string normalizedThumbprint(std::string_view thumbprint)
{
    std::string normal;
    normal.reserve(thumbprint.size());
    for (const char c : thumbprint) {
        if (c == ':' || std::isspace(static_cast<unsigned char>(c)))
            continue;
        normal.push_back(asciiUpper(c));
    }
    return normal;
}

} // namespace orvo
