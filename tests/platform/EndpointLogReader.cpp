/*
 * Implements the test-side reader, which reopens the writer's files with the owner's private key.
 * chainKeyAt rebuilds a file's root chain key from the header's ephemeral key and salt, and
 * recordPayloads splits the bytes after the header into whole length-prefixed payloads.
 * readLogFile combines the two, stepping the chain once per record, and readChannel walks a
 * channel's numbered files in order.
 */
#include "EndpointLogReader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <openssl/rand.h>
#include <stdexcept>

namespace orvo::test
{

OwnerKeys OwnerKeys::generate()
{
    OwnerKeys keys;
    // The private key is random and the public key is derived from it; failure to get either
    // throws rather than returning a weak pair.
    if (RAND_bytes(keys.privateKey.data(), int(keys.privateKey.size())) != 1)
        throw std::runtime_error("no random bytes");
    auto pub = LogCrypto::x25519PublicKey(keys.privateKey);
    if (!pub)
        throw std::runtime_error("no public key");
    keys.publicKey = *pub;
    return keys;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads as an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<LogCrypto::Key32> chainKeyAt(
    const std::vector<std::uint8_t>& header, const LogCrypto::Key32& ownerPrivateKey, std::size_t steps)
{
    // Only the first 58 bytes are used, so a whole file can be passed in place of its header.
    if (header.size() < LogCrypto::headerSize)
        return std::nullopt;
    LogCrypto::Key32 ephemeral {};
    std::memcpy(ephemeral.data(), header.data() + 10, 32);
    auto shared = LogCrypto::x25519(ownerPrivateKey, ephemeral);
    if (!shared)
        return std::nullopt;
    // The root key comes from HKDF over the X25519 shared secret, using the header's 16-byte salt.
    auto chain = LogCrypto::hkdf32(*shared, std::span(header.data() + 42, 16), LogCrypto::rootInfo);
    // The loop stops early if a step fails, and the empty result is returned.
    for (std::size_t i = 0; chain && i < steps; ++i)
        chain = LogCrypto::hkdf32(*chain, {}, LogCrypto::chainInfo);
    return chain;
}

std::vector<std::vector<std::uint8_t>> recordPayloads(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::vector<std::uint8_t>> payloads;
    std::size_t offset = LogCrypto::headerSize;
    // Parsing stops at a partial length field, and at any record whose stated length runs past the
    // end of the data.
    while (offset + 4 <= bytes.size()) {
        const std::size_t length = (std::size_t(bytes[offset]) << 24) | (std::size_t(bytes[offset + 1]) << 16)
            | (std::size_t(bytes[offset + 2]) << 8) | std::size_t(bytes[offset + 3]);
        if (offset + 4 + length > bytes.size())
            break;
        payloads.emplace_back(
            bytes.begin() + std::ptrdiff_t(offset + 4), bytes.begin() + std::ptrdiff_t(offset + 4 + length));
        offset += 4 + length;
    }
    return payloads;
}

LogFileContents readLogFile(const std::filesystem::path& file, const LogCrypto::Key32& ownerPrivateKey)
{
    LogFileContents contents;
    const auto bytes = readBytes(file);
    if (bytes.size() < LogCrypto::headerSize)
        return contents;
    contents.header.assign(bytes.begin(), bytes.begin() + LogCrypto::headerSize);
    contents.headerValid
        = std::memcmp(bytes.data(), LogCrypto::magic.data(), 8) == 0 && bytes[8] == 1 && (bytes[9] & 1) == 1;
    auto chain = chainKeyAt(contents.header, ownerPrivateKey, 0);
    std::size_t consumed = LogCrypto::headerSize;
    for (const auto& payload : recordPayloads(bytes)) {
        consumed += 4 + payload.size();
        std::optional<std::string> text;
        if (chain) {
            if (auto key = LogCrypto::hkdf32(*chain, {}, LogCrypto::msgInfo)) {
                if (auto plain = LogCrypto::openRecordPayload(*key, payload))
                    text = std::string(plain->begin(), plain->end());
            }
            // The chain advances even when a record fails to open, so every later record is still
            // tried with its own step.
            chain = LogCrypto::hkdf32(*chain, {}, LogCrypto::chainInfo);
        }
        contents.records.push_back(std::move(text));
    }
    // Bytes after the last whole record, such as a torn tail, are counted here instead of being
    // parsed.
    contents.trailingBytes = bytes.size() - consumed;
    return contents;
}

std::vector<std::string> readChannel(
    const std::filesystem::path& sessionDir, const std::string& channel, const LogCrypto::Key32& ownerPrivateKey)
{
    std::vector<std::string> entries;
    // Files are read in order from the unnumbered file upward, stopping at the first missing
    // number. Any file past a gap in the numbering is not read.
    for (int n = 0;; ++n) {
        const auto file = sessionDir / (n == 0 ? channel + ".enc" : channel + "." + std::to_string(n) + ".enc");
        if (!std::filesystem::exists(file))
            break;
        for (auto& record : readLogFile(file, ownerPrivateKey).records)
            entries.push_back(record.value_or("<unreadable>"));
    }
    return entries;
}

} // namespace orvo::test
