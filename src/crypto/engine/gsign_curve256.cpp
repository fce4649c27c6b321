#include "crypto/engine/gsign_curve256.h"

#include <cstring>
#include <map>
#include <mutex>
#include <openssl/crypto.h>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace orvo::engine
{

namespace
{

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using Limbs = Curve256::Limbs;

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
    return ((x | (0 - x)) >> 63) - 1; // all ones when x == 0
}

inline u64 ctEq(u64 a, u64 b)
{
    return ctIsZero(a ^ b);
}

[[gnu::always_inline]] inline void select(Fe& r, const Fe& a, u64 mask)
{
    for (int i = 0; i < 4; ++i)
        r.v[i] = (a.v[i] & mask) | (r.v[i] & ~mask);
}

inline Fe toFe(const Limbs& l)
{
    return Fe { { l[0], l[1], l[2], l[3] } };
}

inline Limbs toLimbs(const Fe& f)
{
    return { f.v[0], f.v[1], f.v[2], f.v[3] };
}

// Add and subtract with carry; the x86-64 intrinsics compile to adc/sbb chains.
[[gnu::always_inline]] inline u64 addc(u64 a, u64 b, unsigned char& carry)
{
#if defined(__x86_64__)
    unsigned long long out;
    carry = _addcarry_u64(carry, a, b, &out);
    return out;
#else
    const u128 s = u128(a) + b + carry;
    carry = static_cast<unsigned char>(s >> 64);
    return u64(s);
#endif
}

[[gnu::always_inline]] inline u64 subb(u64 a, u64 b, unsigned char& borrow)
{
#if defined(__x86_64__)
    unsigned long long out;
    borrow = _subborrow_u64(borrow, a, b, &out);
    return out;
#else
    const u128 d = u128(a) - b - borrow;
    borrow = static_cast<unsigned char>((d >> 64) & 1);
    return u64(d);
#endif
}

[[gnu::always_inline]] inline void mulWide(u64 a, u64 b, u64& lo, u64& hi)
{
    const u128 m = u128(a) * b;
    lo = u64(m);
    hi = u64(m >> 64);
}

inline bool bitOf(const Limbs& e, int i)
{
    return (e[std::size_t(i / 64)] >> (i % 64)) & 1;
}

// 512-bit product of two 256-bit numbers, row by row: each row x_i * y is formed with one carry chain and
// added in with another.
[[gnu::always_inline]] inline void mul512(const Fe& x, const Fe& y, u64 t[8])
{
    u64 lo[4], hi[4];
    unsigned char c = 0;
    for (int j = 0; j < 4; ++j)
        mulWide(x.v[0], y.v[j], lo[j], hi[j]);
    t[0] = lo[0];
    t[1] = addc(lo[1], hi[0], c);
    t[2] = addc(lo[2], hi[1], c);
    t[3] = addc(lo[3], hi[2], c);
    t[4] = addc(hi[3], 0, c);
    for (int i = 1; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            mulWide(x.v[i], y.v[j], lo[j], hi[j]);
        u64 row[5];
        c = 0;
        row[0] = lo[0];
        row[1] = addc(lo[1], hi[0], c);
        row[2] = addc(lo[2], hi[1], c);
        row[3] = addc(lo[3], hi[2], c);
        row[4] = addc(hi[3], 0, c);
        c = 0;
        t[i] = addc(t[i], row[0], c);
        t[i + 1] = addc(t[i + 1], row[1], c);
        t[i + 2] = addc(t[i + 2], row[2], c);
        t[i + 3] = addc(t[i + 3], row[3], c);
        t[i + 4] = addc(row[4], 0, c);
    }
}

// 512-bit square: the six cross products once, doubled, plus the four squares.
[[gnu::always_inline]] inline void sqr512(const Fe& x, u64 t[8])
{
    u64 lo[3], hi[3];
    unsigned char k = 0;
    mulWide(x.v[0], x.v[1], lo[0], hi[0]);
    mulWide(x.v[0], x.v[2], lo[1], hi[1]);
    mulWide(x.v[0], x.v[3], lo[2], hi[2]);
    t[1] = lo[0];
    t[2] = addc(hi[0], lo[1], k);
    t[3] = addc(hi[1], lo[2], k);
    t[4] = addc(hi[2], 0, k);
    mulWide(x.v[1], x.v[2], lo[0], hi[0]);
    mulWide(x.v[1], x.v[3], lo[1], hi[1]);
    k = 0;
    const u64 r4 = addc(hi[0], lo[1], k);
    const u64 r5 = addc(hi[1], 0, k);
    k = 0;
    t[3] = addc(t[3], lo[0], k);
    t[4] = addc(t[4], r4, k);
    t[5] = addc(r5, 0, k);
    mulWide(x.v[2], x.v[3], lo[0], hi[0]);
    k = 0;
    t[5] = addc(t[5], lo[0], k);
    t[6] = addc(hi[0], 0, k);
    k = 0;
    for (int i = 1; i < 7; ++i)
        t[i] = addc(t[i], t[i], k);
    t[7] = k;
    u64 sl[4], sh[4];
    for (int i = 0; i < 4; ++i)
        mulWide(x.v[i], x.v[i], sl[i], sh[i]);
    k = 0;
    t[0] = sl[0];
    t[1] = addc(t[1], sh[0], k);
    t[2] = addc(t[2], sl[1], k);
    t[3] = addc(t[3], sh[1], k);
    t[4] = addc(t[4], sl[2], k);
    t[5] = addc(t[5], sh[2], k);
    t[6] = addc(t[6], sl[3], k);
    t[7] = addc(t[7], sh[3], k);
}

// p = 2^256 - c with c below 2^32 (the CryptoPro-A curve). Elements are kept in [0, 2^256), only
// congruent mod p: every reduction folds 2^256 = c, and canon() makes the value unique when compared.
struct PmField {
    u64 c = 0;
    Fe p {};
    Fe one { { 1, 0, 0, 0 } };
    Fe a {};
    bool aMinus3 = false;

    [[gnu::always_inline]] inline Fe fold(const u64 t[8]) const
    {
        // t = L + 2^256 H = L + c H: c H spans five limbs, the fifth below 2^32.
        u64 lo[4], hi[4];
        for (int i = 0; i < 4; ++i)
            mulWide(t[i + 4], c, lo[i], hi[i]);
        unsigned char k = 0;
        Fe r;
        r.v[0] = addc(t[0], lo[0], k);
        r.v[1] = addc(t[1], lo[1], k);
        r.v[2] = addc(t[2], lo[2], k);
        r.v[3] = addc(t[3], lo[3], k);
        u64 top = addc(hi[3], 0, k);
        k = 0;
        r.v[1] = addc(r.v[1], hi[0], k);
        r.v[2] = addc(r.v[2], hi[1], k);
        r.v[3] = addc(r.v[3], hi[2], k);
        top += k;
        // Fold the fifth limb: top * c is below 2^64.
        k = 0;
        r.v[0] = addc(r.v[0], top * c, k);
        r.v[1] = addc(r.v[1], 0, k);
        r.v[2] = addc(r.v[2], 0, k);
        r.v[3] = addc(r.v[3], 0, k);
        // After a last wrap the value is below 2^64, so this cannot carry.
        r.v[0] += (0 - u64(k)) & c;
        return r;
    }

    [[gnu::always_inline]] inline Fe mul(const Fe& x, const Fe& y) const
    {
        u64 t[8];
        mul512(x, y, t);
        return fold(t);
    }

    [[gnu::always_inline]] inline Fe sqr(const Fe& x) const
    {
        u64 t[8];
        sqr512(x, t);
        return fold(t);
    }

    [[gnu::always_inline]] inline Fe add(const Fe& x, const Fe& y) const
    {
        Fe r;
        unsigned char k = 0;
        for (int i = 0; i < 4; ++i)
            r.v[i] = addc(x.v[i], y.v[i], k);
        // A carry is worth c.
        const u64 fix = (0 - u64(k)) & c;
        k = 0;
        r.v[0] = addc(r.v[0], fix, k);
        for (int i = 1; i < 4; ++i)
            r.v[i] = addc(r.v[i], 0, k);
        // A second wrap leaves a value below c.
        r.v[0] += (0 - u64(k)) & c;
        return r;
    }

    [[gnu::always_inline]] inline Fe sub(const Fe& x, const Fe& y) const
    {
        Fe r;
        unsigned char k = 0;
        for (int i = 0; i < 4; ++i)
            r.v[i] = subb(x.v[i], y.v[i], k);
        // A borrow added 2^256 = c: take c away again.
        const u64 fix = (0 - u64(k)) & c;
        k = 0;
        r.v[0] = subb(r.v[0], fix, k);
        for (int i = 1; i < 4; ++i)
            r.v[i] = subb(r.v[i], 0, k);
        // A second borrow leaves a value of at least 2^256 - c.
        r.v[0] -= (0 - u64(k)) & c;
        return r;
    }

    Fe canon(const Fe& x) const
    {
        // x >= p exactly when x + c overflows 2^256; one subtraction suffices below 2^256.
        Fe s, r = x;
        unsigned char k = 0;
        s.v[0] = addc(x.v[0], c, k);
        for (int i = 1; i < 4; ++i)
            s.v[i] = addc(x.v[i], 0, k);
        select(r, s, 0 - u64(k));
        return r;
    }

    Fe toField(const Limbs& l) const { return canon(toFe(l)); }
    Limbs fromField(const Fe& x) const { return toLimbs(canon(x)); }
    Fe inv(const Fe& x) const;
};

// Any odd 256-bit modulus: Montgomery representation x R mod m with R = 2^256, always below m.
struct MontField {
    Fe p {};
    u64 n0 = 0;
    Fe one {}, r2 {}, a {};
    bool aMinus3 = false;

    [[gnu::always_inline]] inline Fe redc(u64 t[8]) const
    {
        u64 top = 0;
        for (int i = 0; i < 4; ++i) {
            const u64 m = t[i] * n0;
            u64 lo[4], hi[4];
            for (int j = 0; j < 4; ++j)
                mulWide(m, p.v[j], lo[j], hi[j]);
            unsigned char k = 0;
            const u64 r1 = addc(lo[1], hi[0], k);
            const u64 r2 = addc(lo[2], hi[1], k);
            const u64 r3 = addc(lo[3], hi[2], k);
            const u64 r4 = addc(hi[3], 0, k);
            k = 0;
            t[i] = addc(t[i], lo[0], k);
            t[i + 1] = addc(t[i + 1], r1, k);
            t[i + 2] = addc(t[i + 2], r2, k);
            t[i + 3] = addc(t[i + 3], r3, k);
            t[i + 4] = addc(t[i + 4], r4, k);
            u64 carry = k;
            k = 0;
            t[i + 4] = addc(t[i + 4], top, k);
            top = carry + k;
        }
        Fe r { { t[4], t[5], t[6], t[7] } }, s;
        unsigned char b = 0;
        for (int i = 0; i < 4; ++i)
            s.v[i] = subb(r.v[i], p.v[i], b);
        // Take r - p when the value reached 2^256 or r >= p.
        select(r, s, (0 - top) | (u64(b) - 1));
        return r;
    }

    [[gnu::always_inline]] inline Fe mul(const Fe& x, const Fe& y) const
    {
        u64 t[8];
        mul512(x, y, t);
        return redc(t);
    }

    [[gnu::always_inline]] inline Fe sqr(const Fe& x) const
    {
        u64 t[8];
        sqr512(x, t);
        return redc(t);
    }

    [[gnu::always_inline]] inline Fe add(const Fe& x, const Fe& y) const
    {
        Fe r, s;
        unsigned char k = 0;
        for (int i = 0; i < 4; ++i)
            r.v[i] = addc(x.v[i], y.v[i], k);
        const u64 carry = k;
        unsigned char b = 0;
        for (int i = 0; i < 4; ++i)
            s.v[i] = subb(r.v[i], p.v[i], b);
        // Take r - p when the sum overflowed or r >= p.
        select(r, s, (0 - carry) | (u64(b) - 1));
        return r;
    }

    [[gnu::always_inline]] inline Fe sub(const Fe& x, const Fe& y) const
    {
        Fe r;
        unsigned char b = 0;
        for (int i = 0; i < 4; ++i)
            r.v[i] = subb(x.v[i], y.v[i], b);
        const u64 mask = 0 - u64(b);
        unsigned char k = 0;
        for (int i = 0; i < 4; ++i)
            r.v[i] = addc(r.v[i], p.v[i] & mask, k);
        return r;
    }

    Fe canon(const Fe& x) const { return x; }
    Fe toField(const Limbs& l) const { return mul(toFe(l), r2); }
    Limbs fromField(const Fe& x) const { return toLimbs(mul(x, Fe { { 1, 0, 0, 0 } })); }
    Fe inv(const Fe& x) const;

    // Sets the odd modulus m, below 2^256.
    bool init(const BIGNUM* m, BN_CTX* ctx);
};

// x^e for a public exponent: 5-bit sliding window over odd powers.
template <class F> Fe powPublic(const F& f, const Fe& x, const Limbs& e)
{
    Fe odd[16];
    odd[0] = x;
    const Fe x2 = f.sqr(x);
    for (int i = 1; i < 16; ++i)
        odd[i] = f.mul(odd[i - 1], x2);
    Fe r = f.one;
    bool started = false;
    int i = 255;
    while (i >= 0) {
        if (!bitOf(e, i)) {
            if (started)
                r = f.sqr(r);
            --i;
            continue;
        }
        int low = i >= 4 ? i - 4 : 0;
        while (!bitOf(e, low))
            ++low;
        unsigned value = 0;
        for (int b = i; b >= low; --b)
            value = (value << 1) | unsigned(bitOf(e, b));
        if (started) {
            for (int b = i; b >= low; --b)
                r = f.sqr(r);
            r = f.mul(r, odd[value >> 1]);
        } else {
            r = odd[value >> 1];
            started = true;
        }
        i = low - 1;
    }
    return r;
}

Limbs minusTwo(const Fe& p)
{
    Limbs e {};
    u64 borrow = 2;
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128(p.v[i]) - borrow;
        e[std::size_t(i)] = u64(d);
        borrow = u64(d >> 64) & 1;
    }
    return e;
}

