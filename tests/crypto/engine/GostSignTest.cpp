// GOST R 34.10-2001: RFC 5832 example, parameter sets, key forms, statuses for bad input, VKO, and the
// fast curve arithmetic against OpenSSL on edge cases.
#include "EngineTestSupport.h"
#include "crypto/engine/byteorder.h"
#include "crypto/engine/gsign.h"
#include "crypto/engine/gsign_curve256.h"
#include "crypto/engine/gsign_params.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <string>
#include <vector>

using namespace orvo::test;

namespace
{

// Owns one engine context from orvo_gsign_init to orvo_gsign_destroy. Only a set other than 2 is
// passed to set_params; with 2 the context keeps the parameters it was created with.
struct SignCtx {
    explicit SignCtx(int set = 2)
    {
        key = orvo_gsign_init();
        if (set != 2)
            orvo_gsign_set_params(key, set);
    }
    ~SignCtx() { orvo_gsign_destroy(key); }
    orvo_gsign_ctx* key;
};

// Because bn starts null, BN_hex2bn allocates a fresh BIGNUM for the parsed hex. The destructor
// frees it when the test scope ends.
struct Bn {
    explicit Bn(const char* hex) { BN_hex2bn(&bn, hex); }
    ~Bn() { BN_free(bn); }
    BIGNUM* bn = nullptr;
};

// The engine hands back an allocated hex string, which is copied and then released with
// OPENSSL_free. Returning an empty string on failure lets the EXPECT_EQ that follows report a
// mismatch instead of dereferencing a null pointer.
std::string orderOf(orvo_gsign_ctx* key)
{
    char* hex = nullptr;
    if (orvo_gsign_getkeygorder(key, &hex) != ORVO_OK)
        return {};
    std::string out(hex);
    OPENSSL_free(hex);
    return out;
}

// Sets 2, 5, 8, 0, 10 and 11 report this order in the parameter-set test. It also serves as the
// hash, key and signature half that must reduce to zero or be refused.
const char* kOrderCpA = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";

// RFC 5832 section 7 (test parameter set), numbers big-endian.
// clang-format off
const char* kRfcD = "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28";
// With the private key d above, e is the hash value, k the nonce, r and s the two signature
// halves, and Qx, Qy the public key the RFC derives from d.
const char* kRfcE = "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5";
const char* kRfcK = "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3";
const char* kRfcR = "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493";
const char* kRfcS = "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40";
const char* kRfcQx = "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B";
const char* kRfcQy = "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA";
// clang-format on

std::string upper(std::string s)
{
    // The constants are written in upper case, so toHex output is folded before it is compared.
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (auto& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

TEST(GostSign, Rfc5832Example)
{
    // The RFC key, nonce and signature are all checked on parameter set 1.
    SignCtx c(1);
    const Bytes d = fromHex(kRfcD);
    // The _be setter reads d big-endian, in the same order as the constant.
    ASSERT_EQ(orvo_gsign_setprivkey_be(c.key, d.data(), d.size()), ORVO_OK);
    Bytes qx(32), qy(32);
    // No calcpubkey call comes before this. Setting the private key is enough for the public key
    // to be readable, and the _be getter writes each coordinate big-endian into its own 32-byte
    // buffer.
    ASSERT_EQ(orvo_gsign_getpubkey_be(c.key, qx.data(), 32, qy.data(), 32), ORVO_OK);
    EXPECT_EQ(upper(toHex(qx)), kRfcQx);
    EXPECT_EQ(upper(toHex(qy)), kRfcQy);

    Bn e(kRfcE), k(kRfcK);
    Bytes signature(64);
    // Passing e and k as BIGNUMs with a fixed nonce makes the signature deterministic, so it can
    // be compared byte for byte with the RFC.
    ASSERT_EQ(orvo_gsign_signhash_with_k_for_testing(c.key, e.bn, k.bn, signature.data()), ORVO_OK);
    // The 64-byte output is s followed by r, each a 32-byte big-endian number. That is why the
    // expectation puts kRfcS before kRfcR.
    EXPECT_EQ(upper(toHex(signature)), std::string(kRfcS) + kRfcR);

    // Verification needs no nonce, from the public key alone, with the hash in either byte order.
    SignCtx v(1);
    // v receives only the public key, so a successful verification proves the private key is not
    // needed.
    ASSERT_EQ(orvo_gsign_setpubkey_be(v.key, qx.data(), 32, qy.data(), 32), ORVO_OK);
    const Bytes eBytes = fromHex(kRfcE);
    EXPECT_EQ(orvo_gsign_vfysign_be(v.key, eBytes.data(), 32, signature.data(), 64), ORVO_OK);
    // vfysign reads the hash little-endian, so the same value is passed reversed. The two calls
    // must agree.
    EXPECT_EQ(orvo_gsign_vfysign(v.key, reversed(eBytes).data(), 32, signature.data(), 64), ORVO_OK);
    // verifysignature takes e as a BIGNUM and skips the byte-order conversion.
    EXPECT_EQ(orvo_gsign_verifysignature(v.key, e.bn, signature.data()), ORVO_OK);
}

TEST(GostSign, ParameterSetsSignAndVerify)
{
    // Each id selects a parameter set whose group order the engine reports in upper-case hex. Ids
    // 0, 10 and 11 report the same order as 2, and 4, 6 and 9 share another order.
    const struct {
        int id;
        const char* order;
    } cases[] = {
        { 1, "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3" },
        { 2, kOrderCpA },
        { 3, "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F" },
        { 4, "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9" },
        { 5, kOrderCpA },
        { 6, "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9" },
        { 7, "5FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF606117A2F4BDE428B7458A54B6E87B85" },
        { 8, kOrderCpA },
        { 9, "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9" },
        { 0, kOrderCpA },
        { 10, kOrderCpA },
        { 11, kOrderCpA },
    };
    const Bytes hash = randomBytes(32, 3);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.id);
        // Each case gets a fresh context, so no key or parameters left over from the previous set
        // can influence the result.
        SignCtx c;
        ASSERT_EQ(orvo_gsign_set_params(c.key, tc.id), ORVO_OK);
        EXPECT_EQ(orderOf(c.key), tc.order);
        // The key pair is generated only after set_params, so the private key falls in the range
        // of the selected set's order.
        ASSERT_EQ(orvo_gsign_genkeypair(c.key), ORVO_OK);
        Bytes signature(64);
        std::size_t written = 0;
        ASSERT_EQ(orvo_gsign_signhash(c.key, hash.data(), 32, signature.data(), 64, &written), ORVO_OK);
        // written reports the bytes actually produced, which is the full s-then-r pair.
        EXPECT_EQ(written, 64u);
        EXPECT_EQ(orvo_gsign_vfysign(c.key, hash.data(), 32, signature.data(), 64), ORVO_OK);
    }
}

TEST(GostSign, HashValuesAreReducedModuloTheOrder)
{
    // A hash equal to q (so e = 0) signs as e = 1; verification applies the same rule.
    SignCtx c;
    ASSERT_EQ(orvo_gsign_genkeypair(c.key), ORVO_OK);
    // q reversed into the little-endian order that signhash reads. Reduced mod q this gives e = 0.
    const Bytes qHash = reversed(fromHex(kOrderCpA));
    // One little-endian byte of 1 at the lowest position gives the value e = 1.
    Bytes one(32, 0);
    one[0] = 1;
    Bytes signature(64);
    std::size_t written = 0;
    ASSERT_EQ(orvo_gsign_signhash(c.key, qHash.data(), 32, signature.data(), 64, &written), ORVO_OK);
    // Verifying against hash 1 succeeds only because the signer replaced e = 0 by 1.
    EXPECT_EQ(orvo_gsign_vfysign(c.key, one.data(), 32, signature.data(), 64), ORVO_OK);
    EXPECT_EQ(orvo_gsign_vfysign(c.key, qHash.data(), 32, signature.data(), 64), ORVO_OK);
    // Two signatures of the same hash differ: each takes a fresh nonce.
    Bytes second(64);
    ASSERT_EQ(orvo_gsign_signhash(c.key, qHash.data(), 32, second.data(), 64, &written), ORVO_OK);
    // Equal signatures would need the same nonce to be drawn twice.
    EXPECT_NE(second, signature);
}

TEST(GostSign, VerificationInvertsHashesAtTheEdges)
{
    // Verification divides by e: values at the ends of the scalar range, powers of two and a long
    // run of ones take the inversion through its extreme paths.
    const char* const hashes[] = { "2", "3", "q-1", "q-2", "(q-1)/2", "8000000000000000",
        "1000000000000000000000000000000000000000000000000000000000000000",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "3C1D6B3F5E2A7C9D1B3F5E7A9C1D3F5B7E9A1C3D5F7B9E1A3C5D7F9B1E3A5C7D" };
    // The three sets differ in order, including 7 whose order starts with 5F, so inversion is
    // exercised modulo different values.
    for (const int id : { 1, 2, 7 }) {
        SignCtx c(id);
        ASSERT_EQ(orvo_gsign_genkeypair(c.key), ORVO_OK);
        char* orderHex = nullptr;
        ASSERT_EQ(orvo_gsign_getkeygorder(c.key, &orderHex), ORVO_OK);
        BIGNUM* q = nullptr;
        // BN_hex2bn returns the number of hex digits it parsed, which is 0 when parsing fails.
        ASSERT_NE(BN_hex2bn(&q, orderHex), 0);
        OPENSSL_free(orderHex);
        for (const std::string hex : hashes) {
            SCOPED_TRACE(std::to_string(id) + ": e = " + hex);
            BIGNUM* e = BN_new();
            // Symbolic entries: "q-N" subtracts the single digit at hex[2] from q, so "q-2" gives
            // q - 2; "(q-1)/2" halves q - 1; anything else is parsed as hex.
            if (hex[0] == 'q') {
                BN_copy(e, q);
                BN_sub_word(e, static_cast<BN_ULONG>(hex[2] - '0'));
            } else if (hex[0] == '(') {
                BN_copy(e, q);
                BN_sub_word(e, 1);
                BN_rshift1(e, e);
            } else {
                ASSERT_NE(BN_hex2bn(&e, hex.c_str()), 0);
            }
            std::uint8_t signature[64];
            // sign_hashval signs the BIGNUM e directly, so these values reach the engine exactly
            // as built, without byte-order handling.
            ASSERT_EQ(orvo_gsign_sign_hashval(c.key, e, signature, nullptr), ORVO_OK);
            EXPECT_EQ(orvo_gsign_verifysignature(c.key, e, signature), ORVO_OK);
            // One below, not above: -e shares e's signatures (only x of the point is compared), and
            // q - 1 + 1 reduces to the 1 that is -(q - 1).
            BN_sub_word(e, 1);
            // For "2" the tampered hash is 1, and for "q-1" it is q - 2. Neither may accept the
            // signature made for e.
            EXPECT_EQ(orvo_gsign_verifysignature(c.key, e, signature), ORVO_E_SIGNATURE_MISMATCH);
            BN_free(e);
        }
        BN_free(q);
    }
}

TEST(GostSign, KeyForms)
{
    SignCtx c;
    // A private key with 31 significant bytes exports as 32 bytes, the last one zero.
    Bytes d = randomBytes(32, 9);
    // In little-endian input the last byte is the most significant, so zeroing it leaves at most
    // 31 significant bytes.
    d[31] = 0;
    ASSERT_EQ(orvo_gsign_setprivkey(c.key, d.data(), 32), ORVO_OK);
    // The buffer is prefilled with 0xFF, so the equality proves the exporter wrote the zero top
    // byte rather than leaving the old contents.
    Bytes out(32, 0xFF);
    std::size_t written = 0;
    ASSERT_EQ(orvo_gsign_getprivkey(c.key, out.data(), 32, &written), ORVO_OK);
    EXPECT_EQ(out, d);
    EXPECT_EQ(written, 32u);
    // A null buffer of size 0 is only a length query. written then gives the significant length,
    // 31, while a full export into 32 bytes reports 32.
    ASSERT_EQ(orvo_gsign_getprivkey(c.key, nullptr, 0, &written), ORVO_OK);
    EXPECT_EQ(written, 31u);
    Bytes small(16);
    // The refused call still reports the 31 bytes needed, so a caller can size a retry from it.
    EXPECT_EQ(orvo_gsign_getprivkey(c.key, small.data(), 16, &written), ORVO_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 31u);
    Bytes be(32);
    ASSERT_EQ(orvo_gsign_getprivkey_be(c.key, be.data(), 32, &written), ORVO_OK);
    // The _be getter yields the same key with its bytes in reverse order.
    EXPECT_EQ(be, reversed(d));
    // A null written pointer is refused even when the buffer is large enough.
    EXPECT_EQ(orvo_gsign_getprivkey(c.key, out.data(), 32, nullptr), ORVO_E_INVALID_PARAMETER);

    // ASN.1 form: 04 40 X Y, read back to the same point; the bare 64 bytes work too.
    std::size_t asnLength = 0;
    // The length query answers 66: the two header bytes 04 40 followed by 64 coordinate bytes.
    ASSERT_EQ(orvo_gsign_getpubkey_ASN1(c.key, nullptr, 0, &asnLength), ORVO_OK);
    EXPECT_EQ(asnLength, 66u);
    Bytes asn(66);
    ASSERT_EQ(orvo_gsign_getpubkey_ASN1(c.key, asn.data(), asn.size(), &asnLength), ORVO_OK);
    EXPECT_EQ(asn[0], 0x04);
    EXPECT_EQ(asn[1], 0x40);
    Bytes x(32), y(32);
    ASSERT_EQ(orvo_gsign_getpubkey(c.key, x.data(), 32, y.data(), 32), ORVO_OK);
    // x sits right after the header, at offsets 2 to 33, in the same byte order getpubkey uses.
    EXPECT_EQ(Bytes(asn.begin() + 2, asn.begin() + 34), x);
    // 65 bytes is one short of the framed form and is refused.
    EXPECT_EQ(orvo_gsign_getpubkey_ASN1(c.key, asn.data(), 65, &asnLength), ORVO_E_BUFFER_TOO_SMALL);

    // The framed 66 bytes and the bare 64 coordinate bytes after the header must both load back to
    // the same x and y.
    for (const Bytes& form : { asn, Bytes(asn.begin() + 2, asn.end()) }) {
        SignCtx other;
        ASSERT_EQ(orvo_gsign_setpubkey_ASN1(other.key, form.data(), form.size()), ORVO_OK);
        Bytes x2(32), y2(32);
        ASSERT_EQ(orvo_gsign_getpubkey(other.key, x2.data(), 32, y2.data(), 32), ORVO_OK);
        EXPECT_EQ(x2, x);
        EXPECT_EQ(y2, y);
    }
}

TEST(GostSign, BadInputAnswersItsStatus)
{
    SignCtx c;
    ASSERT_EQ(orvo_gsign_genkeypair(c.key), ORVO_OK);
    const Bytes hash = randomBytes(32, 4);
    Bytes good(64);
    std::size_t written = 0;
    ASSERT_EQ(orvo_gsign_signhash(c.key, hash.data(), 32, good.data(), 64, &written), ORVO_OK);
    // q in big-endian, the order of each signature half: s in bytes 0 to 31 and r in bytes 32 to
    // 63.
    const Bytes q = fromHex(kOrderCpA);
    // withS overwrites the first 32 bytes, which hold s. withR overwrites the last 32, which hold
    // r. The other half stays valid.
    auto withS = [&](const Bytes& s) {
        Bytes sig = good;
        std::copy(s.begin(), s.end(), sig.begin());
        return sig;
    };
    auto withR = [&](const Bytes& r) {
        Bytes sig = good;
        std::copy(r.begin(), r.end(), sig.begin() + 32);
        return sig;
    };
    Bytes flipped = good;
    // Byte 31 is the low byte of s, so the signature keeps its shape. The case expects a mismatch
    // rather than a malformed-signature status.
    flipped[31] ^= 0x01;
    Bytes otherHash = hash;
    otherHash[5] ^= 0x10;
    // A length other than 64, a zero half, or a half at or above q is answered BAD_SIGNATURE
    // before any curve arithmetic. Well-formed signatures that do not fit answer
    // SIGNATURE_MISMATCH.
    const struct {
        const char* name;
        Bytes hash;
        Bytes signature;
        orvo_status expected;
    } verifyCases[] = {
        { "valid", hash, good, ORVO_OK },
        { "63 bytes", hash, Bytes(good.begin(), good.end() - 1), ORVO_E_BAD_SIGNATURE },
        { "65 bytes", hash,
            [&] {
                Bytes b = good;
                b.push_back(0);
                return b;
            }(),
            ORVO_E_BAD_SIGNATURE },
        { "all zero", hash, Bytes(64, 0), ORVO_E_BAD_SIGNATURE },
        { "r = 0", hash, withR(Bytes(32, 0)), ORVO_E_BAD_SIGNATURE },
        { "s = 0", hash, withS(Bytes(32, 0)), ORVO_E_BAD_SIGNATURE },
        { "r = q", hash, withR(q), ORVO_E_BAD_SIGNATURE },
        { "s = q", hash, withS(q), ORVO_E_BAD_SIGNATURE },
        { "r > q", hash, withR(Bytes(32, 0xFF)), ORVO_E_BAD_SIGNATURE },
        { "bit of s changed", hash, flipped, ORVO_E_SIGNATURE_MISMATCH },
        { "other hash", otherHash, good, ORVO_E_SIGNATURE_MISMATCH },
    };
    for (const auto& tc : verifyCases)
        EXPECT_EQ(orvo_gsign_vfysign(c.key, tc.hash.data(), tc.hash.size(), tc.signature.data(), tc.signature.size()),
            tc.expected)
            << tc.name;

    Bytes sig(64);
    // A null handle is reported as INVALID_HANDLE, whereas null or empty data on a valid handle is
    // INVALID_PARAMETER.
    EXPECT_EQ(orvo_gsign_vfysign(nullptr, hash.data(), 32, good.data(), 64), ORVO_E_INVALID_HANDLE);
    EXPECT_EQ(orvo_gsign_vfysign(c.key, nullptr, 32, good.data(), 64), ORVO_E_INVALID_PARAMETER);
    EXPECT_EQ(orvo_gsign_vfysign(c.key, hash.data(), 0, good.data(), 64), ORVO_E_INVALID_PARAMETER);
    EXPECT_EQ(orvo_gsign_signhash(c.key, hash.data(), 32, sig.data(), 63, &written), ORVO_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(orvo_gsign_signhash(c.key, hash.data(), 0, sig.data(), 64, &written), ORVO_E_INVALID_PARAMETER);
    EXPECT_EQ(orvo_gsign_signhash(c.key, hash.data(), 32, sig.data(), 64, nullptr), ORVO_E_INVALID_PARAMETER);
    // written is reset so the following check proves that the length query itself set it.
    written = 0;
    // A null output of size 0 is a length query that answers OK with 64. A real buffer of 63 bytes
    // is refused as BUFFER_TOO_SMALL.
    EXPECT_EQ(orvo_gsign_signhash(c.key, hash.data(), 32, nullptr, 0, &written), ORVO_OK);
    EXPECT_EQ(written, 64u);
    EXPECT_EQ(orvo_gsign_signhash(nullptr, hash.data(), 32, sig.data(), 64, &written), ORVO_E_INVALID_HANDLE);

    // Keys: zero, q and above are refused and leave the key as it was.
    Bytes before(32);
    // This snapshot is compared after the refused keys to show that none of them overwrote the
    // stored key.
    ASSERT_EQ(orvo_gsign_getprivkey(c.key, before.data(), 32, &written), ORVO_OK);
    const struct {
        const char* name;
        Bytes key;
    } badKeys[]
        = { { "zero", Bytes(32, 0) }, { "q", reversed(q) }, { "all ones", Bytes(32, 0xFF) }, { "empty", Bytes() } };
    // q is passed reversed because setprivkey reads little-endian. Empty input is answered BAD_KEY
    // like the out-of-range values, not INVALID_PARAMETER.
    for (const auto& tc : badKeys)
        EXPECT_EQ(orvo_gsign_setprivkey(c.key, tc.key.data(), tc.key.size()), ORVO_E_BAD_KEY) << tc.name;
    Bytes after(32);
    ASSERT_EQ(orvo_gsign_getprivkey(c.key, after.data(), 32, &written), ORVO_OK);
    EXPECT_EQ(after, before);
    EXPECT_EQ(orvo_gsign_setprivkey(nullptr, before.data(), 32), ORVO_E_INVALID_HANDLE);

    // Public keys: a point off the curve, wrong ASN.1 framing, missing coordinates.
    Bytes x(32), y(32);
    ASSERT_EQ(orvo_gsign_getpubkey(c.key, x.data(), 32, y.data(), 32), ORVO_OK);
    Bytes offCurve = y;
    offCurve[0] ^= 1;
    // other is a fresh context, and every set call below is refused, so it still holds no key for
    // the checks that follow.
    SignCtx other;
    EXPECT_EQ(orvo_gsign_setpubkey(other.key, x.data(), 32, offCurve.data(), 32), ORVO_E_BAD_PUBLIC_KEY);
    EXPECT_EQ(orvo_gsign_setpubkey(other.key, nullptr, 32, y.data(), 32), ORVO_E_INVALID_PARAMETER);
    Bytes asn(66, 0);
    // A 04 tag with length byte 41 instead of 40 is refused both as 66 bytes and one byte shorter.
    asn[0] = 0x04;
    asn[1] = 0x41;
    EXPECT_EQ(orvo_gsign_setpubkey_ASN1(other.key, asn.data(), 66), ORVO_E_BAD_SIGNATURE);
    EXPECT_EQ(orvo_gsign_setpubkey_ASN1(other.key, asn.data(), 65), ORVO_E_BAD_SIGNATURE);
    EXPECT_EQ(orvo_gsign_setpubkey_ASN1(other.key, nullptr, 66), ORVO_E_INVALID_PARAMETER);

    // Nothing to sign or verify with yet.
    EXPECT_EQ(orvo_gsign_signhash(other.key, hash.data(), 32, sig.data(), 64, &written), ORVO_E_BAD_KEY);
    EXPECT_EQ(orvo_gsign_vfysign(other.key, hash.data(), 32, good.data(), 64), ORVO_E_BAD_PUBLIC_KEY);
    EXPECT_EQ(orvo_gsign_getpubkey(other.key, x.data(), 32, y.data(), 32), ORVO_E_BAD_PUBLIC_KEY);
    EXPECT_EQ(orvo_gsign_getprivkey(other.key, x.data(), 32, &written), ORVO_E_BAD_KEY);
    EXPECT_EQ(orvo_gsign_calcpubkey(other.key), ORVO_E_BAD_KEY);
    // The empty string as the second parameter is enough for the whole call to be refused.
    EXPECT_EQ(orvo_gsign_set_userparams(other.key, "7", "", "11", "13", "1", "2"), ORVO_E_INVALID_PARAMETER);
}

TEST(GostSign, VkoAgreementIsSymmetric)
{
    SignCtx a, b;
    ASSERT_EQ(orvo_gsign_genkeypair(a.key), ORVO_OK);
    ASSERT_EQ(orvo_gsign_genkeypair(b.key), ORVO_OK);
    // The two 8-byte UKM values differ only in their last byte.
    const Bytes ukm = fromHex("0102030405060708"), otherUkm = fromHex("0102030405060709");
    Bytes ab(32), ba(32), other(32);
    // Swapping which context comes third and which fourth must give the same 32 bytes, while a
    // different UKM must change them.
    ASSERT_EQ(orvo_gsign_vko3410_2001(ab.data(), nullptr, b.key, a.key, ukm.data()), ORVO_OK);
    ASSERT_EQ(orvo_gsign_vko3410_2001(ba.data(), nullptr, a.key, b.key, ukm.data()), ORVO_OK);
    EXPECT_EQ(ab, ba);
    ASSERT_EQ(orvo_gsign_vko3410_2001(other.data(), nullptr, b.key, a.key, otherUkm.data()), ORVO_OK);
    EXPECT_NE(other, ab);

    SignCtx empty;
    // An empty third context answers BAD_PUBLIC_KEY; an empty fourth context answers
    // INVALID_PARAMETER.
    EXPECT_EQ(orvo_gsign_vko3410_2001(ab.data(), nullptr, empty.key, a.key, ukm.data()), ORVO_E_BAD_PUBLIC_KEY);
    EXPECT_EQ(orvo_gsign_vko3410_2001(ab.data(), nullptr, a.key, empty.key, ukm.data()), ORVO_E_INVALID_PARAMETER);
}

TEST(GostSign, ByteOrderHelpers)
{
    // Read little-endian, the trailing zero bytes are the high end, so 01 02 03 00 00 is the value
    // 0x030201 and prints without leading zeros.
    const Bytes le = fromHex("0102030000");
    BIGNUM* bn = BN_le_bin2bn(le.data(), le.size(), nullptr);
    ASSERT_NE(bn, nullptr);
    char* hex = BN_bn2hex(bn);
    EXPECT_STREQ(hex, "030201");
    OPENSSL_free(hex);
    std::uint8_t out[8] = {};
    // Only significant bytes are written, lowest first, and their count is returned: 3 here and 0
    // for zero.
    EXPECT_EQ(BN_le_bn2bin(bn, out), 3u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    BN_zero(bn);
    EXPECT_EQ(BN_le_bn2bin(bn, out), 0u);
    BN_free(bn);
}

TEST(GostSign, WordSwapHelpers)
{
    // Source bytes go into a stream of words at a byte offset, and each word's bytes are then
    // reversed. Example: offset 1 with 5 bytes gives the stream 00 01 02 03 | 04 05 00 00, which
    // becomes 03 02 01 00 | 00 00 05 04.
    const Bytes src = fromHex("0102030405060708");
    using Copy = void (*)(Bytes&, const Bytes&);
    const struct {
        const char* name;
        Copy copy;
        const char* expected;
    } cases[] = {
        { "u32 aligned", [](Bytes& d, const Bytes& s) { orvo_swap_copy_str_to_u32(d.data(), 0, s.data(), 8); },
            "0403020108070605" },
        { "u32 at offset 1", [](Bytes& d, const Bytes& s) { orvo_swap_copy_str_to_u32(d.data(), 1, s.data(), 5); },
            "0302010000000504" },
        { "u64 at offset 2", [](Bytes& d, const Bytes& s) { orvo_swap_copy_str_to_u64(d.data(), 2, s.data(), 3); },
            "0000000302010000" },
        { "u64 to string", [](Bytes& d, const Bytes& s) { orvo_swap_copy_u64_to_str(d.data(), s.data(), 8); },
            "0807060504030201" },
    };
    for (const auto& tc : cases) {
        Bytes dst(8, 0);
        tc.copy(dst, src);
        EXPECT_EQ(toHex(dst), tc.expected) << tc.name;
    }

    std::uint32_t words[2] = { 0x01020304, 0xAABBCCDD };
    // Each of the two 32-bit words has its bytes reversed in place.
    orvo_u32_mem_swap(words, 2);
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0xDDCCBBAAu);

    const struct {
        std::uint32_t word;
        int zeros;
    } ctz[] = { { 0, 0 }, { 1, 0 }, { 8, 3 }, { 0xF0, 4 }, { 0x10000, 16 }, { 0x80000000u, 31 }, { 0xFFFFFFFFu, 0 },
        { 0x60, 5 } };
    // orvo_ctz reads its input from the global orvo_ctz_word, so the word is stored before each
    // call. Zero yields 0, the same answer as any odd word.
    for (const auto& tc : ctz) {
        orvo_ctz_word = tc.word;
        EXPECT_EQ(orvo_ctz(), tc.zeros) << std::hex << tc.word;
    }

    // The cleanse pattern: each byte the counter, which then grows by 17 plus the low bits of the next address.
    uchar_cleanse = 7;
    unsigned char buffer[40];
    orvo_mem_cleanse(buffer, sizeof buffer);
    unsigned counter = 7;
    for (std::size_t i = 0; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], static_cast<unsigned char>(counter)) << i;
        // The step depends on the low four bits of the next byte's address, so the expected
        // pattern is rebuilt from buffer's real addresses. If buffer + 1 ends in hex 3, the second
        // byte is 7 + 17 + 3 = 27.
        counter += 17 + (reinterpret_cast<std::uintptr_t>(buffer + i + 1) & 15);
    }
    // After the call, the global holds the counter as it stood past the last byte.
    EXPECT_EQ(uchar_cleanse, static_cast<unsigned char>(counter));
}

