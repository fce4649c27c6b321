// The one form in which certificate thumbprints and serial numbers are compared, on every path.
#pragma once

#include <string>
#include <string_view>

namespace orvo
{

// Every ":" and blank removed, upper-cased: "aa:bb cc" and "AABBCC" name the same certificate.
std::string normalizedThumbprint(std::string_view thumbprint);

} // namespace orvo