// x^e for a public exponent whose top bits are a long run of ones (p - 2 for p = 2^256 - c): x^(2^L - 1)
// is built by doubling run lengths (a dozen products) and the low bits follow by square-and-multiply,
// about 45 products fewer than a window over the whole exponent.
// x^(2^n): kept out of line, as inlined and unrolled the chain spills its carries to memory.
template <class F> [[gnu::noinline]] Fe sqrTimes(const F& f, Fe x, int n)
{
#pragma GCC unroll 1
    for (int i = 0; i < n; ++i)
        x = f.sqr(x);
    return x;
}

template <class F> Fe powTopRun(const F& f, const Fe& x, const Limbs& e)
{
    int run = 0;
    while (run < 256 && bitOf(e, 255 - run))
        ++run;
    if (run < 2)
        return powPublic(f, x, e);
    int top = 31;
    while (!((run >> top) & 1))
        --top;
    Fe r = x; // x^(2^len - 1)
    int len = 1;
    for (int b = top - 1; b >= 0; --b) {
        r = f.mul(sqrTimes(f, r, len), r);
        len *= 2;
        if ((run >> b) & 1) {
            r = f.mul(f.sqr(r), x);
            len += 1;
        }
    }
    for (int i = 255 - run; i >= 0; --i) {
        r = sqrTimes(f, r, 1);
        if (bitOf(e, i))
            r = f.mul(r, x);
    }
    return r;
}