namespace
{

// A parameter set in OpenSSL's terms, the judge for the fast curve arithmetic.
struct RefCurve {
    // Builds an OpenSSL prime-field group from row id of the engine's table, with generator (x,
    // y), order q and cofactor 1.
    explicit RefCurve(int id)
    {
        const orvo_gsign_paramset* row = orvo_gsign_find_paramset(id);
        BN_hex2bn(&p, row->p);
        BN_hex2bn(&a, row->a);
        BN_hex2bn(&b, row->b);
        BN_hex2bn(&q, row->q);
        BN_hex2bn(&gx, row->x);
        BN_hex2bn(&gy, row->y);
        group = EC_GROUP_new_curve_GFp(p, a, b, ctx);
        EC_POINT* g = EC_POINT_new(group);
        EC_POINT_set_affine_coordinates(group, g, gx, gy, ctx);
        EC_GROUP_set_generator(group, g, q, BN_value_one());
        EC_POINT_free(g);
    }
    ~RefCurve()
    {
        for (BIGNUM* n : { p, a, b, q, gx, gy })
            BN_free(n);
        EC_GROUP_free(group);
        BN_CTX_free(ctx);
    }
    // The destructor frees every member, so a copy would free them a second time.
    RefCurve(const RefCurve&) = delete;
    RefCurve& operator=(const RefCurve&) = delete;

    BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *q = nullptr, *gx = nullptr, *gy = nullptr;
    // Default member initialisers run before the constructor body, so ctx already exists when
    // EC_GROUP_new_curve_GFp and EC_POINT_set_affine_coordinates use it.
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* group = nullptr;
};

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// A BIGNUM owned by a unique_ptr, so early ASSERT returns still free it.
BnPtr newBn()
{
    return BnPtr(BN_new(), &BN_free);
}

} // namespace

TEST(GostSign, FieldArithmeticMatchesOpenSslNearTheModulus)
{
    using orvo::engine::Curve256;
    using Op = Curve256::FieldOp;
    // Set 2 reduces by folding (p = 2^256 - 617); sets 1 and 7 use Montgomery's form.
    for (const int id : { 1, 2, 7 }) {
        SCOPED_TRACE(id);
        RefCurve ref(id);
        // The fast arithmetic is built from the same numbers as the reference group, and the test
        // requires it to exist for each of the three sets.
        const auto curve = Curve256::forCurve(ref.p, ref.a, ref.b, ref.gx, ref.gy, ref.q);
        ASSERT_NE(curve, nullptr);
        // Values at and around p and 2^256: the folding field keeps values in [p, 2^256) unreduced.
        std::vector<BnPtr> values;
        auto offset = [&](const BIGNUM* base, long delta) {
            BnPtr v = newBn();
            BN_copy(v.get(), base);
            if (delta < 0)
                BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
            else
                BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
            values.push_back(std::move(v));
        };
        // top is 2^256, half is 2^255 and mid is floor(p / 2).
        BnPtr top = newBn(), half = newBn(), mid = newBn();
        BN_set_bit(top.get(), 256);
        BN_set_bit(half.get(), 255);
        BN_rshift1(mid.get(), ref.p);
        // d - 1 yields the values 0, 1 and 2.
        for (long d : { 0L, 1L, 2L })
            offset(BN_value_one(), d - 1);
        for (long d : { -2L, -1L, 0L, 1L })
            offset(ref.p, d);
        // 2^256 - 2 and 2^256 - 1 are not reduced mod p; they test inputs between p and 2^256.
        for (long d : { -2L, -1L })
            offset(top.get(), d);
        for (long d : { -1L, 0L })
            offset(half.get(), d);
        offset(mid.get(), 0);
        for (const char* hex : { "C0FFEE0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
                 "1D5A7E93B0C2F4681D5A7E93B0C2F4681D5A7E93B0C2F4681D5A7E93B0C2F468" }) {
            BnPtr v = newBn();
            BIGNUM* raw = v.get();
            BN_hex2bn(&raw, hex);
            values.push_back(std::move(v));
        }

        BnPtr x = newBn(), y = newBn(), want = newBn();
        for (const auto& xv : values) {
            // The reference reduces x mod p, while the engine receives the raw value xv. For xv =
            // p + 1 the reference computes with 1, and the engine must reach the same fully
            // reduced result.
            BN_nnmod(x.get(), xv.get(), ref.p, ref.ctx);
            const Curve256::Limbs xl = Curve256::fromBn(xv.get());
            BN_mod_sqr(want.get(), x.get(), ref.p, ref.ctx);
            EXPECT_EQ(curve->fieldOpForTesting(Op::sqr, xl, xl), Curve256::fromBn(want.get()));
            // Inputs equal to 0 or p reduce to zero, which has no inverse, so the inversion check
            // is skipped for them.
            if (!BN_is_zero(x.get())) {
                BN_mod_inverse(want.get(), x.get(), ref.p, ref.ctx);
                // Inversion uses only the first operand; xl is passed twice just to fill the
                // signature.
                EXPECT_EQ(curve->fieldOpForTesting(Op::inv, xl, xl), Curve256::fromBn(want.get()));
            }
            for (const auto& yv : values) {
                BN_nnmod(y.get(), yv.get(), ref.p, ref.ctx);
                const Curve256::Limbs yl = Curve256::fromBn(yv.get());
                const struct {
                    Op op;
                    int (*ref)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
                } ops[] = { { Op::add, BN_mod_add }, { Op::sub, BN_mod_sub }, { Op::mul, BN_mod_mul } };
                for (const auto& o : ops) {
                    // The BN_mod_* references return values in [0, p), which the engine's output
                    // must match limb for limb.
                    o.ref(want.get(), x.get(), y.get(), ref.p, ref.ctx);
                    EXPECT_EQ(curve->fieldOpForTesting(o.op, xl, yl), Curve256::fromBn(want.get()))
                        << "op " << int(o.op) << " x " << BN_bn2hex(xv.get()) << " y " << BN_bn2hex(yv.get());
                }
            }
        }
    }
}

