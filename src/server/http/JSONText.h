// JSON text of replies as the pages expect it: compact, keys in writing order, "/" written as "\/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace orvo
{

using OrderedJSON = nlohmann::ordered_json;

// Throws nlohmann::json::type_error when a string is not valid UTF-8.
std::string encodeJSON(const OrderedJSON& value);
// The Base64 of the bytes as encodeJSON writes a string holding it (without the quotes), at the
// end of `out`: a signature of megabytes goes straight into its answer.
void appendBase64JSON(std::string& out, const std::uint8_t* data, std::size_t size);

} // namespace orvo
