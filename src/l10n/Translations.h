// The constant translation tables behind LanguageService.
#pragma once

#include <span>
#include <string_view>

namespace orvo::Translations
{

struct Row {
    std::string_view english;
    std::string_view russian;
    std::string_view uzbek; // empty: no Uzbek row, the English text is shown
};

// The screen texts of the agent.
std::span<const Row> table();
// Texts that the signing-PIN dialog takes from the application's own resources.
std::span<const Row> resourceTable();

} // namespace orvo::Translations
