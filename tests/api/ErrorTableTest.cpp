// The error tables of docs/API.md against the servers' own: every row the agent answers is
// documented in its family's table with its status, code and text, the doc lists no row the
// agent lacks, and the rows no request can bring about are marked so on both sides; the debug log's
// catalogue describes the codes these rows answer.
#include "core/PlatformErrorCatalogue.h"
#include "server/http/HTTPErrors.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/WebSocketErrors.h"
#include "support/BuildLocations.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace orvo;
using namespace orvo::test;

namespace
{

constexpr std::string_view internalMark = "internal fault";
constexpr std::string_view pauseLink = "the [pause's text](#paused-pin-entry-after-wrong-pins)";

std::string readDoc()
{
    std::ifstream in(std::string(ORVO_DOCS_DIR) + "/API.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string oneLine(std::string_view text)
{
    std::string flat;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && (flat.empty() || flat.back() == ' '))
            continue;
        flat += blank ? ' ' : c;
    }
    return flat;
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first, last - first + 1));
}

// The cells of a table line, "\|" kept as a bar inside its cell.
std::vector<std::string> cellsOf(std::string_view line)
{
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            cells.push_back(trimmed(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

// A documented row: its key (status, code and text as written) and its "when" cell.
struct DocRow {
    std::string key;
    std::string when;
};

// The rows of each table under "## Error codes", by the heading above it.
std::map<std::string, std::vector<DocRow>> documentedTables(const std::string& doc)
{
    std::map<std::string, std::vector<DocRow>> tables;
    const auto from = doc.find("\n## Error codes\n");
    const auto to = doc.find("\n## ", from + 1);
    std::istringstream section(doc.substr(from, to - from));
    std::string heading;
    bool errorTable = false; // a table whose head begins with "status" or "code"
    for (std::string line; std::getline(section, line);) {
        if (line.starts_with("### ")) {
            heading = line.substr(4);
            errorTable = false;
            continue;
        }
        if (!line.starts_with("| ") || heading.empty())
            continue;
        std::vector<std::string> cells = cellsOf(line);
        if (cells.front() == "status" || cells.front() == "code") {
            errorTable = true;
            continue;
        }
        if (!errorTable)
            continue;
        for (std::string& cell : cells) {
            if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' && &cell != &cells.back())
                cell = cell.substr(1, cell.size() - 2);
        }
        std::string key;
        for (std::size_t i = 0; i + 1 < cells.size(); ++i)
            key += (i ? " | " : "") + cells[i];
        tables[heading].push_back({ key, cells.back() });
    }
    return tables;
}

// The text cell a row is documented with.
std::string documentedText(std::string_view text, std::string_view detail)
{
    if (text == requestPINPauseMessage)
        return std::string(pauseLink);
    return text.empty() ? std::string(detail) : "\"" + std::string(text) + "\"";
}

struct ExpectedRow {
    std::string key;
    bool internal;
};

// Both ways: every row of the code in the doc's table, every row of the doc's table in the code.
void expectSameRows(const std::vector<ExpectedRow>& code, const std::vector<DocRow>& doc)
{
    std::map<std::string, int> count;
    for (const ExpectedRow& row : code) {
        ++count[row.key];
        const auto found = std::find_if(doc.begin(), doc.end(), [&](const DocRow& d) { return d.key == row.key; });
        if (found == doc.end()) {
            ADD_FAILURE() << "not documented: " << row.key;
            continue;
        }
        EXPECT_EQ(found->when.find(internalMark) != std::string::npos, row.internal)
            << row.key << (row.internal ? ": not marked" : ": marked") << " as an internal fault";
    }
    for (const auto& [key, times] : count)
        EXPECT_EQ(times, 1) << "two rows answer alike: " << key;
    for (const DocRow& row : doc) {
        EXPECT_TRUE(count.contains(row.key)) << "documented, but the agent has no such row: " << row.key;
    }
    EXPECT_EQ(doc.size(), code.size());
}

TEST(ErrorTables, EveryRowIsDocumentedAndTheDocListsNoOther)
{
    const std::string doc = readDoc();
    ASSERT_FALSE(doc.empty());
    const auto tables = documentedTables(doc);

    std::map<std::string, std::vector<ExpectedRow>> expected;
    const std::map<HTTPFamily, std::string> httpTables { { HTTPFamily::every, "Every family (before a route)" },
        { HTTPFamily::api, "/api/v1 (HTTP status and `code`)" }, { HTTPFamily::auth, "/auth" },
        { HTTPFamily::crypto, "/crypto (HTTP 200, in `errorCode`)" } };
    for (const HTTPErrorRow& row : httpErrorTable) {
        expected[httpTables.at(row.family)].push_back(
            { std::to_string(row.status) + " | " + std::string(row.code) + " | " + documentedText(row.text, row.detail),
                row.provoked == Provoked::internalFault });
    }
    for (const WebSocketErrorRow& row : webSocketErrorTable) {
        static const char* const tables[] = { "WebSocket commands (`errorCode` = `result`)",
            "WebSocket native actions (`data.code`)", "WebSocket handshakes refused (HTTP status, empty body)" };
        const std::string table = tables[std::size_t(row.envelope)];
        expected[table].push_back({ std::string(row.code) + " | " + documentedText(row.text, row.detail),
            row.provoked == Provoked::internalFault });
    }
    for (const auto& [heading, rows] : expected) {
        SCOPED_TRACE(heading);
        ASSERT_TRUE(tables.contains(heading)) << "no table under this heading";
        expectSameRows(rows, tables.at(heading));
    }
    for (const auto& [heading, rows] : tables) {
        EXPECT_TRUE(expected.contains(heading)) << "a table of error rows the agent does not have: " << heading;
    }
    // The pause's text, which its rows link to, is written out where they point.
    EXPECT_NE(oneLine(doc).find("\"" + std::string(requestPINPauseMessage) + "\""), std::string::npos);
}

// What a row answers: its text with the details in place, its code as the protocol carries it.
TEST(ErrorTables, RowsAnswerTheirCodeAndText)
{
    struct Case {
        const char* name;
        std::string answered;
        std::string expected;
    };
    const Case cases[] = {
        { "a fixed text", httpErrorText(HTTPFailure::hostNotAllowed), "Host not allowed" },
        { "one detail", httpErrorText(HTTPFailure::cryptoNotFound, { "noSuchRoute" }),
            "Endpoint not found: /crypto/noSuchRoute" },
        { "two details in order", httpErrorText(HTTPFailure::methodNotAllowed, { "GET", "POST" }),
            "GET is not allowed here; use POST" },
        { "a detail alone", httpErrorText(HTTPFailure::apiSignError, { "CKR_DEVICE_ERROR" }), "CKR_DEVICE_ERROR" },
        { "a missing detail leaves the gap empty", httpErrorText(HTTPFailure::cryptoSigningFailed),
            "Signing failed: " },
        { "a detail given to a fixed text is not written", httpErrorText(HTTPFailure::apiWrongPIN, { "1234" }),
            "Wrong PIN" },
        { "an /api/v1 answer", apiFailure(HTTPFailure::apiPINPaused).body.dump(),
            R"({"code":"PIN_PAUSED","message":")" + std::string(requestPINPauseMessage) + R"("})" },
        { "its status", std::to_string(apiFailure(HTTPFailure::apiPINPaused).statusCode), "423" },
        { "a /crypto code", std::to_string(cryptoErrorCode(HTTPFailure::cryptoSilentNotLoggedIn)), "-1" },
        { "a command's reply",
            std::to_string(commandFailure(WebSocketFailure::invalidFormat).errorCode.value_or(0)) + " "
                + commandFailure(WebSocketFailure::invalidFormat).comments.value_or(""),
            "108 Invalid request format" },
        { "a command's text with its entry", webSocketErrorText(WebSocketFailure::notBase64, { " (objArray entry 2)" }),
            "Data is not valid Base64 (objArray entry 2)" },
        { "a native reply", nativeFailure("7", WebSocketFailure::nativeUnknownAction, { "dance" }).encode(),
            R"({"requestID":"7","type":"error","data":{"code":"UNKNOWN_ACTION","message":"Unknown action: dance"}})" },
        // A refused handshake is its row's status with no body; the version's names the one spoken.
        { "a handshake refused", handshakeRefusal(WebSocketFailure::handshakeHostNotAllowed),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" },
        { "a handshake of another version", handshakeRefusal(WebSocketFailure::handshakeVersion),
            "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answered, c.expected);
    }
    // A code the handler gives (a bank server's status) is not one the table can answer alone.
    EXPECT_THROW(cryptoErrorCode(HTTPFailure::cryptoBankStatus), std::logic_error);
    EXPECT_THROW(nativeFailure(std::nullopt, WebSocketFailure::invalidFormat), std::logic_error);
    EXPECT_THROW(handshakeRefusal(WebSocketFailure::nativeBusy), std::logic_error);
}

// The debug log's notes on an answer's code (the catalogue's rows of the agent's own codes) speak
// of exactly the numbers the agent answers: a row of a code no table answers tells support of a
// failure that cannot happen, a code without a row goes unexplained in the log.
TEST(ErrorTables, TheLogCatalogueDescribesTheCodesAnsweredAndNoOther)
{
    std::map<std::int64_t, std::vector<std::string>> answered { { rawValue(OrvoErrorCode::success), { "success" } } };
    for (const HTTPErrorRow& row : httpErrorTable) {
        // A bank server's status or a check's code is another's number, not one of the table.
        if (row.envelope == HTTPEnvelope::cryptoReply || row.envelope == HTTPEnvelope::cryptoUnknownRoute)
            if (const auto number = errorRowNumber(row.code))
                answered[*number].push_back(documentedText(row.text, row.detail));
    }
    for (const WebSocketErrorRow& row : webSocketErrorTable) {
        if (row.envelope == WebSocketEnvelope::command)
            answered[commandErrorCode(row.failure)].push_back(documentedText(row.text, row.detail));
    }
    std::set<std::int64_t> described;
    for (const auto& entry : PlatformErrorCatalogue::entries()) {
        if (entry.domain != "OrvoApp")
            continue;
        described.insert(entry.code);
        EXPECT_TRUE(answered.contains(entry.code))
            << "the catalogue describes " << entry.code << " (" << entry.symbol << "), which the agent never answers";
    }
    for (const auto& [code, texts] : answered) {
        EXPECT_TRUE(described.contains(code))
            << "the agent answers " << code << " (e.g. " << texts.front() << "), which the catalogue does not describe";
    }
    // 112 answers both the agent's pause after wrong PINs and the token's own lock: the note names both.
    ASSERT_TRUE(PlatformErrorCatalogue::describe(112, "OrvoApp"));
    const std::string note = *PlatformErrorCatalogue::describe(112, "OrvoApp");
    EXPECT_NE(note.find("приостановил"), std::string::npos) << note;
    EXPECT_NE(note.find("PUK"), std::string::npos) << note;
}

} // namespace
