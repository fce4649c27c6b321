#include "crypto/engine/gsign_curve256.h"

#include <map>
#include <mutex>
#include <string>

#include <openssl/crypto.h>

namespace orvo::engine {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

struct Fe {
    u64 v[4];
};

struct Jac {
    Fe x, y, z;
};

struct Aff {
    Fe x, y;
};

inline u64 ctIsZero(u64 x)
{
    return ((x | (0 - x)) >> 63) - 1;   // all ones when x == 0
}

inline u64 ctEq(u64 a, u64 b)
{
    return ctIsZero(a ^ b);
}

inline void select(Fe& r, const Fe& a, u64 mask)
{
    for (int i = 0; i < 4; ++i)
        r.v[i] = (a.v[i] & mask) | (r.v[i] & ~mask);
}

constexpr int kWindows = 64;   // 4-bit digits of a 256-bit scalar
constexpr int kEntries = 15;

inline unsigned digit(const Curve256::Limbs& k, int i)
{
    return unsigned(k[std::size_t(i / 16)] >> (4 * (i % 16))) & 15;
}

} // namespace

struct Curve256::Field {
    u64 p[4];
    u64 n0;
    // p = 2^256 - c with a small c (the CryptoPro-A curve): plain representation with a folding
    // reduction instead of Montgomery's.
    u64 c = 0;
    Fe one, r2, a, b;
    bool aMinus3;

