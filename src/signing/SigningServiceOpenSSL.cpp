// The openssl command-line fallbacks of SigningService, for PKCS#12 files the in-process reader
// cannot open. Every run gets its own private folder, removed on every path.
#include "core/Log.h"
#include "signing/OzDStCMS.h"
#include "signing/SigningService.h"
#include "signing/SigningSupport.h"
#include "store/LocalPFXStorage.h"
#include "token/PKCS11Error.h"

namespace orvo
{

using namespace SigningSupport;

namespace
{

// Every pkcs12 run has these two arguments appended, naming the password source of OpenSSLCommand;
// the password itself is handed to run() separately.
const std::string passIn = "-passin";
const std::string passSource(OpenSSLCommand::passwordSource);

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// A missing file reads as the empty text, so pemBlock finds no block in it and the caller goes on
// to its "could not decode" path.
std::string textOf(const std::optional<Bytes>& bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// A run the time-out ended is a failure of its own, whatever else its output says.
OpenSSLCommand::Result finished(OpenSSLCommand::Result result, const OpenSSLCommand& openssl)
{
    // The time-out is checked before the exit status, so a killed run throws with the command's
    // own time-out message even if it left partial output behind.
    if (result.timedOut)
        throw PKCS11Error::unknown(openssl.timedOutMessage());
    return result;
}

// Runs one `openssl pkcs12` reading of the PFX. openssl 3 reads RC2-encrypted bags (common in
// files from older tools) only with its legacy provider: a failed run is tried once more with
// -legacy, and the choice is kept for the rest of the call.
class PKCS12Runner
{
public:
    // Keeps references to the command and the password, so each runner lives only inside the
    // method that made it, next to both.
    PKCS12Runner(const OpenSSLCommand& openssl, const std::string& password)
        : openssl_(openssl)
        , password_(password)
    {
    }

    // The arguments are taken by value, so appending the password options and -legacy never
    // touches the caller's list.
    OpenSSLCommand::Result run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.end(), { passIn, passSource });
        if (legacy_)
            arguments.push_back("-legacy");
        OpenSSLCommand::Result result = finished(openssl_.run(arguments, password_), openssl_);
        // No retry when the first run worked, when -legacy was already in it, or when the program
        // never started, since -legacy cannot help that last case.
        if (result.succeeded() || legacy_ || !result.started)
            return result;
        arguments.push_back("-legacy");
        OpenSSLCommand::Result retried = finished(openssl_.run(arguments, password_), openssl_);
        // When the legacy retry also fails, the first run's result is returned, so its output
        // describes the original failure rather than the retry's.
        if (!retried.succeeded())
            return result;
        // Set only after a legacy run succeeds. For example, an RC2 file fails its first run and
        // passes on retry; every later run of this runner then starts with -legacy and takes one
        // run, not two.
        legacy_ = true;
        return retried;
    }

private:
    const OpenSSLCommand& openssl_;
    const std::string& password_;
    bool legacy_ = false;
};

// Empty output and any output containing "Engine" stay out of the debug log; everything else is
// logged as it is.
void logOutput(const std::string& output)
{
    if (!output.empty() && !contains(output, "Engine"))
        Log::debug(output);
}

} // namespace

