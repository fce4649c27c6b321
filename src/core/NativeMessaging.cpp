/*
 * Turns the browser's length-prefixed native messages and the agent's binary socket frames into
 * requests and replies, and back. FrameReader collects one frame's head and body from bytes cut
 * anywhere. parseBrowserRequest then reads that body as JSON, trying FlatRecordReader before the
 * library, and sorts it into a whole request, a piece or a cancel. The encode and decode functions
 * build and read the agent's binary bodies, copying every number in this machine's byte order.
 * Replies flow back through ReplyRelay, which strips each agent frame's head and feeds an awaited
 * reply's bytes to a ReplyStream that cuts them into JSON parts on UTF-8 character boundaries.
 */
#include "core/NativeMessaging.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvo::nativemessaging
{

namespace
{

// Copies the value's bytes as they lie in memory, so the order is this machine's: a std::uint32_t
// of 5 adds four bytes, 05 00 00 00 on a little-endian machine.
template <typename Number> void appendNumber(std::string& out, Number value)
{
    char bytes[sizeof(Number)];
    std::memcpy(bytes, &value, sizeof(Number));
    out.append(bytes, sizeof(Number));
}

// Reads a number the way appendNumber wrote it and consumes its bytes; with too few bytes it
// answers false and leaves both `in` and `value` untouched.
template <typename Number> bool readNumber(std::string_view& in, Number& value)
{
    if (in.size() < sizeof(Number))
        return false;
    std::memcpy(&value, in.data(), sizeof(Number));
    in.remove_prefix(sizeof(Number));
    return true;
}

} // namespace

// Fills the four-byte head first, then the body, never taking bytes past the current frame. A feed
// of 24 bytes whose first four announce 10 therefore answers 14, and the caller must take() before
// feeding the other 10.
std::size_t FrameReader::feed(std::string_view bytes)
{
    // Nothing resets failed_, not even take(), so a failed reader stays failed.
    if (failed_ || complete())
        return 0;
    std::size_t taken = 0;
    while (headRead_ < 4 && taken < bytes.size())
        head_[headRead_++] = static_cast<unsigned char>(bytes[taken++]);
    if (headRead_ < 4)
        return taken;
    // The length is decoded only on the first call after the head is whole; later calls already
    // have body bytes or a non-zero announced_ and go straight to appending.
    if (body_.empty() && announced_ == 0) {
        announced_ = readLength(head_);
        // Checked before reserve, so an oversized announcement never allocates; the head stays
        // counted, so hasLength() and announced() still report the refused length.
        if (announced_ > maxBody_) {
            failed_ = true;
            return taken;
        }
        body_.reserve(announced_);
    }
    // Takes only what the frame still lacks, and never more than was offered after the head bytes.
    const std::size_t wanted = std::min(announced_ - body_.size(), bytes.size() - taken);
    body_.append(bytes.substr(taken, wanted));
    return taken + wanted;
}

// Meant for a complete() reader: it hands over the body and rearms the head so that the next feed
// starts a new frame.
std::string FrameReader::take()
{
    std::string body = std::move(body_);
    // A moved-from string is valid but unspecified, so it is cleared before reuse.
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

namespace
{

using Json = nlohmann::json;

// A fast way through the records the browser writes, which carry megabytes of printable ASCII
// (Base64 inside JSON): a flat object of texts of ASCII, whole numbers not below 0, true, false and
// null, its texts copied a run at a time rather than lexed character by character. Anything else
// is left to the library, which decides as it always did. (The host links none of the libraries
// of the agent's fuller in-place reader.)
class FlatRecordReader
{
public:
    // Holds only a view, so `text` must outlive the reader.
    explicit FlatRecordReader(std::string_view text)
        : text_(text)
    {
    }

    // Accepts exactly one flat object followed by nothing but blanks. Any nested value, fraction,
    // negative number, non-ASCII text or trailing byte answers none, and parseRecord then falls
    // back to the library. A repeated key keeps the last value assigned.
    std::optional<Json> object()
    {
        Json members = Json::object();
        if (!take('{'))
            return std::nullopt;
        if (!take('}')) {
            do {
                std::optional<std::string> key = string();
                if (!key || !take(':'))
                    return std::nullopt;
                std::optional<Json> value = scalar();
                if (!value)
                    return std::nullopt;
                members[std::move(*key)] = std::move(*value);
            } while (take(','));
            if (!take('}'))
                return std::nullopt;
        }
        // Trailing blanks are allowed, but any other byte after the closing brace rejects the
        // whole record.
        skipBlanks();
        if (at_ != text_.size())
            return std::nullopt;
        return members;
    }

private:
    void skipBlanks()
    {
        // The four characters JSON counts as whitespace.
        while (at_ < text_.size() && std::string_view(" \t\n\r").find(text_[at_]) != std::string_view::npos)
            ++at_;
    }
    // On a mismatch only blanks are consumed, so the caller can try another character at the same
    // place, as object() does with '}' before a key and ',' before '}'.
    bool take(char expected)
    {
        skipBlanks();
        if (at_ >= text_.size() || text_[at_] != expected)
            return false;
        ++at_;
        return true;
    }
    // Does not skip blanks, since scalar() already has. A word followed by letters, such as truex,
    // is taken as true, and the following take() then rejects the record.
    bool takeWord(std::string_view word)
    {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // Dispatches on the first character: a quote, a digit, or one of the three literal words. A
    // minus sign, '[' or '{' gives none, which leaves negatives and nesting to the library.
    std::optional<Json> scalar()
    {
        skipBlanks();
        if (at_ >= text_.size())
            return std::nullopt;
        if (text_[at_] == '"') {
            std::optional<std::string> value = string();
            return value ? std::optional<Json>(Json(std::move(*value))) : std::nullopt;
        }
        if (text_[at_] >= '0' && text_[at_] <= '9')
            return number();
        for (const auto& [word, value] :
            { std::pair<std::string_view, Json>("true", true), { "false", false }, { "null", nullptr } }) {
            if (takeWord(word))
                return value;
        }
        return std::nullopt;
    }

    // A whole number not below 0 as JSON writes it; others (fractions, exponents) are left.
    std::optional<Json> number()
    {
        const std::size_t start = at_;
        std::uint64_t value = 0;
        for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
            const auto digit = std::uint64_t(text_[at_] - '0');
            // Checked before multiplying, because value * 10 + digit fits in 64 bits exactly when
            // value <= (max - digit) / 10. For 18446744073709551615 the final 5 passes with value
            // 1844674407370955161, while a final 6 would be refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        // JSON forbids leading zeros: 0 alone is taken, 07 is not. text_[start] is a digit because
        // scalar() only calls this on one.
        const bool leadingZero = text_[start] == '0' && at_ - start > 1;
        // A fraction or an exponent after the digits sends the whole record to the library.
        if (leadingZero || (at_ < text_.size() && std::string_view(".eE").find(text_[at_]) != std::string_view::npos))
            return std::nullopt;
        return Json(value);
    }

    // Copies unescaped printable ASCII a run at a time and passes each backslash to escape(); any
    // other stop gives none.
    std::optional<std::string> string()
    {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        for (;;) {
            const std::size_t run = at_;
            while (at_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[at_]);
                // Raw control characters are not valid JSON, and bytes of 0x80 and above are left
                // for the library to read as UTF-8.
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++at_;
            }
            out.append(text_.substr(run, at_ - run));
            if (at_ < text_.size() && text_[at_] == '"') {
                ++at_;
                return out;
            }
            // The run stopped on something other than a quote, so only a backslash with an ASCII
            // escape lets the loop go on.
            if (at_ >= text_.size() || text_[at_] != '\\' || !escape(out))
                return std::nullopt;
        }
    }

    // One escape that stands for ASCII, appended.
    bool escape(std::string& out)
    {
        // The two tables match index by index: 'n' at index 5 of `from` gives '\n' at index 5 of
        // `to`.
        static constexpr std::string_view from = "\"\\/bfnrt";
        static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
        // A lone backslash at the end of the text has no escape letter.
        if (at_ + 1 >= text_.size())
            return false;
        if (const std::size_t which = from.find(text_[at_ + 1]); which != std::string_view::npos) {
            out += to[which];
            at_ += 2;
            return true;
        }
        unsigned value = 0;
        if (text_[at_ + 1] != 'u' || at_ + 6 > text_.size()
            || std::from_chars(text_.data() + at_ + 2, text_.data() + at_ + 6, value, 16).ptr != text_.data() + at_ + 6
            || value >= 0x80)
            return false;
        out += char(value);
        at_ += 6;
        return true;
    }

    // The record being read; not owned.
    std::string_view text_;
    // Index of the next unread byte of text_.
    std::size_t at_ = 0;
};

// The record, by the fast way where it goes, else by the library.
Json parseRecord(std::string_view body)
{
    // Only a full flat success is kept; after any failure the library parses again from the first
    // byte.
    if (std::optional<Json> flat = FlatRecordReader(body).object())
        return std::move(*flat);
    // With exceptions off, malformed input gives a discarded value instead of throwing, which
    // parseBrowserRequest tests with is_discarded().
    return Json::parse(body, nullptr, false);
}

// The length of the UTF-8 character at `at`, or 0 when the bytes there are none (overlong, a
// surrogate, past U+10FFFF, cut short).
std::size_t utf8Character(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The lead ranges exclude C0 and C1, whose two-byte forms are overlong, and F5 and above,
    // which pass U+10FFFF; a continuation byte used as a lead also gives 0.
    const unsigned lead = byte(at);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2
        : lead >= 0xE0 && lead <= 0xEF                      ? 3
        : lead >= 0xF0 && lead <= 0xF4                      ? 4
                                                            : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    }
    const unsigned second = byte(at + 1);
    // The second byte finishes the check: at least A0 after E0 and at least 90 after F0 (else
    // overlong), at most 9F after ED (else a surrogate), at most 8F after F4 (else past U+10FFFF).
    // ED A0 80 would be U+D800 and is refused.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90)
        || (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

// `text` as a JSON string's content: quotes, backslashes and control characters escaped, bytes that
// are not UTF-8 replaced by U+FFFD, runs of anything else copied as they are.
void appendJSONText(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t at = 0;
    // Each pass copies a run of bytes that need no change, then handles the one byte that stopped
    // it.
    while (at < text.size()) {
        const std::size_t run = at;
        while (at < text.size()) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            if (c < 0x80) {
                ++at;
                continue;
            }
            // A whole valid character joins the run; a bad or cut-short sequence stops the run at
            // its first byte.
            const std::size_t length = utf8Character(text, at);
            if (length == 0)
                break;
            at += length;
        }
        out.append(text.substr(run, at - run));
        if (at >= text.size())
            return;
        // Only one byte is replaced at each bad spot, so C3 28 becomes U+FFFD, and the '(' is then
        // copied in the next run.
        const auto c = static_cast<unsigned char>(text[at++]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x80) {
            // U+FFFD encoded as UTF-8.
            out += "\xEF\xBF\xBD";
        } else if (const char* named = c == '\b' ? "\\b"
                : c == '\t'                      ? "\\t"
                : c == '\n'                      ? "\\n"
                : c == '\f'                      ? "\\f"
                : c == '\r'                      ? "\\r"
                                                 : nullptr) {
            out += named;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// A whole number of the record from 0 to `most`; none when it is missing or of another type.
std::optional<std::uint64_t> wholeNumber(const Json& json, const char* key, std::uint64_t most)
{
    const auto found = json.find(key);
    // Only unsigned JSON numbers pass, so -1 and 5.0 are treated as missing, as are values above
    // `most`.
    if (found == json.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > most)
        return std::nullopt;
    return found->get<std::uint64_t>();
}

// Points into `json`, so it is valid only while that object lives unchanged; none when the key is
// absent or not a string.
const std::string* text(const Json& json, const char* key)
{
    const auto found = json.find(key);
    return found != json.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// An origin over maxOriginBytes counts as missing rather than being cut.
const std::string* origin(const Json& json)
{
    const std::string* found = text(json, "origin");
    return found && found->size() <= maxOriginBytes ? found : nullptr;
}

// A piece of a large message: its number and text, and on the first its origin, count and bytes.
BrowserRequestParse parsePiece(const Json& json, BrowserRequest request)
{
    BrowserRequestParse result;
    // Limits part to 0 through 4095.
    const auto part = wholeNumber(json, "part", maxMessagePieces - 1);
    const std::string* data = text(json, "data");
    if (!part || !data) {
        result.error = "a piece has no \"part\" below 4096 or no \"data\" text";
        return result;
    }
    request.part = std::uint32_t(*part);
    request.message = *data;
    // Part 0 opens the message and alone carries its parts, bytes and origin; later pieces carry
    // only id, part and data.
    request.kind = request.part == 0 ? BrowserRequest::Kind::firstPiece : BrowserRequest::Kind::piece;
    if (request.kind == BrowserRequest::Kind::firstPiece) {
        // parts may be 4096 but not 0; bytes may be any 32-bit count.
        const auto parts = wholeNumber(json, "parts", maxMessagePieces);
        const auto bytes = wholeNumber(json, "bytes", std::numeric_limits<std::uint32_t>::max());
        const std::string* from = origin(json);
        if (!parts || *parts == 0 || !bytes || !from) {
            result.error = "a first piece needs \"parts\" from 1 to 4096, \"bytes\" and \"origin\"";
            return result;
        }
        request.parts = std::uint32_t(*parts);
        request.bytes = std::size_t(*bytes);
        request.origin = *from;
    }
    result.request = std::move(request);
    return result;
}

} // namespace

// Checks run in order: object, id, cancel, piece, whole. The first failure becomes the error, so a
// record with a bad id reports only that.
BrowserRequestParse parseBrowserRequest(std::string_view body)
{
    BrowserRequestParse result;
    const Json json = parseRecord(body);
    if (json.is_discarded() || !json.is_object()) {
        result.error = "the message is not a JSON object";
        return result;
    }
    const auto id = wholeNumber(json, "id", std::numeric_limits<std::uint32_t>::max());
    if (!id) {
        result.error = "\"id\" is not a whole number from 0 to 4294967295";
        return result;
    }
    BrowserRequest request;
    request.id = std::uint32_t(*id);
    // Any cancel member decides the kind and must equal true; other members are then ignored.
    if (const auto cancel = json.find("cancel"); cancel != json.end()) {
        if (*cancel != true) {
            result.error = "\"cancel\" is not true";
            return result;
        }
        request.kind = BrowserRequest::Kind::cancel;
        result.request = std::move(request);
        return result;
    }
    // The presence of part alone makes the record a piece, whatever its value; parsePiece checks
    // the value.
    if (json.contains("part"))
        return parsePiece(json, std::move(request));
    const std::string* from = origin(json);
    if (!from) {
        result.error = "\"origin\" is not a text of at most 2048 bytes";
        return result;
    }
    const std::string* message = text(json, "message");
    if (!message) {
        result.error = "\"message\" is not a text";
        return result;
    }
    request.origin = *from;
    request.message = *message;
    result.request = std::move(request);
    return result;
}

std::string encodeAgentRequest(std::uint32_t id, std::string_view origin, std::string_view message)
{
    // Cutting at maxOriginBytes keeps the length within the u16 and below cancelMark.
    origin = origin.substr(0, maxOriginBytes);
    std::string body;
    body.reserve(2 + origin.size() + 4 + message.size());
    // With an 11-byte origin the body holds 2 length bytes, 11 origin bytes and 4 id bytes, so the
    // message starts at byte 17.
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
    // Any length above maxOriginBytes is refused, cancelMark included, so a cancel body never
    // decodes as a request.
    if (!readNumber(body, originLength) || originLength > maxOriginBytes || body.size() < originLength)
        return std::nullopt;
    request.origin = std::string(body.substr(0, originLength));
    body.remove_prefix(originLength);
    if (!readNumber(body, request.id))
        return std::nullopt;
    // Everything after the id is the message, which may be empty.
    request.message = std::string(body);
    return request;
}

std::string encodeAgentCancel(std::uint32_t id)
{
    std::string body;
    // The mark sits where a request's origin length would be.
    appendNumber(body, cancelMark);
    appendNumber(body, id);
    return body;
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
    // Fewer than four bytes give none; any longer body is a reply, possibly with empty text.
    if (!readNumber(body, reply.id))
        return std::nullopt;
    reply.text = std::string(body);
    return reply;
}

std::vector<std::string> replyMessages(std::uint32_t id, std::string_view reply)
{
    // The whole reply is at hand, so one feed emits every part's message.
    ReplyStream stream(id, reply.size());
    std::vector<std::string> messages = stream.feed(reply);
    return messages;
}

// Rounds up: 300000 bytes at 131072 a part give 3 parts, and an empty reply still gets 1.
ReplyStream::ReplyStream(std::uint32_t id, std::size_t bytes)
    : id_(id)
    , bytes_(bytes)
    , parts_(std::max<std::size_t>(1, (bytes + replyPartBytes - 1) / replyPartBytes))
{
}

// Writes the envelope directly, so the piece is escaped only through appendJSONText.
std::string ReplyStream::message(std::string_view piece) const
{
    std::string out;
    out.reserve(piece.size() + 64);
    out += "{\"id\":" + std::to_string(id_) + ",\"part\":" + std::to_string(part_)
        + ",\"parts\":" + std::to_string(parts_) + ",\"data\":\"";
    appendJSONText(out, piece);
    out += "\"}";
    return out;
}

std::vector<std::string> ReplyStream::feed(std::string_view bytes)
{
    std::vector<std::string> messages;
    // Copied a part at a time: what the next part has not reached yet stays in `bytes`.
    for (;;) {
        if (done())
            return messages;
        // Every part but the last ends at a multiple of replyPartBytes; the last ends at the
        // reply's length.
        const bool last = part_ + 1 == parts_;
        const std::size_t end = last ? bytes_ : (part_ + 1) * replyPartBytes;
        // The byte at `end` is needed too: a cut falls before a character's lead byte.
        const std::size_t wanted = last ? end : end + 1;
        // Counts the bytes already held from the previous cut, so only what the part still lacks
        // up to `wanted` is taken.
        const std::size_t take = std::min(bytes.size(), wanted - std::min(wanted, offset_ + held_.size()));
        held_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // Too few bytes yet: they stay in held_, and the next feed continues the same part.
        if (offset_ + held_.size() < wanted)
            return messages;
        // held_ starts at reply byte offset_, so cut is the part's end within it. If byte 131072
        // is the second byte of a two-byte character, cut backs off once and part 0 holds 131071
        // bytes.
        std::size_t cut = end - offset_;
        // Back off continuation bytes (10xxxxxx), at most three: a valid character is never split.
        for (int steps = 0; !last && steps < 3 && cut > 1 && (static_cast<unsigned char>(held_[cut]) & 0xC0) == 0x80;
             ++steps)
            --cut;
        // The rest of held_, including the byte past end, stays and opens the next part.
        messages.push_back(message(std::string_view(held_).substr(0, cut)));
        held_.erase(0, cut);
        offset_ += cut;
        ++part_;
    }
}

// Walks each frame through four length bytes, four id bytes and the body. headRead_ and left_
// record the stage a cut stream stopped in, so bytes may arrive one at a time.
ReplyRelay::Status ReplyRelay::feed(std::string_view bytes, const std::function<bool(std::uint32_t)>& awaited,
    const std::function<void(const std::string&)>& send)
{
    while (!bytes.empty()) {
        if (left_ == 0 && headRead_ < 4) {
            head_[headRead_++] = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
            if (headRead_ < 4)
                continue;
            const std::uint32_t length = readLength(head_);
            // An empty frame is the agent turning this host away, and reading stops at once.
            if (length == 0)
                return Status::turnedAway;
            if (length > maxAgentReplyFrame)
                return Status::overCap;
            // A frame too short to name a request is skipped.
            if (length < 4) {
                // Setting headRead_ to 8 marks the id as read, so the next bytes fall to the body
                // branch, where no stream is open and they are dropped.
                left_ = length;
                headRead_ = 8;
            }
            continue;
        }
        if (left_ == 0 && headRead_ < 8) {
            head_[headRead_++] = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
            if (headRead_ < 8)
                continue;
            std::uint32_t id = 0;
            std::memcpy(&id, head_ + 4, sizeof id);
            // The id's four bytes count in the frame's length, so the reply's text is the length
            // minus 4.
            left_ = readLength(head_) - 4;
            // The one question asked about this id; when the id is not awaited, no stream opens,
            // yet the body is still consumed.
            if (awaited(id)) {
                stream_.emplace(id, left_);
                // An empty reply is a part of its own.
                if (left_ == 0)
                    for (const std::string& message : stream_->feed({}))
                        send(message);
            }
            // A frame of exactly four bytes ends here, so the next byte begins a new length.
            if (left_ == 0) {
                headRead_ = 0;
                stream_.reset();
            }
            continue;
        }
        const std::size_t take = std::min(left_, bytes.size());
        // A skipped frame's bytes are consumed without being copied.
        if (stream_)
            for (const std::string& message : stream_->feed(bytes.substr(0, take)))
                send(message);
        bytes.remove_prefix(take);
        left_ -= take;
        // Resetting here makes relaying() name a request only while its body is still arriving.
        if (left_ == 0) {
            headRead_ = 0;
            stream_.reset();
        }
    }
    // Every byte given has been consumed, though a frame may still be partly read.
    return Status::reading;
}

std::string receivedMessage(std::uint32_t id, std::uint32_t part)
{
    // Through the library, so both numbers are written unquoted.
    return nlohmann::json { { "id", id }, { "received", part } }.dump();
}

std::string errorMessage(std::optional<std::uint32_t> id, std::string_view code, std::string_view text)
{
    const nlohmann::json message = { { "id", id ? nlohmann::json(*id) : nlohmann::json(nullptr) },
        { "error", { { "code", std::string(code) }, { "message", std::string(text) } } } };
    // The replace handler writes invalid UTF-8 in code or text as U+FFFD instead of throwing.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace orvo::nativemessaging