    [[gnu::always_inline]] inline Fe add(const Fe& x, const Fe& y) const
    {
        Fe r, s;
        u128 c = 0;
        for (int i = 0; i < 4; ++i) {
            c += u128(x.v[i]) + y.v[i];
            r.v[i] = u64(c);
            c >>= 64;
        }
        const u64 carry = u64(c);
        u64 borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const u128 d = u128(r.v[i]) - p[i] - borrow;
            s.v[i] = u64(d);
            borrow = u64(d >> 64) & 1;
        }
        // Take r - p when the sum overflowed or r >= p.
        select(r, s, (0 - carry) | (borrow - 1));
        return r;
    }

    [[gnu::always_inline]] inline Fe sub(const Fe& x, const Fe& y) const
    {
        Fe r;
        u64 borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const u128 d = u128(x.v[i]) - y.v[i] - borrow;
            r.v[i] = u64(d);
            borrow = u64(d >> 64) & 1;
        }
        const u64 mask = 0 - borrow;
        u128 c = 0;
        for (int i = 0; i < 4; ++i) {
            c += u128(r.v[i]) + (p[i] & mask);
            r.v[i] = u64(c);
            c >>= 64;
        }
        return r;
    }

    [[gnu::always_inline]] inline Fe mulPseudo(const Fe& x, const Fe& y) const
    {
        u64 t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            u128 acc = 0;
            for (int j = 0; j < 4; ++j) {
                acc += u128(x.v[i]) * y.v[j] + t[i + j];
                t[i + j] = u64(acc);
                acc >>= 64;
            }
            t[i + 4] = u64(acc);
        }
        // 2^256 = c (mod p): fold the high half twice.
        Fe r;
        u128 acc = 0;
        for (int i = 0; i < 4; ++i) {
            acc += u128(t[i + 4]) * c + t[i];
            r.v[i] = u64(acc);
            acc >>= 64;
        }
        acc = u128(u64(acc)) * c + r.v[0];
        r.v[0] = u64(acc);
        acc >>= 64;
        for (int i = 1; i < 4; ++i) {
            acc += r.v[i];
            r.v[i] = u64(acc);
            acc >>= 64;
        }
        // A last carry is worth c again; it cannot carry further.
        const u64 extra = (0 - u64(acc)) & c;
        acc = u128(r.v[0]) + extra;
        r.v[0] = u64(acc);
        acc >>= 64;
        for (int i = 1; i < 4; ++i) {
            acc += r.v[i];
            r.v[i] = u64(acc);
            acc >>= 64;
        }
        // r >= p exactly when r + c overflows 2^256.
        Fe s;
        acc = c;
        for (int i = 0; i < 4; ++i) {
            acc += r.v[i];
            s.v[i] = u64(acc);
            acc >>= 64;
        }
        select(r, s, 0 - u64(acc));
        return r;
    }

    [[gnu::always_inline]] inline Fe mul(const Fe& x, const Fe& y) const
    {
        if (c)
            return mulPseudo(x, y);
        u64 t[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            u128 c = 0;
            for (int j = 0; j < 4; ++j) {
                c += u128(x.v[j]) * y.v[i] + t[j];
                t[j] = u64(c);
                c >>= 64;
            }
            c += t[4];
            t[4] = u64(c);
            t[5] = u64(c >> 64);
            const u64 m = t[0] * n0;
            c = (u128(m) * p[0] + t[0]) >> 64;
            for (int j = 1; j < 4; ++j) {
                c += u128(m) * p[j] + t[j];
                t[j - 1] = u64(c);
                c >>= 64;
            }
            c += t[4];
            t[3] = u64(c);
            t[4] = t[5] + u64(c >> 64);
        }
        Fe r{{t[0], t[1], t[2], t[3]}}, s;
        u64 borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const u128 d = u128(r.v[i]) - p[i] - borrow;
            s.v[i] = u64(d);
            borrow = u64(d >> 64) & 1;
        }
        select(r, s, (0 - t[4]) | (borrow - 1));
        return r;
    }

    Fe sqr(const Fe& x) const { return mul(x, x); }

    Fe inv(const Fe& x) const
    {
        // x^(p-2); the exponent is public.
        u64 e[4];
        u64 borrow = 2;
        for (int i = 0; i < 4; ++i) {
            const u128 d = u128(p[i]) - borrow;
            e[i] = u64(d);
            borrow = u64(d >> 64) & 1;
        }
        // 4-bit fixed window.
        Fe pow[16];
        pow[0] = one;
        for (int i = 1; i < 16; ++i)
            pow[i] = mul(pow[i - 1], x);
        Fe r = one;
        for (int i = 63; i >= 0; --i) {
            if (i != 63)
                for (int s = 0; s < 4; ++s)
                    r = sqr(r);
            const unsigned d = unsigned(e[i / 16] >> (4 * (i % 16))) & 15;
            if (d)
                r = mul(r, pow[d]);
        }
        return r;
    }

    bool isZero(const Fe& x) const { return (x.v[0] | x.v[1] | x.v[2] | x.v[3]) == 0; }
    u64 zeroMask(const Fe& x) const { return ctIsZero(x.v[0] | x.v[1] | x.v[2] | x.v[3]); }
    bool equal(const Fe& x, const Fe& y) const { return isZero(sub(x, y)); }

    Fe toMont(const Limbs& l) const { return mul(Fe{{l[0], l[1], l[2], l[3]}}, r2); }
    Limbs fromMont(const Fe& x) const
    {
        const Fe r = mul(x, Fe{{1, 0, 0, 0}});
        return {r.v[0], r.v[1], r.v[2], r.v[3]};
    }

    // 2P in Jacobian coordinates (P not at infinity; a result with Z = 0 is infinity).
    Jac dbl(const Jac& P) const
    {
        Jac R;
        const Fe yy = sqr(P.y);
        const Fe s = [&] {
            const Fe xyy = mul(P.x, yy);
            const Fe t = add(xyy, xyy);
            return add(t, t);   // 4 X Y^2
        }();
        Fe m;
        if (aMinus3) {
            const Fe zz = sqr(P.z);
            const Fe t = mul(sub(P.x, zz), add(P.x, zz));
            m = add(add(t, t), t);
        } else {
            const Fe xx = sqr(P.x);
            const Fe zz = sqr(P.z);
            m = add(add(add(xx, xx), xx), mul(a, sqr(zz)));
        }
        R.x = sub(sqr(m), add(s, s));
        const Fe yyyy = sqr(yy);
        Fe y8 = add(yyyy, yyyy);
        y8 = add(y8, y8);
        y8 = add(y8, y8);
        R.y = sub(mul(m, sub(s, R.x)), y8);
        const Fe yz = mul(P.y, P.z);
        R.z = add(yz, yz);
        return R;
    }

    // P + Q with Q affine; hZero is all ones when x(P) == x(Q) (the formula then fails).
    Jac madd(const Jac& P, const Aff& Q, u64& hZero) const
    {
        const Fe z1z1 = sqr(P.z);
        const Fe u2 = mul(Q.x, z1z1);
        const Fe s2 = mul(Q.y, mul(P.z, z1z1));
        const Fe h = sub(u2, P.x);
        hZero = zeroMask(h);
        const Fe hh = sqr(h);
        Fe i = add(hh, hh);
        i = add(i, i);
        const Fe j = mul(h, i);
        Fe r = sub(s2, P.y);
        r = add(r, r);
        const Fe v = mul(P.x, i);
        Jac R;
        R.x = sub(sub(sqr(r), j), add(v, v));
        const Fe y1j = mul(P.y, j);
        R.y = sub(mul(r, sub(v, R.x)), add(y1j, y1j));
        R.z = sub(sub(sqr(add(P.z, h)), z1z1), hh);
        return R;
    }

    // Full addition for public points; handles infinity (Z = 0) and doubling.
    Jac addFull(const Jac& P, const Jac& Q) const
    {
        if (isZero(P.z))
            return Q;
        if (isZero(Q.z))
            return P;
        const Fe z1z1 = sqr(P.z), z2z2 = sqr(Q.z);
        const Fe u1 = mul(P.x, z2z2), u2 = mul(Q.x, z1z1);
        const Fe s1 = mul(P.y, mul(Q.z, z2z2)), s2 = mul(Q.y, mul(P.z, z1z1));
        const Fe h = sub(u2, u1);
        Fe r = sub(s2, s1);
        if (isZero(h)) {
            if (isZero(r))
                return dbl(P);
            return Jac{one, one, Fe{{0, 0, 0, 0}}};
        }
        Fe i = add(h, h);
        i = sqr(i);
        const Fe j = mul(h, i);
        r = add(r, r);
        const Fe v = mul(u1, i);
        Jac R;
        R.x = sub(sub(sqr(r), j), add(v, v));
        const Fe s1j = mul(s1, j);
        R.y = sub(mul(r, sub(v, R.x)), add(s1j, s1j));
        R.z = mul(sub(sub(sqr(add(P.z, Q.z)), z1z1), z2z2), h);
        return R;
    }

    Aff toAffine(const Jac& P) const
    {
        const Fe zi = inv(P.z);
        const Fe zi2 = sqr(zi);
        return Aff{mul(P.x, zi2), mul(P.y, mul(zi2, zi))};
    }
};

