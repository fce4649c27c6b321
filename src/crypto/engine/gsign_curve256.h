// Fast arithmetic for 256-bit prime-field curves: Montgomery field elements on 64-bit limbs, a fixed-base
// comb for k*G (constant time in k) and a windowed double multiplication for verification.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/bn.h>

namespace orvo::engine {

class Curve256 {
public:
    using Limbs = std::array<std::uint64_t, 4>;

    // p, a, b, the generator (gx, gy) and its order; nullptr unless p has exactly 256 bits.
    static std::shared_ptr<const Curve256> forCurve(const BIGNUM* p, const BIGNUM* a, const BIGNUM* b,
                                                    const BIGNUM* gx, const BIGNUM* gy);

    // Affine x of k*G, little-endian limbs. False when the result is the point at infinity.
    bool mulBaseX(const Limbs& k, Limbs& x) const;
    // Affine x of u1*G + u2*Q with Q = (qx, qy); variable time (public inputs only).
    bool mulTwoX(const Limbs& u1, const Limbs& u2, const Limbs& qx, const Limbs& qy, Limbs& x) const;

    static Limbs fromBn(const BIGNUM* bn);
    static bool toBn(const Limbs& v, BIGNUM* bn);

    struct Field;
    struct Tables;

    Curve256();
    ~Curve256();

private:
    std::unique_ptr<Field> m_field;
    std::unique_ptr<Tables> m_tables;
};

} // namespace orvo::engine
