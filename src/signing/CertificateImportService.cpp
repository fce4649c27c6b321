/*
 * Puts certificates and PKCS#12 (PFX) files onto a PKCS#11 token and keeps PFX files that can sign
 * in local storage. importCertificate picks a reader by file extension; importPfxToToken decodes
 * base64 and tries several passwords. Both reach importCertificateToToken, which borrows the
 * CKA_ID of a matching RSA private key or falls back to the certificate's SHA-1. It writes the new
 * object before removing older ones with that ID. A PFX that signs needs the installation key
 * before anything is written, and each import checks its preconditions before touching the token.
 * A failed PFX import removes the data object it created. Failures surface as
 * CertificateImportError, whose kind names the cause and whose what() carries a fixed prefix plus
 * the message.
 */
#include "signing/CertificateImportService.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "crypto/containers/DERReader.h"
#include "crypto/containers/PFXImport.h"
#include "crypto/containers/StoredPFXPasswords.h"
#include "platform/AppConfig.h"
#include "signing/OzDStCMS.h"
#include "signing/SigningService.h"
#include "signing/SigningSupport.h"
#include "signing/TokenLabel.h"
#include "signing/TokenObjects.h"
#include "signing/X509CertificateParser.h"
#include "store/LocalPFXStorage.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace orvo
{

namespace
{

// A null handle means the bytes do not parse as a certificate from their start; bytes after the
// certificate are not looked at. Callers use this both as a validity test and to reach the
// subject.
X509Handle readCertificate(const Bytes& der)
{
    const unsigned char* cursor = der.data();
    return X509Handle(d2i_X509(nullptr, &cursor, long(der.size())));
}

// Why none of the passwords opened the file as a certificate (with or without its key): data
// that is not a PKCS#12 at all, a file that opens but holds no certificate, or a wrong password.
CertificateImportError unopenedPFX(const Bytes& pfx, const std::vector<std::string>& passwords)
{
    // Our in-process reader reads the certificates of O'z DSt files too, so its verdict stands for them.
    const unsigned char* cursor = pfx.data();
    // Empty input skips the parse, and the length is clamped to LONG_MAX because d2i takes a long.
    const PKCS12Handle structure(
        pfx.empty() ? nullptr : d2i_PKCS12(nullptr, &cursor, long(std::min<std::size_t>(pfx.size(), LONG_MAX))));
    // A failed parse queues OpenSSL errors; clearing them keeps them from reaching the next
    // OpenSSL caller on this thread.
    ERR_clear_error();
    // The whole input must be one PKCS#12 structure, so trailing bytes make it invalidFormat
    // rather than a password problem.
    if (!structure || cursor != pfx.data() + pfx.size())
        return CertificateImportError::invalidFormat("The data is not a PKCS#12 (PFX) file");
    // The first password whose load names a content problem decides the error. Any other failure,
    // such as a wrong password, moves on to the next one.
    for (const std::string& password : passwords) {
        try {
            PFXImport::load(pfx, password);
        } catch (const PFXImportError& error) {
            if (error.code() == PFXImportError::Code::noIdentityOrCertificate)
                return CertificateImportError::invalidFormat("The PFX holds a private key but no certificate");
            if (error.code() == PFXImportError::Code::noItems)
                return CertificateImportError::invalidFormat("The PFX holds no certificate and no private key");
        } catch (const std::exception&) {
        }
    }
    // Reached when no password revealed a content problem, including when the list is empty.
    return CertificateImportError::decryptionFailed("Failed to decrypt PFX with any known password");
}

// Logs only the length, so the password itself never reaches the log.
std::string describePassword(const std::string& password)
{
    return password.empty() ? "(empty)" : "(" + std::to_string(password.size()) + " chars)";
}

Bytes readFile(const std::filesystem::path& file)
{
    // The error_code form of exists does not throw; a failure to stat counts as not found.
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        throw CertificateImportError::fileNotFound(file.string());
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw CertificateImportError::readError(file.string());
    // The extra parentheses keep this a variable rather than a function declaration. Reading to
    // the end sets eof, so only bad() marks a read failure.
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad())
        throw CertificateImportError::readError(file.string());
    return bytes;
}

// What a certificate's label on the token is when nobody gave one: its common name, else its subject.
std::string subjectSummary(const Bytes& certificate)
{
    // Unparseable bytes give "Unknown"; a parsed certificate with an empty id gives "Certificate".
    if (!readCertificate(certificate))
        return "Unknown";
    const std::string summary = X509CertificateParser::parse(certificate, "").id;
    return summary.empty() ? "Certificate" : summary;
}

// The subject Name as the certificate encodes it; the whole certificate when it cannot be read.
Bytes subjectOf(const Bytes& certificate)
{
    // Without a parsed certificate, the raw bytes stand in for CKA_SUBJECT so that the template
    // stays complete.
    const X509Handle parsed = readCertificate(certificate);
    if (!parsed)
        return certificate;
    // i2d allocates the buffer, which is copied and then released with OPENSSL_free.
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(parsed.get()), &out);
    if (length <= 0)
        return certificate;
    Bytes subject(out, out + length);
    OPENSSL_free(out);
    return subject;
}