TEST(GostSign, VerifyHandlesDoublingAndCancellation)
{
    // With Q = a G, the signature is built so that verification computes u G + w Q: the chosen small
    // multipliers make the additions meet equal or opposite points.
    const struct {
        const char* what;
        int a;
        long u, w; // a negative value stands for q + value
        bool valid;
    } cases[] = {
        { "G + G in the mixed addition", 1, 1, 1, true },
        { "6G + 3(2G) in the full addition", 2, 6, 3, true },
        { "-G + G in the mixed addition", 1, 1, -1, false },
        { "-G + G in the full addition", 1, -1, 1, false },
    };
    // These five sets cover the different curves whose additions take the doubling and
    // cancellation paths.
    for (const int id : { 1, 2, 3, 4, 7 }) {
        RefCurve ref(id);
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::to_string(id) + ": " + tc.what);
            // A negative value maps to q minus its magnitude, so -1 becomes q - 1.
            auto scalar = [&](long v) {
                BnPtr n = newBn();
                BN_set_word(n.get(), static_cast<BN_ULONG>(v < 0 ? -v : v));
                if (v < 0)
                    BN_sub(n.get(), ref.q, n.get());
                return n;
            };
            BnPtr a = scalar(tc.a), u = scalar(tc.u), w = scalar(tc.w);
            BnPtr t = newBn(), r = newBn(), e = newBn(), s = newBn(), qx = newBn(), qy = newBn();
            EC_POINT* point = EC_POINT_new(ref.group);
            // Q = a G
            ASSERT_TRUE(EC_POINT_mul(ref.group, point, a.get(), nullptr, nullptr, ref.ctx));
            ASSERT_TRUE(EC_POINT_get_affine_coordinates(ref.group, point, qx.get(), qy.get(), ref.ctx));
            // r = x((u + w a) G) mod q, or 1 when that is infinity
            BN_mod_mul(t.get(), w.get(), a.get(), ref.q, ref.ctx);
            BN_mod_add(t.get(), t.get(), u.get(), ref.q, ref.ctx);
            EC_POINT_mul(ref.group, point, t.get(), nullptr, nullptr, ref.ctx);
            // t = 0 gives infinity, and r falls back to 1 so that the signature stays well-formed.
            // Those cases expect a mismatch.
            if (EC_POINT_is_at_infinity(ref.group, point)) {
                BN_one(r.get());
            } else {
                EC_POINT_get_affine_coordinates(ref.group, point, t.get(), nullptr, ref.ctx);
                BN_nnmod(r.get(), t.get(), ref.q, ref.ctx);
            }
            EC_POINT_free(point);
            // z2 = -r/e = w and z1 = s/e = u
            BN_mod_inverse(t.get(), w.get(), ref.q, ref.ctx);
            BN_mod_mul(e.get(), r.get(), t.get(), ref.q, ref.ctx);
            BN_sub(e.get(), ref.q, e.get());
            BN_mod_mul(s.get(), u.get(), e.get(), ref.q, ref.ctx);
            // A zero r, e or s would be refused as malformed before the point additions are ever
            // reached.
            ASSERT_FALSE(BN_is_zero(r.get()) || BN_is_zero(e.get()) || BN_is_zero(s.get()));
            Bytes signature(64);
            // s then r, each padded to 32 big-endian bytes, matching the layout that signhash
            // produces.
            BN_bn2binpad(s.get(), signature.data(), 32);
            BN_bn2binpad(r.get(), signature.data() + 32, 32);

            SignCtx key(id);
            // setpubkey_XY takes the coordinates as BIGNUMs directly from OpenSSL.
            ASSERT_EQ(orvo_gsign_setpubkey_XY(key.key, qx.get(), qy.get()), ORVO_OK);
            EXPECT_EQ(orvo_gsign_verifysignature(key.key, e.get(), signature.data()),
                tc.valid ? ORVO_OK : ORVO_E_SIGNATURE_MISMATCH);
        }
    }
}

