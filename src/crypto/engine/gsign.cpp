/*
 * Implements an elliptic-curve signature and key-agreement engine over prime-field curves, built
 * on OpenSSL and exposed through the C-style handle orvo_gsign_ctx. A context first gets a curve,
 * either from a numbered parameter table or from caller hex strings; both routes go through
 * installCurve. It then gets a private scalar, generated or loaded, from which the public point is
 * derived, or it gets a public point loaded directly. Signing and verification take a hash as
 * bytes in either byte order, or as a BIGNUM. They use Curve256 limb arithmetic when the curve
 * allows it and generic OpenSSL point arithmetic otherwise; both paths write or read the same
 * 64-byte s||r layout. orvo_gsign_vko3410_2001 hashes the product of one context's private scalar
 * and another's public point into a 32-byte shared value.
 */
#include "crypto/engine/gsign.h"

#include "core/OpenSSLHandles.h"
#include "crypto/engine/ghash.h"
#include "crypto/engine/gsign_curve256.h"
#include "crypto/engine/gsign_params.h"
#include "crypto/engine/os_random.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <openssl/ec.h>

// Key state behind the public handle; each OpenSSL object here is owned by the context and
// released in orvo_gsign_destroy, and every setter frees the object it replaces before storing the
// new one.
struct orvo_gsign_ctx {
    // Curve and generator; null only until installCurve succeeds, and orvo_gsign_init installs one
    // before returning the handle.
    EC_GROUP* group = nullptr;
    // Public point on group; may be null, and is dropped when a new curve is installed that it
    // does not lie on.
    EC_POINT* pub = nullptr;
    // Private scalar in constant-time mode; it is kept across a curve change, so it can be greater
    // than or equal to the current order.
    BIGNUM* priv = nullptr;
    // Parameter-set id passed to orvo_gsign_set_params, or 0 for user-supplied parameters; also
    // stored as the group's curve name.
    int curveId = 0;
    // Fast arithmetic for the curve when it has a 256-bit prime field; OpenSSL's otherwise.
    std::shared_ptr<const orvo::engine::Curve256> fast;
};

namespace
{

using BnCtxPtr = orvo::BNContextHandle;
using BnPtr = orvo::SecretBNHandle;
using PointPtr = orvo::ECPointHandle;
using GroupPtr = orvo::ECGroupHandle;

// One signature holds s then r, each written into kCoordinateSize bytes.
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kCoordinateSize = 32;

// Null when no curve is installed, so callers must test the result before using it as a modulus.
const BIGNUM* orderOf(const orvo_gsign_ctx* key)
{
    return key->group ? EC_GROUP_get0_order(key->group) : nullptr;
}

// A zero order is treated like a missing one, because every later modular step divides by it.
bool hasOrder(const orvo_gsign_ctx* key)
{
    const BIGNUM* q = orderOf(key);
    return q && !BN_is_zero(q);
}

// What a key is checked for before use: a context, a curve with its order, and the part of the key
// the step needs.
enum class KeyPart { curve, privateKey, publicKey };

// The checks run in a fixed order, so a null handle reports INVALID_HANDLE before a missing curve,
// and a missing curve reports before a missing key part.
orvo_status keyStatus(const orvo_gsign_ctx* key, KeyPart part)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!hasOrder(key))
        return ORVO_E_BAD_KEYSET_PARAM;
    if (part == KeyPart::privateKey && !key->priv)
        return ORVO_E_BAD_KEY;
    if (part == KeyPart::publicKey && !key->pub)
        return ORVO_E_BAD_PUBLIC_KEY;
    return ORVO_OK;
}

// Null or empty text is rejected before BN_hex2bn, which returns the count of characters it
// consumed and 0 when nothing parsed; any partial allocation is freed.
BIGNUM* parseHex(const char* text)
{
    BIGNUM* bn = nullptr;
    if (!text || !*text || BN_hex2bn(&bn, text) == 0) {
        BN_free(bn);
        return nullptr;
    }
    return bn;
}

// Moves an existing public point onto a new group when it lies on it; otherwise drops it.
void carryPublicKey(orvo_gsign_ctx* key, EC_GROUP* newGroup, BN_CTX* ctx)
{
    // A context with no public key has nothing to carry.
    if (!key->pub)
        return;
    BnPtr x(BN_new()), y(BN_new());
    PointPtr moved(EC_POINT_new(newGroup));
    // The old group is still in key->group here, which is why installCurve calls this before
    // freeing it. If the point is not on the new curve, the setter fails and ok is false.
    bool ok = x && y && moved && EC_POINT_get_affine_coordinates(key->group, key->pub, x.get(), y.get(), ctx)
        && EC_POINT_set_affine_coordinates(newGroup, moved.get(), x.get(), y.get(), ctx);
    EC_POINT_clear_free(key->pub);
    // On failure the old point is cleared and pub becomes null rather than keeping a point from
    // the old curve.
    key->pub = ok ? moved.release() : nullptr;
}

