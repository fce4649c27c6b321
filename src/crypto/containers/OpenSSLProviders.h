// Loads OpenSSL's legacy provider beside the default one, for PKCS#12 files using RC2 and kin.
#pragma once

namespace orvo::OpenSSLProviders
{

// Once per process; a missing legacy provider only leaves the legacy algorithms unavailable.
void ensureLegacyLoaded();

} // namespace orvo::OpenSSLProviders
