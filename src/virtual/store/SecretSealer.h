// Seals small secrets at rest with AES-256-GCM under the installation's key.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class SecretSealer
{
public:
    explicit SecretSealer(std::array<unsigned char, 32> key);

    // "sealed:v1:" followed by Base64 of nonce, ciphertext and tag.
    std::string seal(std::string_view plain) const;
    // A value written before sealing existed is returned as it is; none when a sealed value was
    // altered or sealed under another key.
    std::optional<std::string> open(std::string_view stored) const;
    static bool isSealed(std::string_view stored);

private:
    std::array<unsigned char, 32> key_;
};

} // namespace orvo