// Builds the new group fully before touching key: every early return leaves the context exactly as
// it was. Only after the generator is set does it swap group, curveId and the fast arithmetic.
orvo_status installCurve(orvo_gsign_ctx* key, const char* a, const char* b, const char* p, const char* q, const char* x,
    const char* y, int curveId)
{
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx)
        return ORVO_E_NO_MEMORY;
    BnPtr bnA(parseHex(a)), bnB(parseHex(b)), bnP(parseHex(p)), bnQ(parseHex(q)), bnX(parseHex(x)), bnY(parseHex(y));
    // A string that fails to parse is reported with the same status as an allocation failure.
    if (!bnA || !bnB || !bnP || !bnQ || !bnX || !bnY)
        return ORVO_E_NO_MEMORY;
    GroupPtr group(EC_GROUP_new_curve_GFp(bnP.get(), bnA.get(), bnB.get(), ctx.get()));
    if (!group)
        return ORVO_E_BAD_KEYSET_PARAM;
    PointPtr g(EC_POINT_new(group.get()));
    if (!g)
        return ORVO_E_NO_MEMORY;
    if (!EC_POINT_set_affine_coordinates(group.get(), g.get(), bnX.get(), bnY.get(), ctx.get()))
        return ORVO_E_BAD_KEYSET_PARAM;
    BnPtr one(BN_new());
    // Cofactor passed to EC_GROUP_set_generator is fixed at 1, so q is taken as the full group
    // order.
    if (!one || !BN_one(one.get()))
        return ORVO_E_NO_MEMORY;
    if (!EC_GROUP_set_generator(group.get(), g.get(), bnQ.get(), one.get()))
        return ORVO_E_BAD_KEYSET_PARAM;
    EC_GROUP_set_curve_name(group.get(), curveId);
    if (key->group)
        carryPublicKey(key, group.get(), ctx.get());
    EC_GROUP_free(key->group);
    key->group = group.release();
    key->curveId = curveId;
    // Receives the same p, a, b, generator and order; key->fast is left empty when Curve256 does
    // not handle the curve, and every later branch tests it before use.
    key->fast = orvo::engine::Curve256::forCurve(bnP.get(), bnA.get(), bnB.get(), bnX.get(), bnY.get(), bnQ.get());
    return ORVO_OK;
}

// Uniform scalar in [1, q-1] from the OS generator, by rejection.
orvo_status randomScalar(const BIGNUM* q, BIGNUM* out)
{
    // For q of 255 bits: bytes is 32 and topMask is 0x7F, so each draw is a 255-bit value and more
    // than half of the draws fall in [1, q-1].
    const int bits = BN_num_bits(q);
    const int bytes = (bits + 7) / 8;
    unsigned char buf[66];
    // The 66-byte buffer caps the order at 528 bits; a larger or empty order is reported as a bad
    // parameter set.
    if (bytes <= 0 || bytes > int(sizeof buf))
        return ORVO_E_BAD_KEYSET_PARAM;
    const unsigned char topMask = static_cast<unsigned char>(bits % 8 ? (1u << (bits % 8)) - 1 : 0xFF);
    for (;;) {
        orvo_random_bytes(buf, std::size_t(bytes));
        // Clearing the bits above q's length keeps the rejection loop short; without it a 255-bit
        // q would reject about half of all draws even before the range test.
        buf[0] &= topMask;
        if (!BN_bin2bn(buf, bytes, out)) {
            OPENSSL_cleanse(buf, sizeof buf);
            return ORVO_E_NO_MEMORY;
        }
        if (!BN_is_zero(out) && BN_cmp(out, q) < 0)
            break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    // The accepted scalar is used as a secret, so later OpenSSL operations on it take the
    // constant-time paths.
    BN_set_flags(out, BN_FLG_CONSTTIME);
    return ORVO_OK;
}

// Reads the hash bytes as a non-negative integer, either most significant byte first or least
// significant byte first.
BIGNUM* hashValue(const std::uint8_t* hash, std::size_t length, bool bigEndian)
{
    return bigEndian ? BN_bin2bn(hash, int(length), nullptr) : BN_le_bin2bn(hash, length, nullptr);
}

BIGNUM* readNumber(const std::uint8_t* data, std::size_t length, bool bigEndian)
{
    return bigEndian ? BN_bin2bn(data, int(length), nullptr) : BN_le_bin2bn(data, length, nullptr);
}

// Writes a coordinate into a zero-filled buffer: little-endian from the start or big-endian right-aligned.
orvo_status writeNumber(const BIGNUM* bn, std::uint8_t* out, std::size_t length, bool bigEndian)
{
    // Refuses outputs shorter than the value's minimal length; a shorter value is padded with
    // zeros, for example a 31-byte number in 32 big-endian bytes leaves byte 0 zero.
    const int needed = BN_num_bytes(bn);
    if (std::size_t(needed) > length)
        return ORVO_E_BUFFER_TOO_SMALL;
    std::memset(out, 0, length);
    const int done = bigEndian ? BN_bn2binpad(bn, out, int(length)) : BN_bn2lebinpad(bn, out, int(length));
    return done < 0 ? ORVO_E_NO_MEMORY : ORVO_OK;
}

// Shared by the little- and big-endian private-key setters; needs a curve first, and derives the
// public point at the end so the pair stays consistent.
orvo_status setPrivate(orvo_gsign_ctx* key, const std::uint8_t* data, std::size_t length, bool bigEndian)
{
    if (const orvo_status st = keyStatus(key, KeyPart::curve); st != ORVO_OK)
        return st;
    // Length 0 with null data is allowed and becomes a zero scalar, which the range check below
    // then rejects as a bad key.
    if (!data && length)
        return ORVO_E_INVALID_PARAMETER;
    BnPtr d(length ? readNumber(data, length, bigEndian) : BN_new());
    if (!d)
        return ORVO_E_NO_MEMORY;
    // Accepts only d in [1, q-1] for the current curve.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), orderOf(key)) >= 0)
        return ORVO_E_BAD_KEY;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    BN_clear_free(key->priv);
    key->priv = d.release();
    return orvo_gsign_calcpubkey(key);
}

// A null out is a size query that reports the minimal byte count. Otherwise the whole out_length
// is filled, zero-padded, and written reports out_length; for example, a 31-byte key read into 32
// little-endian bytes gets a zero final byte and written becomes 32.
orvo_status getPrivate(
    orvo_gsign_ctx* key, std::uint8_t* out, std::size_t out_length, std::size_t* written, bool bigEndian)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->priv)
        return ORVO_E_BAD_KEY;
    if (!written)
        return ORVO_E_INVALID_PARAMETER;
    const std::size_t needed = std::size_t(BN_num_bytes(key->priv));
    if (!out) {
        *written = needed;
        return ORVO_OK;
    }
    if (needed > out_length) {
        *written = needed;
        return ORVO_E_BUFFER_TOO_SMALL;
    }
    const orvo_status st = writeNumber(key->priv, out, out_length, bigEndian);
    if (st == ORVO_OK)
        *written = out_length;
    return st;
}

