/*
 * Formats a certificate time as a local date and time text, with or without its offset from UTC,
 * through localtime_r and a fixed-width snprintf pattern. Both public forms share localParts, and
 * both give an empty text when the time cannot be broken down.
 */
#include "core/DateText.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace orvo
{

namespace
{

// Nothing for a time the calendar of the C library cannot hold.
std::optional<std::tm> localParts(CertificateTime time)
{
    const auto seconds = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm parts {};
    if (!localtime_r(&seconds, &parts))
        return std::nullopt;
    return parts;
}

} // namespace

std::string dateTimeText(const std::tm& parts)
{
    char text[64];
    // %04d keeps four year digits: tm_year 125 gives 2025, and year 999 gives 0999.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string localDateTimeText(CertificateTime time)
{
    const auto parts = localParts(time);
    return parts ? dateTimeText(*parts) : std::string();
}

std::string zonedDateTimeText(CertificateTime time)
{
    const auto parts = localParts(time);
    if (!parts)
        return {};
    // tm_gmtoff is seconds east of UTC: -19800 gives 330 minutes, written "-05:30"; 19800 gives
    // "+05:30".
    const long offset = parts->tm_gmtoff;
    if (offset == 0)
        return dateTimeText(*parts) + "Z";
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return dateTimeText(*parts) + zone;
}

} // namespace orvo
