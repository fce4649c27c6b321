// The screens the sheet window shows, one per status-menu entry that opens a screen.
#pragma once

#include <array>
#include <string_view>

namespace orvo
{

enum class MenuSheetType { settings, certificates, changePIN, importCertificate, virtualToken };

inline constexpr std::array<MenuSheetType, 5> allMenuSheetTypes
    = { MenuSheetType::settings, MenuSheetType::certificates, MenuSheetType::changePIN,
          MenuSheetType::importCertificate, MenuSheetType::virtualToken };

constexpr std::string_view title(MenuSheetType type)
{
    switch (type) {
    case MenuSheetType::settings:
        return "Settings";
    case MenuSheetType::certificates:
        return "Certificates";
    case MenuSheetType::changePIN:
        return "Change PIN";
    case MenuSheetType::importCertificate:
        return "Import Certificate";
    case MenuSheetType::virtualToken:
        return "Virtual token";
    }
    return "";
}

} // namespace orvo
