// libFuzzer entry for the PKCS#12 import through OpenSSL: any input must end in a result or a
// PFXImportError, never in a read outside the data or a long derivation, and a key comes only with
// the certificate of its public key.
#include "crypto/containers/PFXImport.h"

#include <cstddef>
#include <cstdint>
#include <openssl/err.h>
#include <openssl/x509.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const orvo::Bytes input(data, data + size);
    // Small bounds keep each run quick; the refusal paths are the same as with the defaults.
    orvo::PKCS12KDF::WorkLimits limits;
    limits.maxIterations = 4096;
    limits.derivationBudget = 40000;
    try {
        const auto contents = orvo::PFXImport::load(input, "KelvoRN", limits);
        if (!contents.certificate)
            __builtin_trap(); // a result always names a certificate
        if (contents.identity && contents.identity->privateKey != contents.privateKey)
            __builtin_trap();
        if (contents.privateKey && !contents.identity)
            __builtin_trap();
        if (contents.identity
            && X509_check_private_key(contents.identity->certificate.get(), contents.identity->privateKey.get()) != 1)
            __builtin_trap(); // a key beside a certificate that is not its own
        ERR_clear_error();
    } catch (const orvo::PFXImportError&) {
    }
    return 0;
}