Fe PmField::inv(const Fe& x) const
{
    return powTopRun(*this, x, minusTwo(p));
}

Fe MontField::inv(const Fe& x) const
{
    return powPublic(*this, x, minusTwo(p));
}

// 1/x mod the odd modulus m by the binary extended Euclid, for public values only: its time follows x.
// Four times cheaper than the exponent, which is what a verification spends on its one inversion.
// Plain numbers in and out; x must be in [1, m).
Fe invPublic(const Fe& m, const Fe& x)
{
    auto isOne = [](const Fe& a) { return a.v[0] == 1 && (a.v[1] | a.v[2] | a.v[3]) == 0; };
    auto even = [](const Fe& a) { return (a.v[0] & 1) == 0; };
    auto shr1 = [](Fe& a, u64 top) {
        for (int i = 0; i < 3; ++i)
            a.v[i] = (a.v[i] >> 1) | (a.v[i + 1] << 63);
        a.v[3] = (a.v[3] >> 1) | (top << 63);
    };
    // a / 2 mod m: an odd a becomes even by adding m, whose carry is the 257th bit.
    auto halve = [&](Fe& a) {
        unsigned char k = 0;
        if (!even(a))
            for (int i = 0; i < 4; ++i)
                a.v[i] = addc(a.v[i], m.v[i], k);
        shr1(a, k);
    };
    auto geq = [](const Fe& a, const Fe& b) {
        for (int i = 3; i >= 0; --i)
            if (a.v[i] != b.v[i])
                return a.v[i] > b.v[i];
        return true;
    };
    auto subRaw = [](Fe& a, const Fe& b) {
        unsigned char k = 0;
        for (int i = 0; i < 4; ++i)
            a.v[i] = subb(a.v[i], b.v[i], k);
        return k;
    };
    // a - b mod m, both below m.
    auto subMod = [&](Fe& a, const Fe& b) {
        if (subRaw(a, b)) {
            unsigned char k = 0;
            for (int i = 0; i < 4; ++i)
                a.v[i] = addc(a.v[i], m.v[i], k);
        }
    };
    Fe u = x, v = m, x1 { { 1, 0, 0, 0 } }, x2 { { 0, 0, 0, 0 } };
    if ((u.v[0] | u.v[1] | u.v[2] | u.v[3]) == 0)
        return x2;
    while (!isOne(u) && !isOne(v)) {
        while (even(u)) {
            shr1(u, 0);
            halve(x1);
        }
        while (even(v)) {
            shr1(v, 0);
            halve(x2);
        }
        if (geq(u, v)) {
            subRaw(u, v);
            subMod(x1, x2);
        } else {
            subRaw(v, u);
            subMod(x2, x1);
        }
    }
    return isOne(u) ? x1 : x2;
}