// Callers must already have checked that key and key->group are non-null; the new point replaces
// the old one only after it is accepted.
orvo_status setPublic(orvo_gsign_ctx* key, const BIGNUM* x, const BIGNUM* y)
{
    BnCtxPtr ctx(BN_CTX_new());
    PointPtr point(EC_POINT_new(key->group));
    if (!ctx || !point)
        return ORVO_E_NO_MEMORY;
    // The setter also refuses points that are not on the curve.
    if (!EC_POINT_set_affine_coordinates(key->group, point.get(), x, y, ctx.get()))
        return ORVO_E_BAD_PUBLIC_KEY;
    EC_POINT_clear_free(key->pub);
    key->pub = point.release();
    return ORVO_OK;
}

// The two coordinates may have different lengths; zero length with non-null data reads as 0
// through BN_le_bin2bn or BN_bin2bn.
orvo_status setPublicBytes(
    orvo_gsign_ctx* key, const std::uint8_t* x, std::size_t xl, const std::uint8_t* y, std::size_t yl, bool bigEndian)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->group)
        return ORVO_E_BAD_KEYSET_PARAM;
    if (!x || !y)
        return ORVO_E_INVALID_PARAMETER;
    BnPtr bx(readNumber(x, xl, bigEndian)), by(readNumber(y, yl, bigEndian));
    if (!bx || !by)
        return ORVO_E_NO_MEMORY;
    return setPublic(key, bx.get(), by.get());
}

// Unlike the private getter there is no size query: both buffers must be non-null and non-empty,
// and each must be long enough for its coordinate.
orvo_status getPublicBytes(
    orvo_gsign_ctx* key, std::uint8_t* x, std::size_t xl, std::uint8_t* y, std::size_t yl, bool bigEndian)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->group)
        return ORVO_E_BAD_KEYSET_PARAM;
    if (!key->pub)
        return ORVO_E_BAD_PUBLIC_KEY;
    if (!x || !y || xl == 0 || yl == 0)
        return ORVO_E_INVALID_PARAMETER;
    BnPtr bx(BN_new()), by(BN_new());
    if (!bx || !by)
        return ORVO_E_NO_MEMORY;
    if (!EC_POINT_get_affine_coordinates(key->group, key->pub, bx.get(), by.get(), nullptr))
        return ORVO_E_BAD_PUBLIC_KEY;
    orvo_status st = writeNumber(bx.get(), x, xl, bigEndian);
    if (st == ORVO_OK)
        st = writeNumber(by.get(), y, yl, bigEndian);
    return st;
}

// s || r, each big-endian in 32 bytes.
orvo_status encodeSignature(const BIGNUM* r, const BIGNUM* s, std::uint8_t* signature)
{
    // Values longer than 32 bytes cannot be encoded, so a curve whose order needs more than 256
    // bits fails here after the signature is computed.
    if (BN_num_bytes(r) > int(kCoordinateSize) || BN_num_bytes(s) > int(kCoordinateSize))
        return ORVO_E_INTERNAL;
    std::memset(signature, 0, kSignatureSize);
    if (BN_bn2binpad(s, signature, kCoordinateSize) < 0 || BN_bn2binpad(r, signature + 32, kCoordinateSize) < 0)
        return ORVO_E_NO_MEMORY;
    return ORVO_OK;
}

// e mod q, with 0 taken as 1.
bool reduceHash(BIGNUM* e, const BIGNUM* q, BN_CTX* ctx)
{
    // BN_nnmod gives a result in [0, q-1] even for a negative e.
    if (!BN_nnmod(e, e, q, ctx))
        return false;
    // A zero e would have no inverse in verification, and with a zero e the k*e term would drop
    // out of s, so it is replaced by 1.
    if (BN_is_zero(e))
        return BN_one(e) != 0;
    return true;
}

using orvo::engine::Curve256;

// e mod q in limbs, with 0 taken as 1.
bool reduceHashFast(const Curve256& curve, const BIGNUM* e, Curve256::Limbs& out)
{
    // Only a non-negative value of at most 256 bits can be turned into limbs directly; anything
    // longer, such as a 512-bit hash, is first reduced by BN_nnmod against the order converted
    // back to a BIGNUM.
    if (!BN_is_negative(e) && BN_num_bits(e) <= 256) {
        out = curve.reduceOrder(Curve256::fromBn(e));
    } else {
        BnCtxPtr ctx(BN_CTX_new());
        BnPtr t(BN_new()), q(BN_new());
        if (!ctx || !t || !q || !Curve256::toBn(curve.order(), q.get()) || !BN_nnmod(t.get(), e, q.get(), ctx.get()))
            return false;
        out = Curve256::fromBn(t.get());
    }
    // Same rule as reduceHash, so both paths sign and verify the same e.
    if (Curve256::isZero(out))
        out[0] = 1;
    return true;
}

// Uniform scalar in [1, q-1] by rejection. A system call per nonce cost a tenth of a signature: the
// draws come from the per-thread pool.
void randomScalarFast(const Curve256& curve, Curve256::Limbs& k)
{
    // The shift by bits-192 treats k[3] as the limb holding bits 192 and up; for a 255-bit order,
    // top is 2^63-1, which clears the single excess bit.
    const int bits = curve.orderBits();
    const std::uint64_t top = bits >= 256 ? ~std::uint64_t(0) : (std::uint64_t(1) << (bits - 192)) - 1;
    do {
        orvo_random_bytes_pooled(k.data(), sizeof k);
        k[3] &= top;
    } while (Curve256::isZero(k) || !Curve256::less(k, curve.order()));
}

