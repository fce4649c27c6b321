/*
 * Splits the setting at commas into candidates trimmed of spaces and tabs, always led by the empty
 * password; for example " a, ,b " gives "", "a" and "b".
 */
#include "crypto/containers/StoredPFXPasswords.h"

namespace orvo::StoredPFXPasswords
{

std::vector<std::string> parse(std::string_view settingValue)
{
    std::vector<std::string> result { std::string() };
    std::size_t pos = 0;
    // Using <= makes the text after the last comma, or the whole text when there is none, get
    // read; pos = size + 1 then ends the loop.
    while (pos <= settingValue.size()) {
        std::size_t comma = settingValue.find(',', pos);
        if (comma == std::string_view::npos)
            comma = settingValue.size();
        std::string_view item = settingValue.substr(pos, comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (!item.empty())
            result.emplace_back(item);
        pos = comma + 1;
    }
    return result;
}

} // namespace orvo::StoredPFXPasswords