bool MontField::init(const BIGNUM* m, BN_CTX* ctx)
{
    p = toFe(Curve256::fromBn(m));
    u64 inv = 1;
    for (int i = 0; i < 7; ++i)
        inv *= 2 - p.v[0] * inv;
    n0 = 0 - inv;
    BIGNUM* t = BN_new();
    bool ok = t != nullptr;
    ok = ok && BN_set_word(t, 1) && BN_lshift(t, t, 256) && BN_nnmod(t, t, m, ctx);
    if (ok)
        one = toFe(Curve256::fromBn(t));
    ok = ok && BN_set_word(t, 1) && BN_lshift(t, t, 512) && BN_nnmod(t, t, m, ctx);
    if (ok)
        r2 = toFe(Curve256::fromBn(t));
    BN_free(t);
    return ok;
}

// ---- points in Jacobian coordinates; Z = 0 is the point at infinity.

template <class F> bool feZero(const F& f, const Fe& x)
{
    const Fe c = f.canon(x);
    return (c.v[0] | c.v[1] | c.v[2] | c.v[3]) == 0;
}

// Below 2^256 < 2p, zero mod p is 0 or p itself: two compares instead of a canonical form. Every
// public addition asks this about Z and H.
inline bool feZero(const PmField& f, const Fe& x)
{
    return ((x.v[0] | x.v[1] | x.v[2] | x.v[3]) == 0)
        || (((x.v[0] ^ f.p.v[0]) | (x.v[1] ^ f.p.v[1]) | (x.v[2] ^ f.p.v[2]) | (x.v[3] ^ f.p.v[3])) == 0);
}

template <class F> u64 zeroMask(const F& f, const Fe& x)
{
    const Fe c = f.canon(x);
    return ctIsZero(c.v[0] | c.v[1] | c.v[2] | c.v[3]);
}

template <class F> bool equal(const F& f, const Fe& x, const Fe& y)
{
    return feZero(f, f.sub(x, y));
}

template <class F> Fe neg(const F& f, const Fe& y)
{
    return f.sub(Fe { { 0, 0, 0, 0 } }, y);
}

template <class F> Jac infinity(const F& f)
{
    return Jac { f.one, f.one, Fe { { 0, 0, 0, 0 } } };
}

