// libFuzzer entry for the O'z DSt PKCS#12 reader and the token key-container opener: any input must
// end in a key (or certificates), an OzDStError or none, never in a read outside the data or a hang.
// The seeds are files whose password is "KelvoRN": no mutation of them may give a key under another
// password, since the reader takes a key only from a key bag the password decrypts.
#include "crypto/containers/OzDStPKCS12Parser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const orvo::Bytes input(data, data + size);

    // Small bounds keep each run quick; the refusal paths are the same as with the defaults.
    orvo::OzDStPKCS12Parser::Limits limits;
    limits.maxIterations = 4096;
    limits.derivationBudget = 40000;
    try {
        const orvo::Bytes key = orvo::OzDStPKCS12Parser::extractPrivateKey(input, "KelvoRN", limits);
        if (key.size() != 32)
            __builtin_trap();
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
