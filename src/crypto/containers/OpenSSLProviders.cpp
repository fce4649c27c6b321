#include "crypto/containers/OpenSSLProviders.h"

#include "core/Log.h"

#include <cstdlib>
#include <mutex>
#include <openssl/provider.h>

namespace orvo::OpenSSLProviders
{

void ensureLegacyLoaded()
{
    static std::once_flag once;
    static OSSL_PROVIDER* legacy = nullptr;
    static OSSL_PROVIDER* standard = nullptr;
    std::call_once(once, [] {
        // Loading one provider by hand stops the default one from loading implicitly: load both.
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!legacy)
            Log::debug("⚠️", "OpenSSL legacy provider not available; RC2 PKCS#12 files cannot be read");
        standard = OSSL_PROVIDER_load(nullptr, "default");
        // Unloaded before OpenSSL's own clean-up at exit (registered earlier, so run later): the
        // legacy provider frees its library context only when it is unloaded.
        std::atexit([] {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (standard)
                OSSL_PROVIDER_unload(standard);
        });
    });
}

} // namespace orvo::OpenSSLProviders
