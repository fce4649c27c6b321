/*
 * Holds the GOST R 34.10-2001 curve parameter sets as hexadecimal text and finds a set by its
 * numeric id. Each row of gs01_paramset gives one id the strings for a, b, p, q and the
 * generator's x and y. Several ids reuse the same strings: ids 2, 5, 8 and 10 name one curve, and
 * ids 4, 6 and 9 name another. The table ends with a row whose id is 0 and whose pointers are all
 * null, and orvo_gsign_find_paramset depends on that row to stop its scan.
 */
#include "crypto/engine/gsign_params.h"

namespace
{

// id-GostR3410-2001-TestParamSet
constexpr const char* kTestA = "7";
constexpr const char* kTestB = "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E";
// The strings need not be 64 digits long. Short ones such as kTestA and kTestX sit beside
// full-width p and q values.
constexpr const char* kTestP = "8000000000000000000000000000000000000000000000000000000000000431";
constexpr const char* kTestQ = "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3";
constexpr const char* kTestX = "2";
constexpr const char* kTestY = "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8";

// id-GostR3410-2001-CryptoPro-A-ParamSet (also XchA)
constexpr const char* kCpAA = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94";
constexpr const char* kCpAB = "A6";
constexpr const char* kCpAP = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
constexpr const char* kCpAQ = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
constexpr const char* kCpAX = "1";
constexpr const char* kCpAY = "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14";

// id-GostR3410-2001-CryptoPro-B-ParamSet
constexpr const char* kCpBA = "8000000000000000000000000000000000000000000000000000000000000C96";
constexpr const char* kCpBB = "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B";
// Only the test set (id 1), CryptoPro-B (id 3) and set 7 (id 7) each appear under a single id in
// the table below.
constexpr const char* kCpBP = "8000000000000000000000000000000000000000000000000000000000000C99";
constexpr const char* kCpBQ = "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F";
constexpr const char* kCpBX = "1";
constexpr const char* kCpBY = "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC";

// id-GostR3410-2001-CryptoPro-C-ParamSet (also XchB)
constexpr const char* kCpCA = "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598";
constexpr const char* kCpCB = "805A";
constexpr const char* kCpCP = "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B";
constexpr const char* kCpCQ = "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9";
constexpr const char* kCpCX = "0";
constexpr const char* kCpCY = "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67";

// Set 7, named by no published standard.
constexpr const char* kS7A = "c0000000000000000000000000000000000000000000000000000000000003c4";
constexpr const char* kS7B = "2d06B4265ebc749ff7d0f1f1f88232e81632e9088fd44b7787d5e407e955080c";
constexpr const char* kS7P = "c0000000000000000000000000000000000000000000000000000000000003c7";
constexpr const char* kS7Q = "5fffffffffffffffffffffffffffffff606117a2f4bde428b7458a54b6e87b85";
constexpr const char* kS7X = "2";
constexpr const char* kS7Y = "a20e034bf8813ef5c18d01105e726a17eb248b264ae9706f440bedc8ccb6b22c";

} // namespace

// clang-format off
const orvo_gsign_paramset gs01_paramset[] = {
    { 1, kTestA, kTestB, kTestP, kTestQ, kTestX, kTestY },
    { 2, kCpAA, kCpAB, kCpAP, kCpAQ, kCpAX, kCpAY },
    { 3, kCpBA, kCpBB, kCpBP, kCpBQ, kCpBX, kCpBY },
    { 4, kCpCA, kCpCB, kCpCP, kCpCQ, kCpCX, kCpCY },
    { 5, kCpAA, kCpAB, kCpAP, kCpAQ, kCpAX, kCpAY },
    { 6, kCpCA, kCpCB, kCpCP, kCpCQ, kCpCX, kCpCY },
    { 7, kS7A, kS7B, kS7P, kS7Q, kS7X, kS7Y },
    { 8, kCpAA, kCpAB, kCpAP, kCpAQ, kCpAX, kCpAY },
    { 9, kCpCA, kCpCB, kCpCP, kCpCQ, kCpCX, kCpCY },
    { 10, kCpAA, kCpAB, kCpAP, kCpAQ, kCpAX, kCpAY },
    { 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
};
// clang-format on

const orvo_gsign_paramset* orvo_gsign_find_paramset(int id)
{
    // This is a linear scan that stops at the id 0 row, and the first row with a matching id wins.
    // Asking for id 0 returns nullptr, because the loop ends before that row is compared. For id 5
    // the scan passes ids 1 to 4 and returns the row holding the CryptoPro-A strings.
    for (const orvo_gsign_paramset* row = gs01_paramset; row->id != 0; ++row)
        if (row->id == id)
            return row;
    // Any id outside 1 to 10, including a negative one, reaches the sentinel and ends here.
    return nullptr;
}
