// On-disk format of the encrypted endpoint log: per-file key agreement, key ratchet and records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

namespace LogCrypto
{

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view magic = "ORVOLOG2";
inline constexpr std::uint8_t version = 1;
inline constexpr std::uint8_t flagForwardSecrecy = 1;
inline constexpr std::string_view rootInfo = "orvo-log-root-v2";
inline constexpr std::string_view msgInfo = "msg";
inline constexpr std::string_view chainInfo = "chain";

inline constexpr std::size_t headerSize = 58;
inline constexpr std::size_t lengthFieldSize = 4;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
// Bytes a record adds to its file besides the entry itself.
inline constexpr std::size_t recordOverhead = lengthFieldSize + nonceSize + tagSize;

// HKDF-SHA256 (RFC 5869) with a 32-byte output. An empty salt is the RFC default.
std::optional<Key32> hkdf32(
    std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt, std::string_view info);

// The X25519 public key of a raw private key (used by readers and tests).
std::optional<Key32> x25519PublicKey(const Key32& privateKey);
// X25519(private, peer public); nothing when the peer key is rejected or the result is all zero.
std::optional<Key32> x25519(const Key32& privateKey, const Key32& peerPublicKey);

// One file's key state: its header and the current step of its key chain.
class ChannelCipher
{
public:
    // A fresh ephemeral key pair and salt agreed with the owner key; nothing when the owner key
    // is not a usable X25519 public key.
    static std::unique_ptr<ChannelCipher> create(const Key32& ownerPublicKey);

    ~ChannelCipher();
    ChannelCipher(const ChannelCipher&) = delete;
    ChannelCipher& operator=(const ChannelCipher&) = delete;

    const std::array<std::uint8_t, headerSize>& header() const { return header_; }

    // Seals an entry with the current chain step into one complete record (length field
    // included). The chain does not move until commit(): a record that never reaches the disk
    // must not use up a step, or every later record of the file would open with the wrong key.
    std::optional<Bytes> seal(std::span<const std::uint8_t> plaintext);
    // Moves the chain on by one step after the sealed record was stored.
    void commit();

    // Number of records committed so far (the index of the next chain step).
    std::uint64_t step() const { return step_; }

private:
    ChannelCipher() = default;

    Key32 chainKey_ {};
    std::optional<Key32> pendingChainKey_;
    std::array<std::uint8_t, headerSize> header_ {};
    std::uint64_t step_ = 0;
};

// Opens a record's AES-256-GCM payload (nonce, ciphertext, tag) with a record key; a reader's
// half of seal(). Nothing when authentication fails.
std::optional<Bytes> openRecordPayload(const Key32& recordKey, std::span<const std::uint8_t> payload);

// The file length up to the end of its last complete record (the header alone counts as
// complete); 0 when not even the header is whole. Reads only the length fields.
std::uint64_t completeLength(const std::filesystem::path& file, std::uint64_t size);

} // namespace LogCrypto

// One channel's current log file: its cipher, size and rotation count. Used by one thread only.
class ChannelWriter
{
public:
    // Creates the channel's first file "<channel>.enc" in dir; nothing when the cipher or the
    // file cannot be made.
    static std::unique_ptr<ChannelWriter> create(
        std::string channel, std::filesystem::path dir, std::int64_t maxBytes, const LogCrypto::Key32& ownerPublicKey);

    ~ChannelWriter();
    ChannelWriter(const ChannelWriter&) = delete;
    ChannelWriter& operator=(const ChannelWriter&) = delete;

    // Appends one entry: rotates first when the file has reached maxBytes, then seals and
    // writes one record. A failed write is cut back to the last whole record (or, when that is
    // impossible, the file is given up and the next entry starts a new one). True when stored.
    bool append(std::span<const std::uint8_t> entry);
    bool append(std::string_view entry);

    // Closes the current file and starts "<channel>.<n>.enc" with a fresh cipher.
    void rotate();

    const std::filesystem::path& url() const { return url_; }
    std::int64_t bytes() const { return bytes_; }
    std::int64_t seq() const { return seq_; }
    bool hasFile() const { return fd_ >= 0; }
    const LogCrypto::ChannelCipher& cipher() const { return *cipher_; }

private:
    ChannelWriter() = default;
    bool openNewFile();
    void closeFile();
    void abandonFile();

    std::string channel_;
    std::filesystem::path dir_;
    std::int64_t maxBytes_ = 0;
    LogCrypto::Key32 ownerPublicKey_ {};
    std::unique_ptr<LogCrypto::ChannelCipher> cipher_;
    int fd_ = -1;
    std::filesystem::path url_;
    std::int64_t bytes_ = 0;
    std::int64_t seq_ = 0;
};

} // namespace orvo