// Signing on the fast curve: all scalar arithmetic in limbs, constant time in d and k.
orvo_status signFast(const orvo_gsign_ctx* key, const BIGNUM* eIn, const BIGNUM* fixedK, std::uint8_t* signature)
{
    // Only called when key->fast is set, so the dereference relies on signWith and the verifier
    // checking it first.
    const Curve256& curve = *key->fast;
    Curve256::Limbs e, k {}, x {}, r, s {};
    if (!reduceHashFast(curve, eIn, e))
        return ORVO_E_NO_MEMORY;
    // A supplied k is reduced mod q and used as-is; a zero result is a caller error, since the
    // nonce must lie in [1, q-1].
    if (fixedK) {
        BnCtxPtr ctx(BN_CTX_new());
        BnPtr kb(BN_new());
        if (!ctx || !kb || !BN_nnmod(kb.get(), fixedK, orderOf(key), ctx.get()))
            return ORVO_E_INTERNAL;
        if (BN_is_zero(kb.get()))
            return ORVO_E_INVALID_PARAMETER;
        k = Curve256::fromBn(kb.get());
    }
    Curve256::Limbs d {};
    // An in-range d is converted directly; otherwise it is reduced with secure allocations,
    // because d is secret.
    if (BN_cmp(key->priv, orderOf(key)) < 0) {
        d = Curve256::fromBn(key->priv);
    } else {
        // A key carried over from another parameter set may exceed this order.
        BnCtxPtr ctx(BN_CTX_secure_new());
        BnPtr reduced(BN_secure_new());
        if (!ctx || !reduced || !BN_nnmod(reduced.get(), key->priv, orderOf(key), ctx.get()))
            return ORVO_E_INTERNAL;
        d = Curve256::fromBn(reduced.get());
    }
    orvo_status st = ORVO_OK;
    // With random k, a zero r or zero s just draws a new nonce. With a fixed k, the same values
    // would repeat forever, so the loop ends with INVALID_PARAMETER instead.
    for (;;) {
        if (!fixedK)
            randomScalarFast(curve, k);
        // mulBaseX supplies the x-coordinate of k*G and returns false when it cannot, which is
        // reported as an internal error.
        if (!curve.mulBaseX(k, x)) {
            st = ORVO_E_INTERNAL;
            break;
        }
        r = curve.reduceOrder(x);
        if (!Curve256::isZero(r)) {
            // s = (r*d + k*e) mod q
            s = curve.signS(r, d, k, e);
            if (!Curve256::isZero(s)) {
                // Same s-then-r layout that encodeSignature writes and the verifiers read.
                Curve256::toBigEndian(s, signature);
                Curve256::toBigEndian(r, signature + 32);
                break;
            }
        }
        if (fixedK) {
            st = ORVO_E_INVALID_PARAMETER;
            break;
        }
    }
    // d, k and s are wiped on every exit from the loop; r is part of the output and is left as is.
    OPENSSL_cleanse(d.data(), sizeof d);
    OPENSSL_cleanse(k.data(), sizeof k);
    OPENSSL_cleanse(s.data(), sizeof s);
    return st;
}

// Signs e (already reduced) with nonce source: given k, or fresh random k values.
orvo_status signWith(orvo_gsign_ctx* key, const BIGNUM* eIn, const BIGNUM* fixedK, std::uint8_t* signature)
{
    // eIn is passed unreduced; each path reduces it with its own rule that maps 0 to 1.
    if (key->fast)
        return signFast(key, eIn, fixedK, signature);
    const BIGNUM* q = orderOf(key);
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr e(BN_dup(eIn)), k(BN_secure_new()), r(BN_new()), s(BN_secure_new()), tmp(BN_secure_new()), x(BN_new());
    PointPtr c(EC_POINT_new(key->group));
    if (!ctx || !e || !k || !r || !s || !tmp || !x || !c)
        return ORVO_E_NO_MEMORY;
    if (!reduceHash(e.get(), q, ctx.get()))
        return ORVO_E_INTERNAL;
    for (;;) {
        if (fixedK) {
            // The fixed k is reduced anew on each pass, but every retry branch returns first when
            // fixedK is set, so this loop runs once in that case.
            if (!BN_nnmod(k.get(), fixedK, q, ctx.get()) || BN_is_zero(k.get()))
                return ORVO_E_INVALID_PARAMETER;
        } else {
            const orvo_status st = randomScalar(q, k.get());
            if (st != ORVO_OK)
                return ORVO_E_NO_MEMORY;
        }
        if (!EC_POINT_mul(key->group, c.get(), k.get(), nullptr, nullptr, ctx.get())
            || !EC_POINT_get_affine_coordinates(key->group, c.get(), x.get(), nullptr, ctx.get())
            || !BN_nnmod(r.get(), x.get(), q, ctx.get()))
            return ORVO_E_INTERNAL;
        if (BN_is_zero(r.get())) {
            if (fixedK)
                return ORVO_E_INVALID_PARAMETER;
            continue;
        }
        // s = (r*d + k*e) mod q
        if (!BN_mod_mul(s.get(), r.get(), key->priv, q, ctx.get())
            || !BN_mod_mul(tmp.get(), k.get(), e.get(), q, ctx.get())
            || !BN_mod_add(s.get(), s.get(), tmp.get(), q, ctx.get()))
            return ORVO_E_INTERNAL;
        if (BN_is_zero(s.get())) {
            if (fixedK)
                return ORVO_E_INVALID_PARAMETER;
            continue;
        }
        return encodeSignature(r.get(), s.get(), signature);
    }
}

// A null signature is a size query that reports 64. The capacity is checked before any arithmetic,
// so a short buffer never receives a partial signature.
orvo_status signBytes(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length, std::uint8_t* signature,
    std::size_t signature_capacity, std::size_t* signature_length, bool bigEndian)
{
    if (const orvo_status st = keyStatus(key, KeyPart::privateKey); st != ORVO_OK)
        return st;
    if (!hash || hash_length == 0 || !signature_length)
        return ORVO_E_INVALID_PARAMETER;
    if (!signature) {
        *signature_length = kSignatureSize;
        return ORVO_OK;
    }
    if (signature_capacity < kSignatureSize)
        return ORVO_E_BUFFER_TOO_SMALL;
    BnPtr e(hashValue(hash, hash_length, bigEndian));
    if (!e)
        return ORVO_E_NO_MEMORY;
    const orvo_status st = signWith(key, e.get(), nullptr, signature);
    if (st == ORVO_OK)
        *signature_length = kSignatureSize;
    return st;
}

