// The messages exchanged with the vendor token service: encoding and decoding of frame bodies.
#include "extension/CommandMessage.h"

namespace tarvik
{
namespace
{

// Writes numbers big-endian, so u32(0x01020304) appends 01 02 03 04. i64 writes the
// two's-complement bit pattern of its value.
class Writer
{
public:
    void u8(std::uint8_t value) { out.push_back(value); }
    void u16(std::uint16_t value) { number(value, 2); }
    void u32(std::uint32_t value) { number(value, 4); }
    void i64(std::int64_t value) { number(static_cast<std::uint64_t>(value), 8); }
    void raw(const void* data, std::size_t length)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), bytes, bytes + length);
    }

    Bytes out;

private:
    void number(std::uint64_t value, int width)
    {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
};

// Reads through a span with a cursor. number and take check the remaining length before reading
// and leave the cursor unchanged when they fail, and position_ never passes the end.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> data)
        : data_(data)
    {
    }

    bool number(std::uint64_t& value, std::size_t width)
    {
        if (data_.size() - position_ < width)
            return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | data_[position_ + i];
        position_ += width;
        return true;
    }
    bool take(std::size_t length, std::span<const std::uint8_t>& out)
    {
        if (data_.size() - position_ < length)
            return false;
        out = data_.subspan(position_, length);
        position_ += length;
        return true;
    }
    bool str16(std::string& out)
    {
        std::uint64_t length;
        std::span<const std::uint8_t> bytes;
        // A length of 0 or one over maxNameLength is refused, matching what validName allows when
        // encoding.
        if (!number(length, 2) || length == 0 || length > maxNameLength || !take(length, bytes))
            return false;
        out.assign(bytes.begin(), bytes.end());
        return true;
    }
    bool atEnd() const { return position_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

bool validName(const std::string& name)
{
    return !name.empty() && name.size() <= maxNameLength;
}

} // namespace

// The body is the kind byte, a 4-byte id, for commands a name with a 2-byte length, then a 2-byte
// entry count. Each entry is a key with a 2-byte length and a type byte, followed by 'i' and 8
// bytes, or 'd'/'s', a 4-byte length and the bytes. Returns nullopt for too many entries, an
// invalid name or key, or a value or whole body over maxMessageSize.
std::optional<Bytes> encodeMessage(const CommandMessage& message)
{
    if (message.dictionary.size() > maxDictionaryEntries)
        return std::nullopt;
    Writer writer;
    writer.u8(static_cast<std::uint8_t>(message.kind));
    writer.u32(message.id);
    if (message.kind == CommandMessage::Kind::command) {
        if (!validName(message.command))
            return std::nullopt;
        writer.u16(static_cast<std::uint16_t>(message.command.size()));
        writer.raw(message.command.data(), message.command.size());
    }
    writer.u16(static_cast<std::uint16_t>(message.dictionary.size()));
    for (const auto& [key, value] : message.dictionary) {
        if (!validName(key))
            return std::nullopt;
        writer.u16(static_cast<std::uint16_t>(key.size()));
        writer.raw(key.data(), key.size());
        // An integer entry is written as 'i' and its 8 bytes only; the length field below applies
        // to byte and text values.
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            writer.u8('i');
            writer.i64(*number);
            continue;
        }
        const auto* bytes = std::get_if<Bytes>(&value);
        const auto* text = std::get_if<std::string>(&value);
        std::size_t length = bytes ? bytes->size() : text->size();
        if (length > maxMessageSize)
            return std::nullopt;
        writer.u8(bytes ? 'd' : 's');
        writer.u32(static_cast<std::uint32_t>(length));
        writer.raw(bytes ? static_cast<const void*>(bytes->data()) : text->data(), length);
    }
    // Each value is checked alone above, so several large values can still push the total past the
    // limit here.
    if (writer.out.size() > maxMessageSize)
        return std::nullopt;
    return std::move(writer.out);
}

// Reverses encodeMessage. Rejects an empty or oversized body, an unknown kind or type byte,
// truncated fields, a key repeated in one message, and any bytes left after the last entry.
std::optional<CommandMessage> decodeMessage(std::span<const std::uint8_t> body)
{
    if (body.empty() || body.size() > maxMessageSize)
        return std::nullopt;
    Reader reader(body);
    CommandMessage message;
    std::uint64_t kind, id, count;
    if (!reader.number(kind, 1) || !reader.number(id, 4))
        return std::nullopt;
    if (kind != static_cast<std::uint8_t>(CommandMessage::Kind::command)
        && kind != static_cast<std::uint8_t>(CommandMessage::Kind::reply))
        return std::nullopt;
    message.kind = static_cast<CommandMessage::Kind>(kind);
    message.id = static_cast<std::uint32_t>(id);
    if (message.kind == CommandMessage::Kind::command && !reader.str16(message.command))
        return std::nullopt;
    if (!reader.number(count, 2) || count > maxDictionaryEntries)
        return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key;
        std::uint64_t type;
        if (!reader.str16(key) || !reader.number(type, 1))
            return std::nullopt;
        DictionaryValue value;
        if (type == 'i') {
            std::uint64_t number;
            if (!reader.number(number, 8))
                return std::nullopt;
            // The 8 bytes are read as unsigned and cast back, so a negative number round-trips
            // through the bit pattern that i64 wrote.
            value = static_cast<std::int64_t>(number);
        } else if (type == 'd' || type == 's') {
            std::uint64_t length;
            std::span<const std::uint8_t> bytes;
            // A 4-byte length can claim more bytes than remain; take then fails instead of reading
            // past the body.
            if (!reader.number(length, 4) || !reader.take(length, bytes))
                return std::nullopt;
            if (type == 'd')
                value = Bytes(bytes.begin(), bytes.end());
            else
                value = std::string(bytes.begin(), bytes.end());
        } else {
            return std::nullopt;
        }
        // emplace keeps the first value of a key, so a repeated key rejects the whole message
        // rather than being dropped.
        if (!message.dictionary.emplace(std::move(key), std::move(value)).second)
            return std::nullopt;
    }
    if (!reader.atEnd())
        return std::nullopt;
    return message;
}

// A missing key or a value that is not an integer reads as false; any non-zero integer reads as
// true.
bool readBool(const Dictionary& dictionary, const std::string& key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end())
        return false;
    const auto* number = std::get_if<std::int64_t>(&found->second);
    return number && *number != 0;
}

// Returns nullptr when the key is absent or holds a string or integer. The pointer refers into the
// dictionary and lasts only as long as that entry.
const Bytes* readBytes(const Dictionary& dictionary, const std::string& key)
{
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : std::get_if<Bytes>(&found->second);
}

} // namespace tarvik
