// The messages exchanged with the vendor token service: a command with its dictionary, or a reply.
//
// Every message travels as a frame: a 4-byte big-endian body length (1 .. maxMessageSize) and the
// body. All numbers are big-endian.
//
//   body  = kind:u8  id:u32  [name:str16]  dict      name only when kind is 1 (command); 2 is a reply
//   dict  = count:u16  entry * count                  at most maxDictionaryEntries, keys unique
//   entry = key:str16  type:u8  value
//           type 'i': int64                            a number (statuses are numbers read as booleans)
//           type 'd': length:u32  bytes                byte data
//           type 's': length:u32  UTF-8 bytes          a string
//   str16 = length:u16  bytes                          1 .. 255 bytes
//
// A reply carries the id of the command it answers. A body that does not end exactly after its
// dictionary is malformed.
#pragma once

#include "extension/ExtensionExport.h"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tarvik
{

using DictionaryValue = std::variant<std::int64_t, Bytes, std::string>;
using Dictionary = std::map<std::string, DictionaryValue>;

struct CommandMessage {
    enum class Kind : std::uint8_t { command = 1, reply = 2 };

    Kind kind = Kind::command;
    std::uint32_t id = 0;
    std::string command; // empty in replies
    Dictionary dictionary;

    bool operator==(const CommandMessage&) const = default;
};

inline constexpr std::size_t maxMessageSize = 1024 * 1024;
inline constexpr std::size_t maxDictionaryEntries = 64;
inline constexpr std::size_t maxNameLength = 255;

// The frame body; nothing when the message breaks the limits above.
TARVIK_EXPORT std::optional<Bytes> encodeMessage(const CommandMessage& message);
// Nothing when the body is malformed.
TARVIK_EXPORT std::optional<CommandMessage> decodeMessage(std::span<const std::uint8_t> body);

// The service's loose reading of a status: a number other than 0 is true; missing, or of another
// type, is false.
TARVIK_EXPORT bool readBool(const Dictionary& dictionary, const std::string& key);
// Byte data under key, or nothing when missing or of another type.
TARVIK_EXPORT const Bytes* readBytes(const Dictionary& dictionary, const std::string& key);

} // namespace tarvik