orvo_status verifyBytes(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    const std::uint8_t* signature, std::size_t signature_length, bool bigEndian)
{
    if (const orvo_status st = keyStatus(key, KeyPart::publicKey); st != ORVO_OK)
        return st;
    if (!hash || hash_length == 0 || !signature)
        return ORVO_E_INVALID_PARAMETER;
    // Any length other than exactly 64 is rejected before the hash is read.
    if (signature_length != kSignatureSize)
        return ORVO_E_BAD_SIGNATURE;
    BnPtr e(hashValue(hash, hash_length, bigEndian));
    if (!e)
        return ORVO_E_NO_MEMORY;
    return orvo_gsign_verifysignature(key, e.get(), signature);
}

// Verification on the fast curve; the inputs are public, so variable time is fine.
orvo_status verifyFast(const orvo_gsign_ctx* key, const BIGNUM* eIn, const std::uint8_t signature[64])
{
    const Curve256& curve = *key->fast;
    // The first half is s and the second r, matching the signing layout; both must lie in [1, q-1]
    // before any point arithmetic.
    const Curve256::Limbs s = Curve256::fromBigEndian(signature), r = Curve256::fromBigEndian(signature + 32);
    if (Curve256::isZero(s) || Curve256::isZero(r) || !Curve256::less(s, curve.order())
        || !Curve256::less(r, curve.order()))
        return ORVO_E_BAD_SIGNATURE;
    Curve256::Limbs e;
    if (!reduceHashFast(curve, eIn, e))
        return ORVO_E_NO_MEMORY;
    BnPtr qx(BN_new()), qy(BN_new());
    if (!qx || !qy)
        return ORVO_E_NO_MEMORY;
    // The public point's coordinates are read back from the OpenSSL point on each call, because
    // the context stores only that form.
    if (!EC_POINT_get_affine_coordinates(key->group, key->pub, qx.get(), qy.get(), nullptr))
        return ORVO_E_INTERNAL;
    // z1 = s/e, z2 = -r/e, C = z1*G + z2*Q
    Curve256::Limbs z1, z2;
    // Example with q=7, s=5, r=3, e=2: 1/e is 4, so z1=5*4 mod 7=6 and z2=-3*4 mod 7=2. Then
    // verifyX is given r for the final comparison.
    curve.verifyScalars(s, r, e, z1, z2);
    return curve.verifyX(z1, z2, Curve256::fromBn(qx.get()), Curve256::fromBn(qy.get()), r) ? ORVO_OK
                                                                                            : ORVO_E_SIGNATURE_MISMATCH;
}

} // namespace

// A null or empty input yields zero instead of failing; a caller-supplied bn is reused and zeroed,
// otherwise a new one is allocated.
BIGNUM* BN_le_bin2bn(const std::uint8_t* data, std::size_t length, BIGNUM* bn)
{
    if (!data || length == 0) {
        BIGNUM* out = bn ? bn : BN_new();
        if (out)
            BN_zero(out);
        return out;
    }
    return BN_lebin2bn(data, int(length), bn);
}

// Writes the minimal little-endian form and returns its length; for example, 0x0102 becomes bytes
// 02 01 and returns 2. Zero, a null number or a null buffer all return 0.
std::size_t BN_le_bn2bin(const BIGNUM* bn, std::uint8_t* out)
{
    if (!bn || !out || BN_is_zero(bn))
        return 0;
    const int n = BN_num_bytes(bn);
    return BN_bn2lebinpad(bn, out, n) == n ? std::size_t(n) : 0;
}

// A fresh handle always carries parameter set 2. If that set cannot be installed, the half-built
// context is destroyed and null is returned.
orvo_gsign_ctx* orvo_gsign_init()
{
    auto* key = new (std::nothrow) orvo_gsign_ctx;
    if (!key)
        return nullptr;
    if (orvo_gsign_set_params(key, 2) != ORVO_OK) {
        orvo_gsign_destroy(key);
        return nullptr;
    }
    return key;
}

orvo_status orvo_gsign_set_params(orvo_gsign_ctx* key, int id)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    // An id outside 1 to 9 silently falls back to 2 instead of failing.
    if (id < 1 || id > 9)
        id = 2;
    const orvo_gsign_paramset* row = orvo_gsign_find_paramset(id);
    if (!row)
        return ORVO_E_INTERNAL;
    return installCurve(key, row->a, row->b, row->p, row->q, row->x, row->y, id);
}

orvo_status orvo_gsign_set_userparams(
    orvo_gsign_ctx* key, const char* a, const char* b, const char* p, const char* q, const char* x, const char* y)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    // All six values are required; an empty string is rejected here before any parsing.
    for (const char* text : { a, b, p, q, x, y })
        if (!text || !*text)
            return ORVO_E_INVALID_PARAMETER;
    return installCurve(key, a, b, p, q, x, y, 0);
}

void orvo_gsign_destroy(orvo_gsign_ctx* key)
{
    if (!key)
        return;
    // Secret and point memory are wiped before release; the shared Curve256 is released when
    // delete runs the member destructors.
    BN_clear_free(key->priv);
    EC_POINT_clear_free(key->pub);
    EC_GROUP_free(key->group);
    delete key;
}

orvo_status orvo_gsign_getkeygorder(orvo_gsign_ctx* key, char** hex_out)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!hex_out)
        return ORVO_E_INVALID_PARAMETER;
    if (!hasOrder(key))
        return ORVO_E_BAD_KEYSET_PARAM;
    *hex_out = BN_bn2hex(orderOf(key));
    return *hex_out ? ORVO_OK : ORVO_E_NO_MEMORY;
}

