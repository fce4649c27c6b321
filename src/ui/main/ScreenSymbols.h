// The symbols of the panel's screens (certificates, change PIN, import, settings, about), bundled
// beside the window's own set and drawn the same way (Symbols::pixmap).
#pragma once

#include <array>
#include <string_view>

namespace orvo::ScreenSymbols
{

inline constexpr std::string_view lockFill = "lock.fill";
inline constexpr std::string_view lockOpenFill = "lock.open.fill";
inline constexpr std::string_view chevronRight = "chevron.right";
inline constexpr std::string_view checkmarkSealFill = "checkmark.seal.fill";
inline constexpr std::string_view xmarkSealFill = "xmark.seal.fill";
inline constexpr std::string_view clockBadgeFill = "clock.badge.fill";
inline constexpr std::string_view checkmarkCircleFill = "checkmark.circle.fill";
inline constexpr std::string_view circle = "circle";
inline constexpr std::string_view docBadgePlus = "doc.badge.plus";
inline constexpr std::string_view docOnDoc = "doc.on.doc";
inline constexpr std::string_view folder = "folder";
inline constexpr std::string_view tagFill = "tag.fill";
inline constexpr std::string_view squareAndArrowDownFill = "square.and.arrow.down.fill";
inline constexpr std::string_view squareAndArrowUp = "square.and.arrow.up";
inline constexpr std::string_view infoCircle = "info.circle";

inline constexpr std::array all
    = { lockFill, lockOpenFill, chevronRight, checkmarkSealFill, xmarkSealFill, clockBadgeFill, checkmarkCircleFill,
          circle, docBadgePlus, docOnDoc, folder, tagFill, squareAndArrowDownFill, squareAndArrowUp, infoCircle };

// Registers the bundled files; a static library's resources are linked only when asked for.
void ensureResources();

} // namespace orvo::ScreenSymbols
