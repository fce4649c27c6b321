/*
 * Signs with PKCS#12 files kept on the token as data objects. It lists up to `maxObjects` data
 * objects and tries to open each one with every candidate password. When a thumbprint is given, it
 * drops any file whose certificate does not carry it. It then hands the first usable file to the
 * software SigningService. `sign` falls back to the local PFX store when no kept file signs, while
 * `signCMS` throws. The candidate passwords come from the injected function when one is given, and
 * otherwise from the storedPFXPasswords setting.
 */
#include "signing/KeptPFXSigner.h"

#include "core/Log.h"
#include "crypto/containers/StoredPFXPasswords.h"
#include "platform/AppConfig.h"
#include "signing/SigningService.h"
#include "signing/TokenObjects.h"
#include "token/PKCS11Error.h"

namespace orvo
{

namespace
{

// Data objects tried as kept PKCS#12 files.
constexpr CK_ULONG maxObjects = 10;

} // namespace

// Only references are kept, so the manager and the signing service must outlive this signer.
KeptPFXSigner::KeptPFXSigner(
    PKCS11Manager& manager, SigningService& software, std::function<std::vector<std::string>()> passwords)
    : manager_(manager)
    , software_(software)
    , passwords_(std::move(passwords))
{
}

std::vector<std::string> KeptPFXSigner::passwords() const
{
    // The injected function replaces the setting entirely rather than adding to it.
    return passwords_ ? passwords_() : StoredPFXPasswords::parse(AppConfig::storedPFXPasswords());
}

Bytes KeptPFXSigner::sign(
    CK_SESSION_HANDLE session, const Bytes& data, std::string_view mechanism, const std::string& thumbprint)
{
    Log::debug("🔐 Attempting to sign using stored PFX data...");
    // Objects past the first `maxObjects` are never looked at, whatever they hold.
    const std::vector<TokenObjects::DataObject> objects = TokenObjects::dataObjects(manager_, session, maxObjects);
    Log::debug("📦 Found " + std::to_string(objects.size()) + " CKO_DATA object(s) on token");
    // An empty thumbprint means any certificate will do, and it is also what the local-store
    // fallback receives.
    const std::optional<std::string> expected
        = thumbprint.empty() ? std::nullopt : std::optional<std::string>(thumbprint);
    // The password list is built once per call, not once per object.
    const std::vector<std::string> candidates = passwords();
    for (const TokenObjects::DataObject& object : objects) {
        Log::debug("  📦 Found PFX data object, size: " + std::to_string(object.value.size())
            + " bytes, CKA_LABEL: " + object.label.value_or("none"));
        const std::optional<TokenObjects::OpenedPFX> opened
            = TokenObjects::openPFX(software_, object.value, candidates);
        // A file that no candidate password opens is skipped silently.
        if (!opened)
            continue;
        if (expected && SigningService::thumbprintOf(opened->certificate) != *expected)
            continue;
        try {
            // A failure to sign is only logged, and the loop moves on to the next kept file.
            Bytes signature = software_.signRawWith(object.value, *opened, data, mechanism, expected);
            Log::debug("✅ Successfully signed using stored PFX (thumbprint verified)");
            return signature;
        } catch (const std::exception& error) {
            Log::debug(std::string("  ❌ ") + error.what());
        }
    }
    Log::debug("❌ No matching PFX found on token for thumbprint: " + expected.value_or("any"));
    Log::debug("📂 Checking local PFX storage...");
    // This is reached when the token has no data objects, when none of them opens or matches, or
    // when every signing attempt threw; the same thumbprint filter then applies to the local
    // store.
    return software_.signUsingLocalPFXStorage(data, mechanism, expected);
}

Bytes KeptPFXSigner::signCMS(
    CK_SESSION_HANDLE session, const Bytes& data, const std::string& thumbprint, CMSContent detached)
{
    Log::debug("🔐 Attempting a CMS with PFX data kept on the token...");
    const std::vector<std::string> candidates = passwords();
    for (const TokenObjects::DataObject& object : TokenObjects::dataObjects(manager_, session, maxObjects)) {
        const std::optional<TokenObjects::OpenedPFX> opened
            = TokenObjects::openPFX(software_, object.value, candidates);
        if (!opened)
            continue;
        // The thumbprint is computed for every opened file, but it is compared only when the
        // caller named one.
        const std::string found = SigningService::thumbprintOf(opened->certificate);
        if (!thumbprint.empty() && found != thumbprint)
            continue;
        try {
            // The first kept file that opens, matches and signs produces the result.
            return software_.signCMSWith(object.value, *opened, data, detached);
        } catch (const std::exception& error) {
            Log::debug(std::string("  ❌ ") + error.what());
        }
    }
    // Thrown as well when the token holds no data objects at all; unlike `sign`, there is no
    // local-store fallback here.
    throw PKCS11Error::unknown("Could not sign with any stored PFX data");
}

} // namespace orvo
