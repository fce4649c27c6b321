/*
 * Lists a token session's certificates and reads single certificate objects. The two coroutine
 * entry points hand the blocking work to a background call. The listing tries certificate objects
 * first. If there are none, it reads data objects: ECK containers are decrypted with the AFRL
 * object's value, and any other data object is tried as PKCS#12. If those give nothing, it falls
 * back to the local PFX store. A listing read through a 64-bit direct driver is kept behind
 * keptMutex_ and reused while the module change count, the storage revision, the session and the
 * token id all match. Virtual-token certificates are removed from every returned list, cached or
 * fresh.
 */
#include "signing/CertificateService.h"

#include "core/AsciiCase.h"
#include "core/Log.h"
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/containers/PKCS12Builder.h"
#include "platform/AppConfig.h"
#include "platform/BackgroundCall.h"
#include "signing/SigningService.h"
#include "signing/TokenLabel.h"
#include "signing/TokenObjects.h"
#include "signing/X509CertificateParser.h"
#include "store/LocalPFXStorage.h"
#include "token/PKCS11Module.h"

#include <algorithm>
#include <set>

namespace orvo
{

namespace
{

// The attributes fetched for each certificate object. This code reads only CKA_VALUE, which is
// parsed, and CKA_LABEL, which can replace the id.
const CK_ATTRIBUTE_TYPE certificateAttributes[] = { CKA_VALUE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_LABEL };

// Builds a fresh vector on each call, since getObjectAttributes takes the attribute types as a
// vector.
std::vector<CK_ATTRIBUTE_TYPE> certificateAttributeList()
{
    return { std::begin(certificateAttributes), std::end(certificateAttributes) };
}

void logListingFailed(const std::exception& error)
{
    AppLogger::shared().error(std::string("Failed to get certificates: ") + error.what());
}

void logAdded(const CertificateInfo& info)
{
    AppLogger::shared().info("Added certificate: " + info.id);
    Log::debug("   Algorithm: " + info.algorithm + " (" + info.algorithmOID + ")");
    Log::debug("   Thumbprint (SHA-1): " + info.thumbprint);
    Log::debug("   Valid from: " + formattedString(info.validFrom) + " to: " + formattedString(info.validTo));
}

} // namespace

CertificateServiceError::CertificateServiceError(Kind kind, const std::string& text)
    : std::runtime_error(text)
    , kind_(kind)
{
}

CertificateServiceError CertificateServiceError::sessionError(const std::string& message)
{
    // An empty message gives just "Session error". Any other message is appended, so "bad handle"
    // becomes "Session error: bad handle".
    return { Kind::sessionError, message.empty() ? "Session error" : "Session error: " + message };
}

CertificateServiceError CertificateServiceError::notImplemented()
{
    return { Kind::notImplemented, "Feature not yet implemented" };
}

CertificateServiceError CertificateServiceError::invalidData()
{
    return { Kind::invalidData, "Invalid certificate data" };
}

CertificateService::CertificateService(
    PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage, VirtualCertificates virtualCertificates)
    : manager_(manager)
    , software_(software)
    , storage_(storage)
    , virtualCertificates_(std::move(virtualCertificates))
{
}

QCoro::Task<std::vector<CertificateInfo>> CertificateService::getCertificates(
    CK_SESSION_HANDLE session, std::string tokenID)
{
    // The lambda copies session and tokenID, but it captures `this`, so the service must outlive
    // the background call.
    auto call = backgroundCall([this, session, tokenID] { return listCertificates(session, tokenID); });
    co_return co_await std::move(call);
}

QCoro::Task<CertificateInfo> CertificateService::getCertificateDetails(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    auto call = backgroundCall([this, session, object] { return certificateDetails(session, object); });
    co_return co_await std::move(call);
}

std::vector<CK_OBJECT_HANDLE> CertificateService::search(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
{
    // Both branches log the failure. A PKCS11Error is rethrown as-is with its code, while every
    // other exception becomes sessionError carrying the original text.
    try {
        return TokenObjects::find(manager_, session, objectClass, maxObjects);
    } catch (const PKCS11Error& error) {
        // The token's own error goes up once, with its code, for its caller to put in words.
        logListingFailed(error);
        throw;
    } catch (const std::exception& error) {
        logListingFailed(error);
        throw CertificateServiceError::sessionError(error.what());
    }
}

std::vector<CertificateInfo> CertificateService::listCertificates(CK_SESSION_HANDLE session, const std::string& tokenID)
{
    // Read before the listing: a change while it is read makes the next call read again.
    const std::uint64_t moduleChanges = PKCS11Module::changeCount();
    const std::uint64_t storageRevision = storage_.revision();
    // Cards read directly have no module whose calls are counted.
    const bool keepable = manager_.driverMode() == DriverMode::direct64bit;
    // Taken before the read, so the lifetime is counted from the start of the read, not its end.
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::vector<CertificateInfo>> kept;
    // The lock covers only the compare-and-copy and the store. Two threads that both miss will
    // both read the token, and the later store wins.
    if (keepable) {
        std::lock_guard lock(keptMutex_);
        // Example: session 5, token "A", read at t=0 with changeCount 7. A call at t=0.4 s with
        // changeCount still 7 returns the kept copy. At t=1.2 s, or once changeCount is 8, the
        // token is read again.
        if (keptListing_ && keptListing_->session == session && keptListing_->tokenID == tokenID
            && keptListing_->moduleChanges == moduleChanges && keptListing_->storageRevision == storageRevision
            && now - keptListing_->readAt < listingLifetime)
            kept = keptListing_->certificates;
    }
    if (kept)
        return mergedWithVirtual(std::move(*kept));
    std::vector<CertificateInfo> certificates = readListing(session, tokenID);
    if (keepable) {
        std::lock_guard lock(keptMutex_);
        keptListing_ = KeptListing { session, tokenID, moduleChanges, storageRevision, now, certificates };
    }
    return mergedWithVirtual(std::move(certificates));
}

std::vector<CertificateInfo> CertificateService::readListing(CK_SESSION_HANDLE session, const std::string& tokenID)
{
    const std::vector<CK_OBJECT_HANDLE> certificates = search(session, CKO_CERTIFICATE);
    // Any certificate object stops the fallback. If every attribute read fails, the result is an
    // empty list rather than a data-object listing.
    if (!certificates.empty())
        return certificateObjects(session, certificates, tokenID);

    std::vector<CertificateInfo> fromData;
    try {
        fromData = dataObjects(session, tokenID);
    } catch (const PKCS11Error& error) {
        logListingFailed(error);
        throw;
    }
    if (!fromData.empty())
        return fromData;
    return getCertificatesFromLocalPFXStorage(tokenID);
}

std::vector<CertificateInfo> CertificateService::certificateObjects(
    CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& handles, const std::string& tokenID)
{
    std::vector<CertificateInfo> result;
    // A failed or value-less object skips only itself. `index` is the object's position in
    // `handles`, not its handle.
    for (std::size_t index = 0; index < handles.size(); ++index) {
        PKCS11AttributeMap values;
        try {
            values = manager_.getObjectAttributes(session, handles[index], certificateAttributeList());
        } catch (const std::exception& error) {
            AppLogger::shared().error(
                "Failed to get certificate " + std::to_string(index) + ": " + std::string(error.what()));
            Log::debug("❌ Error getting certificate " + std::to_string(index) + ": " + error.what());
            continue;
        }
        const auto value = values.find(CKA_VALUE);
        if (value == values.end()) {
            AppLogger::shared().error("No certificate data for object " + std::to_string(index));
            continue;
        }
        CertificateInfo info = X509CertificateParser::parse(value->second, tokenID);
        if (const auto label = values.find(CKA_LABEL); label != values.end()) {
            // The label replaces the parsed id only when it decodes to non-empty text.
            if (const std::optional<std::string> text = TokenLabel::decode(label->second); text && !text->empty())
                info.id = *text;
        }
        logAdded(info);
        result.push_back(std::move(info));
    }
    return result;
}

std::vector<CertificateInfo> CertificateService::dataObjects(CK_SESSION_HANDLE session, const std::string& tokenID)
{
    const std::vector<TokenObjects::DataObject> objects = TokenObjects::dataObjects(manager_, session, maxObjects);
    // The first object labelled exactly "AFRL" supplies the key material for every ECK container
    // in this pass.
    const auto afrl = std::find_if(
        objects.begin(), objects.end(), [](const TokenObjects::DataObject& object) { return object.label == "AFRL"; });

    std::vector<CertificateInfo> result;
    for (const TokenObjects::DataObject& object : objects) {
        const std::string label = object.label.value_or("Unknown");
        // The prefix match is case-insensitive ("eck1" matches too) and applies only when an AFRL
        // object exists. Without one, ECK objects go through the plain PKCS#12 path below.
        if (afrl != objects.end() && asciiUppercased(label).rfind("ECK", 0) == 0) {
            const std::optional<Bytes> pfx = OzDStPKCS12Parser::decryptECKContainer(afrl->value, object.value);
            if (!pfx) {
                AppLogger::shared().error("Failed to decrypt ECK container: " + label);
                continue;
            }
            // The container's name, in the label's own case.
            const std::string name = object.label->substr(3);
            const auto opened = TokenObjects::openPFX(
                software_, *pfx, TokenObjects::keptPFXPasswords({ AppConfig::pkcs12DefaultPassword() }));
            // A decrypted container that no candidate password opens is dropped silently.
            if (!opened)
                continue;
            CertificateInfo info = X509CertificateParser::parse(opened->certificate, tokenID);
            if (!name.empty())
                info.id = name;
            // Signing with a kept PFX finds the container's key by thumbprint; kept in memory only.
            storage_.storePFX(*pfx, opened->password, info.thumbprint, name, false, false);
            AppLogger::shared().info("Decrypted ECK container -> certificate: " + info.subject);
            result.push_back(std::move(info));
        } else if (label == "AFRL") {
            // The AFRL object holds key material, not a certificate.
            continue;
        } else if (std::optional<CertificateInfo> info = extractCertificateFromPFX(object.value, label, tokenID)) {
            result.push_back(std::move(*info));
        }
    }
    return result;
}

std::optional<CertificateInfo> CertificateService::extractCertificateFromPFX(
    const Bytes& pfxData, const std::string& label, const std::string& tokenID)
{
    const auto opened = TokenObjects::openPFX(
        software_, pfxData, TokenObjects::keptPFXPasswords({ AppConfig::pkcs12DefaultPassword() }));
    if (!opened)
        return std::nullopt;
    CertificateInfo info = X509CertificateParser::parse(opened->certificate, tokenID);
    // "Unknown" is the placeholder dataObjects gives to unlabelled objects, so it never becomes an
    // id.
    if (!label.empty() && label != "Unknown")
        info.id = label;
    return info;
}

std::vector<CertificateInfo> CertificateService::getCertificatesFromLocalPFXStorage(const std::string& tokenID)
{
    const std::map<std::string, PFXInfo> kept = storage_.getAllStoredPFX();
    if (kept.empty())
        return {};
    Log::debug("📂 Checking LocalPFXStorage for certificates (" + std::to_string(kept.size()) + " PFX files)");
    std::vector<CertificateInfo> result;
    // Copies each entry so `info` can be replaced by the full record from getPFX without changing
    // the map that is being iterated.
    for (auto [thumbprint, info] : kept) {
        // A password that waits for the installation key: fetched now (a worker thread); while
        // the keychain is locked the file is left out of the list, not dropped.
        if (info.password.empty() && info.persist) {
            try {
                if (auto opened = storage_.getPFX(thumbprint))
                    info = std::move(*opened);
            } catch (const KeychainUnavailable& error) {
                Log::debug("  🔒 Kept PFX " + thumbprint + " is left out of the list: " + error.what());
                continue;
            }
        }
        // Only the entry's own password is tried, unlike the data-object paths, which also try the
        // default and kept passwords.
        const auto opened = TokenObjects::openPFX(software_, info.data, { info.password });
        if (!opened) {
            // Nothing is known of a file that does not open: listing it would invent a certificate.
            Log::debug("  ⚠️ Kept PFX " + thumbprint + " cannot be read; left out of the list");
            continue;
        }
        CertificateInfo certificate = X509CertificateParser::parse(opened->certificate, tokenID);
        if (!info.label.empty())
            certificate.id = info.label;
        Log::debug("  ✅ Extracted certificate from LocalPFXStorage: " + certificate.id);
        result.push_back(std::move(certificate));
    }
    return result;
}

std::vector<CertificateInfo> CertificateService::getVirtualCertificates() const
{
    std::vector<CertificateInfo> result;
    // Without a provider there is nothing to filter out, and no cache entry is made.
    if (!virtualCertificates_)
        return result;
    // The provider is called on every listing. Only the parsing is skipped when the DER list
    // equals the one before.
    std::vector<Bytes> certificates = virtualCertificates_();
    {
        // The same certificates as last time: parsed already.
        std::lock_guard lock(keptMutex_);
        // Compares whole lists by bytes and order: the same certificates in a different order are
        // parsed again.
        if (keptVirtual_ && keptVirtual_->certificates == certificates)
            return keptVirtual_->parsed;
    }
    // Parsing runs outside the lock, so two threads can both parse, and the later store wins.
    for (const Bytes& der : certificates) {
        // Empty entries are skipped. Parsed entries carry the token id "virtual".
        if (!der.empty())
            result.push_back(X509CertificateParser::parse(der, "virtual"));
    }
    std::lock_guard lock(keptMutex_);
    keptVirtual_ = KeptVirtual { std::move(certificates), result };
    return result;
}

std::vector<CertificateInfo> CertificateService::mergedWithVirtual(std::vector<CertificateInfo> certificates) const
{
    const std::vector<CertificateInfo> virtualOnes = getVirtualCertificates();
    if (virtualOnes.empty())
        return certificates;
    std::set<std::string> thumbprints;
    for (const CertificateInfo& info : virtualOnes)
        thumbprints.insert(normalizedThumbprint(info.thumbprint));
    // Every listed certificate whose normalized thumbprint equals any virtual one is removed,
    // including duplicates.
    std::erase_if(certificates,
        [&](const CertificateInfo& info) { return thumbprints.count(normalizedThumbprint(info.thumbprint)) > 0; });
    return certificates;
}

CertificateInfo CertificateService::certificateDetails(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    AppLogger::shared().info("Getting certificate details for object: " + std::to_string(object));
    try {
        // The catch below wraps every failure, the invalidData thrown for a missing value
        // included, so a value-less object surfaces as sessionError with the text "Session error:
        // Invalid certificate data".
        const PKCS11AttributeMap values = manager_.getObjectAttributes(session, object, certificateAttributeList());
        const auto value = values.find(CKA_VALUE);
        if (value == values.end())
            throw CertificateServiceError::invalidData();
        return X509CertificateParser::parse(value->second, "");
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Failed to get certificate details: ") + error.what());
        throw CertificateServiceError::sessionError(error.what());
    }
}

} // namespace orvo
