// A virtual token's CMS SignedData checked with the certificate's key under our engine.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace orvo::test
{

// True when the CMS carries `data` (or leaves it out when detached), its messageDigest is the
// data's hash and its signature verifies with the certificate's key.
::testing::AssertionResult verifiesWith(const std::vector<std::uint8_t>& cms, const std::vector<std::uint8_t>& data,
    bool detached, const std::vector<std::uint8_t>& certificate);

} // namespace orvo::test