// Replaces only the private scalar: any existing public point stays as it was until
// orvo_gsign_calcpubkey runs, which orvo_gsign_genkeypair does next.
orvo_status orvo_gsign_genprivkey(orvo_gsign_ctx* key)
{
    if (const orvo_status st = keyStatus(key, KeyPart::curve); st != ORVO_OK)
        return st;
    BnPtr d(BN_secure_new());
    if (!d)
        return ORVO_E_NO_MEMORY;
    if (randomScalar(orderOf(key), d.get()) != ORVO_OK)
        return ORVO_E_NO_MEMORY;
    BN_clear_free(key->priv);
    key->priv = d.release();
    return ORVO_OK;
}

orvo_status orvo_gsign_calcpubkey(orvo_gsign_ctx* key)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->group)
        return ORVO_E_BAD_KEYSET_PARAM;
    if (!key->priv)
        return ORVO_E_BAD_KEY;
    BnCtxPtr ctx(BN_CTX_secure_new());
    PointPtr q(EC_POINT_new(key->group));
    if (!ctx || !q)
        return ORVO_E_NO_MEMORY;
    // Both branches compute Q = d*G. The fast branch returns coordinates that are loaded through
    // the OpenSSL setter, which also checks that the result lies on the curve; the point at
    // infinity is reported as an internal error.
    if (key->fast) {
        // OpenSSL's ladder on an unnamed curve cost more than the signature that follows a key load.
        Curve256::Limbs d = Curve256::fromBn(key->priv), x, y;
        const bool finite = key->fast->mulBase(d, x, y);
        OPENSSL_cleanse(d.data(), sizeof d);
        BnPtr bx(BN_new()), by(BN_new());
        if (!bx || !by)
            return ORVO_E_NO_MEMORY;
        if (!finite || !Curve256::toBn(x, bx.get()) || !Curve256::toBn(y, by.get())
            || !EC_POINT_set_affine_coordinates(key->group, q.get(), bx.get(), by.get(), ctx.get()))
            return ORVO_E_INTERNAL;
    } else if (!EC_POINT_mul(key->group, q.get(), key->priv, nullptr, nullptr, ctx.get())) {
        return ORVO_E_INTERNAL;
    }
    EC_POINT_clear_free(key->pub);
    key->pub = q.release();
    return ORVO_OK;
}

orvo_status orvo_gsign_genkeypair(orvo_gsign_ctx* key)
{
    const orvo_status st = orvo_gsign_genprivkey(key);
    return st != ORVO_OK ? st : orvo_gsign_calcpubkey(key);
}

orvo_status orvo_gsign_setprivkey(orvo_gsign_ctx* key, const std::uint8_t* data, std::size_t length)
{
    return setPrivate(key, data, length, false);
}

orvo_status orvo_gsign_setprivkey_be(orvo_gsign_ctx* key, const std::uint8_t* data, std::size_t length)
{
    return setPrivate(key, data, length, true);
}

orvo_status orvo_gsign_getprivkey(orvo_gsign_ctx* key, std::uint8_t* out, std::size_t out_length, std::size_t* written)
{
    return getPrivate(key, out, out_length, written, false);
}

orvo_status orvo_gsign_getprivkey_be(
    orvo_gsign_ctx* key, std::uint8_t* out, std::size_t out_length, std::size_t* written)
{
    return getPrivate(key, out, out_length, written, true);
}

orvo_status orvo_gsign_setpubkey(
    orvo_gsign_ctx* key, const std::uint8_t* x, std::size_t x_length, const std::uint8_t* y, std::size_t y_length)
{
    return setPublicBytes(key, x, x_length, y, y_length, false);
}

orvo_status orvo_gsign_setpubkey_be(
    orvo_gsign_ctx* key, const std::uint8_t* x, std::size_t x_length, const std::uint8_t* y, std::size_t y_length)
{
    return setPublicBytes(key, x, x_length, y, y_length, true);
}

orvo_status orvo_gsign_setpubkey_XY(orvo_gsign_ctx* key, const BIGNUM* X, const BIGNUM* Y)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->group)
        return ORVO_E_BAD_KEYSET_PARAM;
    if (!X || !Y)
        return ORVO_E_INVALID_PARAMETER;
    return setPublic(key, X, Y);
}

orvo_status orvo_gsign_setpubkey_ASN1(orvo_gsign_ctx* key, const std::uint8_t* data, std::size_t length)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->group)
        return ORVO_E_BAD_KEYSET_PARAM;
    if (!data || length == 0)
        return ORVO_E_INVALID_PARAMETER;
    // Accepts 64 raw bytes, or 66 bytes starting with a DER octet-string header of tag 0x04 and
    // length 0x40; both forms hold x then y, little-endian, 32 bytes each. Other lengths or
    // headers return ORVO_E_BAD_SIGNATURE.
    if (length == 66) {
        if (data[0] != 0x04 || data[1] != 0x40)
            return ORVO_E_BAD_SIGNATURE;
        data += 2;
    } else if (length != 64) {
        return ORVO_E_BAD_SIGNATURE;
    }
    return setPublicBytes(key, data, 32, data + 32, 32, false);
}

orvo_status orvo_gsign_getpubkey(
    orvo_gsign_ctx* key, std::uint8_t* x, std::size_t x_length, std::uint8_t* y, std::size_t y_length)
{
    return getPublicBytes(key, x, x_length, y, y_length, false);
}

orvo_status orvo_gsign_getpubkey_be(
    orvo_gsign_ctx* key, std::uint8_t* x, std::size_t x_length, std::uint8_t* y, std::size_t y_length)
{
    return getPublicBytes(key, x, x_length, y, y_length, true);
}

orvo_status orvo_gsign_getpubkey_XY(orvo_gsign_ctx* key, BIGNUM* X, BIGNUM* Y)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->group)
        return ORVO_E_BAD_KEYSET_PARAM;
    if (!key->pub)
        return ORVO_E_BAD_PUBLIC_KEY;
    if (!X || !Y)
        return ORVO_E_INVALID_PARAMETER;
    // The caller owns X and Y; they are overwritten only on success.
    return EC_POINT_get_affine_coordinates(key->group, key->pub, X, Y, nullptr) ? ORVO_OK : ORVO_E_BAD_PUBLIC_KEY;
}