// Only base64 alphabet characters pass; whitespace or line breaks reject the input before any
// decoding is attempted.
bool strictBase64(std::string_view text)
{
    return std::all_of(
        text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '='; });
}

} // namespace

// what() holds prefix plus message, while message_ keeps the message alone for callers that add
// their own wording.
CertificateImportError::CertificateImportError(Kind kind, const std::string& prefix, std::string message)
    : std::runtime_error(prefix + message)
    , kind_(kind)
    , message_(std::move(message))
{
}

CertificateImportError CertificateImportError::unsupportedFormat(const std::string& message)
{
    return { Kind::unsupportedFormat, "Unsupported certificate format: ", message };
}

CertificateImportError CertificateImportError::invalidFormat(const std::string& message)
{
    return { Kind::invalidFormat, "Invalid certificate format: ", message };
}

CertificateImportError CertificateImportError::decryptionFailed(const std::string& message)
{
    return { Kind::decryptionFailed, "Failed to decrypt certificate: ", message };
}

CertificateImportError CertificateImportError::pkcs11Error(const std::string& message)
{
    return { Kind::pkcs11Error, "PKCS#11 error: ", message };
}

CertificateImportError CertificateImportError::fileNotFound(const std::string& message)
{
    return { Kind::fileNotFound, "File not found: ", message };
}

CertificateImportError CertificateImportError::readError(const std::string& message)
{
    return { Kind::readError, "Failed to read file: ", message };
}

CertificateImportService::CertificateImportService(
    PKCS11Manager& manager, SigningService& software, LocalPFXStorage& storage)
    : manager_(manager)
    , software_(software)
    , storage_(storage)
{
}

// Only the first certificate block is converted; any later blocks in the file are ignored.
Bytes CertificateImportService::convertPEMtoDER(const Bytes& pemData)
{
    const std::string_view text(reinterpret_cast<const char*>(pemData.data()), pemData.size());
    if (!isValidUtf8(text))
        throw CertificateImportError::invalidFormat("Invalid PEM encoding");
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    const std::size_t start = text.find(begin);
    // END is searched only after BEGIN, so an END that comes earlier does not match. When BEGIN is
    // missing, stop stays npos, which avoids npos arithmetic.
    const std::size_t stop = start == std::string_view::npos ? start : text.find(end, start + begin.size());
    if (start == std::string_view::npos || stop == std::string_view::npos)
        throw CertificateImportError::invalidFormat("Invalid PEM format");
    // The span strictly between the markers: its length is stop minus start minus the BEGIN
    // marker's 27 characters.
    const std::optional<Bytes> der = base64Data(text.substr(start + begin.size(), stop - start - begin.size()));
    // A block with nothing between its markers decodes to no bytes and is refused.
    if (!der || der->empty())
        throw CertificateImportError::invalidFormat("Failed to decode base64 content");
    return *der;
}

