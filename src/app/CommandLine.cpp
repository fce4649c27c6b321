/*
 * Turns the agent's arguments into one action, prints usage and version text from one option
 * table, builds a pasteable shell command for the running binary and runs the browser trust
 * commands. The parser searches the same table the usage lists, so an option added there is both
 * accepted and documented.
 */
#include "app/CommandLine.h"

#include "core/Paths.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "server/common/BrowserTrust.h"
#include "server/common/TLSIdentity.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace orvo
{

namespace
{

// clang-format off
constexpr CommandLineOption optionTable[] = {
    { "--help",    CommandLineAction::help,    "print this text and exit" },
    { "--version", CommandLineAction::version, "print the version and exit" },
    { "--quit",    CommandLineAction::quit,    "ask the running agent to quit" },
    { "--trust-browsers",   CommandLineAction::trustBrowsers,
      "add the agent's local HTTPS authority to this user's browsers (Chromium's and Chrome's certificate database, each Firefox profile), print what was done and exit" },
    { "--untrust-browsers", CommandLineAction::untrustBrowsers,
      "remove the agent's local HTTPS authority from this user's browsers, print what was done and exit" },
    { "--background", CommandLineAction::run,
      "start without opening the window (the agent waits in the tray), as at login" },
};
// clang-format on

} // namespace

std::span<const CommandLineOption> commandLineOptions()
{
    return optionTable;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine parsed;
    std::string first;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        CommandLineAction action;
        // -h is what people type first.
        if (argument == "-h") {
            action = CommandLineAction::help;
        } else if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-') {
            // Qt's own option; its value, when it has one, follows.
            if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-"))
                ++i;
            // A value such as offscreen after -platform has been stepped over by now; -reverse -h
            // keeps -h, since a word starting with a dash is never taken as a value.
            continue;
        } else {
            // A lone "-" is one character long, so it is looked up here and refused as unknown.
            const auto known = std::ranges::find(optionTable, argument, &CommandLineOption::name);
            if (known == std::end(optionTable))
                return { CommandLineAction::refused, "unknown option: " + argument, false };
            action = known->action;
            // --background only marks the run and never becomes the action; the check after the
            // loop refuses it beside anything but a plain run or --help.
            if (action == CommandLineAction::run) {
                parsed.background = true;
                continue;
            }
        }
        // Traced: --quit --help and --help --quit both end as help; --version --version repeats
        // one action and is accepted; --version --quit is refused, naming first, the argument that
        // set the action.
        if (action == CommandLineAction::help || parsed.action == CommandLineAction::help) {
            parsed.action = CommandLineAction::help;
        } else if (parsed.action != CommandLineAction::run && parsed.action != action) {
            return { CommandLineAction::refused, "one option at a time: " + first + " " + argument, false };
        } else {
            parsed.action = action;
            first = argument;
        }
    }
    // Example: --background --quit leaves the loop with action quit and is refused here.
    if (parsed.background && parsed.action != CommandLineAction::run && parsed.action != CommandLineAction::help)
        return { CommandLineAction::refused, "one option at a time: --background " + first, false };
    return parsed;
}

std::string usageText()
{
    // Names are padded to the longest plus two spaces: --untrust-browsers has 18 characters, so
    // --help (6) gets 14 spaces and every help text starts in one column.
    std::size_t width = 0;
    for (const auto& option : optionTable)
        width = std::max(width, option.name.size());
    std::string text = "Usage: OrvoTokenManager [option]\n"
                       "Without an option, starts the signing agent; when it already runs on this installation,\n"
                       "brings its window forward instead. Without a display it serves pages all the same and prints\n"
                       "where it listens.\n\nOptions:\n";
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

namespace
{

// Single quotes around a word the shell would split or expand; a quote inside becomes '\''.
std::string shellWord(const std::string& word)
{
    // Anything not plain, an empty word included, is wrapped: my build becomes 'my build' and it's
    // becomes 'it'\''s', since a single quote cannot stand inside single quotes.
    const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.'
            || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
    });
    if (plain)
        return word;
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The binary the shell runs for `name`: the first executable of that name on the search path.
std::optional<std::filesystem::path> foundOnPath(std::string_view searchPath, const std::filesystem::path& name)
{
    std::size_t start = 0;
    // Running while start <= size still tries a last entry without a trailing colon; for
    // /usr/bin::/bin the entries are /usr/bin, a skipped empty one, and /bin.
    while (start <= searchPath.size()) {
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        // An empty entry is the current folder, which a pasted command does not count on.
        if (end > start) {
            const std::filesystem::path candidate = std::filesystem::path(searchPath.substr(start, end - start)) / name;
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::string commandToRun(const std::filesystem::path& program, std::string_view searchPath, std::string_view option)
{
    std::error_code error;
    const std::filesystem::path name = program.filename();
    // The bare name is used only when the first match on the search path is this same file; on
    // error equivalent answers false and the full path is used.
    if (const auto found = foundOnPath(searchPath, name); found && std::filesystem::equivalent(*found, program, error))
        return shellWord(name.string()) + " " + std::string(option);
    // When absolute fails, the path is used as given; either way lexically_normal drops . and ..
    // parts before quoting.
    const std::filesystem::path full = std::filesystem::absolute(program, error);
    return shellWord((error ? program : full).lexically_normal().string()) + " " + std::string(option);
}

int runBrowserTrustCommand(int argc, char* argv[], bool trust)
{
    // certutil runs through QProcess, which wants an application object.
    QCoreApplication application(argc, argv);
    try {
        SettingsStore::shared();
        AppConfig::registerDefaults();
        BrowserTrust browsers(
            Paths::home(), BrowserTrust::recordFile(), BrowserTrust::defaultCertutil, Paths::dataHome());
        // Without certutil nothing is tried and the status is 1.
        if (!browsers.certutilAvailable()) {
            std::fprintf(stderr, "%s not found: install libnss3-tools\n", BrowserTrust::defaultCertutil);
            return 1;
        }
        std::vector<BrowserTrust::Entry> entries;
        if (trust) {
            // Trusting loads the agent's TLS identity and prints its anchor's subject first;
            // removing needs no identity.
            const TLSIdentity identity = TLSIdentity::load();
            std::printf(
                "Local HTTPS authority: %s\n", identity.trustAnchor().subjectDisplayName().toStdString().c_str());
            entries = browsers.trust(identity.trustAnchor());
        } else {
            entries = browsers.remove();
        }
        // Every outcome is printed; the status is 1 if any failed, otherwise 0.
        int status = 0;
        for (const auto& entry : entries) {
            std::printf("%s\n", BrowserTrust::describe(entry).c_str());
            if (entry.outcome == BrowserTrust::Outcome::failed)
                status = 1;
        }
        if (trust)
            std::printf("Restart the browsers for the change to take effect.\n");
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "OrvoTokenManager: %s\n", error.what());
        return 1;
    }
}

} // namespace orvo
