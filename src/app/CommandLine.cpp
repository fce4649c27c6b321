#include "app/CommandLine.h"

#include "platform/AppConfig.h"
#include "platform/Paths.h"
#include "server/common/BrowserTrust.h"
#include "server/common/TLSIdentity.h"

#include <QCoreApplication>
#include <cstdio>

namespace orvo::CommandLine
{

const std::vector<Option>& options()
{
    static const std::vector<Option> table {
        { "--help", Action::help, "Print this help and exit." },
        { "--version", Action::version, "Print the version and exit." },
        { "--trust-browsers", Action::trustBrowsers,
            "Add the agent's local HTTPS authority to this user's browsers (Chromium's ~/.pki/nssdb and each\n"
            "      Firefox profile), print what was done and exit." },
        { "--untrust-browsers", Action::untrustBrowsers,
            "Remove the agent's local HTTPS authority from this user's browsers, print what was done and exit." },
    };
    return table;
}

Parsed parse(const std::vector<std::string>& arguments)
{
    Parsed parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.rfind("--", 0) != 0) {
            if (argument.size() > 1 && argument[0] == '-') {
                // Qt's own option; its value, when it has one, follows.
                if (i + 1 < arguments.size() && arguments[i + 1].rfind("-", 0) != 0)
                    ++i;
                continue;
            }
            return { Action::refused, argument };
        }
        const Option* found = nullptr;
        for (const auto& option : options())
            if (argument == option.name)
                found = &option;
        if (!found)
            return { Action::refused, argument };
        // The first option that prints and exits wins; help wins over all.
        if (parsed.action == Action::start || found->action == Action::help)
            parsed.action = found->action;
    }
    return parsed;
}

std::string usage()
{
    std::string text = "Usage: OrvoTokenManager [option]\n"
                       "A desktop signing agent: web pages on this computer reach it on the loopback interface\n"
                       "and have it sign with the user's keys. Without an option it starts (one agent per user).\n"
                       "\nOptions:\n";
    for (const auto& option : options())
        text += std::string("  ") + option.name + "\n      " + option.help + "\n";
    return text;
}

namespace
{

int changeBrowserTrust(int argc, char* argv[], bool trust)
{
    // certutil runs through QProcess, which wants an application object.
    QCoreApplication application(argc, argv);
    try {
        SettingsStore::shared();
        AppConfig::registerDefaults();
        BrowserTrust browsers(Paths::home());
        if (!browsers.certutilAvailable()) {
            std::fprintf(stderr, "%s not found: install libnss3-tools\n", BrowserTrust::defaultCertutil);
            return 1;
        }
        std::vector<BrowserTrust::Entry> entries;
        if (trust) {
            const TLSIdentity identity = TLSIdentity::load();
            std::printf("Local HTTPS authority: %s\n",
                identity.trustAnchor().subjectDisplayName().toStdString().c_str());
            entries = browsers.trust(identity.trustAnchor());
        } else {
            entries = browsers.remove();
        }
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

} // namespace

std::optional<int> handle(int argc, char* argv[], const char* version)
{
    const Parsed parsed = parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
    case Action::start:
        return std::nullopt;
    case Action::help:
        std::printf("%s", usage().c_str());
        return 0;
    case Action::version:
        std::printf("OrvoTokenManager %s\n", version);
        return 0;
    case Action::refused:
        std::fprintf(stderr, "OrvoTokenManager: unknown option '%s'\n%s", parsed.refused.c_str(), usage().c_str());
        return 2;
    case Action::trustBrowsers:
        return changeBrowserTrust(argc, argv, true);
    case Action::untrustBrowsers:
        return changeBrowserTrust(argc, argv, false);
    }
    return std::nullopt;
}

} // namespace orvo::CommandLine