CK_OBJECT_HANDLE CertificateImportService::importCertificate(const std::filesystem::path& file,
    CK_SESSION_HANDLE session, const std::optional<std::string>& label, const std::optional<std::string>& password)
{
    // The leading dot is dropped and the case folded, so "cert.PEM" gives "pem". A file without an
    // extension gives "" and ends in unsupportedFormat.
    std::string extension = file.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    extension = asciiLowercased(extension);

    Bytes certificate;
    Bytes pfx;
    std::optional<TokenObjects::OpenedPFX> opened;
    if (extension == "pem") {
        certificate = convertPEMtoDER(readFile(file));
    } else if (extension == "der" || extension == "cer" || extension == "crt") {
        certificate = readFile(file);
    } else if (extension == "p12" || extension == "pfx") {
        pfx = readFile(file);
        // A file import tries exactly one password, with a missing one taken as empty.
        opened = TokenObjects::openPFX(software_, pfx, { password.value_or("") });
        // openPFX only says it failed; unopenedPFX works out why, so the caller hears the format
        // problem or the decryption failure.
        if (!opened)
            throw unopenedPFX(pfx, { password.value_or("") });
        certificate = opened->certificate;
    } else {
        throw CertificateImportError::unsupportedFormat("Format ." + extension + " not supported");
    }

    // Without a label the file stem is used, so "cert.p12" gives "cert".
    const std::string name = label.value_or(file.stem().string());
    // Checked for every format, including the certificate taken out of a PFX.
    if (!readCertificate(certificate))
        throw CertificateImportError::invalidFormat("Invalid certificate data");
    Log::debug("✓ Certificate subject: " + subjectSummary(certificate));
    Log::debug("📄 Importing certificate: " + name);

    // A file whose key OpenSSL opened, or one only openssl or the GOST engine can use, can sign;
    // it is kept sealed under the installation key, so that key is had before the token is written.
    const bool keep = opened && opened->kind != TokenObjects::PFXKeyKind::none;
    // Asked for before the token write, so a missing installation key fails the import with the
    // token untouched.
    if (keep)
        storage_.requireInstallationKey();
    const CK_OBJECT_HANDLE handle = importCertificateToToken(certificate, session, name);
    Log::debug("✅ Certificate imported successfully with handle: " + std::to_string(handle));

    if (keep) {
        Log::debug("✓ Private key material available from PFX");
        const std::string thumbprint = SigningService::thumbprintOf(certificate);
        Log::debug("  📜 Certificate thumbprint: " + thumbprint);
        storage_.storePFX(pfx, opened->password, thumbprint, name, false, true);
        Log::debug("  💾 PFX stored in local storage for signing");
    } else if (opened) {
        Log::debug("⚠️ No private key material available");
    }
    return handle;
}

CK_OBJECT_HANDLE CertificateImportService::importPfxToToken(
    const std::string& pfxBase64, CK_SESSION_HANDLE session, const std::string& password, bool clearExisting)
{
    Log::debug("📦 Importing PFX to token");
    // The alphabet check runs first; base64Data yields nullopt for input it cannot decode.
    std::optional<Bytes> pfx = strictBase64(pfxBase64) ? base64Data(pfxBase64) : std::nullopt;
    if (!pfx)
        throw CertificateImportError::invalidFormat("Invalid base64 PFX data");
    Log::debug("  ✓ PFX data size: " + std::to_string(pfx->size()) + " bytes");
    // Only a warning: the password attempts below decide whether the data is a PFX.
    if (!pfx->empty() && pfx->front() != 0x30)
        Log::debug("  ⚠️ Warning: Data doesn't start with 0x30 (ASN.1 SEQUENCE), may not be valid PFX");

    // Order: stored passwords from configuration (non-empty only), then the given one, then the
    // empty one. Duplicates keep their first place, so stored {"a","b"} with "b" given gives
    // ["a","b",""].
    std::vector<std::string> candidates;
    const auto add = [&](const std::string& candidate) {
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
            candidates.push_back(candidate);
    };
    for (const std::string& candidate : StoredPFXPasswords::parse(AppConfig::storedPFXPasswords())) {
        if (!candidate.empty())
            add(candidate);
    }
    if (!password.empty())
        add(password);
    add(std::string());
    Log::debug("  🔑 Trying " + std::to_string(candidates.size()) + " password variants");

    const std::optional<TokenObjects::OpenedPFX> opened = TokenObjects::openPFX(software_, *pfx, candidates);
    if (!opened)
        throw unopenedPFX(*pfx, candidates);
    // opened->password records which candidate worked; it is passed to storePFX below.
    Log::debug("  ✅ PFX decrypted successfully with password " + describePassword(opened->password));

    // A file without its certificate's key would replace a kept PFX that signs with one that
    // cannot: refused before anything is written or replaced.
    requireKeyOfCertificate(*opened, *pfx);
    // The file is kept sealed under the installation key: refused before the token is written.
    storage_.requireInstallationKey();

    // The label comes from the certificate's subject, not from the caller.
    const std::string label = subjectSummary(opened->certificate);
    Log::debug("  ✓ Certificate label: " + label);
    // clearExisting changes only this log line; nothing is cleared here.
    if (clearExisting)
        Log::debug("  ℹ️ Existing objects are kept: only objects with the same CKA_ID are replaced");

    // A token that refuses the write is the import's own failure, told as such to the caller.
    // The data object written for this import goes again when its certificate cannot follow: a
    // failed import leaves the token as it was (one that was there before stays).
    CK_OBJECT_HANDLE dataObject = 0;
    // Tracks whether this import created the data object, so a rollback never destroys one that
    // was already on the token.
    bool dataObjectIsNew = false;
    try {
        // An identical PFX already on the token is reused and returned with created false.
        const auto [handle, created] = createDataObject(session, label, *pfx);
        dataObject = handle;
        dataObjectIsNew = created;
        Log::debug("  ✓ Created data object with handle: " + std::to_string(dataObject));
        const CK_OBJECT_HANDLE certificateObject = importCertificateToToken(opened->certificate, session, label);
        Log::debug("  ✓ Created certificate object with handle: " + std::to_string(certificateObject));
    } catch (const PKCS11Error& error) {
        // A failure while removing is only logged inside removeAfterFailedImport; the original
        // PKCS#11 error is what the caller gets.
        if (dataObjectIsNew)
            removeAfterFailedImport(session, dataObject);
        throw CertificateImportError::pkcs11Error(error.what());
    }

    const std::string thumbprint = SigningService::thumbprintOf(opened->certificate);
    Log::debug("  📜 Certificate thumbprint: " + thumbprint);
    storage_.storePFX(*pfx, opened->password, thumbprint, label, false, true);
    Log::debug("  💾 PFX stored in local storage for signing");
    Log::debug("✅ PFX imported to token successfully");
    // The handle returned is the data object's, not the certificate object's.
    return dataObject;
}

