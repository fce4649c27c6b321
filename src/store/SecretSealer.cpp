/*
 * Seals short secrets with AES-256-GCM. Each seal draws a random 12-byte nonce, lays out nonce,
 * ciphertext and 16-byte tag in one buffer, and stores it as Base64 behind the prefix. Opening
 * tries the current key first and then each older key in order, and only a match with an older key
 * is reported as stale. All keys are wiped when the sealer is destroyed.
 */
#include "store/SecretSealer.h"

#include "core/Conversions.h"
#include "core/OpenSSLHandles.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace orvo
{

namespace
{

// GCM's standard 96-bit nonce and its full 128-bit tag.
constexpr int nonceSize = 12;
constexpr int tagSize = 16;

CipherContextHandle newContext()
{
    CipherContextHandle context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::runtime_error("Cannot create a cipher context");
    return context;
}

} // namespace

SecretSealer::SecretSealer(Key key, std::vector<Key> olderKeys)
    : key_(key)
    , olderKeys_(std::move(olderKeys))
{
    // Removing the current key from the older ones keeps a value it opens from ever being reported
    // stale, and stops it from being tried twice.
    std::erase(olderKeys_, key_);
}

SecretSealer::~SecretSealer()
{
    OPENSSL_cleanse(key_.data(), key_.size());
    for (Key& older : olderKeys_)
        OPENSSL_cleanse(older.data(), older.size());
}

bool SecretSealer::isSealed(std::string_view stored)
{
    return stored.starts_with(prefix);
}

std::string SecretSealer::seal(std::string_view plain) const
{
    // GCM ciphertext is as long as the plain text, so the size is exact: a 5-byte secret gives 12
    // + 5 + 16 = 33 bytes before Base64.
    Bytes out(nonceSize + plain.size() + tagSize);
    if (RAND_bytes(out.data(), nonceSize) != 1)
        throw std::runtime_error("Cannot draw a random nonce");
    CipherContextHandle context = newContext();
    int length = 0;
    // The IV is the buffer's first 12 bytes. The tag is written right after the ciphertext, at
    // offset 12 + plain.size().
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1
        || EVP_EncryptUpdate(context.get(), out.data() + nonceSize, &length,
               reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()))
            != 1
        || EVP_EncryptFinal_ex(context.get(), out.data() + nonceSize + length, &length) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagSize, out.data() + nonceSize + plain.size())
            != 1)
        throw std::runtime_error("Cannot seal a secret");
    return std::string(prefix) + base64String(out);
}

std::optional<std::string> SecretSealer::open(std::string_view stored, bool* stale) const
{
    if (stale)
        *stale = false;
    // An unprefixed value is handed back unchanged, so secrets stored before sealing still read;
    // callers tell the two apart with isSealed.
    if (!isSealed(stored))
        return std::string(stored);
    if (auto plain = openWith(key_, stored))
        return plain;
    for (const Key& older : olderKeys_) {
        if (auto plain = openWith(older, stored)) {
            if (stale)
                *stale = true;
            return plain;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SecretSealer::openWith(const Key& key, std::string_view stored)
{
    const std::optional<Bytes> data = base64Data(stored.substr(prefix.size()));
    // Invalid Base64, or fewer than 28 bytes, cannot hold a nonce and a tag.
    if (!data || data->size() < std::size_t(nonceSize + tagSize))
        return std::nullopt;
    const std::size_t cipherSize = data->size() - nonceSize - tagSize;
    std::string plain(cipherSize, '\0');
    CipherContextHandle context = newContext();
    int length = 0;
    // The tag is copied into a writable buffer because the control call takes a non-const pointer.
    Bytes tag(data->end() - tagSize, data->end());
    // The tag must be set before DecryptFinal_ex, which checks it; a wrong key or any changed byte
    // fails at that step.
    const bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), data->data()) == 1
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
               data->data() + nonceSize, int(cipherSize))
            == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1
        && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) == 1;
    if (!ok) {
        // Wipes whatever was decrypted before the tag check failed.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

} // namespace orvo
