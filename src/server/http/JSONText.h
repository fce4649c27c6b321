// JSON text of replies as the pages expect it: compact, keys in writing order, "/" written as "\/".
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvo
{

using OrderedJSON = nlohmann::ordered_json;

// Throws nlohmann::json::type_error when a string is not valid UTF-8.
std::string encodeJSON(const OrderedJSON& value);

} // namespace orvo
