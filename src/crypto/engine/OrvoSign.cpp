/*
 * Drives one engine signature context. The constructor makes it and sets ozDstParamID; the key
 * setters and getters move 32-byte values in and out, and signHash and verifySignature work on a
 * 32-byte digest. Key generation, the setters, the getters and signHash turn any non-OK engine
 * status into an OrvoError, while verifySignature returns false instead. signData and verifyData
 * pair OrvoHash with a fresh context each, so the caller keeps no context of its own.
 */
#include "crypto/engine/OrvoSign.h"

#include "core/Log.h"
#include "crypto/engine/OrvoError.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/gsign.h"

#include <cstdio>

namespace orvo
{

namespace
{

// Formats a status as eight uppercase hex digits, e.g. 0x80090027 as "80090027"; the buffer holds
// those eight plus the NUL.
std::string hex8(std::uint32_t status)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", status);
    return text;
}

// Any status but ORVO_OK is thrown; a number with no Code case becomes unknown.
void check(orvo_status status)
{
    if (status != ORVO_OK)
        throw OrvoError::from(status);
}

} // namespace

OrvoSign::OrvoSign()
    : m_handle(OrvoError::made(orvo_gsign_init(), "orvo_gsign_init"))
{
    // The engine maps this id onto the CryptoPro-A curve.
    orvo_gsign_set_params(m_handle.get(), ozDstParamID);
    Log::debug("  ✅ orvo_gsign initialized with param set", ozDstParamID);
}

void OrvoSign::ContextFree::operator()(orvo_gsign_ctx* context) const noexcept
{
    orvo_gsign_destroy(context);
}

void OrvoSign::generateKeyPair()
{
    // m_handle is null only after this object's context was moved out, since the constructor
    // throws when none was made.
    if (!m_handle)
        throw OrvoError(OrvoError::Code::invalidHandle);
    check(orvo_gsign_genkeypair(m_handle.get()));
}

void OrvoSign::setPrivateKey(std::span<const std::uint8_t> key)
{
    if (!m_handle)
        throw OrvoError(OrvoError::Code::invalidHandle);
    if (key.size() != 32)
        throw OrvoError(OrvoError::Code::invalidParameter);
    // The length check above guarantees key holds the 32 bytes passed here.
    const orvo_status status = orvo_gsign_setprivkey(m_handle.get(), key.data(), 32);
    if (status != ORVO_OK) {
        Log::debug("  ⚠️ orvo_gsign_setprivkey returned: 0x" + hex8(status));
        throw OrvoError::from(status);
    }
}

std::vector<std::uint8_t> OrvoSign::getPrivateKey() const
{
    if (!m_handle)
        throw OrvoError(OrvoError::Code::invalidHandle);
    // written is not examined: the key comes back at its full 32 bytes whatever count the engine
    // reports.
    std::vector<std::uint8_t> key(32, 0);
    std::size_t written = 0;
    check(orvo_gsign_getprivkey(m_handle.get(), key.data(), key.size(), &written));
    return key;
}

void OrvoSign::setPublicKey(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y)
{
    if (!m_handle)
        throw OrvoError(OrvoError::Code::invalidHandle);
    if (x.size() != 32 || y.size() != 32)
        throw OrvoError(OrvoError::Code::invalidParameter);
    check(orvo_gsign_setpubkey(m_handle.get(), x.data(), 32, y.data(), 32));
}

OrvoSign::PublicKey OrvoSign::getPublicKey() const
{
    if (!m_handle)
        throw OrvoError(OrvoError::Code::invalidHandle);
    // Both coordinates are sized to 32 bytes before the call so the engine can write into them.
    PublicKey key { std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0) };
    check(orvo_gsign_getpubkey(m_handle.get(), key.x.data(), 32, key.y.data(), 32));
    return key;
}

std::vector<std::uint8_t> OrvoSign::signHash(std::span<const std::uint8_t> hash)
{
    if (!m_handle)
        throw OrvoError(OrvoError::Code::invalidHandle);
    if (hash.size() != 32)
        throw OrvoError(OrvoError::Code::invalidParameter);
    std::vector<std::uint8_t> signature(64, 0);
    std::size_t written = 0;
    const orvo_status status
        = orvo_gsign_signhash(m_handle.get(), hash.data(), hash.size(), signature.data(), signature.size(), &written);
    if (status != ORVO_OK) {
        Log::debug("  ⚠️ orvo_gsign_signhash returned: 0x" + hex8(status)
            + " (bytesWritten: " + std::to_string(written) + ")");
        throw OrvoError::from(status);
    }
    // Trims only when the engine reports a shorter non-zero length; 0, or 64 and above, keep all
    // 64 bytes, while a report of 60 leaves 60.
    if (written != 0 && written < signature.size())
        signature.resize(written);
    return signature;
}

bool OrvoSign::verifySignature(std::span<const std::uint8_t> hash, std::span<const std::uint8_t> signature) const
{
    if (!m_handle)
        throw OrvoError(OrvoError::Code::invalidHandle);
    if (hash.size() != 32 || signature.size() != 64)
        throw OrvoError(OrvoError::Code::invalidParameter);
    // Every non-OK status, not only a mismatch, reads as false, so engine errors never throw from
    // this call.
    return orvo_gsign_vfysign(m_handle.get(), hash.data(), hash.size(), signature.data(), signature.size()) == ORVO_OK;
}

std::vector<std::uint8_t> OrvoSign::signData(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> privateKey)
{
    // The digest comes from OrvoHash's own parameter set, and its 32 bytes pass signHash's length
    // check.
    const std::vector<std::uint8_t> digest = OrvoHash::hash(data);
    OrvoSign signer;
    signer.setPrivateKey(privateKey);
    return signer.signHash(digest);
}

bool OrvoSign::verifyData(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
    std::span<const std::uint8_t> publicKeyX, std::span<const std::uint8_t> publicKeyY)
{
    const std::vector<std::uint8_t> digest = OrvoHash::hash(data);
    OrvoSign verifier;
    verifier.setPublicKey(publicKeyX, publicKeyY);
    // A wrong-length key or signature throws invalidParameter before anything is compared.
    return verifier.verifySignature(digest, signature);
}

} // namespace orvo
