// HTTP's optional white space: the spaces and tabs around header values and list items, which
// every reader of requests and answers drops the same way.
#pragma once

#include <string_view>

namespace orvo
{

constexpr std::string_view trimmedOWS(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace orvo