orvo_status orvo_gsign_getpubkey_ASN1(
    orvo_gsign_ctx* key, std::uint8_t* out, std::size_t out_length, std::size_t* written)
{
    if (!key)
        return ORVO_E_INVALID_HANDLE;
    if (!key->group)
        return ORVO_E_BAD_KEYSET_PARAM;
    if (!key->pub)
        return ORVO_E_BAD_PUBLIC_KEY;
    if (!written || (out && out_length == 0))
        return ORVO_E_INVALID_PARAMETER;
    // A null out is a size query for the fixed 66-byte form.
    if (!out) {
        *written = 66;
        return ORVO_OK;
    }
    if (out_length < 66)
        return ORVO_E_BUFFER_TOO_SMALL;
    // The encoding is assembled in a local buffer and copied at the end, so out is left untouched
    // when reading the coordinates fails.
    std::uint8_t encoded[66];
    encoded[0] = 0x04;
    encoded[1] = 0x40;
    const orvo_status st = getPublicBytes(key, encoded + 2, 32, encoded + 34, 32, false);
    if (st != ORVO_OK)
        return st;
    std::memcpy(out, encoded, 66);
    *written = 66;
    return ORVO_OK;
}

orvo_status orvo_gsign_signhash(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    std::uint8_t* signature, std::size_t signature_capacity, std::size_t* signature_length)
{
    return signBytes(key, hash, hash_length, signature, signature_capacity, signature_length, false);
}

orvo_status orvo_gsign_signhash_be(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    std::uint8_t* signature, std::size_t signature_capacity, std::size_t* signature_length)
{
    return signBytes(key, hash, hash_length, signature, signature_capacity, signature_length, true);
}

// The caller must provide 64 writable bytes, since no capacity is passed; signature_length is
// optional and is set only on success.
orvo_status orvo_gsign_sign_hashval(
    orvo_gsign_ctx* key, const BIGNUM* e, std::uint8_t* signature, std::size_t* signature_length)
{
    if (const orvo_status st = keyStatus(key, KeyPart::privateKey); st != ORVO_OK)
        return st;
    if (!e || !signature)
        return ORVO_E_INVALID_PARAMETER;
    const orvo_status st = signWith(key, e, nullptr, signature);
    if (st == ORVO_OK && signature_length)
        *signature_length = kSignatureSize;
    return st;
}

// Signs with the caller's nonce: k is reduced mod q, and a zero k, r or s returns
// INVALID_PARAMETER instead of drawing a new k.
orvo_status orvo_gsign_signhash_with_k_for_testing(
    orvo_gsign_ctx* key, const BIGNUM* e, const BIGNUM* k, std::uint8_t signature[64])
{
    if (const orvo_status st = keyStatus(key, KeyPart::privateKey); st != ORVO_OK)
        return st;
    if (!e || !k || !signature)
        return ORVO_E_INVALID_PARAMETER;
    return signWith(key, e, k, signature);
}

orvo_status orvo_gsign_vfysign(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    const std::uint8_t* signature, std::size_t signature_length)
{
    return verifyBytes(key, hash, hash_length, signature, signature_length, false);
}

orvo_status orvo_gsign_vfysign_be(orvo_gsign_ctx* key, const std::uint8_t* hash, std::size_t hash_length,
    const std::uint8_t* signature, std::size_t signature_length)
{
    return verifyBytes(key, hash, hash_length, signature, signature_length, true);
}

// Checks s and r are in [1, q-1], then tests whether the x-coordinate of C = z1*G + z2*Q, taken
// mod q, equals r. This holds for a valid signature because s = r*d + k*e gives s/e - r*d/e = k.
orvo_status orvo_gsign_verifysignature(orvo_gsign_ctx* key, const BIGNUM* eIn, const std::uint8_t signature[64])
{
    if (const orvo_status st = keyStatus(key, KeyPart::publicKey); st != ORVO_OK)
        return st;
    if (!eIn || !signature)
        return ORVO_E_INVALID_PARAMETER;
    if (key->fast)
        return verifyFast(key, eIn, signature);
    const BIGNUM* q = orderOf(key);
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr s(BN_bin2bn(signature, 32, nullptr)), r(BN_bin2bn(signature + 32, 32, nullptr)), e(BN_dup(eIn)), v(BN_new()),
        z1(BN_new()), z2(BN_new()), x(BN_new());
    PointPtr c(EC_POINT_new(key->group));
    if (!ctx || !s || !r || !e || !v || !z1 || !z2 || !x || !c)
        return ORVO_E_NO_MEMORY;
    if (BN_is_zero(s.get()) || BN_is_zero(r.get()) || BN_cmp(s.get(), q) >= 0 || BN_cmp(r.get(), q) >= 0)
        return ORVO_E_BAD_SIGNATURE;
    if (!reduceHash(e.get(), q, ctx.get()) || !BN_mod_inverse(v.get(), e.get(), q, ctx.get()))
        return ORVO_E_INTERNAL;
    // z1 = s*v, z2 = (q - r)*v, C = z1*G + z2*Q
    if (!BN_mod_mul(z1.get(), s.get(), v.get(), q, ctx.get()) || !BN_sub(z2.get(), q, r.get())
        || !BN_mod_mul(z2.get(), z2.get(), v.get(), q, ctx.get()))
        return ORVO_E_INTERNAL;
    if (!EC_POINT_mul(key->group, c.get(), z1.get(), key->pub, z2.get(), ctx.get()))
        return ORVO_E_INTERNAL;
    // A point at infinity has no x-coordinate, so it can only mean a mismatch.
    if (EC_POINT_is_at_infinity(key->group, c.get()))
        return ORVO_E_SIGNATURE_MISMATCH;
    if (!EC_POINT_get_affine_coordinates(key->group, c.get(), x.get(), nullptr, ctx.get()))
        return ORVO_E_INTERNAL;
    if (!BN_nnmod(x.get(), x.get(), q, ctx.get()))
        return ORVO_E_INTERNAL;
    return BN_cmp(x.get(), r.get()) == 0 ? ORVO_OK : ORVO_E_SIGNATURE_MISMATCH;
}

