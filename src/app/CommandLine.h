// The agent's command line: the table of options it knows, what each asks for, and the usage text.
// Plain C++, read before the application exists, so that --version and --help need no display.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// What a start was asked to do.
enum class CommandLineAction {
    run, // start the agent (or hand over to the one running); --background leaves the window closed
    version, // print the version and exit
    help, // print the usage and exit
    quit, // ask the running agent to quit
    trustBrowsers, // add the local HTTPS authority to this user's browsers, print what was done, exit
    untrustBrowsers, // take it out again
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
    bool background = false; // run: --background, no window at the start
};

// `arguments` without the program's name. Arguments with one dash (but -h) are Qt's own
// (-platform offscreen, -session id) and are left to it with their value. --help wins over any
// other option; two other options are refused.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// "Usage: OrvoTokenManager [option]" and a line per option.
std::string usageText();
// "OrvoTokenManager <version>".
std::string versionText(std::string_view version);

// What a person pastes into a shell to run `program` (the running binary) with `option`: its name
// where `searchPath` (PATH) finds this very binary, as an installed agent is found; otherwise its
// full path, quoted where the shell would split it (a source run's build folder is on no PATH).
std::string commandToRun(const std::filesystem::path& program, std::string_view searchPath, std::string_view option);

// --trust-browsers / --untrust-browsers: changes the browsers' trust of the local HTTPS authority,
// prints each browser's outcome and answers the exit status.
int runBrowserTrustCommand(int argc, char* argv[], bool trust);

} // namespace orvo
