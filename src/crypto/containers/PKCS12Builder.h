// Writes the PKCS#12 (PFX) file that keeps an O'z DSt private key with its certificate.
#pragma once

#include "crypto/containers/DER.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo
{

// A file that cannot be written soundly: nothing is returned rather than a file whose key is lost.
class PKCS12BuilderError : public std::runtime_error
{
public:
    enum class Code { encryptionFailed, randomSourceFailed, invalidIterations };

    explicit PKCS12BuilderError(Code code);
    Code code() const { return code_; }
    static std::string describe(Code code);

private:
    Code code_;
};

namespace PKCS12Builder
{

inline constexpr std::int64_t defaultIterations = 2000;
inline constexpr std::size_t defaultSaltLength = 8;
// `privateKeyBE` is taken as the engine exports it and written in reverse octet order. The caller
// passes the password (each virtual token's file gets a random one of its own).
// Missing salts are drawn from the secure random source, each on its own.
// Throws PKCS12BuilderError.
Bytes build(const Bytes& certDER, const Bytes& privateKeyBE, std::string_view password,
    const std::optional<Bytes>& salt = std::nullopt, const std::optional<Bytes>& macSalt = std::nullopt,
    std::int64_t iterations = defaultIterations);

// Octets from the secure random source. Throws PKCS12BuilderError when the source fails.
Bytes randomBytes(std::size_t count);

namespace detail
{

// The platform primitives the writer relies on; replaced by tests to show their failures.
struct Primitives {
    // Fills the buffer; false when the source failed.
    std::function<bool(std::uint8_t*, std::size_t)> random;
    // Triple-DES CBC with PKCS#7 padding; none when the cipher failed.
    std::function<std::optional<Bytes>(const Bytes& plain, const Bytes& key, const Bytes& iv)> tripleDESEncrypt;
};

const Primitives& platformPrimitives();

Bytes build(const Primitives& primitives, const Bytes& certDER, const Bytes& privateKeyBE, std::string_view password,
    const std::optional<Bytes>& salt, const std::optional<Bytes>& macSalt, std::int64_t iterations);

} // namespace detail

} // namespace PKCS12Builder

} // namespace orvo