// Proves the password with -info, then reads the certificate and checks its thumbprint. Only then
// does it hand over to signWithPFXUsingOpenSSL, which writes the PFX again in a folder of its own.
Bytes SigningService::signWithPFXUsingOpenSSLVerifyingThumbprint(const Bytes& pfxData, const std::string& password,
    const Bytes& data, std::string_view mechanism, const std::optional<std::string>& expectedThumbprint,
    const KeyAlgorithm* key)
{
    Log::debug("  🔧 Trying openssl signing fallback with thumbprint verification...");
    // Called only for its refusal: a mechanism with an unsupported hash is turned away before any
    // file is written or program run.
    hashForMechanism(mechanism);
    // The empty string here means no thumbprint was asked for. It decides below whether a
    // certificate that cannot be read is tolerated (only logged) or refused.
    const std::string expected = expectedThumbprint ? normalizedThumbprint(*expectedThumbprint) : std::string {};
    {
        // The block scope removes this folder before the signing call below creates its own.
        PrivateWorkFolder folder;
        const std::string pfx = folder.write("sign.pfx", pfxData);
        const std::string crt = folder.file("sign.crt");
        PKCS12Runner pkcs12(openssl_, password);

        // The exit status decides: newer openssl prints "MAC:" lines whatever the password.
        if (!pkcs12.run({ "pkcs12", "-in", pfx, "-info", "-noout" }).succeeded()) {
            Log::debug("  ❌ PFX password verification failed");
            throw PKCS11Error::unknown("Invalid PFX password");
        }
        Log::debug("  ✅ PFX password verified (MAC OK)");

        // Its output file says whether it worked.
        pkcs12.run({ "pkcs12", "-in", pfx, "-clcerts", "-nokeys", "-out", crt });
        bool verified = false;
        const std::optional<Bytes> pem = folder.read("sign.crt");
        if (!pem || pem->empty()) {
            Log::debug("  ⚠️ Certificate file not created or empty");
        } else if (const auto certificate = pemBlock(textOf(pem), "CERTIFICATE");
                   !certificate || certificate->empty()) {
            Log::debug("  ⚠️ Could not decode certificate base64 data");
        } else {
            const std::string computed = thumbprintOf(*certificate);
            Log::debug("  📜 Certificate thumbprint (openssl): " + computed);
            // Called whether or not a thumbprint was expected; the expected value and the
            // thumbprint computed from the file's own certificate are passed to requireThumbprint.
            requireThumbprint(expected, computed);
            if (!expected.empty())
                Log::debug("  ✅ Certificate thumbprint verified!");
            verified = true;
        }
        // Signing with a certificate nobody could check would answer for the wrong signer.
        if (!expected.empty() && !verified)
            throw PKCS11Error::unknown("Could not verify the certificate thumbprint");
    }
    // Signing repeats the password handling of PKCS12Runner from scratch, including any -legacy
    // retry.
    return signWithPFXUsingOpenSSL(pfxData, password, data, mechanism, key);
}

Bytes SigningService::signWithPFXUsingOpenSSL(const Bytes& pfxData, const std::string& password, const Bytes& data,
    std::string_view mechanism, const KeyAlgorithm* algorithm)
{
    Log::debug("  🔧 Trying openssl signing fallback...");
    try {
        // The hash and the raw-input check come first, so a bad mechanism or bad input is refused
        // before anything is written to disk.
        const Hash hash = hashForMechanism(mechanism);
        SigningSupport::requireRawInput(mechanism, data);
        PrivateWorkFolder folder;
        const std::string pfx = folder.write("sign.pfx", pfxData);
        const std::string dat = folder.write("sign.dat", data);
        const std::string key = folder.file("sign.key");
        const std::string sig = folder.file("sign.sig");
        Log::debug("  🔐 Using " + openssl_.options().program);

        PKCS12Runner pkcs12(openssl_, password);
        // With -nodes the key is written unencrypted, but only into the private folder that is
        // removed when this method returns or throws.
        const OpenSSLCommand::Result keyRun = pkcs12.run({ "pkcs12", "-in", pfx, "-nocerts", "-nodes", "-out", key });
        logOutput(keyRun.output);
        if (!keyRun.succeeded()) {
            Log::debug("  ❌ Failed to extract private key with openssl");
            throw PKCS11Error::unknown("openssl key extraction failed");
        }

        // A key whose row names the program's digest (the GOST family) signs with that one.
        const bool ownDigest = algorithm && !algorithm->programDigest.empty();
        // For example, an RSA row with no program digest and a SHA256 mechanism gives
        // opensslDigestName(sha256) and runs "dgst -<that name>". A GOST row instead uses its own
        // programDigest, whatever hash the mechanism names.
        const std::string digest = ownDigest ? std::string(algorithm->programDigest) : opensslDigestName(hash);
        if (ownDigest)
            Log::debug("  🔐 " + std::string(algorithm->name) + " key, using the " + digest + " digest");
        // Raw RSA: the DigestInfo padded and signed as it is, as on a token.
        const bool raw = SigningSupport::isRawRSA(mechanism);
        // Raw PKCS#1 padding only means something for RSA, so a key whose row names its own digest
        // cannot take the raw path.
        if (raw && ownDigest)
            throw PKCS11Error::unknown("RSA_PKCS needs an RSA key");
        // pkeyutl pads and signs the data exactly as given (the caller's DigestInfo), while dgst
        // hashes the data file itself. Neither run needs the password, because the extracted key
        // is unencrypted.
        const OpenSSLCommand::Result signRun = finished(
            raw ? openssl_.run(
                { "pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", dat, "-out", sig })
                : openssl_.run({ "dgst", "-" + digest, "-sign", key, "-out", sig, dat }),
            openssl_);
        logOutput(signRun.output);
        if (!signRun.succeeded()) {
            Log::debug("  ❌ Failed to sign with openssl");
            throw PKCS11Error::unknown("openssl signing failed");
        }
        std::optional<Bytes> signature = folder.read("sign.sig");
        // An exit status of success with no signature file, or an empty one, still counts as a
        // failed signature.
        if (!signature || signature->empty())
            throw PKCS11Error::unknown("openssl signing failed");
        Log::debug("  ✅ openssl signing successful, signature size: " + std::to_string(signature->size()) + " bytes");
        return std::move(*signature);
    } catch (const PKCS11Error& error) {
        Log::debug(std::string("  ❌ openssl signing error: ") + error.what());
        throw;
    } catch (const std::exception& error) {
        Log::debug(std::string("  ❌ openssl signing error: ") + error.what());
        throw PKCS11Error::unknown(error.what());
    }
}

