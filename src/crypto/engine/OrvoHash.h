// GOST R 34.11-94 digest with the CryptoPro hash S-box, for every O'z DSt signature of the system.
#pragma once

#include <cstdint>
#include <memory>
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

    orvo_ghash_ctx* handle() const { return m_handle.get(); }

    void reset();
    void update(std::span<const std::uint8_t> data);
    // 32 bytes, little-endian; empty without a context. Does not reset.
    std::vector<std::uint8_t> finalize();

    static std::vector<std::uint8_t> hash(std::span<const std::uint8_t> data);

private:
    // Moving hands the context over; it is freed once, by its last owner.
    struct ContextFree {
        void operator()(orvo_ghash_ctx* context) const noexcept;
    };
    std::unique_ptr<orvo_ghash_ctx, ContextFree> m_handle;
};

} // namespace orvo
