// The agent's command line: the table of options it knows, what each asks for, and the usage text.
// Plain C++, read before the application exists, so that --version and --help need no display.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// What a start was asked to do.
enum class CommandLineAction {
    run, // start the agent (or hand over to the one running)
    version, // print the version and exit
    help, // print the usage and exit
    quit, // ask the running agent to quit
    refused, // an option the agent does not know: the usage on standard error, a non-zero exit
};

struct CommandLineOption {
    std::string_view name; // "--version"
    CommandLineAction action;
    std::string_view help; // one line for the usage
};

// Every option, in the order the usage lists them.
std::span<const CommandLineOption> commandLineOptions();

struct CommandLine {
    CommandLineAction action = CommandLineAction::run;
    std::string refusal; // for `refused`: which argument and why
};

// `arguments` without the program's name. One option at most; anything else is refused.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// "Usage: OrvoTokenManager [option]" and a line per option.
std::string usageText();
// "OrvoTokenManager <version>".
std::string versionText(std::string_view version);

} // namespace orvo
