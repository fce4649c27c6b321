// libFuzzer entry for the PKCS#12 import through OpenSSL: any input must end in a result or a
// PFXImportError, never in a read outside the data or a long derivation.
#include "crypto/containers/PFXImport.h"

#include <cstddef>
#include <cstdint>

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
    } catch (const orvo::PFXImportError&) {
    }
    return 0;
}