TEST(GostSign, FixedBaseMultiplicationMatchesOpenSsl)
{
    using orvo::engine::Curve256;
    // Scalars that reach the comb's edges: empty and single digits, the sign flips of the signed windows,
    // the top window, values at and above the order (the comb takes any 256-bit scalar).
    const struct {
        const char* what;
        const char* hex; // "q" stands for the order, "q-N" / "q+N" for offsets from it
    } cases[] = {
        { "zero", "0" },
        { "one", "1" },
        { "two", "2" },
        { "sixteen: the largest positive digit", "10" },
        { "seventeen: a negative digit and a carry", "11" },
        { "every window at its largest digit", "8421084210842108421084210842108421084210842108421084210842108421" },
        { "alternating bits", "5555555555555555555555555555555555555555555555555555555555555555" },
        { "random", "1D5A7E93B0C2F4681D5A7E93B0C2F4681D5A7E93B0C2F4681D5A7E93B0C2F468" },
        { "random, high bits set", "F3C0FFEE0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF01234567" },
        { "only the top bit", "8000000000000000000000000000000000000000000000000000000000000000" },
        { "all ones", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF" },
        { "order - 1", "q-1" },
        { "order - 2", "q-2" },
        { "order", "q" },
        { "order + 1", "q+1" },
    };
    for (const int id : { 1, 2, 7 }) {
        RefCurve ref(id);
        const auto curve = Curve256::forCurve(ref.p, ref.a, ref.b, ref.gx, ref.gy, ref.q);
        ASSERT_NE(curve, nullptr);
        BnPtr k = newBn(), x = newBn(), y = newBn();
        EC_POINT* point = EC_POINT_new(ref.group);
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::to_string(id) + ": " + tc.what);
            const std::string hex = tc.hex;
            // For "q-1", substr(2) is "1", so k = q - 1. A bare "q" leaves k equal to q.
            if (hex[0] == 'q') {
                BN_copy(k.get(), ref.q);
                if (hex.size() > 1) {
                    const auto delta = static_cast<BN_ULONG>(std::stoul(hex.substr(2)));
                    ASSERT_TRUE(hex[1] == '-' ? BN_sub_word(k.get(), delta) : BN_add_word(k.get(), delta));
                }
            } else {
                BIGNUM* raw = k.get();
                ASSERT_NE(BN_hex2bn(&raw, tc.hex), 0);
            }
            if (BN_num_bits(k.get()) > 256)
                continue; // above 2^256 for an order near it
            ASSERT_TRUE(EC_POINT_mul(ref.group, point, k.get(), nullptr, nullptr, ref.ctx));
            Curve256::Limbs got {};
            // mulBaseX reports false for the point at infinity, which OpenSSL produces for k = 0
            // and k = q. Such cases stop after the finiteness check.
            const bool finite = curve->mulBaseX(Curve256::fromBn(k.get()), got);
            ASSERT_EQ(finite, !EC_POINT_is_at_infinity(ref.group, point));
            if (!finite)
                continue;
            ASSERT_TRUE(EC_POINT_get_affine_coordinates(ref.group, point, x.get(), y.get(), ref.ctx));
            EXPECT_EQ(got, Curve256::fromBn(x.get()));
            // The whole point, as a public key is made.
            Curve256::Limbs gotX {}, gotY {};
            // mulBase must return the same x as mulBaseX, plus the matching y.
            ASSERT_TRUE(curve->mulBase(Curve256::fromBn(k.get()), gotX, gotY));
            EXPECT_EQ(gotX, Curve256::fromBn(x.get()));
            EXPECT_EQ(gotY, Curve256::fromBn(y.get()));
        }
        EC_POINT_free(point);
    }
}
