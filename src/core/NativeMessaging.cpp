#include "core/NativeMessaging.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvo::nativemessaging
{

namespace
{

template <typename Number> void appendNumber(std::string& out, Number value)
{
    char bytes[sizeof(Number)];
    std::memcpy(bytes, &value, sizeof(Number));
    out.append(bytes, sizeof(Number));
}

template <typename Number> bool readNumber(std::string_view& in, Number& value)
{
    if (in.size() < sizeof(Number))
        return false;
    std::memcpy(&value, in.data(), sizeof(Number));
    in.remove_prefix(sizeof(Number));
    return true;
}

// How many bytes of `text` from `at` end on a whole UTF-8 character, at most `limit` of them (at
// least one, so that a run of stray bytes still moves on).
std::size_t wholeCharacters(std::string_view text, std::size_t at, std::size_t limit)
{
    std::size_t end = std::min(text.size(), at + limit);
    if (end == text.size())
        return end - at;
    // Back off continuation bytes (10xxxxxx) so the cut falls before a lead byte; at most three.
    std::size_t cut = end;
    for (int steps = 0; steps < 3 && cut > at + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps)
        --cut;
    return cut - at;
}

} // namespace

std::size_t FrameReader::feed(std::string_view bytes)
{
    if (failed_ || complete())
        return 0;
    std::size_t taken = 0;
    while (headRead_ < 4 && taken < bytes.size())
        head_[headRead_++] = static_cast<unsigned char>(bytes[taken++]);
    if (headRead_ < 4)
        return taken;
    if (body_.empty() && announced_ == 0) {
        announced_ = readLength(head_);
        if (announced_ > maxBody_) {
            failed_ = true;
            return taken;
        }
        body_.reserve(announced_);
    }
    const std::size_t wanted = std::min(announced_ - body_.size(), bytes.size() - taken);
    body_.append(bytes.substr(taken, wanted));
    return taken + wanted;
}

std::string FrameReader::take()
{
    std::string body = std::move(body_);
    body_.clear();
    headRead_ = 0;
    announced_ = 0;
    return body;
}

std::uint32_t readLength(const unsigned char head[4])
{
    std::uint32_t length = 0;
    std::memcpy(&length, head, 4);
    return length;
}

std::string frame(std::string_view body)
{
    std::string out;
    out.reserve(4 + body.size());
    appendNumber(out, static_cast<std::uint32_t>(body.size()));
    out.append(body);
    return out;
}

BrowserRequestParse parseBrowserRequest(std::string_view body)
{
    BrowserRequestParse result;
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        result.error = "the message is not a JSON object";
        return result;
    }
    const auto id = json.find("id");
    if (id == json.end() || !id->is_number_unsigned()
        || id->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        result.error = "\"id\" is not a whole number from 0 to 4294967295";
        return result;
    }
    const auto origin = json.find("origin");
    if (origin == json.end() || !origin->is_string() || origin->get_ref<const std::string&>().size() > maxOriginBytes) {
        result.error = "\"origin\" is not a text of at most 2048 bytes";
        return result;
    }
    const auto message = json.find("message");
    if (message == json.end() || !message->is_string()) {
        result.error = "\"message\" is not a text";
        return result;
    }
    result.request
        = BrowserRequest { id->get<std::uint32_t>(), origin->get<std::string>(), message->get<std::string>() };
    return result;
}

std::string encodeAgentRequest(std::uint32_t id, std::string_view origin, std::string_view message)
{
    origin = origin.substr(0, maxOriginBytes);
    std::string body;
    body.reserve(2 + origin.size() + 4 + message.size());
    appendNumber(body, static_cast<std::uint16_t>(origin.size()));
    body.append(origin);
    appendNumber(body, id);
    body.append(message);
    return body;
}

std::optional<AgentRequest> decodeAgentRequest(std::string_view body)
{
    std::uint16_t originLength = 0;
    AgentRequest request;
    if (!readNumber(body, originLength) || originLength > maxOriginBytes || body.size() < originLength)
        return std::nullopt;
    request.origin = std::string(body.substr(0, originLength));
    body.remove_prefix(originLength);
    if (!readNumber(body, request.id))
        return std::nullopt;
    request.message = std::string(body);
    return request;
}

std::string encodeAgentReply(std::uint32_t id, std::string_view reply)
{
    std::string body;
    body.reserve(4 + reply.size());
    appendNumber(body, id);
    body.append(reply);
    return body;
}

std::optional<AgentReply> decodeAgentReply(std::string_view body)
{
    AgentReply reply;
    if (!readNumber(body, reply.id))
        return std::nullopt;
    reply.text = std::string(body);
    return reply;
}

std::vector<std::string> replyMessages(std::uint32_t id, std::string_view reply)
{
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < reply.size();) {
        const std::size_t length = wholeCharacters(reply, at, replyPartBytes);
        pieces.push_back(reply.substr(at, length));
        at += length;
    }
    if (pieces.empty())
        pieces.emplace_back();
    std::vector<std::string> messages;
    messages.reserve(pieces.size());
    for (std::size_t part = 0; part < pieces.size(); ++part) {
        const nlohmann::json message
            = { { "id", id }, { "part", part }, { "parts", pieces.size() }, { "data", std::string(pieces[part]) } };
        messages.push_back(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return messages;
}

std::string errorMessage(std::optional<std::uint32_t> id, std::string_view code, std::string_view text)
{
    const nlohmann::json message = { { "id", id ? nlohmann::json(*id) : nlohmann::json(nullptr) },
        { "error", { { "code", std::string(code) }, { "message", std::string(text) } } } };
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace orvo::nativemessaging
