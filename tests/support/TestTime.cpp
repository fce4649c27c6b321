#include "support/TestTime.h"

#include <cstdlib>
#include <string>

namespace orvo::test
{

namespace
{

// AddressSanitizer makes the agent and its tests several times slower.
#if defined(ORVO_TESTS_SANITIZED)
constexpr double buildFactor = 4.0;
#else
constexpr double buildFactor = 1.0;
#endif

double readFactor()
{
    double factor = buildFactor;
    if (const char* text = std::getenv("ORVO_TEST_TIME_SCALE")) {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && value >= 1.0 && value <= 100.0)
            factor = value;
    }
    // Children (clients, the agent) read the same factor.
    ::setenv("ORVO_TEST_TIME_SCALE", std::to_string(factor).c_str(), 1);
    return factor;
}

} // namespace

double timeScale()
{
    static const double factor = readFactor();
    return factor;
}

namespace
{

// Set at start-up, so that every program a test starts, however it is started, sees the factor.
[[maybe_unused]] const double startupFactor = timeScale();

} // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds nominal)
{
    return std::chrono::milliseconds(std::chrono::milliseconds::rep(double(nominal.count()) * timeScale()));
}

} // namespace orvo::test