void CertificateImportService::requireKeyOfCertificate(const TokenObjects::OpenedPFX& opened, const Bytes& pfx)
{
    static const std::string noKey = "The PFX holds no private key for its certificate";
    // Keys OpenSSL opened are checked against the certificate; a PKCS11Error means no match, while
    // other exceptions pass through unchanged.
    if (opened.identity) {
        try {
            SigningSupport::requireMatchingKey(*opened.identity);
            return;
        } catch (const PKCS11Error& error) {
            Log::debug(std::string("  ❌ ") + error.what());
            throw CertificateImportError::invalidFormat(noKey);
        }
    }
    // O'z DSt keys are not read by OpenSSL: the key must sign for the certificate's public point.
    if (const auto point = OzDStCMS::extractPublicKeyFromCertificate(opened.certificate)) {
        try {
            // Any exception from the O'z DSt key check, not only a mismatch, ends in the same
            // noKey error below.
            Bytes key = software_.extractAndVerifyPrivateKey(pfx, opened.password, point->x, point->y);
            // Only the check matters, so the recovered key bytes are wiped at once.
            OPENSSL_cleanse(key.data(), key.size());
            return;
        } catch (const std::exception& error) {
            Log::debug(std::string("  ❌ ") + error.what());
        }
    }
    // Also reached when the certificate has neither an OpenSSL identity nor an O'z DSt public
    // point.
    throw CertificateImportError::invalidFormat(noKey);
}

std::vector<std::string> CertificateImportService::getExistingCertificateSerials(CK_SESSION_HANDLE session)
{
    Log::debug("📋 Getting existing certificate serial numbers");
    std::vector<std::string> serials;
    // At most 1024 certificate objects are read. Ones without a value, unparseable ones and ones
    // whose attributes fail are skipped.
    for (const CK_OBJECT_HANDLE handle : TokenObjects::find(manager_, session, CKO_CERTIFICATE, 1024)) {
        try {
            const PKCS11AttributeMap values = manager_.getObjectAttributes(session, handle, { CKA_VALUE });
            const auto value = values.find(CKA_VALUE);
            if (value == values.end())
                continue;
            const X509Handle certificate = readCertificate(value->second);
            if (!certificate)
                continue;
            unsigned char* out = nullptr;
            const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate.get()), &out);
            if (length <= 0)
                continue;
            // The content bytes as encoded (a leading zero kept), after the INTEGER's header.
            const Bytes integer(out, out + length);
            OPENSSL_free(out);
            // Element 0 is the INTEGER itself, and its value is the content after tag and length.
            // Serial 128 encodes as 02 02 00 80 and is listed as "0080".
            const auto element = DERReader::elementAt(std::span<const std::uint8_t>(integer.data(), integer.size()), 0);
            if (!element || element->value.empty())
                continue;
            serials.push_back(upperHexString(element->value.data(), element->value.size()));
        } catch (const PKCS11Error&) {
        }
    }
    Log::debug("  ✓ Found " + std::to_string(serials.size()) + " certificates");
    return serials;
}

