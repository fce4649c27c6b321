#include "app/CommandLine.h"

#include <algorithm>

namespace orvo
{

namespace
{

// clang-format off
constexpr CommandLineOption optionTable[] = {
    { "--help",    CommandLineAction::help,    "print this text and exit" },
    { "--version", CommandLineAction::version, "print the version and exit" },
    { "--quit",    CommandLineAction::quit,    "ask the running agent to quit" },
};
// clang-format on

} // namespace

std::span<const CommandLineOption> commandLineOptions()
{
    return optionTable;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return {};
    if (arguments.size() > 1)
        return { CommandLineAction::refused, "one option at a time: " + arguments[0] + " " + arguments[1] };
    const std::string& argument = arguments.front();
    // -h is what people type first.
    if (argument == "-h")
        return { CommandLineAction::help, {} };
    const auto known = std::ranges::find(optionTable, argument, &CommandLineOption::name);
    if (known == std::end(optionTable))
        return { CommandLineAction::refused, "unknown option: " + argument };
    return { known->action, {} };
}

std::string usageText()
{
    std::size_t width = 0;
    for (const auto& option : optionTable)
        width = std::max(width, option.name.size());
    std::string text = "Usage: OrvoTokenManager [option]\n"
                       "Without an option, starts the signing agent; when it already runs on this installation,\n"
                       "brings its window forward instead.\n\nOptions:\n";
    for (const auto& option : optionTable) {
        text += "  " + std::string(option.name) + std::string(width - option.name.size() + 2, ' ');
        text += std::string(option.help) + "\n";
    }
    return text;
}

std::string versionText(std::string_view version)
{
    return "OrvoTokenManager " + std::string(version) + "\n";
}

} // namespace orvo
