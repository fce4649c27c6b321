// Fixed values of the agent: module paths, time-outs, keychain naming and the log's tag.
#pragma once

#include <array>
#include <string_view>

namespace orvo::Constants
{

// Reverse-DNS identifier of the application; the log subsystem and keychain service derive from it.
inline constexpr std::string_view bundleIdentifier = "com.orvo.OrvoTokenManager";

namespace PKCS11
{
inline constexpr std::array<std::string_view, 3> defaultLibraryPaths = {
    "/usr/local/lib/libmerrow_v2.1.0.0.so",
    "/usr/local/lib/libmerrow.1.0.0.so",
    "/usr/local/lib/tvkprocsp11.so",
};
inline constexpr double defaultTimeout = 30.0;
inline constexpr int defaultRetryCount = 3;
} // namespace PKCS11

namespace Keychain
{
inline constexpr std::string_view serviceName = "com.orvo.OrvoTokenManager.tokenmanager";
// The accounts of the token PINs earlier versions kept; none is written now, and those are removed.
inline constexpr std::string_view pinAccountPrefix = "pin_";
} // namespace Keychain

namespace Logging
{
inline constexpr std::string_view subsystem = bundleIdentifier;
inline constexpr std::string_view category = "OrvoTokenManager";
} // namespace Logging

} // namespace orvo::Constants
