// The attributes of a distinguished name the agent reads and writes: each OID with the short name
// a name is shown and written with ("CN=...").
#pragma once

#include <optional>
#include <string_view>

namespace orvo::NameAttributes
{

// The short name of an OID ("CN" for 2.5.4.3); none for an OID not listed.
std::optional<std::string_view> shortNameOf(std::string_view oid);

// The OID of a short name, letters in any case ("cn", "UZINN"); "S", "EMAIL" and "EMAILADDRESS" are
// taken as ST and E. None for a name not listed.
std::optional<std::string_view> oidOf(std::string_view shortName);

} // namespace orvo::NameAttributes
