// Fast arithmetic for curves over 256-bit prime fields: field elements on 64-bit limbs (a folding
// reduction for p = 2^256 - c, Montgomery's otherwise), a signed-digit fixed-base comb for k*G (constant
// time in k), an interleaved wNAF double multiplication for verification and scalar arithmetic modulo
// the group order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <openssl/bn.h>

namespace orvo::engine
{

class Curve256
{
public:
    using Limbs = std::array<std::uint64_t, 4>; // little-endian 64-bit limbs

    // Curve y^2 = x^3 + a x + b over p with generator (gx, gy) of order q; nullptr unless p has exactly
    // 256 bits and q is an odd number of 254 to 256 bits.
    static std::shared_ptr<const Curve256> forCurve(
        const BIGNUM* p, const BIGNUM* a, const BIGNUM* b, const BIGNUM* gx, const BIGNUM* gy, const BIGNUM* q);

    virtual ~Curve256() = default;

    // Affine x of k*G, reduced below p. False when the result is the point at infinity.
    virtual bool mulBaseX(const Limbs& k, Limbs& x) const = 0;
    // Affine k*G, both coordinates below p, constant time in k. False for the point at infinity.
    virtual bool mulBase(const Limbs& k, Limbs& x, Limbs& y) const = 0;
    // True when x(u1*G + u2*Q) mod q equals r; variable time (public inputs only). Q = (qx, qy) on the curve.
    virtual bool verifyX(const Limbs& u1, const Limbs& u2, const Limbs& qx, const Limbs& qy, const Limbs& r) const = 0;

    // Scalars modulo q (all inputs below q).
    const Limbs& order() const { return m_q; }
    int orderBits() const { return m_qBits; }
    // (r*d + k*e) mod q; constant time.
    virtual Limbs signS(const Limbs& r, const Limbs& d, const Limbs& k, const Limbs& e) const = 0;
    // z1 = s/e and z2 = -r/e mod q; e != 0.
    virtual void verifyScalars(const Limbs& s, const Limbs& r, const Limbs& e, Limbs& z1, Limbs& z2) const = 0;
    // x mod q for any x below 2^256 (variable time).
    Limbs reduceOrder(Limbs x) const;

    // Test seam: one field operation on any inputs below 2^256, the result reduced below p.
    enum class FieldOp { add, sub, mul, sqr, inv };
    virtual Limbs fieldOpForTesting(FieldOp op, const Limbs& x, const Limbs& y) const = 0;

    static bool less(const Limbs& a, const Limbs& b); // variable time
    static bool isZero(const Limbs& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
    static Limbs fromBn(const BIGNUM* bn);
    static bool toBn(const Limbs& v, BIGNUM* bn);
    static Limbs fromBigEndian(const std::uint8_t* in); // 32 bytes
    static void toBigEndian(const Limbs& v, std::uint8_t* out);

protected:
    Limbs m_q {};
    int m_qBits = 0;
};

} // namespace orvo::engine
