// OzDStPKCS12Parser::decryptECKContainer: opens a token's enciphered PKCS#12 container ("ECK" data
// object) with the key material of its "AFRL" data object.
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/gcrypt.h"
#include "crypto/engine/ghash.h"

#include <algorithm>
#include <array>
#include <openssl/crypto.h>

namespace orvo
{

namespace
{

constexpr std::size_t afrlMinimumSize = 184;
constexpr std::size_t meshingInterval = 1024;

struct KeyMaterial {
    std::array<std::uint8_t, 32> key {};
    ~KeyMaterial() { OPENSSL_cleanse(key.data(), key.size()); }
};

} // namespace

std::optional<Bytes> OzDStPKCS12Parser::decryptECKContainer(const Bytes& afrl, const Bytes& eck)
{
    if (afrl.size() < afrlMinimumSize || eck.empty())
        return std::nullopt;
    try {
        OrvoLibrary::initialize();

        // Key: GOST R 34.11-94 (CryptoPro hash S-box, the default set) over three AFRL ranges.
        KeyMaterial material;
        orvo_ghash_ctx* hash = orvo_ghash_init();
        if (!hash)
            return std::nullopt;
        orvo_ghash_reset(hash);
        orvo_ghash_data(hash, afrl.data() + 32, 4);
        orvo_ghash_data(hash, afrl.data() + 40, 16);
        orvo_ghash_data(hash, afrl.data() + 120, 64);
        orvo_ghash_finish(hash, material.key.data());
        orvo_ghash_destroy(hash);

        std::array<std::uint8_t, 8> iv {};
        std::copy(afrl.begin() + 40, afrl.begin() + 48, iv.begin());

        // Cipher: GOST 28147-89, CryptoPro-A S-box (the default set), CFB with key meshing.
        orvo_gcrypt_ctx* cipher = orvo_gcrypt_init();
        if (!cipher)
            return std::nullopt;
        orvo_gcrypt_setkey(cipher, material.key.data());

        const std::size_t m = eck.size();
        const std::size_t paddedSize = (m + 7) / 8 * 8;
        Bytes ciphertext(eck);
        ciphertext.resize(paddedSize, 0x00);
        Bytes plaintext(paddedSize, 0x00);
        for (std::size_t position = 0; position < paddedSize; position += meshingInterval) {
            if (position > 0)
                orvo_gcrypt_cp_key_meshing(cipher, iv.data());
            const std::size_t chunk = std::min(meshingInterval, paddedSize - position);
            orvo_gcrypt_cfb_d(cipher, iv.data(), ciphertext.data() + position, plaintext.data() + position,
                static_cast<std::uint32_t>(chunk / 8));
        }
        orvo_gcrypt_destroy(cipher);
        OPENSSL_cleanse(iv.data(), iv.size());

        plaintext.resize(m);
        // The container holds one DER SEQUENCE with a two-octet length: anything else means a wrong key.
        if (plaintext.size() < 2 || plaintext[0] != 0x30 || plaintext[1] != 0x82) {
            OPENSSL_cleanse(plaintext.data(), plaintext.size());
            return std::nullopt;
        }
        return plaintext;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace orvo
