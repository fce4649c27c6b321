// What a request the user did not allow is answered, in plain C++: the error tables (which the
// fuzzers compile without Qt) read them as the consent service does.
#pragma once

#include <string_view>

namespace orvo::consentText
{

inline constexpr std::string_view denied = "Denied by the user";
inline constexpr std::string_view busy = "Busy: too many requests wait for the user's answer; try again later";
inline constexpr std::string_view unanswered = "Not confirmed by the user";

} // namespace orvo::consentText
