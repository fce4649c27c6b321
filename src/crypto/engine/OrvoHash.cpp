/*
 * Wraps one engine hash context. The constructor makes it, sets ozDstParamID on it and resets it;
 * update feeds data, finalize writes the 32-byte digest, and ContextFree destroys the context with
 * its owner. hash runs all three steps on a fresh object.
 */
#include "crypto/engine/OrvoHash.h"

#include "core/Log.h"
#include "crypto/engine/OrvoError.h"
#include "crypto/engine/ghash.h"

#include <algorithm>

namespace orvo
{

OrvoHash::OrvoHash()
    : m_handle(OrvoError::made(orvo_ghash_init(), "orvo_ghash_init"))
{
    orvo_ghash_set(m_handle.get(), ozDstParamID);
    orvo_ghash_reset(m_handle.get());
    Log::debug("  ✅ orvo_ghash initialized with param set", ozDstParamID);
}

void OrvoHash::ContextFree::operator()(orvo_ghash_ctx* context) const noexcept
{
    orvo_ghash_destroy(context);
}

void OrvoHash::reset()
{
    if (m_handle)
        orvo_ghash_reset(m_handle.get());
}

void OrvoHash::update(std::span<const std::uint8_t> data)
{
    // m_handle is null only in an object whose context was moved out, since the constructor throws
    // otherwise.
    if (!m_handle)
        return;
    // The engine counts in 32 bits per call; larger inputs go in pieces.
    while (!data.empty()) {
        // At most 0x80000000 bytes per call keep each count within uint32_t; a 5 GiB input goes in
        // three calls.
        const std::size_t n = std::min<std::size_t>(data.size(), 0x80000000u);
        orvo_ghash_data(m_handle.get(), data.data(), std::uint32_t(n));
        data = data.subspan(n);
    }
}

std::vector<std::uint8_t> OrvoHash::finalize()
{
    if (!m_handle)
        return {};
    std::vector<std::uint8_t> digest(32);
    orvo_ghash_finish(m_handle.get(), digest.data());
    return digest;
}

std::vector<std::uint8_t> OrvoHash::hash(std::span<const std::uint8_t> data)
{
    OrvoHash h;
    h.update(data);
    return h.finalize();
}

} // namespace orvo
