#include "crypto/engine/OrvoHash.h"

#include "core/Log.h"
#include "crypto/engine/OrvoError.h"
#include "crypto/engine/ghash.h"

#include <algorithm>
#include <utility>

namespace orvo
{

OrvoHash::OrvoHash()
{
    m_handle = orvo_ghash_init();
    if (!m_handle) {
        Log::debug("  ❌ orvo_ghash_init returned NULL");
        throw OrvoError(OrvoError::Code::noMemory);
    }
    orvo_ghash_set(m_handle, ozDstParamID);
    orvo_ghash_reset(m_handle);
    Log::debug("  ✅ orvo_ghash initialized with param set", ozDstParamID);
}

OrvoHash::~OrvoHash()
{
    orvo_ghash_destroy(m_handle);
}

OrvoHash::OrvoHash(OrvoHash&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr))
{
}

OrvoHash& OrvoHash::operator=(OrvoHash&& other) noexcept
{
    if (this != &other) {
        orvo_ghash_destroy(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

void OrvoHash::reset()
{
    if (m_handle)
        orvo_ghash_reset(m_handle);
}

void OrvoHash::update(std::span<const std::uint8_t> data)
{
    if (!m_handle)
        return;
    // The engine counts in 32 bits per call; larger inputs go in pieces.
    while (!data.empty()) {
        const std::size_t n = std::min<std::size_t>(data.size(), 0x80000000u);
        orvo_ghash_data(m_handle, data.data(), std::uint32_t(n));
        data = data.subspan(n);
    }
}

std::vector<std::uint8_t> OrvoHash::finalize()
{
    if (!m_handle)
        return {};
    std::vector<std::uint8_t> digest(32);
    orvo_ghash_finish(m_handle, digest.data());
    return digest;
}

std::vector<std::uint8_t> OrvoHash::hash(std::span<const std::uint8_t> data)
{
    OrvoHash h;
    h.update(data);
    return h.finalize();
}

} // namespace orvo