struct Curve256::Tables {
    Aff g;
    std::vector<Aff> comb;   // comb[15 i + j - 1] = j * 16^i * G
};

Curve256::Curve256() = default;
Curve256::~Curve256() = default;

Curve256::Limbs Curve256::fromBn(const BIGNUM* bn)
{
    unsigned char le[32] = {};
    BN_bn2lebinpad(bn, le, 32);
    Limbs out{};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b)
            out[std::size_t(i)] |= u64(le[8 * i + b]) << (8 * b);
    OPENSSL_cleanse(le, sizeof le);
    return out;
}

bool Curve256::toBn(const Limbs& v, BIGNUM* bn)
{
    unsigned char le[32];
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b)
            le[8 * i + b] = static_cast<unsigned char>(v[std::size_t(i)] >> (8 * b));
    const bool ok = BN_lebin2bn(le, 32, bn) != nullptr;
    OPENSSL_cleanse(le, sizeof le);
    return ok;
}

std::shared_ptr<const Curve256> Curve256::forCurve(const BIGNUM* p, const BIGNUM* a, const BIGNUM* b,
                                                   const BIGNUM* gx, const BIGNUM* gy)
{
    if (BN_num_bits(p) != 256 || !BN_is_odd(p))
        return nullptr;
    // One instance (and one comb table) per curve for the life of the process.
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const Curve256>> cache;
    std::string id;
    for (const BIGNUM* n : {p, a, b, gx, gy}) {
        char* hex = BN_bn2hex(n);
        if (!hex)
            return nullptr;
        id += hex;
        id += ':';
        OPENSSL_free(hex);
    }
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = cache.find(id); it != cache.end())
        return it->second;

    auto curve = std::make_shared<Curve256>();
    curve->m_field = std::make_unique<Field>();
    curve->m_tables = std::make_unique<Tables>();
    Field& f = *curve->m_field;
    const Limbs pl = fromBn(p);
    for (int i = 0; i < 4; ++i)
        f.p[i] = pl[std::size_t(i)];
    u64 inv = 1;
    for (int i = 0; i < 7; ++i)
        inv *= 2 - f.p[0] * inv;
    f.n0 = 0 - inv;

    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* t = BN_new();
    BIGNUM* am = BN_new();
    bool ok = ctx && t && am;
    auto residue = [&](int bits, Fe& out) {
        ok = ok && BN_set_word(t, 1) && BN_lshift(t, t, bits) && BN_nnmod(t, t, p, ctx);
        if (ok) {
            const Limbs l = fromBn(t);
            out = Fe{{l[0], l[1], l[2], l[3]}};
        }
    };
    // p = 2^256 - c with c below 2^32: plain representation.
    if (f.p[1] == ~u64(0) && f.p[2] == ~u64(0) && f.p[3] == ~u64(0) && (0 - f.p[0]) < (u64(1) << 32)) {
        f.c = 0 - f.p[0];
        f.one = Fe{{1, 0, 0, 0}};
        f.r2 = f.one;
    } else {
        residue(256, f.one);
        residue(512, f.r2);
    }
    ok = ok && BN_nnmod(am, a, p, ctx) && BN_add_word(am, 3);
    f.aMinus3 = ok && BN_cmp(am, p) == 0;
    if (ok) {
        f.a = f.toMont(fromBn(a));
        f.b = f.toMont(fromBn(b));
    }
    BN_free(am);
    BN_free(t);
    BN_CTX_free(ctx);
    if (!ok)
        return nullptr;

    Tables& tb = *curve->m_tables;
    tb.g = Aff{f.toMont(fromBn(gx)), f.toMont(fromBn(gy))};
    tb.comb.resize(std::size_t(kWindows * kEntries));
    Jac base{tb.g.x, tb.g.y, f.one};
    for (int i = 0; i < kWindows; ++i) {
        Jac acc = base;
        for (int j = 1; j <= kEntries; ++j) {
            if (j > 1)
                acc = f.addFull(acc, base);
            if (f.isZero(acc.z))
                return nullptr;   // the generator has a tiny order: not a usable curve
            tb.comb[std::size_t(kEntries * i + j - 1)] = f.toAffine(acc);
        }
        for (int d = 0; d < 4; ++d)
            base = f.dbl(base);
    }
    cache.emplace(id, curve);
    return curve;
}

