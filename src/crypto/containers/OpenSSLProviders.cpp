#include "crypto/containers/OpenSSLProviders.h"

#include "core/Log.h"

#include <mutex>
#include <openssl/provider.h>

namespace orvo::OpenSSLProviders
{

void ensureLegacyLoaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading one provider by hand stops the default one from loading implicitly: load both.
        if (!OSSL_PROVIDER_load(nullptr, "legacy"))
            Log::debug("⚠️", "OpenSSL legacy provider not available; RC2 PKCS#12 files cannot be read");
        OSSL_PROVIDER_load(nullptr, "default");
    });
}

} // namespace orvo::OpenSSLProviders
