// GOST R 34.11-94 digest with the CryptoPro hash S-box, for every O'z DSt signature of the system.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct orvo_ghash_ctx;

namespace orvo
{

class OrvoHash
{
public:
    static constexpr int ozDstParamID = 13;

    // Throws OrvoError (noMemory) when the context cannot be created.
    OrvoHash();
    ~OrvoHash();
    OrvoHash(const OrvoHash&) = delete;
    OrvoHash& operator=(const OrvoHash&) = delete;
    OrvoHash(OrvoHash&& other) noexcept;
    OrvoHash& operator=(OrvoHash&& other) noexcept;

    orvo_ghash_ctx* handle() const { return m_handle; }

    void reset();
    void update(std::span<const std::uint8_t> data);
    // 32 bytes, little-endian; empty without a context. Does not reset.
    std::vector<std::uint8_t> finalize();

    static std::vector<std::uint8_t> hash(std::span<const std::uint8_t> data);

private:
    orvo_ghash_ctx* m_handle = nullptr;
};

} // namespace orvo
