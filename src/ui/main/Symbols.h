// The bundled monochrome symbols, tinted when drawn, and the language flags.
#pragma once

#include "l10n/LanguageService.h"

#include <QColor>
#include <QPixmap>
#include <QString>
#include <array>
#include <string_view>

namespace orvo::Symbols
{

inline constexpr std::string_view lockShieldFill = "lock.shield.fill";
inline constexpr std::string_view gearshape = "gearshape";
inline constexpr std::string_view checkmarkShieldFill = "checkmark.shield.fill";
inline constexpr std::string_view exclamationmarkTriangleFill = "exclamationmark.triangle.fill";
inline constexpr std::string_view arrowClockwise = "arrow.clockwise";
inline constexpr std::string_view arrowRightCircle = "arrow.right.circle";
inline constexpr std::string_view arrowRightCircleFill = "arrow.right.circle.fill";
inline constexpr std::string_view keyFill = "key.fill";
inline constexpr std::string_view eye = "eye";
inline constexpr std::string_view eyeSlash = "eye.slash";
inline constexpr std::string_view chevronLeft = "chevron.left";
inline constexpr std::string_view personCropCircle = "person.crop.circle";
inline constexpr std::string_view docTextFill = "doc.text.fill";
inline constexpr std::string_view squareStack3dUpFill = "square.stack.3d.up.fill";

// Every symbol the window draws.
inline constexpr std::array all = { lockShieldFill, gearshape, checkmarkShieldFill, exclamationmarkTriangleFill,
    arrowClockwise, arrowRightCircle, arrowRightCircleFill, keyFill, eye, eyeSlash, chevronLeft, personCropCircle,
    docTextFill, squareStack3dUpFill };

// Registers the bundled themes, symbols and flags; a static library's resources are linked only
// when something asks for them. Safe to call often.
void ensureResources();

// ":/symbols/lock-shield-fill.svg" for "lock.shield.fill".
QString resourcePath(std::string_view name);
bool exists(std::string_view name);
// The symbol in a square of `size` logical pixels, in one colour; empty when the symbol is unknown.
QPixmap pixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

QString flagPath(AppLanguage language);
// The language's flag at the given logical size.
QPixmap flag(AppLanguage language, QSize size, qreal devicePixelRatio = 1.0);

} // namespace orvo::Symbols
