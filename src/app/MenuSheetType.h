// The screens the sheet window shows, one per status-menu entry that opens a screen.
#pragma once

#include "core/EnumNames.h"

#include <array>
#include <string_view>

namespace orvo
{

// Each enumerator needs an entry in the array and the titles below, or it has no title.
enum class MenuSheetType { settings, certificates, changePIN, importCertificate, virtualToken };

// The size 5 must match the enumerators.
inline constexpr std::array<MenuSheetType, 5> allMenuSheetTypes
    = { MenuSheetType::settings, MenuSheetType::certificates, MenuSheetType::changePIN,
          MenuSheetType::importCertificate, MenuSheetType::virtualToken };

// The English titles, keyed by type and built at compile time.
inline constexpr auto menuSheetTitles = enumNames<MenuSheetType>(allMenuSheetTypes,
    {
        { MenuSheetType::settings, "Settings" },
        { MenuSheetType::certificates, "Certificates" },
        { MenuSheetType::changePIN, "Change PIN" },
        { MenuSheetType::importCertificate, "Import Certificate" },
        { MenuSheetType::virtualToken, "Virtual token" },
    });

constexpr std::string_view title(MenuSheetType type)
{
    // The empty string is passed as the fallback for a type without an entry.
    return nameIn(menuSheetTitles, type, "");
}

} // namespace orvo
