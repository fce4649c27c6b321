// Encoding and decoding of the messages exchanged with the vendor service.
#include "extension/CommandMessage.h"

#include <gtest/gtest.h>

namespace tarvik
{
namespace
{

// Each int is truncated to 8 bits, so byte values such as 0xFF and characters such as 'L' can be
// mixed in one list.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int value : values)
        out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(CommandMessage, RoundTripsEveryKindOfValue)
{
    Dictionary many;
    for (std::size_t i = 0; i < maxDictionaryEntries; ++i)
        many["k" + std::to_string(i)] = std::int64_t(i);
    // The cases cover ids 1 and 0xFFFFFFFF, a negative integer, 300 bytes of data, empty data, a
    // string built with length 4 so its embedded zero byte survives, and a dictionary at its
    // limit.
    const CommandMessage cases[] = {
        { CommandMessage::Kind::command, 1, "ReadCert", {} },
        { CommandMessage::Kind::command, 0xFFFFFFFF, "SIGN",
            { { "KID", std::int64_t(16) }, { "AID", std::int64_t(-1) }, { "SIGNDATA", Bytes(300, 0x7C) } } },
        { CommandMessage::Kind::reply, 7, "", { { "CERTStatus", std::int64_t(1) }, { "Certs", Bytes {} } } },
        { CommandMessage::Kind::reply, 8, "", { { "note", std::string("\xD0\xBF\x00x", 4) } } },
        { CommandMessage::Kind::reply, 9, "", many },
    };
    for (const auto& message : cases) {
        SCOPED_TRACE(message.command + " #" + std::to_string(message.id));
        auto body = encodeMessage(message);
        ASSERT_TRUE(body);
        auto decoded = decodeMessage(*body);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, message);
    }
}

TEST(CommandMessage, LayoutIsTheDocumentedOne)
{
    // Expected layout: kind 1 (command), the id 0x01020304 as four big-endian bytes, a 2-byte name
    // length 5 and "LOGIN", then a 2-byte entry count of 2. Each entry is a 2-byte key length, the
    // key and a type letter. 'd' is followed by a 4-byte length and the data. 'i' is followed by 8
    // big-endian two's-complement bytes, so -2 becomes FF FF FF FF FF FF FF FE.
    auto body = encodeMessage({ CommandMessage::Kind::command, 0x01020304, "LOGIN",
        { { "PASSWD", Bytes { 0x31, 0x32 } }, { "n", std::int64_t(-2) } } });
    ASSERT_TRUE(body);
    EXPECT_EQ(*body,
        concat({ bytes({ 1, 1, 2, 3, 4, 0, 5, 'L', 'O', 'G', 'I', 'N', 0, 2 }),
            bytes({ 0, 6, 'P', 'A', 'S', 'S', 'W', 'D', 'd', 0, 0, 0, 2, 0x31, 0x32 }),
            bytes({ 0, 1, 'n', 'i', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE }) }));
}

TEST(CommandMessage, RefusesMalformedBodies)
{
    // The header is a reply (kind 2) with id 1; a reply carries no name, so the entry count
    // follows it directly. The entry is key "a" holding the 8-byte integer 1, and each case breaks
    // one rule around these pieces.
    const Bytes header = bytes({ 2, 0, 0, 0, 1 });
    const Bytes entry = bytes({ 0, 1, 'a', 'i', 0, 0, 0, 0, 0, 0, 0, 1 });
    struct Case {
        const char* name;
        Bytes body;
    } cases[] = {
        { "empty", {} },
        { "unknown kind", bytes({ 3, 0, 0, 0, 1, 0, 0 }) },
        { "short id", bytes({ 2, 0, 0 }) },
        { "no dictionary count", header },
        { "command with an empty name", bytes({ 1, 0, 0, 0, 1, 0, 0, 0, 0 }) },
        { "command name past the end", bytes({ 1, 0, 0, 0, 1, 0, 9, 'S', 'I', 'G', 'N' }) },
        { "more entries than the limit", concat({ header, bytes({ 0, 65 }) }) },
        { "fewer entries than announced", concat({ header, bytes({ 0, 2 }), entry }) },
        { "empty key", concat({ header, bytes({ 0, 1, 0, 0, 'i', 0, 0, 0, 0, 0, 0, 0, 1 }) }) },
        { "unknown value type", concat({ header, bytes({ 0, 1, 0, 1, 'a', 'x', 0 }) }) },
        { "short number", concat({ header, bytes({ 0, 1, 0, 1, 'a', 'i', 0, 0, 0 }) }) },
        { "data longer than the body", concat({ header, bytes({ 0, 1, 0, 1, 'a', 'd', 0xFF, 0xFF, 0xFF, 0xFF, 1 }) }) },
        { "duplicate key", concat({ header, bytes({ 0, 2 }), entry, entry }) },
        { "trailing byte", concat({ header, bytes({ 0, 1 }), entry, bytes({ 0 }) }) },
        { "over the size limit", concat({ header, bytes({ 0, 0 }), Bytes(maxMessageSize, 0) }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeMessage(c.body));
    }
}

// Each case matches a refusal in the decoder: an empty command name, a name one longer than
// maxNameLength, an empty key, one entry over the limit, and data whose encoding alone exceeds
// maxMessageSize.
TEST(CommandMessage, EncodingRefusesWhatTheDecoderWouldRefuse)
{
    Dictionary tooMany;
    for (std::size_t i = 0; i <= maxDictionaryEntries; ++i)
        tooMany["k" + std::to_string(i)] = std::int64_t(i);
    const CommandMessage cases[] = {
        { CommandMessage::Kind::command, 1, "", {} },
        { CommandMessage::Kind::command, 1, std::string(maxNameLength + 1, 'x'), {} },
        { CommandMessage::Kind::reply, 1, "", { { "", std::int64_t(1) } } },
        { CommandMessage::Kind::reply, 1, "", tooMany },
        { CommandMessage::Kind::reply, 1, "", { { "big", Bytes(maxMessageSize, 0) } } },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(encodeMessage(cases[i]));
    }
}

// readBool is true only for non-zero integers, so both 1 and -1 count. Zero, the string "1" and a
// missing key give false.
TEST(CommandMessage, StatusesAndDataAreReadLoosely)
{
    const Dictionary reply { { "one", std::int64_t(1) }, { "minus", std::int64_t(-1) }, { "zero", std::int64_t(0) },
        { "text", std::string("1") }, { "data", Bytes { 1, 2, 3 } }, { "emptyData", Bytes {} } };
    struct Case {
        const char* key;
        bool status;
        // readBytes must return a pointer into the dictionary itself, so the expected value is the
        // address of the stored value. It is null for non-data values, and non-null even for empty
        // data.
        const Bytes* data;
    } cases[] = {
        { "one", true, nullptr },
        { "minus", true, nullptr },
        { "zero", false, nullptr },
        { "text", false, nullptr },
        { "missing", false, nullptr },
        { "data", false, &std::get<Bytes>(reply.at("data")) },
        { "emptyData", false, &std::get<Bytes>(reply.at("emptyData")) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(readBool(reply, c.key), c.status);
        EXPECT_EQ(readBytes(reply, c.key), c.data);
    }
}

} // namespace
} // namespace tarvik
