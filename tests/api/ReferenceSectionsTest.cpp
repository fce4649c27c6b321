// docs/API.md has a section for every route, command and native action the agent answers: a
// heading under its family's part of the reference that names it.
#include "server/http/Routes.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "support/BuildLocations.h"

#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace orvo;
using namespace orvo::test;

namespace
{

// A Markdown heading: level is the number of leading '#' signs, text is what follows the single
// space after them.
struct Heading {
    int level = 0;
    std::string text;
};

std::vector<Heading> headingsOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<Heading> headings;
    // A line opening with ``` toggles this, so headings shown inside fenced code blocks are
    // skipped; the fence lines themselves never count, since they do not start with '#'.
    bool inCode = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```"))
            inCode = !inCode;
        if (inCode || !line.starts_with("#"))
            continue;
        // For "### /auth" the first non-'#' is at 3, giving level 3 and text "/auth"; a line of
        // only '#' signs, or "#x" with no space, is not a heading.
        const auto level = line.find_first_not_of('#');
        if (level == std::string::npos || line[level] != ' ')
            continue;
        headings.push_back({ int(level), line.substr(level + 1) });
    }
    return headings;
}

// The headings inside the part that the given headings lead to, each found inside the one before.
std::vector<Heading> partUnder(const std::vector<Heading>& headings, const std::vector<std::string>& path)
{
    // [from, to) narrows once per title: each title is searched only among the headings of the
    // previous one's part, and a part runs until a heading of the same or a higher level. The
    // returned range excludes the last matched heading itself, so a heading without subheadings
    // gives an empty part, as does a title that is not found.
    std::size_t from = 0;
    std::size_t to = headings.size();
    for (const std::string& title : path) {
        std::size_t found = to;
        for (std::size_t i = from; i < to; ++i) {
            if (headings[i].text == title) {
                found = i;
                break;
            }
        }
        if (found == to)
            return {};
        std::size_t end = found + 1;
        while (end < to && headings[end].level > headings[found].level)
            ++end;
        from = found + 1;
        to = end;
    }
    return { headings.begin() + std::ptrdiff_t(from), headings.begin() + std::ptrdiff_t(to) };
}

bool isWordCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether the text holds the name as a whole word ("getCertInfo and getCertAndTokenSN" holds both).
bool holdsWord(std::string_view text, std::string_view name)
{
    // Every occurrence is tried, not only the first: in "getCertAndTokenSN and getCert" the first
    // match of "getCert" is followed by 'A' and fails, the second succeeds.
    for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
        const auto end = at + name.size();
        if (startsWord && (end == text.size() || !isWordCharacter(text[end])))
            return true;
    }
    return false;
}

struct Family {
    std::string name;
    std::vector<std::string> path; // the headings of its part, outermost first
    std::vector<std::string> members; // the names its headings must hold
};

std::vector<Family> families()
{
    std::vector<Family> all {
        { "/crypto", { "HTTP: the /crypto family" }, {} },
        { "/api/v1", { "HTTP: the /api/v1 and /auth families" }, {} },
        { "/auth", { "HTTP: the /api/v1 and /auth families", "/auth" }, {} },
        { "commands", { "WebSocket: the command protocol" }, {} },
        { "native actions", { "WebSocket: native actions" }, {} },
    };
    // A route joins each of the three HTTP families whose name plus '/' prefixes its path, and its
    // member is the last path segment, e.g. "/auth/login" gives "login".
    for (const RouteDescription& route : routeDescriptions()) {
        const std::string path(route.entry.name);
        const auto last = path.rfind('/');
        bool placed = false;
        // Only the first three entries are HTTP families; indices 3 and 4 below rely on the same
        // order of the initializer.
        for (Family& family : std::span(all).first(3)) {
            if (path.starts_with(family.name + "/")) {
                family.members.push_back(path.substr(last + 1));
                placed = true;
            }
        }
        EXPECT_TRUE(placed) << path << " belongs to no family of the reference";
    }
    for (const EntryPoint& command : OrvoProtocolHandler::entryPoints())
        all[3].members.emplace_back(command.name);
    for (const EntryPoint& action : NativeActionHandler::entryPoints())
        all[4].members.emplace_back(action.name);
    return all;
}

TEST(ApiReferenceSections, EveryRouteCommandAndActionHasASection)
{
    const std::vector<Heading> headings = headingsOf(std::string(ORVO_DOCS_DIR) + "/API.md");
    ASSERT_FALSE(headings.empty());
    for (const Family& family : families()) {
        SCOPED_TRACE(family.name);
        const std::vector<Heading> part = partUnder(headings, family.path);
        if (part.empty()) {
            ADD_FAILURE() << "no headings in the reference under " << family.path.back();
            continue;
        }
        EXPECT_FALSE(family.members.empty());
        for (const std::string& member : family.members) {
            bool found = false;
            for (const Heading& heading : part)
                found = found || holdsWord(heading.text, member);
            EXPECT_TRUE(found) << member << " has no heading in its part of docs/API.md";
        }
    }
}

} // namespace