namespace {

// k*G by the comb, in constant time with respect to k. Returns false on the (negligible) case where
// a partial sum meets the table point, which the caller computes another way.
bool combMul(const Curve256::Field& f, const std::vector<Aff>& comb, const Curve256::Limbs& k, Jac& out, bool& inf)
{
    Jac R{f.one, f.one, Fe{{0, 0, 0, 0}}};
    u64 rInf = ~u64(0), exceptional = 0;
    for (int i = 0; i < kWindows; ++i) {
        const unsigned d = digit(k, i);
        Aff T{f.one, f.one};
        for (int j = 1; j <= kEntries; ++j) {
            const u64 m = ctEq(u64(j), u64(d));
            const Aff& e = comb[std::size_t(kEntries * i + j - 1)];
            select(T.x, e.x, m);
            select(T.y, e.y, m);
        }
        const u64 nonZero = ~ctEq(u64(d), 0);
        u64 hZero = 0;
        Jac S = f.madd(R, T, hZero);
        select(S.x, T.x, rInf);
        select(S.y, T.y, rInf);
        select(S.z, f.one, rInf);
        exceptional |= hZero & ~rInf & nonZero;
        select(R.x, S.x, nonZero);
        select(R.y, S.y, nonZero);
        select(R.z, S.z, nonZero);
        rInf &= ~nonZero;
    }
    out = R;
    inf = rInf != 0;
    return exceptional == 0;
}

} // namespace

bool Curve256::mulBaseX(const Limbs& k, Limbs& x) const
{
    const Field& f = *m_field;
    Jac R;
    bool inf = false;
    if (!combMul(f, m_tables->comb, k, R, inf)) {
        // Variable-time fallback for a case that random scalars practically never reach.
        R = Jac{f.one, f.one, Fe{{0, 0, 0, 0}}};
        for (int i = 0; i < kWindows; ++i) {
            const unsigned d = digit(k, i);
            if (d) {
                const Aff& e = m_tables->comb[std::size_t(kEntries * i + d - 1)];
                R = f.addFull(R, Jac{e.x, e.y, f.one});
            }
        }
        inf = f.isZero(R.z);
    }
    if (inf || f.isZero(R.z))
        return false;
    x = f.fromMont(f.toAffine(R).x);
    return true;
}

bool Curve256::mulTwoX(const Limbs& u1, const Limbs& u2, const Limbs& qx, const Limbs& qy, Limbs& x) const
{
    const Field& f = *m_field;
    Jac A;
    bool infA = false;
    if (!combMul(f, m_tables->comb, u1, A, infA)) {
        A = Jac{f.one, f.one, Fe{{0, 0, 0, 0}}};
        for (int i = 0; i < kWindows; ++i)
            if (const unsigned d = digit(u1, i)) {
                const Aff& e = m_tables->comb[std::size_t(kEntries * i + d - 1)];
                A = f.addFull(A, Jac{e.x, e.y, f.one});
            }
    } else if (infA) {
        A.z = Fe{{0, 0, 0, 0}};
    }

    // u2*Q with a 4-bit fixed window over 1..15 Q.
    Jac table[kEntries];
    table[0] = Jac{f.toMont(qx), f.toMont(qy), f.one};
    for (int j = 1; j < kEntries; ++j)
        table[j] = f.addFull(table[j - 1], table[0]);
    Jac B{f.one, f.one, Fe{{0, 0, 0, 0}}};
    for (int i = kWindows - 1; i >= 0; --i) {
        if (!f.isZero(B.z))
            for (int d = 0; d < 4; ++d)
                B = f.dbl(B);
        if (const unsigned d = digit(u2, i))
            B = f.addFull(B, table[d - 1]);
    }

    const Jac R = f.addFull(A, B);
    if (f.isZero(R.z))
        return false;
    x = f.fromMont(f.toAffine(R).x);
    return true;
}

} // namespace orvo::engine
