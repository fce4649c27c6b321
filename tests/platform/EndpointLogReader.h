// Test-side reader of encrypted endpoint-log files, holding the owner's private key.
#pragma once

#include "platform/EndpointLogFile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

// An X25519 key pair standing in for the log owner's.
struct OwnerKeys {
    LogCrypto::Key32 privateKey {};
    LogCrypto::Key32 publicKey {};
    static OwnerKeys generate();
};

struct LogFileContents {
    bool headerValid = false;
    std::vector<std::uint8_t> header;
    // One element per record, in file order; nothing where a record did not open.
    std::vector<std::optional<std::string>> records;
    // Bytes after the last whole record.
    std::size_t trailingBytes = 0;
};

std::vector<std::uint8_t> readBytes(const std::filesystem::path& file);

// Opens every record in order, record i with chain step i.
LogFileContents readLogFile(const std::filesystem::path& file, const LogCrypto::Key32& ownerPrivateKey);

// The root chain key of a file and the chain key after a number of steps.
std::optional<LogCrypto::Key32> chainKeyAt(
    const std::vector<std::uint8_t>& header, const LogCrypto::Key32& ownerPrivateKey, std::size_t steps);

// The payloads (nonce, ciphertext, tag) of the whole records of a file.
std::vector<std::vector<std::uint8_t>> recordPayloads(const std::vector<std::uint8_t>& fileBytes);

// Entries of a channel across its rotated files ("<ch>.enc", "<ch>.1.enc", ...), in order.
std::vector<std::string> readChannel(
    const std::filesystem::path& sessionDir, const std::string& channel, const LogCrypto::Key32& ownerPrivateKey);

} // namespace orvo::test
