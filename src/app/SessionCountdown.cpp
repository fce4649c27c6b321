/*
 * Time arithmetic for the session countdown: the seconds left, their mm:ss text, and the ring's
 * remaining fraction, each with the threshold at which it turns critical.
 */
#include "app/SessionCountdown.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace orvo::SessionCountdown
{

double remainingSeconds(TimePoint expiresAt, TimePoint now)
{
    const double seconds = std::chrono::duration<double>(expiresAt - now).count();
    return std::max(seconds, 0.0);
}

std::string mmss(double seconds)
{
    // NaN, infinities and non-positive counts read 0. For example, 125.9 s truncates to 125 and
    // prints 02:05.
    const long long whole = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(seconds) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

bool countdownIsCritical(double remainingSeconds)
{
    return remainingSeconds <= 30;
}

double progress(std::optional<TimePoint> expiresAt, std::optional<double> totalSeconds, TimePoint now)
{
    // `!(x > 0)` also rejects a NaN length.
    if (!expiresAt || !totalSeconds || !(*totalSeconds > 0))
        return 0;
    const double remaining = std::chrono::duration<double>(*expiresAt - now).count();
    if (remaining < 0)
        return 0;
    // For example, 45 s left of 300 gives 0.15, which is just critical for the ring. More time
    // left than the length is capped at 1.
    return std::min(remaining / *totalSeconds, 1.0);
}

bool ringIsCritical(double progress)
{
    return progress <= 0.15;
}

} // namespace orvo::SessionCountdown