Bytes SigningService::signCMSUsingOpenSSL(const Bytes& pfxData, const std::string& password, const Bytes& data,
    CMSContent detached, const KeyAlgorithm* algorithm)
{
    Log::debug("🔧 signCMSUsingOpenSSL: Starting CMS signing via openssl...");
    Log::debug("   PFX size: " + std::to_string(pfxData.size()) + " bytes, data size: " + std::to_string(data.size())
        + " bytes, detached: " + (detached.detached ? "true" : "false"));
    // The program hashes what it signs: a digest the requester computed is no content it can take.
    if (detached.isDigest)
        throw PKCS11Error::unknown("This key's file signs whole documents only, not a digest");
    try {
        PrivateWorkFolder folder;
        const std::string pfx = folder.write("cms.pfx", pfxData);
        const std::string dat = folder.write("cms.dat", data);
        const std::string certificate = folder.file("certificate.pem");
        const std::string key = folder.file("key.pem");
        const std::string cms = folder.file("signature.cms");
        PKCS12Runner pkcs12(openssl_, password);

        // -clcerts takes only the certificate that belongs to the key, which cms -signer needs,
        // leaving any chain certificates out.
        const OpenSSLCommand::Result certificateRun
            = pkcs12.run({ "pkcs12", "-in", pfx, "-clcerts", "-nokeys", "-out", certificate });
        if (!certificateRun.succeeded()) {
            Log::debug("❌ Failed to extract certificate: " + certificateRun.output);
            throw PKCS11Error::unknown("Failed to extract certificate from PFX");
        }
        Log::debug("✅ Certificate extracted successfully");
        Log::debug("🔑 Extracting private key...");
        const OpenSSLCommand::Result keyRun = pkcs12.run({ "pkcs12", "-in", pfx, "-nocerts", "-nodes", "-out", key });
        if (!keyRun.succeeded()) {
            Log::debug("❌ Failed to extract private key: " + keyRun.output);
            throw PKCS11Error::unknown("Failed to extract private key from PFX: " + keyRun.output);
        }
        // -binary stops the program from converting line endings, so the signature covers the
        // exact input bytes.
        std::vector<std::string> arguments { "cms", "-sign", "-binary" };
        // Without -detach the program leaves the content out of the output; -nodetach embeds it
        // for an attached CMS.
        if (!detached.detached)
            arguments.push_back("-nodetach");
        // As the raw path: a key whose row names the program's digest signs with that one.
        const std::string digest
            = algorithm && !algorithm->programDigest.empty() ? std::string(algorithm->programDigest) : "sha256";
        arguments.insert(arguments.end(),
            { "-in", dat, "-signer", certificate, "-inkey", key, "-md", digest, "-outform", "DER", "-out", cms });
        // Unlike the pkcs12 runs, this one gets no password and no -legacy: it reads the PEM files
        // already extracted.
        const OpenSSLCommand::Result signRun = finished(openssl_.run(arguments), openssl_);
        if (!signRun.succeeded()) {
            Log::debug("❌ Failed to create CMS signature: " + signRun.output);
            throw PKCS11Error::unknown("Failed to create CMS signature: " + signRun.output);
        }
        std::optional<Bytes> signature = folder.read("signature.cms");
        if (!signature || signature->empty())
            throw PKCS11Error::unknown("CMS signature file not created");
        Log::debug("✅ Created CMS signature using openssl: " + std::to_string(signature->size()) + " bytes");
        return std::move(*signature);
    } catch (const PKCS11Error&) {
        throw;
    } catch (const std::exception& error) {
        throw PKCS11Error::unknown(error.what());
    }
}