// 2P; a point of order two (Y = 0) or infinity gives Z = 0.
template <class F> Jac dbl(const F& f, const Jac& P)
{
    Jac R;
    if (f.aMinus3) {
        // dbl-2001-b
        const Fe delta = f.sqr(P.z);
        const Fe gamma = f.sqr(P.y);
        const Fe beta = f.mul(P.x, gamma);
        Fe alpha = f.mul(f.sub(P.x, delta), f.add(P.x, delta));
        alpha = f.add(f.add(alpha, alpha), alpha);
        const Fe beta2 = f.add(beta, beta);
        const Fe beta4 = f.add(beta2, beta2);
        R.x = f.sub(f.sqr(alpha), f.add(beta4, beta4));
        R.z = f.sub(f.sub(f.sqr(f.add(P.y, P.z)), gamma), delta);
        Fe g8 = f.sqr(gamma);
        g8 = f.add(g8, g8);
        g8 = f.add(g8, g8);
        g8 = f.add(g8, g8);
        R.y = f.sub(f.mul(alpha, f.sub(beta4, R.x)), g8);
        return R;
    }
    const Fe yy = f.sqr(P.y);
    Fe s = f.mul(P.x, yy);
    s = f.add(s, s);
    s = f.add(s, s); // 4 X Y^2
    const Fe xx = f.sqr(P.x);
    const Fe zz = f.sqr(P.z);
    const Fe m = f.add(f.add(f.add(xx, xx), xx), f.mul(f.a, f.sqr(zz)));
    R.x = f.sub(f.sqr(m), f.add(s, s));
    Fe y8 = f.sqr(yy);
    y8 = f.add(y8, y8);
    y8 = f.add(y8, y8);
    y8 = f.add(y8, y8);
    R.y = f.sub(f.mul(m, f.sub(s, R.x)), y8);
    const Fe yz = f.mul(P.y, P.z);
    R.z = f.add(yz, yz);
    return R;
}

// P + Q with Q affine (madd-2007-bl), constant time. hZero is all ones when x(P) == x(Q), where the
// formula does not apply; P must not be infinity.
template <class F> Jac madd(const F& f, const Jac& P, const Aff& Q, u64& hZero)
{
    const Fe z1z1 = f.sqr(P.z);
    const Fe u2 = f.mul(Q.x, z1z1);
    const Fe s2 = f.mul(Q.y, f.mul(P.z, z1z1));
    const Fe h = f.sub(u2, P.x);
    hZero = zeroMask(f, h);
    const Fe hh = f.sqr(h);
    Fe i = f.add(hh, hh);
    i = f.add(i, i);
    const Fe j = f.mul(h, i);
    Fe r = f.sub(s2, P.y);
    r = f.add(r, r);
    const Fe v = f.mul(P.x, i);
    Jac R;
    R.x = f.sub(f.sub(f.sqr(r), j), f.add(v, v));
    const Fe y1j = f.mul(P.y, j);
    R.y = f.sub(f.mul(r, f.sub(v, R.x)), f.add(y1j, y1j));
    R.z = f.sub(f.sub(f.sqr(f.add(P.z, h)), z1z1), hh);
    return R;
}

// P + Q with Q affine for public points: handles infinity, P == Q and P == -Q.
template <class F> Jac maddVar(const F& f, const Jac& P, const Aff& Q)
{
    if (feZero(f, P.z))
        return Jac { Q.x, Q.y, f.one };
    const Fe z1z1 = f.sqr(P.z);
    const Fe u2 = f.mul(Q.x, z1z1);
    const Fe s2 = f.mul(Q.y, f.mul(P.z, z1z1));
    const Fe h = f.sub(u2, P.x);
    Fe r = f.sub(s2, P.y);
    if (feZero(f, h))
        return feZero(f, r) ? dbl(f, P) : infinity(f);
    const Fe hh = f.sqr(h);
    Fe i = f.add(hh, hh);
    i = f.add(i, i);
    const Fe j = f.mul(h, i);
    r = f.add(r, r);
    const Fe v = f.mul(P.x, i);
    Jac R;
    R.x = f.sub(f.sub(f.sqr(r), j), f.add(v, v));
    const Fe y1j = f.mul(P.y, j);
    R.y = f.sub(f.mul(r, f.sub(v, R.x)), f.add(y1j, y1j));
    R.z = f.sub(f.sub(f.sqr(f.add(P.z, h)), z1z1), hh);
    return R;
}

// P + Q for public points (add-2007-bl); handles infinity, P == Q and P == -Q.
template <class F> Jac addFull(const F& f, const Jac& P, const Jac& Q)
{
    if (feZero(f, P.z))
        return Q;
    if (feZero(f, Q.z))
        return P;
    const Fe z1z1 = f.sqr(P.z), z2z2 = f.sqr(Q.z);
    const Fe u1 = f.mul(P.x, z2z2), u2 = f.mul(Q.x, z1z1);
    const Fe s1 = f.mul(P.y, f.mul(Q.z, z2z2)), s2 = f.mul(Q.y, f.mul(P.z, z1z1));
    const Fe h = f.sub(u2, u1);
    Fe r = f.sub(s2, s1);
    if (feZero(f, h))
        return feZero(f, r) ? dbl(f, P) : infinity(f);
    Fe i = f.add(h, h);
    i = f.sqr(i);
    const Fe j = f.mul(h, i);
    r = f.add(r, r);
    const Fe v = f.mul(u1, i);
    Jac R;
    R.x = f.sub(f.sub(f.sqr(r), j), f.add(v, v));
    const Fe s1j = f.mul(s1, j);
    R.y = f.sub(f.mul(r, f.sub(v, R.x)), f.add(s1j, s1j));
    R.z = f.mul(f.sub(f.sub(f.sqr(f.add(P.z, Q.z)), z1z1), z2z2), h);
    return R;
}

// Affine forms of finite points with one inversion (Montgomery's trick).
template <class F> std::vector<Aff> toAffineAll(const F& f, const std::vector<Jac>& in)
{
    std::vector<Fe> prefix(in.size());
    Fe acc = f.one;
    for (std::size_t i = 0; i < in.size(); ++i) {
        acc = f.mul(acc, in[i].z);
        prefix[i] = acc;
    }
    Fe inv = f.inv(acc);
    std::vector<Aff> out(in.size());
    for (std::size_t i = in.size(); i-- > 0;) {
        const Fe zi = i ? f.mul(inv, prefix[i - 1]) : inv;
        inv = f.mul(inv, in[i].z);
        const Fe zi2 = f.sqr(zi);
        out[i] = Aff { f.canon(f.mul(in[i].x, zi2)), f.canon(f.mul(in[i].y, f.mul(zi2, zi))) };
    }
    return out;
}

