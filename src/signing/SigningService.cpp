/*
 * Signs with the PFX files kept in local storage. It picks a file by thumbprint (or else the
 * active or first usable one), opens it, and makes a CMS or a raw signature with the key it holds.
 * openPFX decides how a file's key is reached: an identity OpenSSL loaded in-process (openSSLKey),
 * the key row's own reader, as for O'z DSt (ownReader), or the external openssl program, used when
 * the library could not read the file (program) or read it without a usable key (none). signerFor
 * turns the first two kinds into SignatureAlgorithm objects, and signCMSWithKeptFile caches these
 * per thumbprint, dropping the whole cache whenever the storage revision changes. Failures reach
 * callers as PKCS11Error, KeptKeyError (password refused or file unreadable) or
 * NamedDigestMissing.
 */
#include "signing/SigningService.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "core/Log.h"
#include "signing/CMSBuilder.h"
#include "signing/SignatureAlgorithm.h"
#include "signing/SigningSupport.h"
#include "signing/X509CertificateParser.h"
#include "store/LocalPFXStorage.h"
#include "token/PKCS11Error.h"

#include <algorithm>
#include <array>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace orvo
{

using namespace SigningSupport;

KeptKeyError KeptKeyError::fromStatus(std::int32_t status)
{
    // Only the reader's authentication-failed status means a wrong password; every other status,
    // including 0 for an error that carried none, is reported as unreadable.
    Log::debug("  ❌ kept PFX not opened, reader status " + std::to_string(status));
    return KeptKeyError(status == PFXImportError::statusAuthFailed ? passwordRefused : unreadable);
}

namespace
{

std::string joined(const std::vector<std::string>& items)
{
    // Items are joined with ", " and no trailing separator; an empty list gives an empty string.
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The CMS of a signer; whatever it throws reaches the caller as a PKCS11Error, but for a request
// whose named digests the key does not sign (NamedDigestMissing).
Bytes signWith(const SignatureAlgorithm& signer, const Bytes& data, CMSContent detached, Bytes* givenUp = nullptr)
{
    try {
        // With givenUp, the content is moved into the rvalue overload, which builds an attached
        // CMS in that buffer. Callers pass the same vector as data, so data must not be read after
        // this call.
        Bytes cms
            = givenUp ? orvo::signCMS(signer, std::move(*givenUp), detached) : orvo::signCMS(signer, data, detached);
        Log::debug("✅ Created " + std::string(signer.algorithm().name) + " CMS signature: " + std::to_string(cms.size())
            + " bytes");
        return cms;
    } catch (const PKCS11Error&) {
        throw;
    } catch (const NamedDigestMissing&) {
        throw; // the request's fault, in its own words
    } catch (const std::exception& error) {
        throw PKCS11Error::unknown(error.what());
    }
}

} // namespace

SigningService::SigningService(LocalPFXStorage& storage)
    : SigningService(storage, Options {})
{
}

// openssl_ is initialized from the member options_, since the parameter has been moved from by
// then. This relies on options_ being declared before openssl_.
SigningService::SigningService(LocalPFXStorage& storage, Options options)
    : storage_(storage)
    , options_(std::move(options))
    , openssl_(options_.openssl)
{
}

SigningService::~SigningService() = default;

Bytes SigningService::sha256Hash(const Bytes& data)
{
    return digest(data, EVP_sha256());
}

Bytes SigningService::sha1Hash(const Bytes& data)
{
    return digest(data, EVP_sha1());
}

std::string SigningService::thumbprintOf(const Bytes& certificateDER)
{
    // A thumbprint is the uppercase hex of the certificate DER's SHA-1, so 20 bytes give 40
    // characters.
    const Bytes hash = sha1Hash(certificateDER);
    return upperHexString(hash.data(), hash.size());
}

SigningService::Hash SigningService::hashForMechanism(std::string_view mechanism)
{
    // Dashes are dropped and letters uppercased, so "sha-256WithRSA" and "SHA256withRSA" both
    // become "SHA256WITHRSA" and match by substring.
    std::string name;
    for (const char c : mechanism) {
        if (c != '-')
            name.push_back(asciiUpper(c));
    }
    static constexpr std::array<std::pair<std::string_view, Hash>, 5> names { {
        { "SHA512", Hash::sha512 },
        { "SHA384", Hash::sha384 },
        { "SHA256", Hash::sha256 },
        { "SHA224", Hash::sha224 },
        { "SHA1", Hash::sha1 },
    } };
    // The first table entry found anywhere in the name wins; for example, "SHA-384withRSA" becomes
    // "SHA384WITHRSA" and returns sha384.
    for (const auto& [text, hash] : names) {
        if (name.find(text) != std::string::npos)
            return hash;
    }
    // A mechanism that names a hash outside the table is refused; one that names no hash gets
    // SHA-256.
    if (SigningSupport::namesAHash(mechanism))
        throw PKCS11Error::unknown("Unsupported hash in mechanism " + std::string(mechanism));
    return Hash::sha256;
}

PFXImport::Contents SigningService::importPFX(const Bytes& pfxData, std::string_view password) const
{
    // When the importPFX option is set, it replaces PFXImport::load for openPFX's in-process read.
    return options_.importPFX ? options_.importPFX(pfxData, password) : PFXImport::load(pfxData, password);
}

bool SigningService::maySign(const PFXInfo& file, const VirtualTokenGrant* grant)
{
    // A pending file never signs. With a grant, only the file whose thumbprint equals the grant's
    // normalized one may sign, virtual-token or not; without a grant, virtual-token files are
    // excluded.
    if (file.pending)
        return false;
    if (grant)
        return normalizedThumbprint(grant->thumbprint) == file.thumbprint;
    return !file.virtualToken;
}

std::vector<std::string> SigningService::usableThumbprints(const VirtualTokenGrant* grant) const
{
    // The same rule filters storage's list, so this list and usableFile agree on which files may
    // sign.
    return storage_.thumbprints([grant](const PFXInfo& file) { return maySign(file, grant); });
}

std::optional<PFXInfo> SigningService::usableFile(const std::string& thumbprint, const VirtualTokenGrant* grant) const
{
    std::optional<PFXInfo> file = storage_.getPFX(thumbprint);
    if (!file || !maySign(*file, grant))
        return std::nullopt;
    return file;
}

std::string SigningService::chooseThumbprint(
    const std::optional<std::string>& requested, const VirtualTokenGrant* grant) const
{
    const std::vector<std::string> kept = usableThumbprints(grant);
    // A requested thumbprint is normalized and must be among the usable ones; it is never replaced
    // by the active or first file.
    if (requested && !requested->empty()) {
        const std::string normal = normalizedThumbprint(*requested);
        if (std::find(kept.begin(), kept.end(), normal) == kept.end())
            throw PKCS11Error::unknown(
                "No PFX found with thumbprint '" + normal + "'. Available thumbprints: [" + joined(kept) + "]");
        return normal;
    }
    if (kept.empty())
        throw PKCS11Error::unknown("No PFX available for CMS signing. Please import a PFX file first.");
    // Several kept files and no selector: the active certificate's, else a stable first.
    if (options_.activeThumbprint) {
        // The active thumbprint is used only when the callback returns a non-empty one that is
        // also usable; otherwise the first entry of storage's list is taken.
        if (const auto active = options_.activeThumbprint(); active && !active->empty()) {
            const std::string normal = normalizedThumbprint(*active);
            if (std::find(kept.begin(), kept.end(), normal) != kept.end())
                return normal;
        }
    }
    return kept.front();
}

std::shared_ptr<const SignatureAlgorithm> SigningService::cachedSigner(
    const std::string& thumbprint, std::uint64_t revision)
{
    // Under the mutex, the caller's revision is compared with the cached one. When storage has
    // moved on, every cached signer is dropped and the new revision adopted, so a signer is only
    // returned for the revision it was stored under.
    std::lock_guard guard(cacheMutex_);
    if (cacheRevision_ != revision) {
        cache_.clear();
        cacheRevision_ = revision;
    }
    const auto it = cache_.find(thumbprint);
    return it == cache_.end() ? nullptr : it->second;
}

void SigningService::forgetLoadedKeys()
{
    std::lock_guard guard(cacheMutex_);
    // Setting the revision to all ones means a load already under way finds a different revision
    // when it comes to store its signer, so it is not cached; the next cachedSigner call adopts a
    // real revision.
    cache_.clear();
    // A key being decoded now is not kept either.
    cacheRevision_ = ~std::uint64_t(0);
}

Bytes SigningService::signCMS(
    const Bytes& data, CMSContent detached, const std::optional<std::string>& certificateThumbprint)
{
    return signCMSWithKeptFile(data, detached, certificateThumbprint, nullptr);
}

Bytes SigningService::signCMS(
    Bytes&& data, CMSContent detached, const std::optional<std::string>& certificateThumbprint)
{
    // The buffer is passed both as the content and as givenUp, so an attached CMS can be built in
    // it; the openssl program path still reads it only as const data.
    return signCMSWithKeptFile(data, detached, certificateThumbprint, nullptr, &data);
}

Bytes SigningService::signCMS(const Bytes& data, CMSContent detached, const VirtualTokenGrant& grant)
{
    // An empty grant thumbprint is refused up front with the not-found message. Otherwise
    // chooseThumbprint would treat it as no selector, find no file matching the grant, and report
    // that no PFX is available.
    if (normalizedThumbprint(grant.thumbprint).empty())
        throw PKCS11Error::unknown("No PFX found with thumbprint ''. Available thumbprints: []");
    return signCMSWithKeptFile(data, detached, grant.thumbprint, &grant);
}

Bytes SigningService::signCMSWithKeptFile(const Bytes& data, CMSContent detached,
    const std::optional<std::string>& certificateThumbprint, const VirtualTokenGrant* grant, Bytes* givenUp)
{
    // Read before the entry: a change in between only makes the next call load it again, and a
    // key is cached only for the revision whose file the rule allowed.
    const std::uint64_t revision = storage_.revision();
    // Throws unless the thumbprint is usable under this grant, so the cache is never consulted for
    // a file the rule forbids.
    const std::string thumbprint = chooseThumbprint(certificateThumbprint, grant);

    std::shared_ptr<const SignatureAlgorithm> signer = cachedSigner(thumbprint, revision);
    if (!signer) {
        // The file is read again under the same rule, since it may have been removed or changed
        // since chooseThumbprint listed it.
        const std::optional<PFXInfo> info = usableFile(thumbprint, grant);
        if (!info)
            throw PKCS11Error::unknown("No PFX found with thumbprint '" + thumbprint + "'. Available thumbprints: ["
                + joined(usableThumbprints(grant)) + "]");
        const OpenedPFX opened = openPFX(info->data, info->password);
        // Keys reached only through the openssl program are never cached, so each call runs it
        // again. Any failure, including the lack of a key row, is reported through the in-process
        // reader's status.
        if (opened.kind == KeyKind::program || opened.kind == KeyKind::none) {
            try {
                requireProgramKey(opened);
                return signCMSUsingOpenSSL(info->data, info->password, data, detached, opened.algorithm);
            } catch (const std::exception& error) {
                Log::debug(std::string("  ❌ openssl CMS fallback failed: ") + error.what());
                throw KeptKeyError::fromStatus(opened.status);
            }
        }
        // A key OpenSSL opened was checked against its certificate there and then; a key the row
        // reads itself is checked as it is read, and a file it cannot read is the user's to mend.
        try {
            signer = signerFor(info->data, opened, std::nullopt);
        } catch (const std::exception& error) {
            // A key OpenSSL opened keeps its own error, such as a key not matching its certificate
            // or a row that is not RSA; an own-reader failure becomes KeptKeyError.
            if (opened.kind == KeyKind::openSSLKey)
                throw;
            Log::debug(std::string("  ❌ PFX key not read: ") + error.what());
            throw KeptKeyError::fromStatus(opened.status);
        }
        // The signer is stored only if neither a revision change nor forgetLoadedKeys happened
        // since the revision was read; this call uses it either way.
        std::lock_guard guard(cacheMutex_);
        if (cacheRevision_ == revision)
            cache_[thumbprint] = signer;
    }
    // Signing happens outside the mutex; the shared_ptr keeps the signer alive even if the cache
    // is cleared meanwhile.
    return signWith(*signer, data, detached, givenUp);
}

Bytes SigningService::signUsingLocalPFXStorage(
    const Bytes& data, std::string_view mechanism, const std::optional<std::string>& certificateThumbprint)
{
    // The result is discarded; the call only refuses an unsupported hash before any file is
    // opened.
    hashForMechanism(mechanism);
    SigningSupport::requireRawInput(mechanism, data);
    const std::vector<std::string> kept = usableThumbprints(nullptr);
    Log::debug("📂 Found " + std::to_string(kept.size()) + " locally stored PFX file(s)");
    // One kept file's signature; a failure is logged and left to the caller.
    const auto signWith = [&](const PFXInfo& info) -> std::optional<Bytes> {
        try {
            // Any std::exception becomes none, so the loop below can try the next file; in the
            // thumbprint branch it turns into that branch's generic failure.
            Bytes signature = signWithPFXData(info.data, info.password, data, mechanism);
            Log::debug("✅ Successfully signed using local PFX storage");
            return signature;
        } catch (const std::exception& error) {
            Log::debug(std::string("  ❌ ") + error.what());
            return std::nullopt;
        }
    };

    if (certificateThumbprint && !certificateThumbprint->empty()) {
        const std::string normal = normalizedThumbprint(*certificateThumbprint);
        Log::debug("🔍 Looking for specific PFX with thumbprint: " + normal);
        // A named file that exists but may not sign, because it is pending or virtual-token, is
        // reported as not found.
        const std::optional<PFXInfo> info = usableFile(normal, nullptr);
        if (!info)
            throw PKCS11Error::unknown(
                "No PFX found with thumbprint '" + normal + "'. Available: [" + joined(kept) + "]");
        Log::debug("  🔑 Found matching PFX for certificate: " + normal);
        if (std::optional<Bytes> signature = signWith(*info))
            return std::move(*signature);
        throw PKCS11Error::unknown("Found PFX for thumbprint " + normal + " but signing failed");
    }

    // No selector: the active certificate first, then the others in thumbprint order.
    std::vector<std::string> order = kept;
    if (!order.empty()) {
        // stable_partition moves only the chosen thumbprint to the front and keeps the rest in
        // storage's order; for example, [A, B, C] with B chosen becomes [B, A, C].
        const std::string first = chooseThumbprint(std::nullopt, nullptr);
        std::stable_partition(order.begin(), order.end(), [&](const std::string& key) { return key == first; });
    }
    for (const std::string& key : order) {
        // A file gone since the list was read is skipped instead of failing the request.
        const std::optional<PFXInfo> info = usableFile(key, nullptr);
        if (!info)
            continue;
        Log::debug("  🔑 Trying PFX for certificate: " + key);
        if (std::optional<Bytes> signature = signWith(*info))
            return std::move(*signature);
    }
    // Also reached when no file is usable at all.
    throw PKCS11Error::unknown("Could not sign with any locally stored PFX");
}

Bytes SigningService::signWithPFXData(
    const Bytes& pfxData, const std::string& password, const Bytes& data, std::string_view mechanism)
{
    Log::debug("  🔐 Attempting to sign with PFX");
    // Called only for its check, so an unsupported hash fails before openPFX does any work on the
    // file.
    hashForMechanism(mechanism);
    return signRawWith(pfxData, openPFX(pfxData, password), data, mechanism);
}

Bytes SigningService::signWithPFXDataVerifyingThumbprint(const Bytes& pfxData, const std::string& password,
    const Bytes& data, std::string_view mechanism, const std::optional<std::string>& expectedThumbprint)
{
    std::string heavy, light;
    // Sixty copies of a box-drawing character; the two lines only frame the request in the debug
    // log.
    for (int i = 0; i < 60; ++i) {
        heavy += "═";
        light += "─";
    }
    Log::debug(heavy);
    Log::debug("📋 SIGNING REQUEST");
    Log::debug(heavy);
    Log::debug(
        "  Expected thumbprint:", expectedThumbprint && !expectedThumbprint->empty() ? *expectedThumbprint : "any");
    Log::debug("  PFX size:", pfxData.size(), "bytes; data size:", data.size(), "bytes");
    Log::debug("  Mechanism:", std::string(mechanism));
    Log::debug(light);
    hashForMechanism(mechanism);
    return signRawWith(pfxData, openPFX(pfxData, password), data, mechanism, expectedThumbprint);
}

SigningService::OpenedPFX SigningService::openPFX(const Bytes& pfxData, const std::string& password, bool withProgram)
{
    // The password is kept in the result, because the openssl program and the rows' readers open
    // the file again with it.
    OpenedPFX opened { password };
    bool readInProcess = false;
    try {
        PFXImport::Contents contents = importPFX(pfxData, password);
        // Set once the import returns, whatever it found. It separates a file the library read
        // without a usable key (none) from one it could not read at all (program).
        readInProcess = true;
        // An identity is kept only with both a private key and a certificate; otherwise only the
        // certificate is taken.
        if (contents.identity && contents.identity->privateKey && contents.identity->certificate) {
            opened.certificate = certificateDER(contents.identity->certificate.get());
            opened.identity = std::move(contents.identity);
        } else {
            // A key OpenSSL does not know (O'z DSt) leaves the file with a certificate alone.
            opened.certificate = certificateDER(contents.certificate.get());
        }
    } catch (const PFXImportError& error) {
        // The reader's status is kept only for an importFailed error; any other import error
        // leaves 0, which fromStatus reports as unreadable.
        opened.status = error.code() == PFXImportError::Code::importFailed ? error.status() : 0;
        Log::debug(std::string("  ❌ PFX not read in-process: ") + error.what());
    } catch (const std::exception& error) {
        Log::debug(std::string("  ❌ PFX not read in-process: ") + error.what());
    }
    // Only a DER SEQUENCE can be a PKCS#12 file: anything else is not worth an openssl run.
    if (opened.certificate.empty() && withProgram && !pfxData.empty() && pfxData.front() == 0x30) {
        // The certificate the openssl program extracts serves to find the key row; the key itself
        // stays unread in-process.
        if (std::optional<Bytes> certificate = extractCertificateFromPFX(pfxData, password))
            opened.certificate = std::move(*certificate);
    }
    // The certificate, however it was found, selects the key's row from options_.keys.
    opened.algorithm = keyAlgorithmOfCertificate(options_.keys, opened.certificate);
    const KeyAlgorithm* row = opened.algorithm;
    // An OpenSSL identity wins over a row's own reader. That reader is used only when the row has
    // both readsPFX and fromPFX and readsPFX accepts this certificate.
    if (opened.identity)
        opened.kind = KeyKind::openSSLKey;
    else if (row && row->readsPFX && row->fromPFX && row->readsPFX(opened.certificate))
        opened.kind = KeyKind::ownReader;
    else
        opened.kind = readInProcess ? KeyKind::none : KeyKind::program;
    return opened;
}

std::unique_ptr<SignatureAlgorithm> SigningService::signerFor(
    const Bytes& pfxData, const OpenedPFX& opened, const std::optional<std::string>& expectedThumbprint)
{
    const KeyAlgorithm* row = opened.algorithm;
    switch (opened.kind) {
    case KeyKind::openSSLKey:
        // The thumbprint vouches for the certificate; the key must be that certificate's.
        requireMatchingKey(*opened.identity);
        // RSA is the one key OpenSSL opens that the agent's table signs with.
        if (!row || !row->fromPFX || row->readsPFX)
            throw PKCS11Error::unknown("Failed to sign data: the key is not an RSA key");
        // The row builds the signer from the file bytes, password, certificate and the key OpenSSL
        // opened, together with the thumbprint to expect, if any.
        return row->fromPFX({ *row, *this, pfxData, opened.password, opened.certificate, opened.identity->privateKey,
            expectedThumbprint });
    case KeyKind::ownReader:
        // An own-reader row gets no OpenSSL key and reads the key from pfxData itself.
        return row->fromPFX({ *row, *this, pfxData, opened.password, opened.certificate, {}, expectedThumbprint });
    case KeyKind::program:
    case KeyKind::none:
        break;
    }
    // program and none give nullptr, so callers must test the result or rule out those kinds
    // first, as signCMSWithKeptFile does.
    return nullptr;
}

void SigningService::requireProgramKey(const OpenedPFX& opened)
{
    // Only a missing key row is refused here; whether the openssl program can use the key is
    // learned when it runs.
    if (!opened.algorithm)
        throw PKCS11Error::unknown("The key of this PFX is of no algorithm the agent signs with");
}

Bytes SigningService::signRawWith(const Bytes& pfxData, const OpenedPFX& opened, const Bytes& data,
    std::string_view mechanism, const std::optional<std::string>& expectedThumbprint)
{
    const Hash hash = hashForMechanism(mechanism);
    // Raw RSA signs the DigestInfo as a token's CKM_RSA_PKCS does, never a hash of it.
    const bool raw = SigningSupport::isRawRSA(mechanism);
    // Input checks come before any key is used, so a bad request fails the same way whatever the
    // file holds.
    SigningSupport::requireRawInput(mechanism, data);
    const std::string expected
        = expectedThumbprint && !expectedThumbprint->empty() ? normalizedThumbprint(*expectedThumbprint) : "";
    if (opened.kind == KeyKind::openSSLKey) {
        // The thumbprint is checked against the certificate read in-process before the key signs,
        // so a different file never signs under the expected thumbprint.
        const std::string computed = thumbprintOf(opened.certificate);
        Log::debug("  📜 Certificate thumbprint in PFX: " + computed);
        requireThumbprint(expected, computed);
        // The thumbprint vouches for the certificate; the key must be that certificate's. Raw
        // signatures are RSA's alone (the mechanisms' allow-list), made with the key OpenSSL opened.
        requireMatchingKey(*opened.identity);
        // Raw RSA signs data as an already built DigestInfo; other mechanisms hash it with the
        // mechanism's hash first.
        if (raw)
            return SigningSupport::signDigestInfo(opened.identity->privateKey.get(), data);
        return signRaw(opened.identity->privateKey.get(), data, hash);
    }
    if (opened.kind == KeyKind::ownReader) {
        // Own-reader keys only produce a CMS: a raw request is refused, and any other mechanism
        // returns an attached CMS instead of a bare signature.
        if (raw)
            throw PKCS11Error::unknown("RSA_PKCS needs an RSA key");
        Log::debug("  🔐 " + std::string(opened.algorithm->name) + " key: an attached CMS");
        return signWith(*signerFor(pfxData, opened, expectedThumbprint), data, false);
    }
    try {
        requireProgramKey(opened);
        // With an expected thumbprint, the program path checks it too; without one, whatever
        // certificate the file holds signs.
        Bytes signature = !expected.empty()
            ? signWithPFXUsingOpenSSLVerifyingThumbprint(
                pfxData, opened.password, data, mechanism, expectedThumbprint, opened.algorithm)
            : signWithPFXUsingOpenSSL(pfxData, opened.password, data, mechanism, opened.algorithm);
        Log::debug("  ✅ Successfully signed using openssl fallback");
        return signature;
    } catch (const PKCS11Error& error) {
        // A wrong certificate is the answer, not an import problem.
        if (isThumbprintMismatch(error))
            throw;
        Log::debug(std::string("  ❌ ") + error.what());
    } catch (const std::exception& error) {
        Log::debug(std::string("  ❌ ") + error.what());
    }
    // Every other failure, a missing row included, is reported through the in-process reader's
    // status, so a refused password shows as such.
    throw KeptKeyError::fromStatus(opened.status);
}

Bytes SigningService::signCMSWith(const Bytes& pfxData, const OpenedPFX& opened, const Bytes& data, CMSContent detached)
{
    // The certificate's own thumbprint is passed as the one to expect. Kinds without a signer fall
    // through to the openssl program, which needs a key row.
    if (const std::unique_ptr<SignatureAlgorithm> signer = signerFor(pfxData, opened, thumbprintOf(opened.certificate)))
        return signWith(*signer, data, detached);
    requireProgramKey(opened);
    return signCMSUsingOpenSSL(pfxData, opened.password, data, detached, opened.algorithm);
}

Bytes SigningService::signCMSUsingOrvoLib(const Bytes& pfxData, const std::string& password, const Bytes& data,
    CMSContent detached, const std::optional<std::string>& expectedThumbprint)
{
    const OpenedPFX opened = openPFX(pfxData, password);
    // Only a file whose key the row reads itself is accepted; a key OpenSSL or the program would
    // handle gets noOzDStPublicKey's error.
    if (opened.kind != KeyKind::ownReader)
        throw noOzDStPublicKey();
    // The signer is built afresh for each call and is not cached.
    return signWith(*signerFor(pfxData, opened, expectedThumbprint), data, detached);
}

} // namespace orvo