// Reports every failure by returning none, never by throwing. An exception, including a time-out,
// is logged and ends in the final return.
std::optional<Bytes> SigningService::extractPrivateKeyViaOpenSSL(const Bytes& pfxData, const std::string& password)
{
    try {
        PrivateWorkFolder folder;
        const std::string pfx = folder.write("key.pfx", pfxData);
        const std::string pem = folder.file("key.pem");
        PKCS12Runner pkcs12(openssl_, password);
        const std::optional<Bytes> text
            = pkcs12.run({ "pkcs12", "-in", pfx, "-nocerts", "-nodes", "-out", pem }).succeeded()
            ? folder.read("key.pem")
            : std::nullopt;
        if (!text) {
            Log::debug("  ⚠️ openssl pkcs12 -nocerts failed");
            return std::nullopt;
        }
        // Both PEM labels are tried in turn, and the first block that extractRawKeyFromPKCS8 turns
        // into a raw key is the one returned.
        for (const std::string_view label : { "PRIVATE KEY", "RSA PRIVATE KEY" }) {
            const std::optional<Bytes> der = pemBlock(textOf(text), label);
            if (!der)
                continue;
            Log::debug("  📦 openssl extracted PKCS#8 key: " + std::to_string(der->size()) + " bytes");
            if (std::optional<Bytes> key = OzDStCMS::extractRawKeyFromPKCS8(*der)) {
                Log::debug("  🔑 Extracted raw key from openssl PKCS#8: " + std::to_string(key->size()) + " bytes");
                return key;
            }
        }
        Log::debug("  ⚠️ Could not parse openssl PEM output");
    } catch (const std::exception& error) {
        Log::debug(std::string("  ⚠️ openssl extraction error: ") + error.what());
    }
    return std::nullopt;
}

// Returns none on any failure, including exceptions, so extractCertificateFromPFX can use it as
// its last resort.
std::optional<Bytes> SigningService::certificateByOpenSSL(const Bytes& pfxData, const std::string& password)
{
    try {
        PrivateWorkFolder folder;
        const std::string pfx = folder.write("certificate.pfx", pfxData);
        const std::string pem = folder.file("certificate.pem");
        const std::string cer = folder.file("certificate.cer");
        PKCS12Runner pkcs12(openssl_, password);
        if (!pkcs12.run({ "pkcs12", "-in", pfx, "-clcerts", "-nokeys", "-out", pem }).succeeded())
            return std::nullopt;
        // Its status is not checked: whether the DER file exists and has bytes decides instead.
        openssl_.run({ "x509", "-in", pem, "-outform", "DER", "-out", cer });
        if (std::optional<Bytes> der = folder.read("certificate.cer"); der && !der->empty())
            return der;
        // The PEM pkcs12 wrote, when x509 could not make DER of it.
        if (std::optional<Bytes> der = pemBlock(textOf(folder.read("certificate.pem")), "CERTIFICATE");
            der && !der->empty())
            return der;
    } catch (const std::exception& error) {
        Log::debug(std::string("  ⚠️ openssl certificate extraction error: ") + error.what());
    }
    return std::nullopt;
}

Bytes SigningService::extractCertificateDERFromPFX(const Bytes& pfxData, const std::string& password)
{
    // The same lookup as certificateByOpenSSL, except that no certificate becomes a thrown error.
    if (std::optional<Bytes> der = certificateByOpenSSL(pfxData, password))
        return std::move(*der);
    throw PKCS11Error::unknown("Failed to extract certificate from O'zDSt PFX");
}

std::optional<Bytes> SigningService::extractCertificateFromPFX(const Bytes& pfxData, const std::string& password)
{
    try {
        // The in-process reader goes first; if it throws, or gives no certificate bytes, the
        // openssl program is asked instead.
        const PFXImport::Contents contents = importPFX(pfxData, password);
        const PFXImport::CertificatePtr certificate
            = contents.identity ? contents.identity->certificate : contents.certificate;
        if (Bytes der = certificateDER(certificate.get()); !der.empty())
            return der;
    } catch (const std::exception& error) {
        Log::debug(std::string("  ⚠️ In-process PFX import failed: ") + error.what());
    }
    return certificateByOpenSSL(pfxData, password);
}

} // namespace orvo