// ---- scalars

// Signed 5-bit windows (Booth recoding): k = sum d_i 32^i with d_i in [-16, 16], 52 windows for k < 2^256.
constexpr int kCombWindows = 52;
constexpr int kCombEntries = 16;

inline unsigned window6(const Limbs& k, int i)
{
    // Bits 5i-1 .. 5i+4 of k, bit -1 being 0.
    const int low = 5 * i - 1;
    if (low < 0)
        return unsigned(k[0] << 1) & 63;
    const int w = low / 64, s = low % 64;
    u64 v = k[std::size_t(w)] >> s;
    if (s > 58 && w < 3)
        v |= k[std::size_t(w + 1)] << (64 - s);
    return unsigned(v) & 63;
}

inline void boothDigit(unsigned in, u64& magnitude, u64& negative)
{
    const u64 s = ~((u64(in) >> 5) - 1); // all ones for a negative digit
    u64 d = ((u64(63) - in) & s) | (u64(in) & ~s);
    magnitude = (d >> 1) + (d & 1);
    negative = s;
}

// Entry d (1-based) of a comb row, or zeros for d = 0, reading every entry alike so that the memory
// traffic does not depend on the secret digit. Two-lane vectors keep this on baseline SSE2 and halve the
// instruction count of a scalar masked copy.
using V2 = u64 __attribute__((vector_size(16)));
using V2Load = u64 __attribute__((vector_size(16), aligned(8), may_alias));

[[gnu::always_inline]] inline Aff scanRow(const Aff* row, u64 d)
{
    static_assert(sizeof(Aff) == 4 * sizeof(V2));
    // The mask comes from a lane-wise compare of 32-bit counters (pcmpeqd), not from a branch.
    using U4 = std::uint32_t __attribute__((vector_size(16)));
    const std::uint32_t d32 = std::uint32_t(d);
    const U4 want = { d32, d32, d32, d32 };
    U4 index = { 1, 1, 1, 1 };
    const U4 step = { 1, 1, 1, 1 };
    V2 acc[4] = {};
    for (int j = 0; j < kCombEntries; ++j, index += step) {
        const V2 mask = reinterpret_cast<V2>(index == want);
        const auto* entry = reinterpret_cast<const V2Load*>(&row[j]);
        for (int w = 0; w < 4; ++w)
            acc[w] |= entry[w] & mask;
    }
    Aff out;
    std::memcpy(&out, acc, sizeof out);
    return out;
}

// Width-w NAF of k, least significant digit first; returns the length (at most 257).
int wnaf(const Limbs& k, int w, signed char* out)
{
    u64 d[5] = { k[0], k[1], k[2], k[3], 0 };
    const int full = 1 << w, half = 1 << (w - 1);
    int len = 0;
    while (d[0] | d[1] | d[2] | d[3] | d[4]) {
        int digit = 0;
        if (d[0] & 1) {
            digit = int(d[0] & u64(full - 1));
            if (digit >= half)
                digit -= full;
            if (digit > 0) {
                u64 borrow = u64(digit);
                for (int i = 0; i < 5 && borrow; ++i) {
                    const u64 before = d[i];
                    d[i] -= borrow;
                    borrow = d[i] > before ? 1 : 0;
                }
            } else {
                u64 carry = u64(-digit);
                for (int i = 0; i < 5 && carry; ++i) {
                    d[i] += carry;
                    carry = d[i] < carry ? 1 : 0;
                }
            }
        }
        out[len++] = static_cast<signed char>(digit);
        for (int i = 0; i < 4; ++i)
            d[i] = (d[i] >> 1) | (d[i + 1] << 63);
        d[4] >>= 1;
    }
    return len;
}

constexpr int kBaseWnaf = 8; // odd multiples 1G .. 127G, affine
constexpr int kPointWnaf = 5; // odd multiples 1Q .. 15Q, Jacobian

