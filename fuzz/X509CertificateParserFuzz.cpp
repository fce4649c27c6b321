// libFuzzer entry for the certificate reader and the signer-id and key readers of the CMS builders:
// any input must give a complete record or none, never a read outside the data.
#include "signing/CMSBuilder.h"
#include "signing/OzDStCMS.h"
#include "signing/X509CertificateParser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const orvo::Bytes input(data, data + size);

    const orvo::CertificateInfo info = orvo::X509CertificateParser::parse(input, "fuzz");
    if (info.thumbprint.size() != 40 || info.thumbprintSHA256.size() != 64)
        __builtin_trap();

    const auto [serial, issuer] = orvo::CMSBuilder::extractCertificateInfo(input);
    // Slices of the input, or the one-byte serial and two-byte issuer defaults.
    if (serial.size() > std::max<std::size_t>(size, 1) || issuer.size() > std::max<std::size_t>(size, 2))
        __builtin_trap();

    if (const auto point = orvo::OzDStCMS::extractPublicKeyFromCertificate(input)) {
        if (point->x.size() != 32 || point->y.size() != 32)
            __builtin_trap();
    }
    if (const auto key = orvo::OzDStCMS::extractRawKeyFromPKCS8(input)) {
        if (key->size() != 32)
            __builtin_trap();
    }
    return 0;
}
