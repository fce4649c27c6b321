// What a request the user did not allow is answered, in plain C++: the error tables (which the
// fuzzers compile without Qt) read them as the consent service does.
#pragma once

#include <string_view>

namespace orvo::consentText
{

inline constexpr std::string_view denied = "Denied by the user";
inline constexpr std::string_view busy = "Busy: too many requests wait for the user's answer; try again later";
inline constexpr std::string_view unanswered = "Not confirmed by the user";
// Nobody answered the request's dialog (the PIN or a consent question) within the time the
// settings give it (`dialogTimeoutSeconds`).
inline constexpr std::string_view timedOut = "Timed out: nobody answered the dialog in time; nothing was done";

} // namespace orvo::consentText
