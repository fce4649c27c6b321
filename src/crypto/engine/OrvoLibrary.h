// One-time opening of the GOST engine (starts its random generator).
#pragma once

namespace orvo
{

class OrvoLibrary
{
public:
    static void initialize();
    static void cleanup();
    static bool isInitialized();
    static constexpr bool isAvailable = true;
};

} // namespace orvo