template <class F> class CurveImpl final : public Curve256
{
public:
    F f;
    MontField n; // scalars modulo q
    Fe qInField {};
    std::vector<Aff> comb; // comb[16 i + j - 1] = j * 32^i * G
    std::vector<Aff> gOdd; // gOdd[j] = (2j + 1) G

    void setOrder(const Limbs& q, int bits)
    {
        m_q = q;
        m_qBits = bits;
    }

    bool buildTables(const Fe& gx, const Fe& gy)
    {
        std::vector<Jac> points;
        points.reserve(std::size_t(kCombWindows * kCombEntries + (1 << (kBaseWnaf - 2))));
        const Jac g { gx, gy, f.one };
        Jac base = g;
        for (int i = 0; i < kCombWindows; ++i) {
            Jac acc = base;
            for (int j = 1; j <= kCombEntries; ++j) {
                if (j > 1)
                    acc = addFull(f, acc, base);
                if (feZero(f, acc.z))
                    return false; // the generator has a tiny order: not a usable curve
                points.push_back(acc);
            }
            for (int d = 0; d < 5; ++d)
                base = dbl(f, base);
        }
        const Jac g2 = dbl(f, g);
        Jac odd = g;
        for (int j = 0; j < (1 << (kBaseWnaf - 2)); ++j) {
            if (j)
                odd = addFull(f, odd, g2);
            if (feZero(f, odd.z))
                return false;
            points.push_back(odd);
        }
        std::vector<Aff> affine = toAffineAll(f, points);
        const auto split = affine.begin() + kCombWindows * kCombEntries;
        comb.assign(affine.begin(), split);
        gOdd.assign(split, affine.end());
        return true;
    }

    // k*G by the signed comb, in constant time with respect to k. False in the (negligible) case where a
    // partial sum meets the table point, which the caller computes another way.
    bool combMul(const Limbs& k, Jac& out, bool& inf) const
    {
        Jac R = infinity(f);
        u64 rInf = ~u64(0), exceptional = 0;
        for (int i = 0; i < kCombWindows; ++i) {
            u64 d, negative;
            boothDigit(window6(k, i), d, negative);
            Aff T = scanRow(&comb[std::size_t(kCombEntries * i)], d);
            select(T.y, neg(f, T.y), negative);
            const u64 nonZero = ~ctEq(d, 0);
            if (i == 0) {
                // R is still infinity whatever k is: the first entry is the sum, no addition needed.
                R = Jac { T.x, T.y, f.one };
                rInf = ~nonZero;
                continue;
            }
            u64 hZero = 0;
            Jac S = madd(f, R, T, hZero);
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

    Jac combMulVar(const Limbs& k) const
    {
        Jac R = infinity(f);
        for (int i = 0; i < kCombWindows; ++i) {
            u64 d, negative;
            boothDigit(window6(k, i), d, negative);
            if (!d)
                continue;
            Aff T = comb[std::size_t(kCombEntries * i) + d - 1];
            if (negative)
                T.y = neg(f, T.y);
            R = maddVar(f, R, T);
        }
        return R;
    }

    // k·G by the constant-time comb, or by the variable-time one for a case that random scalars
    // practically never reach.
    Jac baseMultiple(const Limbs& k, bool& inf) const
    {
        Jac R;
        inf = false;
        if (!combMul(k, R, inf)) {
            R = combMulVar(k);
            inf = false;
        }
        return R;
    }

    bool mulBaseX(const Limbs& k, Limbs& x) const override
    {
        bool inf = false;
        const Jac R = baseMultiple(k, inf);
        if (inf || feZero(f, R.z))
            return false;
        x = f.fromField(f.mul(R.x, f.inv(f.sqr(R.z))));
        return true;
    }

    bool mulBase(const Limbs& k, Limbs& x, Limbs& y) const override
    {
        bool inf = false;
        const Jac R = baseMultiple(k, inf);
        if (inf || feZero(f, R.z))
            return false;
        const Fe zi = f.inv(R.z);
        const Fe zi2 = f.sqr(zi);
        x = f.fromField(f.mul(R.x, zi2));
        y = f.fromField(f.mul(R.y, f.mul(zi2, zi)));
        return true;
    }

    bool verifyX(const Limbs& u1, const Limbs& u2, const Limbs& qx, const Limbs& qy, const Limbs& r) const override
    {
        signed char n1[260], n2[260];
        const int l1 = wnaf(u1, kBaseWnaf, n1);
        const int l2 = wnaf(u2, kPointWnaf, n2);
        Jac table[1 << (kPointWnaf - 2)];
        table[0] = Jac { f.toField(qx), f.toField(qy), f.one };
        const Jac q2 = dbl(f, table[0]);
        for (int j = 1; j < (1 << (kPointWnaf - 2)); ++j)
            table[j] = addFull(f, table[j - 1], q2);

        Jac R = infinity(f);
        bool inf = true;
        for (int i = (l1 > l2 ? l1 : l2) - 1; i >= 0; --i) {
            if (!inf)
                R = dbl(f, R);
            if (i < l2 && n2[i]) {
                const int d = n2[i];
                Jac T = table[(d > 0 ? d : -d) >> 1];
                if (d < 0)
                    T.y = neg(f, T.y);
                R = addFull(f, R, T);
                inf = feZero(f, R.z);
            }
            if (i < l1 && n1[i]) {
                const int d = n1[i];
                Aff T = gOdd[std::size_t((d > 0 ? d : -d) >> 1)];
                if (d < 0)
                    T.y = neg(f, T.y);
                R = maddVar(f, R, T);
                inf = feZero(f, R.z);
            }
        }
        if (feZero(f, R.z))
            return false;
        // x = X / Z^2 reduces to r mod q when X = (r + j q) Z^2 for some r + j q below p: no inversion.
        const Fe zz = f.sqr(R.z);
        const Limbs p = toLimbs(f.p);
        Limbs candidate = r;
        for (;;) {
            if (!less(candidate, p))
                return false;
            if (equal(f, R.x, f.mul(f.toField(candidate), zz)))
                return true;
            u128 acc = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                acc += u128(candidate[i]) + m_q[i];
                candidate[i] = u64(acc);
                acc >>= 64;
            }
            if (acc)
                return false;
        }
    }

    Limbs fieldOpForTesting(FieldOp op, const Limbs& x, const Limbs& y) const override
    {
        // The folding field takes any value below 2^256 as it is; Montgomery's converts it first.
        const Fe a = std::is_same_v<F, PmField> ? toFe(x) : f.toField(x);
        const Fe b = std::is_same_v<F, PmField> ? toFe(y) : f.toField(y);
        switch (op) {
        case FieldOp::add:
            return f.fromField(f.add(a, b));
        case FieldOp::sub:
            return f.fromField(f.sub(a, b));
        case FieldOp::mul:
            return f.fromField(f.mul(a, b));
        case FieldOp::sqr:
            return f.fromField(f.sqr(a));
        case FieldOp::inv:
            return f.fromField(f.inv(a));
        }
        return {};
    }

    Limbs signS(const Limbs& r, const Limbs& d, const Limbs& k, const Limbs& e) const override
    {
        // Montgomery products carry a factor 1/R each; one more product by R^2 cancels it.
        const Fe t = n.add(n.mul(toFe(r), toFe(d)), n.mul(toFe(k), toFe(e)));
        return toLimbs(n.mul(t, n.r2));
    }

    void verifyScalars(const Limbs& s, const Limbs& r, const Limbs& e, Limbs& z1, Limbs& z2) const override
    {
        const Fe v = n.mul(invPublic(n.p, toFe(e)), n.r2); // 1/e in Montgomery form
        z1 = toLimbs(n.mul(toFe(s), v));
        z2 = toLimbs(n.mul(n.sub(Fe { { 0, 0, 0, 0 } }, toFe(r)), v));
    }
};

} // namespace

