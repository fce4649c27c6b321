// Deadlines in tests. Every wait is a nominal time multiplied by one factor: 1 in a normal build,
// larger under the sanitizers, and ORVO_TEST_TIME_SCALE when set (a slow or loaded machine). The
// factor reaches the programs the tests start (Python clients, the agent) through the same
// variable, which the spawners pass on.
#pragma once

#include <chrono>
#include <string>

namespace orvo::test
{

// The factor; read once.
double timeScale();

// The nominal time multiplied by the factor.
std::chrono::milliseconds scaled(std::chrono::milliseconds nominal);

// The same, in the milliseconds Qt's waits take.
inline int scaledMs(int nominalMs)
{
    return int(scaled(std::chrono::milliseconds(nominalMs)).count());
}

// The same in whole seconds, as text for a program's time-out option (curl --max-time).
inline std::string scaledSeconds(int nominalSeconds)
{
    return std::to_string((scaled(std::chrono::seconds(nominalSeconds)).count() + 999) / 1000);
}

// How long after an agent's dialog showed its keys and clicks still go nowhere (the agent's
// DialogInputGuard::defaultQuietTime), with a margin. The guard counts from when the agent sees
// its window drawn, a little after another program sees it mapped, later still on a loaded
// machine: the margin is scaled. A driver waits this out before it types.
inline const std::chrono::milliseconds dialogQuietTime
    = std::chrono::milliseconds(700) + scaled(std::chrono::milliseconds(400));

// A calendar day, for the validity dates of test certificates (not a deadline).
inline constexpr std::chrono::hours day { 24 };

} // namespace orvo::test
