#include "server/http/HTTPRequestReader.h"

#include "core/AsciiCase.h"
#include "core/HTTPWhitespace.h"
#include "core/HugePages.h"

#include <algorithm>
#include <optional>

namespace orvo
{

namespace
{

constexpr std::string_view headTerminator = "\r\n\r\n";
constexpr std::size_t firstHeadRoom = 2048;

struct ContentLength {
    bool valid = true;
    std::optional<std::size_t> value;
};

// Framing reads Content-Length in any letter case, as every client writes it differently; several
// headers must agree. A value too large for size_t counts as over any cap.
ContentLength contentLength(std::string_view head)
{
    ContentLength result;
    std::size_t start = head.find("\r\n");
    while (start != std::string_view::npos && start < head.size()) {
        start += 2;
        const auto end = head.find("\r\n", start);
        const auto line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || asciiLowercased(trimmedOWS(line.substr(0, colon))) != "content-length")
            continue;
        const auto text = trimmedOWS(line.substr(colon + 1));
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return { false, std::nullopt };
        std::size_t value = 0;
        for (const char digit : text) {
            if (value > (SIZE_MAX - 9) / 10) {
                value = SIZE_MAX;
                break;
            }
            value = value * 10 + std::size_t(digit - '0');
        }
        if (result.value && *result.value != value)
            return { false, std::nullopt };
        result.value = value;
    }
    return result;
}

} // namespace

HTTPRequestReader::State HTTPRequestReader::append(std::string_view bytes)
{
    if (state_ != State::incomplete) {
        surplus_ = surplus_ || !bytes.empty();
        return state_;
    }
    // Only the bytes that can still belong to the request are kept.
    const std::size_t room = cap_ + 1 - std::min(buffer_.size(), cap_ + 1);
    buffer_.append(bytes.substr(0, std::min(bytes.size(), room)));
    return state_ = evaluate();
}

std::span<char> HTTPRequestReader::room(std::size_t wanted)
{
    if (state_ != State::incomplete)
        return {};
    const std::size_t size = buffer_.size();
    // Only the bytes that can still belong to the request are taken; once its length is known,
    // no more than its rest, so the buffer reserved for it is never outgrown.
    const std::size_t limit = headEnd_ == std::string::npos ? cap_ + 1 : expectedLength_;
    std::size_t granted = std::min(wanted, limit - std::min(size, limit));
    // A head is usually a few hundred bytes: its buffer starts small and doubles, so that many
    // small requests at once do not each hold a read's worth of memory.
    if (headEnd_ == std::string::npos)
        granted = std::min(granted, std::max(firstHeadRoom, size));
    if (granted == 0)
        return {};
    buffer_.resize(size + granted);
    roomAt_ = size;
    return { buffer_.data() + size, granted };
}

void HTTPRequestReader::received(std::size_t count)
{
    if (roomAt_ == std::string::npos)
        return;
    buffer_.resize(roomAt_ + std::min(count, buffer_.size() - roomAt_));
    roomAt_ = std::string::npos;
}

HTTPRequestReader::State HTTPRequestReader::update()
{
    if (state_ != State::incomplete)
        return state_;
    return state_ = evaluate();
}

HTTPRequestReader::State HTTPRequestReader::evaluate()
{
    if (headEnd_ == std::string::npos) {
        // The terminator may straddle the previous chunk; what was searched before is not again.
        const auto at = buffer_.find(headTerminator, searched_);
        searched_ = buffer_.size() - std::min(buffer_.size(), headTerminator.size() - 1);
        if (at == std::string::npos) {
            if (buffer_.size() > headCap)
                return State::headTooLarge;
            return buffer_.size() > cap_ ? State::tooLarge : State::incomplete;
        }
        if (at + headTerminator.size() > headCap)
            return State::headTooLarge;
        headEnd_ = at + headTerminator.size();
        const auto length = contentLength(std::string_view(buffer_).substr(0, at));
        if (!length.valid)
            return State::invalid;
        if (length.value && *length.value > cap_ - std::min(cap_, headEnd_))
            return State::tooLarge;
        // Without a Content-Length, the body is what came with the head.
        unframedBody_ = !length.value && buffer_.size() > headEnd_;
        expectedLength_ = length.value ? headEnd_ + *length.value : buffer_.size();
        // The body is read into its place once, not grown and moved chunk by chunk.
        buffer_.reserve(expectedLength_);
        preferHugePages(buffer_.data(), buffer_.capacity());
    }
    if (buffer_.size() < expectedLength_)
        return State::incomplete;
    surplus_ = buffer_.size() > expectedLength_;
    buffer_.resize(expectedLength_);
    return State::complete;
}

HTTPRequestReader::State HTTPRequestReader::finish()
{
    if (state_ == State::incomplete && !buffer_.empty())
        state_ = State::complete;
    return state_;
}

} // namespace orvo
