// Fixed values of the agent: module names, time-outs, keychain naming, ports and API paths.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvo::Constants
{

// Reverse-DNS identifier of the application; the log subsystem and keychain service derive from it.
inline constexpr std::string_view bundleIdentifier = "com.orvo.OrvoTokenManager";

namespace PKCS11
{
inline constexpr std::string_view libraryName = "tvkprocsp11";
inline constexpr std::string_view libraryExtension = "so";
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
inline constexpr std::string_view pinAccountPrefix = "pin_";
} // namespace Keychain

namespace UI
{
inline constexpr double animationDuration = 0.3;
inline constexpr double cornerRadius = 8.0;
inline constexpr double shadowRadius = 4.0;
} // namespace UI

namespace Logging
{
inline constexpr std::string_view subsystem = bundleIdentifier;
inline constexpr std::string_view category = "OrvoTokenManager";
} // namespace Logging

namespace API
{
inline constexpr std::string_view apiVersion = "v1";
inline constexpr std::string_view basePath = "/crypto";
inline constexpr std::string_view cryptoBasePath = "/crypto";
inline constexpr std::array<std::string_view, 4> allowedOrigins = {
    "http://localhost",
    "https://localhost",
    "http://127.0.0.1",
    "https://127.0.0.1",
};
} // namespace API

namespace OrvoProtocol
{
inline constexpr std::string_view version = "1.0.0";
inline constexpr std::array<std::string_view, 12> supportedFunctions = {
    "getVersion",
    "getTokenSN",
    "getCertInfo",
    "getCertAndTokenSN",
    "getCertificate",
    "importCert",
    "clearToken",
    "signMSG",
    "verifyCMS",
    "cryptoSign",
    "hashKey",
    "hashKeySign",
};
} // namespace OrvoProtocol

} // namespace orvo::Constants
