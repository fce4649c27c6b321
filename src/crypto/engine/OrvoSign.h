// GOST R 34.10-2001 key and signer on the CryptoPro-A curve; keys, coordinates and digests are 32-byte
// little-endian strings, signatures 64 bytes s || r (each big-endian).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct orvo_gsign_ctx;

namespace orvo
{

class OrvoSign
{
public:
    static constexpr int ozDstParamID = 10;

    struct PublicKey {
        std::vector<std::uint8_t> x;
        std::vector<std::uint8_t> y;
    };

    // Throws OrvoError (noMemory) when the context cannot be created.
    OrvoSign();

    orvo_gsign_ctx* handle() const { return m_handle.get(); }

    // All throw OrvoError: invalidHandle without a context, invalidParameter for wrong lengths, else
    // the engine status.
    void generateKeyPair();
    void setPrivateKey(std::span<const std::uint8_t> key);
    std::vector<std::uint8_t> getPrivateKey() const;
    void setPublicKey(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);
    PublicKey getPublicKey() const;
    std::vector<std::uint8_t> signHash(std::span<const std::uint8_t> hash);
    // False for a mismatch, a malformed signature or a missing public key; throws only for wrong lengths.
    bool verifySignature(std::span<const std::uint8_t> hash, std::span<const std::uint8_t> signature) const;

    static std::vector<std::uint8_t> signData(
        std::span<const std::uint8_t> data, std::span<const std::uint8_t> privateKey);
    static bool verifyData(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
        std::span<const std::uint8_t> publicKeyX, std::span<const std::uint8_t> publicKeyY);

private:
    // Moving hands the context over; it is freed once, by its last owner.
    struct ContextFree {
        void operator()(orvo_gsign_ctx* context) const noexcept;
    };
    std::unique_ptr<orvo_gsign_ctx, ContextFree> m_handle;
};

} // namespace orvo
