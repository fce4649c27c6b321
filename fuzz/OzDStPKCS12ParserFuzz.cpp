// libFuzzer entry for the O'z DSt PKCS#12 reader and the token key-container opener: any input must
// end in a key (or certificates), an OzDStError or none, never in a read outside the data or a hang.
// The seeds are files whose password is "KelvoRN": no mutation of them may give a key under another
// password, since the reader takes a key only from a key bag the password decrypts; and under the
// right password no mutation may give a key but the seeds' own, since a key must fit a certificate
// of the file or, in a file without one, come behind a MAC that verified. A damaged key bag that
// decrypts to other bytes must be refused.
#include "crypto/containers/OzDStPKCS12Parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace
{

// The O'z DSt key every seed with one holds (seed-ozdst-*.p12), as the file stores it. The other
// seeds' keys (P-256) have no O'z DSt certificate to fit and no reading of them may come out.
const orvo::Bytes seedKey = { 0xfa, 0x27, 0xe1, 0x77, 0x76, 0x27, 0xfb, 0xbe, 0x1a, 0x87, 0x20, 0x9d, 0x80, 0x22, 0xb6,
    0x7e, 0x82, 0x0e, 0xae, 0x9d, 0x27, 0xe6, 0x6c, 0xf9, 0x68, 0xdc, 0x30, 0x5c, 0x6a, 0xe6, 0x01, 0x5a };

bool isSeedKey(const orvo::Bytes& key)
{
    return key == seedKey || std::equal(key.rbegin(), key.rend(), seedKey.begin(), seedKey.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const orvo::Bytes input(data, data + size);

    // Small bounds keep each run quick; the refusal paths are the same as with the defaults.
    orvo::OzDStPKCS12Parser::Limits limits;
    limits.maxIterations = 4096;
    limits.derivationBudget = 40000;
    try {
        const orvo::Bytes key = orvo::OzDStPKCS12Parser::extractPrivateKey(input, "KelvoRN", limits);
        if (!isSeedKey(key))
            __builtin_trap(); // a key that fits no certificate of the file, or bytes of a damaged one
    } catch (const orvo::OzDStError&) {
    }
    try {
        orvo::OzDStPKCS12Parser::extractPrivateKey(input, "KelvoRM", limits);
        __builtin_trap(); // a key under a wrong password is a guess
    } catch (const orvo::OzDStError&) {
    }
    try {
        for (const orvo::Bytes& certificate : orvo::OzDStPKCS12Parser::extractCertificates(input, "KelvoRN", limits)) {
            if (certificate.size() > size)
                __builtin_trap();
        }
    } catch (const orvo::OzDStError&) {
    }

    // The first 184 bytes as AFRL, the rest as the container.
    if (size > 184) {
        const orvo::Bytes afrl(data, data + 184);
        const orvo::Bytes eck(data + 184, data + size);
        orvo::OzDStPKCS12Parser::decryptECKContainer(afrl, eck);
    }
    return 0;
}
