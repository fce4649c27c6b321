// The agent's command line: options that print and exit (version, help, the browsers' trust of the
// local HTTPS authority) are handled here before anything else starts; the rest starts the agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo::CommandLine
{

enum class Action { start, help, version, trustBrowsers, untrustBrowsers, refused };

struct Option {
    const char* name;
    Action action;
    const char* help;
};

// Every option of the agent; --help lists them in this order.
const std::vector<Option>& options();

struct Parsed {
    Action action = Action::start;
    std::string refused; // the argument that was not understood
};
// Arguments with one dash belong to Qt (-platform offscreen, -session id) and are left to it.
Parsed parse(const std::vector<std::string>& arguments);

std::string usage();

// Handles an option that prints and exits and returns the exit status; nothing when the agent
// should start.
std::optional<int> handle(int argc, char* argv[], const char* version);

} // namespace orvo::CommandLine
