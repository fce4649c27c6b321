// The product's identity as the windows show it: name, maker, bundle identifier, version, build.
#pragma once

#include <QString>
#include <QVariant>
#include <string>
#include <string_view>

namespace orvo::ClassicAppInfo
{

inline constexpr std::string_view name = "Orvo Token Manager";
inline constexpr std::string_view company = "Orvo Systems";
inline constexpr std::string_view bundleID = "com.orvo.tokenmgr";
inline constexpr std::string_view fallbackVersion = "5.0.0";
inline constexpr std::string_view fallbackBuild = "500";
// The application property the entry point fills with the build number, when the build has one.
inline constexpr const char* buildNumberProperty = "buildNumber";

// The application's version, read on every call; "5.0.0" when the build set none.
std::string version();
// The build number, read on every call; "500" when the build set none.
std::string build();

// An entry counts only when it holds non-empty text; anything else gives the fallback.
std::string versionFrom(const QVariant& entry);
std::string buildFrom(const QVariant& entry);

// A dialog's title that names the agent before what the dialog is ("Orvo Token Manager — PIN
// Verification"): a window that asks for a PIN or an answer says whose it is, even in a narrow title bar.
QString dialogTitle(const QString& what);

} // namespace orvo::ClassicAppInfo
