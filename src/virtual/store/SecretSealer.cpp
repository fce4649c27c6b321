/*
 * Turns a short secret into a text value of "sealed:v1:" followed by Base64 of nonce, ciphertext
 * and tag under AES-256-GCM with the 32-byte key, and turns such a value back. seal draws a fresh
 * 12-byte nonce on each call, so sealing the same text twice gives two different values. open
 * passes any value without the prefix through unchanged, and answers nullopt when the Base64 does
 * not decode, the data is too short or the tag does not match.
 */
#include "virtual/store/SecretSealer.h"

#include "core/Conversions.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace orvo
{

namespace
{

constexpr std::string_view sealedPrefix = "sealed:v1:";
constexpr int nonceLength = 12;
constexpr int tagLength = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

SecretSealer::SecretSealer(std::array<unsigned char, 32> key)
    : key_(key)
{
}

bool SecretSealer::isSealed(std::string_view stored)
{
    return stored.substr(0, sealedPrefix.size()) == sealedPrefix;
}

std::string SecretSealer::seal(std::string_view plain) const
{
    // Laid out as nonce | ciphertext | tag; GCM ciphertext is as long as the plaintext, so a
    // 5-byte secret takes 12 + 5 + 16 = 33 bytes.
    Bytes out(nonceLength + plain.size() + tagLength);
    if (RAND_bytes(out.data(), nonceLength) != 1)
        throw std::runtime_error("no random bytes for sealing");
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    // The first 12 bytes of out serve as the IV; Final writes after the bytes Update wrote, and
    // the tag is read into the last 16 bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1
        || EVP_EncryptUpdate(ctx.get(), out.data() + nonceLength, &length,
               reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()))
            != 1
        || EVP_EncryptFinal_ex(ctx.get(), out.data() + nonceLength + length, &length) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, out.data() + nonceLength + plain.size())
            != 1)
        throw std::runtime_error("sealing failed");
    return std::string(sealedPrefix) + base64String(out);
}

std::optional<std::string> SecretSealer::open(std::string_view stored) const
{
    if (!isSealed(stored))
        return std::string(stored);
    const auto data = base64Data(stored.substr(sealedPrefix.size()));
    // Fewer than 28 bytes cannot hold a nonce and a tag; exactly 28 opens to an empty secret.
    if (!data || data->size() < std::size_t(nonceLength + tagLength))
        return std::nullopt;
    const std::size_t cipherLength = data->size() - nonceLength - tagLength;
    std::string plain(cipherLength, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    Bytes tag(data->end() - tagLength, data->end());
    // The expected tag is set before DecryptFinal, where GCM checks it, so one changed byte
    // anywhere gives nullopt.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), data->data()) != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
               data->data() + nonceLength, int(cipherLength))
            != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) != 1)
        return std::nullopt;
    return plain;
}

} // namespace orvo
