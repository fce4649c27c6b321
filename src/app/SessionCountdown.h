// What the home screen draws of the running session time-out: the countdown text, the ring's
// filled fraction and when each turns red. Plain functions of a given moment.
#pragma once

#include "core/Models.h"

#include <optional>
#include <string>

namespace orvo::SessionCountdown
{

// Seconds from `now` until `expiresAt`; 0 once it has passed.
double remainingSeconds(TimePoint expiresAt, TimePoint now);
// Whole minutes and seconds as "%02d:%02d"; the fraction is dropped, minutes are not capped
// (6000 s read "100:00") and a negative count reads "00:00".
std::string mmss(double seconds);
// The countdown turns red at 30 seconds left.
bool countdownIsCritical(double remainingSeconds);
// The part of the session still left, from 0 to 1; 0 without a time-out or a positive length.
double progress(std::optional<TimePoint> expiresAt, std::optional<double> totalSeconds, TimePoint now);
// The ring turns red at 15 % left.
bool ringIsCritical(double progress);

} // namespace orvo::SessionCountdown