// Computes t = d*u mod q from the own private scalar and the 8-byte ukm read little-endian,
// multiplies the peer's point by t, and hashes x then y, each 32 little-endian bytes, into out
// with orvo_ghash.
orvo_status orvo_gsign_vko3410_2001(
    std::uint8_t out[32], void* /*reserved*/, orvo_gsign_ctx* peer, orvo_gsign_ctx* own, const std::uint8_t ukm[8])
{
    if (!out || !peer || !own || !ukm)
        return ORVO_E_INVALID_PARAMETER;
    if (!own->priv || BN_is_zero(own->priv))
        return ORVO_E_INVALID_PARAMETER;
    if (!hasOrder(own))
        return ORVO_E_BAD_KEYSET_PARAM;
    // Only the peer's public point and curve are used; its private part and order are never read.
    if (!peer->pub || !peer->group)
        return ORVO_E_BAD_PUBLIC_KEY;
    const BIGNUM* q = orderOf(own);
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr u(BN_le_bin2bn(ukm, 8, nullptr)), t(BN_secure_new()), x(BN_new()), y(BN_new());
    PointPtr peerPoint(EC_POINT_new(own->group)), p(EC_POINT_new(own->group));
    if (!ctx || !u || !t || !x || !y || !peerPoint || !p)
        return ORVO_E_NO_MEMORY;
    // The peer's point must lie on our curve.
    if (!EC_POINT_get_affine_coordinates(peer->group, peer->pub, x.get(), y.get(), ctx.get())
        || !EC_POINT_set_affine_coordinates(own->group, peerPoint.get(), x.get(), y.get(), ctx.get()))
        return ORVO_E_BAD_PUBLIC_KEY;
    // A ukm of all zero bytes is taken as 1, so the product below cannot be forced to the point at
    // infinity that way.
    if (BN_is_zero(u.get()) && !BN_one(u.get()))
        return ORVO_E_NO_MEMORY;
    // Every failure in this step, including a product at infinity, is reported as a bad parameter
    // set.
    if (!BN_mod_mul(t.get(), own->priv, u.get(), q, ctx.get())
        || !EC_POINT_mul(own->group, p.get(), nullptr, peerPoint.get(), t.get(), ctx.get())
        || EC_POINT_is_at_infinity(own->group, p.get())
        || !EC_POINT_get_affine_coordinates(own->group, p.get(), x.get(), y.get(), ctx.get()))
        return ORVO_E_BAD_KEYSET_PARAM;
    std::uint8_t xy[64];
    // Coordinates longer than 32 bytes are refused, so this exchange only works on curves with
    // 256-bit fields.
    if (BN_num_bytes(x.get()) > 32 || BN_num_bytes(y.get()) > 32 || BN_bn2lebinpad(x.get(), xy, 32) != 32
        || BN_bn2lebinpad(y.get(), xy + 32, 32) != 32)
        return ORVO_E_BAD_KEYSET_PARAM;
    orvo_ghash_ctx h;
    orvo_ghash_start(&h, ORVO_SBOX_3411_CP);
    orvo_ghash_data(&h, xy, sizeof xy);
    orvo_ghash_finish(&h, out);
    OPENSSL_cleanse(xy, sizeof xy);
    OPENSSL_cleanse(&h, sizeof h);
    return ORVO_OK;
}

// Prints to stdout the curve coefficients, generator, public point and parameter-set id, and
// whether a private key is set; the key order is printed after the end marker through
// orvo_gsign_getkeygorder.
void orvo_gsign_dumpkey(orvo_gsign_ctx* key)
{
    std::printf("***** DUMP EC KEY addr: 0x%p\n", static_cast<void*>(key));
    if (key && key->group) {
        BnCtxPtr ctx(BN_CTX_new());
        BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
        if (ctx && p && a && b && x && y && EC_GROUP_get_curve(key->group, p.get(), a.get(), b.get(), ctx.get())) {
            char* hp = BN_bn2hex(p.get());
            char* ha = BN_bn2hex(a.get());
            char* hb = BN_bn2hex(b.get());
            std::printf("GROUP p: %s\nGROUP a: %s\nGROUP b: %s\n", hp, ha, hb);
            OPENSSL_free(hp);
            OPENSSL_free(ha);
            OPENSSL_free(hb);
        }
        const EC_POINT* g = EC_GROUP_get0_generator(key->group);
        if (g && EC_POINT_get_affine_coordinates(key->group, g, x.get(), y.get(), ctx.get())) {
            char* hx = BN_bn2hex(x.get());
            char* hy = BN_bn2hex(y.get());
            std::printf("GENERATOR x: %s\nGENERATOR y: %s\n", hx, hy);
            OPENSSL_free(hx);
            OPENSSL_free(hy);
        }
        if (key->pub && EC_POINT_get_affine_coordinates(key->group, key->pub, x.get(), y.get(), ctx.get())) {
            char* hx = BN_bn2hex(x.get());
            char* hy = BN_bn2hex(y.get());
            std::printf("PUBLIC x: %s\nPUBLIC y: %s\n", hx, hy);
            OPENSSL_free(hx);
            OPENSSL_free(hy);
        }
        // The private scalar is never printed.
        std::printf("PRIVATE: %s\nFLAGS: curve %d\n", key->priv ? "set" : "not set", key->curveId);
    }
    std::printf("***** END DUMP EC KEY *****\n");
    char* order = nullptr;
    if (key && orvo_gsign_getkeygorder(key, &order) == ORVO_OK) {
        std::printf("KEY ORDER: %s\n", order);
        OPENSSL_free(order);
    }
}
