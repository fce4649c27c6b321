// Dates as the answers write them: "yyyy-MM-ddTHH:mm:ss", four year digits always (strftime's %Y
// writes fewer before year 1000), in UTC or in the process's time zone.
#pragma once

#include "core/Models.h"

#include <ctime>
#include <string>

namespace orvo
{

std::string localDateTimeText(CertificateTime time); // 2025-03-01T14:05:09
// The local text, then "Z" for a zero offset or "+hh:mm" / "-hh:mm".
std::string zonedDateTimeText(CertificateTime time); // 2025-03-01T14:05:09+05:00, or …Z
inline std::string localDateTimeText(TimePoint time)
{
    return localDateTimeText(wholeSeconds(time));
}
inline std::string zonedDateTimeText(TimePoint time)
{
    return zonedDateTimeText(wholeSeconds(time));
}

// The date and time of `parts` without a zone.
std::string dateTimeText(const std::tm& parts);

} // namespace orvo