Limbs Curve256::reduceOrder(Limbs x) const
{
    while (!less(x, m_q)) {
        u64 borrow = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const u128 d = u128(x[i]) - m_q[i] - borrow;
            x[i] = u64(d);
            borrow = u64(d >> 64) & 1;
        }
    }
    return x;
}

bool Curve256::less(const Limbs& a, const Limbs& b)
{
    for (int i = 3; i >= 0; --i)
        if (a[std::size_t(i)] != b[std::size_t(i)])
            return a[std::size_t(i)] < b[std::size_t(i)];
    return false;
}

Curve256::Limbs Curve256::fromBn(const BIGNUM* bn)
{
    unsigned char le[32] = {};
    BN_bn2lebinpad(bn, le, 32);
    Limbs out {};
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

Curve256::Limbs Curve256::fromBigEndian(const std::uint8_t* in)
{
    Limbs out {};
    for (int i = 0; i < 32; ++i)
        out[std::size_t((31 - i) / 8)] |= u64(in[i]) << (8 * ((31 - i) % 8));
    return out;
}

void Curve256::toBigEndian(const Limbs& v, std::uint8_t* out)
{
    for (int i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(v[std::size_t((31 - i) / 8)] >> (8 * ((31 - i) % 8)));
}

namespace
{

template <class F>
std::shared_ptr<Curve256> build(F field, const BIGNUM* gx, const BIGNUM* gy, const BIGNUM* q, BN_CTX* ctx)
{
    auto curve = std::make_shared<CurveImpl<F>>();
    curve->f = field;
    if (!curve->n.init(q, ctx))
        return nullptr;
    curve->setOrder(Curve256::fromBn(q), BN_num_bits(q));
    if (!curve->buildTables(curve->f.toField(Curve256::fromBn(gx)), curve->f.toField(Curve256::fromBn(gy))))
        return nullptr;
    return curve;
}

} // namespace

std::shared_ptr<const Curve256> Curve256::forCurve(
    const BIGNUM* p, const BIGNUM* a, const BIGNUM* b, const BIGNUM* gx, const BIGNUM* gy, const BIGNUM* q)
{
    if (BN_num_bits(p) != 256 || !BN_is_odd(p) || !q || !BN_is_odd(q) || BN_num_bits(q) < 254 || BN_num_bits(q) > 256
        || BN_is_negative(a) || BN_is_negative(gx) || BN_is_negative(gy) || BN_cmp(a, p) >= 0 || BN_cmp(gx, p) >= 0
        || BN_cmp(gy, p) >= 0)
        return nullptr;
    // One instance (and one set of tables) per curve for the life of the process.
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const Curve256>> cache;
    std::string id;
    for (const BIGNUM* num : { p, a, b, gx, gy, q }) {
        char* hex = BN_bn2hex(num);
        if (!hex)
            return nullptr;
        id += hex;
        id += ':';
        OPENSSL_free(hex);
    }
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = cache.find(id); it != cache.end())
        return it->second;

    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* am = BN_new();
    bool ok = ctx && am && BN_copy(am, a) && BN_add_word(am, 3);
    const bool aMinus3 = ok && BN_cmp(am, p) == 0;
    std::shared_ptr<Curve256> curve;
    const Limbs pl = fromBn(p);
    if (ok && pl[1] == ~u64(0) && pl[2] == ~u64(0) && pl[3] == ~u64(0) && (0 - pl[0]) < (u64(1) << 32)) {
        // p = 2^256 - c with a small c: plain representation with a folding reduction.
        PmField f;
        f.c = 0 - pl[0];
        f.p = toFe(pl);
        f.aMinus3 = aMinus3;
        f.a = f.toField(fromBn(a));
        curve = build(f, gx, gy, q, ctx);
    } else if (ok) {
        MontField f;
        if (f.init(p, ctx)) {
            f.aMinus3 = aMinus3;
            f.a = f.toField(fromBn(a));
            curve = build(f, gx, gy, q, ctx);
        }
    }
    BN_free(am);
    BN_CTX_free(ctx);
    if (curve)
        cache.emplace(id, curve);
    return curve;
}

} // namespace orvo::engine
