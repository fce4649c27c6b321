// One pass of a whole buffer through an OpenSSL cipher context, in the direction it was set up for.
#pragma once

#include "core/Conversions.h"

#include <openssl/evp.h>
#include <optional>

namespace orvo::OpenSSLCipher
{

// The input through a context set up to encrypt or to decrypt, its padding added or checked;
// nothing when OpenSSL refuses (a wrong key or padding when decrypting).
std::optional<Bytes> run(EVP_CIPHER_CTX* context, const Bytes& input);

} // namespace orvo::OpenSSLCipher
