/*
 * Implements the SHA-1 form of the PKCS#12 derivation. passwordBytes turns UTF-8 into the
 * big-endian UTF-16, ended by 00 00, that derive takes as its password. derive repeatedly hashes
 * 64 id octets followed by the stretched salt and password into 20-octet blocks, adding each block
 * back into the salt and password part before the next. cost counts those hash runs so that
 * callers can bound a count before deriving.
 */
#include "crypto/containers/PKCS12KDF.h"

#include "core/OpenSSLHandles.h"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

namespace orvo::PKCS12KDF
{

namespace
{

constexpr std::size_t u = 20;
constexpr std::size_t v = 64;

void sha1(EVP_MD_CTX* ctx, const std::uint8_t* data, std::size_t size, std::uint8_t* out)
{
    unsigned int written = 0;
    // Exactly 20 octets are written or the call throws; derive reuses one context for every hash
    // and, in its inner loop, passes the same buffer as input and output.
    if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1 || EVP_DigestUpdate(ctx, data, size) != 1
        || EVP_DigestFinal_ex(ctx, out, &written) != 1 || written != u)
        throw std::runtime_error("SHA-1 failed");
}

// Repeats the input to the next multiple of v octets; empty stays empty.
Bytes stretch(const Bytes& input)
{
    if (input.empty())
        return {};
    // An 8-octet salt becomes 64 octets, eight copies; 70 octets become 128, wrapping round to the
    // start.
    const std::size_t size = v * ((input.size() + v - 1) / v);
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = input[i % input.size()];
    return out;
}

void appendUnit(Bytes& out, std::uint32_t unit)
{
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
}

} // namespace

Bytes passwordBytes(std::string_view utf8Password)
{
    Bytes out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8Password.data());
    const std::size_t n = utf8Password.size();
    std::size_t i = 0;
    // Malformed input costs one octet each: a stray continuation octet, a lead of F8 or above, or
    // a truncated, overlong, surrogate or above-10FFFF sequence yields U+FFFD, and decoding
    // resumes at the next octet.
    while (i < n) {
        const std::uint8_t lead = s[i];
        std::uint32_t cp = 0xFFFD;
        std::size_t extra = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F, extra = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F, extra = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07, extra = 3, minimum = 0x10000;
        } else {
            extra = 0, cp = 0xFFFD;
        }
        std::size_t used = 1;
        if (lead >= 0x80 && extra > 0) {
            bool valid = i + extra < n;
            for (std::size_t k = 1; valid && k <= extra; ++k) {
                if ((s[i + k] & 0xC0) != 0x80)
                    valid = false;
                else
                    cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            if (valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF))
                used = 1 + extra;
            else
                cp = 0xFFFD;
        }
        i += used;
        // Supplementary code points become surrogate pairs: U+1F600 leaves 0xF600, giving D8 3D
        // then DE 00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            appendUnit(out, 0xD800 | (cp >> 10));
            appendUnit(out, 0xDC00 | (cp & 0x3FF));
        } else {
            appendUnit(out, cp);
        }
    }
    // Even an empty password yields 00 00, which stretch turns into 64 zero octets.
    out.push_back(0x00);
    out.push_back(0x00);
    return out;
}

std::uint64_t cost(std::int64_t iterations, std::size_t outLen)
{
    const std::uint64_t blocks = (outLen + u - 1) / u;
    // Counts below 1 are charged one run per block: 24 octets at 2000 iterations cost 2 × 2000 =
    // 4000.
    return blocks * static_cast<std::uint64_t>(iterations < 1 ? 1 : iterations);
}

Bytes derive(const Bytes& password, const Bytes& salt, std::int64_t iterations, std::size_t outLen, std::uint8_t id)
{
    if (iterations < 0)
        throw std::invalid_argument("PKCS#12 iteration count must not be negative");
    MDContextHandle ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw std::runtime_error("SHA-1 failed");

    Bytes I = stretch(salt);
    const Bytes P = stretch(password);
    I.insert(I.end(), P.begin(), P.end());

    Bytes input(v, id);
    input.insert(input.end(), I.begin(), I.end());

    Bytes out;
    out.reserve(outLen + u);
    while (out.size() < outLen) {
        Bytes A;
        if (iterations == 0) {
            A = input;
        } else {
            A.resize(u);
            sha1(ctx.get(), input.data(), input.size(), A.data());
            // iterations − 1 further hashes of the 20-octet result; with a count of 1, A is a
            // single SHA-1 of D || I.
            for (std::int64_t k = 1; k < iterations; ++k)
                sha1(ctx.get(), A.data(), u, A.data());
        }
        out.insert(out.end(), A.begin(), A.end());
        if (out.size() >= outLen)
            break;

        Bytes B(v);
        for (std::size_t k = 0; k < v; ++k)
            B[k] = A[k % A.size()];
        // I_j = (I_j + B + 1) mod 2^512 for every 64-octet block of I.
        for (std::size_t j = 0; j < I.size(); j += v) {
            // The +1 is folded into the starting carry, and the carry out of the top octet is
            // dropped, which gives the mod 2^512.
            unsigned carry = 1;
            for (std::size_t k = v; k-- > 0;) {
                carry += static_cast<unsigned>(I[j + k]) + B[k];
                I[j + k] = static_cast<std::uint8_t>(carry & 0xFF);
                carry >>= 8;
            }
        }
        std::copy(I.begin(), I.end(), input.begin() + v);
    }
    out.resize(outLen);
    return out;
}

} // namespace orvo::PKCS12KDF
