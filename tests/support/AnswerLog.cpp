/*
 * Appends one JSON line for each HTTP or WebSocket answer a test sees to a file of this process in
 * ORVO_ANSWER_LOG_DIR, and does nothing when that variable is unset or empty. recordRawHTTPAnswer
 * and recordHandshakeRefusal take status and body from a raw answer, while recordCurlAnswer
 * rebuilds method and path from curl's arguments. All three write through keep, which makes
 * writers within the process take turns under one mutex.
 */
#include "support/AnswerLog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unistd.h>
#include <utility>

namespace orvo::test
{

namespace
{

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// One line in this process's file of answers of the transport.
void keep(std::string_view transport, const nlohmann::json& line)
{
    // Read on each call, so a test can set the folder at any time.
    const char* folder = std::getenv("ORVO_ANSWER_LOG_DIR");
    if (!folder || !*folder)
        return;
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::filesystem::create_directories(folder);
    // Named after the test binary, so that the check of the error rows knows which binaries ran.
    std::error_code unknown;
    // The error_code overload leaves the name empty instead of throwing when /proc/self/exe cannot
    // be read.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", unknown).filename().string();
    // One file per transport, binary and process id, opened for appending, e.g.
    // "http-mytests-1234.jsonl"; replace puts substitutes for invalid UTF-8 in a body instead of
    // throwing.
    std::ofstream(std::string(folder) + "/" + std::string(transport) + "-" + program + "-" + std::to_string(::getpid())
            + ".jsonl",
        std::ios::app)
        << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The status of "HTTP/1.1 NNN ...", and what follows the head; none when it is no HTTP answer.
std::optional<std::pair<int, std::string>> statusAndBody(std::string_view answer)
{
    const auto end = answer.find("\r\n\r\n");
    // The size check makes the three characters at offset 9 exist.
    if (!startsWith(answer, "HTTP/1.") || answer.size() < 12 || end == std::string_view::npos)
        return std::nullopt;
    // "HTTP/1.1 404 Not Found\r\n\r\nx" gives 404 and "x"; atoi gives 0 when those characters are
    // not digits.
    return std::pair { std::atoi(std::string(answer.substr(9, 3)).c_str()), std::string(answer.substr(end + 4)) };
}

} // namespace

void recordRawHTTPAnswer(std::string_view request, std::string_view answer)
{
    const auto read = statusAndBody(answer);
    // Answers without a body are not kept.
    if (!read || read->second.empty())
        return;
    const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    const auto space = line.find(' ');
    std::string method = "GET";
    std::string path = "/";
    // A request line without a path starting with '/' keeps the defaults GET and "/"; "POST /api?x
    // HTTP/1.1" gives POST and "/api?x".
    if (space != std::string_view::npos && line.substr(space + 1).starts_with('/')) {
        method = std::string(line.substr(0, space));
        const std::string_view rest = line.substr(space + 1);
        path = std::string(rest.substr(0, rest.find(' ')));
    }
    keep("http",
        { { "transport", "http" }, { "method", method }, { "path", path }, { "status", read->first },
            { "body", read->second } });
}

void recordHandshakeRefusal(std::string_view request, std::string_view answer)
{
    const auto read = statusAndBody(answer);
    if (!read)
        return;
    // Kept even with an empty body, with the whole request text.
    keep("ws",
        { { "transport", "ws" }, { "request", std::string(request) }, { "status", read->first },
            { "reply", read->second } });
}

void recordCurlAnswer(const std::vector<std::string>& curlArguments, int status, std::string_view body)
{
    const char* folder = std::getenv("ORVO_ANSWER_LOG_DIR");
    if (!folder || !*folder || body.empty())
        return;
    std::string method;
    std::string url;
    bool sendsData = false;
    // Starts at 1 to skip the program name; the value after -X or --request is consumed with it.
    for (std::size_t i = 1; i < curlArguments.size(); ++i) {
        const std::string& argument = curlArguments[i];
        if ((argument == "-X" || argument == "--request") && i + 1 < curlArguments.size())
            method = curlArguments[++i];
        else if (startsWith(argument, "-d") || startsWith(argument, "--data"))
            sendsData = true;
        else if (startsWith(argument, "http://") || startsWith(argument, "https://"))
            url = argument;
    }
    if (url.empty() || curlArguments.size() < 2)
        return;
    if (method.empty())
        method = sendsData ? "POST" : "GET";
    // The path: what follows scheme, host and port.
    const auto host = url.find("://") + 3;
    const auto slash = url.find('/', host);
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    keep("http",
        { { "transport", "http" }, { "method", method }, { "path", path }, { "status", status },
            { "body", std::string(body) } });
}

} // namespace orvo::test
