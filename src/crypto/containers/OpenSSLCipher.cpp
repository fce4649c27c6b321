/*
 * Runs a whole buffer through an already initialised OpenSSL cipher context with one update and
 * one final call, and returns the output.
 */
#include "crypto/containers/OpenSSLCipher.h"

#include <climits>

namespace orvo::OpenSSLCipher
{

std::optional<Bytes> run(EVP_CIPHER_CTX* context, const Bytes& input)
{
    // Room for one more block of padding.
    if (input.size() > static_cast<std::size_t>(INT_MAX - 16))
        return std::nullopt;
    Bytes out(input.size() + 8);
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(context, out.data(), &written, input.data(), static_cast<int>(input.size())) != 1
        || EVP_CipherFinal_ex(context, out.data() + written, &finalWritten) != 1)
        return std::nullopt;
    // Trimmed to what OpenSSL wrote; padding removed when decrypting makes it shorter than the
    // input.
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

} // namespace orvo::OpenSSLCipher
