#include "support/AnswerLog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace orvo::test
{

namespace
{

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

void recordCurlAnswer(const std::vector<std::string>& curlArguments, int status, std::string_view body)
{
    const char* folder = std::getenv("ORVO_ANSWER_LOG_DIR");
    if (!folder || !*folder || body.empty())
        return;
    std::string method;
    std::string url;
    bool sendsData = false;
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
    const nlohmann::json line = { { "transport", "http" }, { "method", method }, { "path", path }, { "status", status },
        { "body", std::string(body) } };
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::filesystem::create_directories(folder);
    // Named after the test binary, so that the check of the error rows knows which binaries ran.
    std::error_code unknown;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", unknown).filename().string();
    std::ofstream(std::string(folder) + "/http-" + program + "-" + std::to_string(::getpid()) + ".jsonl", std::ios::app)
        << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

} // namespace orvo::test