std::pair<CK_OBJECT_HANDLE, bool> CertificateImportService::createDataObject(
    CK_SESSION_HANDLE session, const std::string& label, const Bytes& data)
{
    Log::debug("📝 Creating data object: " + label);
    // Duplicates are found by comparing whole PFX bytes against at most 1024 existing data
    // objects.
    for (const TokenObjects::DataObject& object : TokenObjects::dataObjects(manager_, session, 1024)) {
        if (object.value == data) {
            Log::debug("  ℹ️ The token already holds this PFX in object " + std::to_string(object.handle));
            return { object.handle, false };
        }
    }
    // Stored as a private, non-modifiable token object, with its label encoded by TokenLabel
    // rather than written as plain text.
    const CK_OBJECT_HANDLE handle = manager_.createObject(session,
        {
            PKCS11Attribute::ulong(CKA_CLASS, CKO_DATA),
            PKCS11Attribute::boolean(CKA_TOKEN, true),
            PKCS11Attribute::boolean(CKA_PRIVATE, true),
            PKCS11Attribute::boolean(CKA_MODIFIABLE, false),
            PKCS11Attribute { CKA_LABEL, TokenLabel::encodeForDataObject(label) },
            PKCS11Attribute { CKA_VALUE, data },
        });
    return { handle, true };
}

void CertificateImportService::removeAfterFailedImport(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    try {
        manager_.destroyObject(session, object);
        Log::debug("  ↩️ Removed data object " + std::to_string(object) + " of the failed import");
    } catch (const PKCS11Error& error) {
        // The import's own failure is what the caller hears; this one is only logged.
        Log::debug(std::string("  ⚠️ Could not remove the data object of the failed import: ") + error.what());
    }
}

std::optional<Bytes> CertificateImportService::idOfMatchingKey(CK_SESSION_HANDLE session, const Bytes& certificate)
{
    // Only RSA certificates have a modulus here; any other certificate gets no key ID and falls
    // back to the SHA-1 ID.
    const std::optional<Bytes> modulus = TokenObjects::rsaModulusOfCertificate(certificate);
    if (!modulus)
        return std::nullopt;
    // The first key with an equal modulus and a non-empty CKA_ID wins; a matching key with an
    // empty ID is passed over and the search goes on.
    for (const CK_OBJECT_HANDLE key : TokenObjects::find(manager_, session, CKO_PRIVATE_KEY, 1024)) {
        if (TokenObjects::keyModulus(manager_, session, key) != modulus)
            continue;
        const PKCS11AttributeMap values = manager_.getObjectAttributes(session, key, { CKA_ID });
        if (const auto id = values.find(CKA_ID); id != values.end() && !id->second.empty())
            return id->second;
    }
    return std::nullopt;
}

CK_OBJECT_HANDLE CertificateImportService::importCertificateToToken(
    const Bytes& certData, CK_SESSION_HANDLE session, const std::string& label)
{
    Log::debug("📌 Importing certificate to token: " + label + ", data size: " + std::to_string(certData.size()));
    const std::optional<Bytes> keyID = idOfMatchingKey(session, certData);
    // The SHA-1 of the certificate bytes makes the same certificate get the same ID again, so
    // re-importing it replaces the earlier object.
    const Bytes id = keyID ? *keyID : SigningService::sha1Hash(certData);
    if (keyID)
        Log::debug("  🔗 The certificate takes the CKA_ID of its private key: " + hexString(id));

    const CK_OBJECT_HANDLE handle = manager_.createObject(session,
        {
            PKCS11Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE),
            PKCS11Attribute::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
            PKCS11Attribute::boolean(CKA_TOKEN, true),
            PKCS11Attribute::boolean(CKA_PRIVATE, false),
            PKCS11Attribute::text(CKA_LABEL, label),
            PKCS11Attribute { CKA_SUBJECT, subjectOf(certData) },
            PKCS11Attribute { CKA_ID, id },
            PKCS11Attribute { CKA_VALUE, certData },
        });

    // Written first, replaced after: a failed write leaves the old certificate in place.
    PKCS11Template sameID = TokenObjects::ofClass(CKO_CERTIFICATE);
    sameID.push_back({ CKA_ID, id });
    // Every other certificate with this CKA_ID, up to 1024, is destroyed. A destroy that fails is
    // only logged, leaving both objects on the token.
    for (const CK_OBJECT_HANDLE older : manager_.findObjects(session, sameID, 1024)) {
        // The new object matches the template too and must survive.
        if (older == handle)
            continue;
        try {
            manager_.destroyObject(session, older);
            Log::debug("  ♻️ Replaced certificate object " + std::to_string(older) + " with the same CKA_ID");
        } catch (const PKCS11Error& error) {
            Log::debug(std::string("  ⚠️ Could not replace certificate object: ") + error.what());
        }
    }
    return handle;
}

} // namespace orvo
