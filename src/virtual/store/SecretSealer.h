// Seals small secrets kept on disk (PFX passwords, virtual-token keys) under the installation key.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// Seals secrets at rest with AES-256-GCM under the installation key.
class SecretSealer
{
public:
    explicit SecretSealer(std::array<unsigned char, 32> key);
    ~SecretSealer();
    SecretSealer(const SecretSealer&) = default;
    SecretSealer& operator=(const SecretSealer&) = default;

    // "sealed:v1:" + Base64(nonce | ciphertext | tag); a fresh random nonce each time.
    std::string seal(std::string_view plain) const;
    // The unsealed text; a value without the prefix is returned as is (legacy); nullopt when tampered.
    std::optional<std::string> open(std::string_view stored) const;
    static bool isSealed(std::string_view stored);

    static constexpr std::string_view prefix = "sealed:v1:";

private:
    std::array<unsigned char, 32> key_;
};

} // namespace orvo
