// Seals small secrets kept on disk (PFX passwords, virtual-token keys) under the installation key.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// Seals secrets at rest with AES-256-GCM under the installation key. Keys the installation used
// before (a key file from a start without a keychain) still open what they sealed; a value opened
// with one of them is reported stale so that its owner seals it again under the current key.
class SecretSealer
{
public:
    using Key = std::array<unsigned char, 32>;

    explicit SecretSealer(Key key, std::vector<Key> olderKeys = {});
    ~SecretSealer();
    SecretSealer(const SecretSealer&) = default;
    SecretSealer& operator=(const SecretSealer&) = default;

    // "sealed:v1:" + Base64(nonce | ciphertext | tag); a fresh random nonce each time.
    std::string seal(std::string_view plain) const;
    // The unsealed text; a value without the prefix is returned as is (legacy); nullopt when tampered
    // or sealed under a key this sealer does not hold. `stale` (when given) tells whether it
    // opened only with an older key.
    std::optional<std::string> open(std::string_view stored, bool* stale = nullptr) const;
    static bool isSealed(std::string_view stored);

    static constexpr std::string_view prefix = "sealed:v1:";

private:
    static std::optional<std::string> openWith(const Key& key, std::string_view stored);

    Key key_;
    std::vector<Key> olderKeys_;
};

} // namespace orvo
