/*
 * Supplies the HTTPS listener's private key and certificate chain. load uses the PEM file named in
 * the settings as it stands, or else the pair kept in the application support folder. For the kept
 * pair, loadOrCreate reads or makes an authority whose name constraints permit only the loopback
 * names, then reads or makes a localhost certificate signed by it. Either is replaced when it
 * cannot be read, expires within renewBefore, or, for the leaf, was not issued by that authority.
 * New files are written through a temporary 0600 file and a rename, and failures throw
 * TLSIdentityError with a message naming the step.
 */
#include "server/common/TLSIdentity.h"

#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "core/Paths.h"
#include "platform/SettingsStore.h"

#include <QDateTime>
#include <QFile>
#include <QSslSocket>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <unistd.h>

namespace orvo
{

namespace
{

// The helpers below report failures through this, so readKept can catch one exception type.
[[noreturn]] void fail(const std::string& what)
{
    throw TLSIdentityError("TLS identity: " + what);
}

// The OpenSSL calls checked here return 1 on success; zero or a negative code throws.
void check(int ok, const char* what)
{
    if (ok != 1)
        fail(std::string(what) + " failed");
}

std::string pemOf(BIO* bio)
{
    char* data = nullptr;
    // The pointer is into the BIO's own buffer; the string copies those bytes before the BIO
    // handle frees it.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, std::size_t(length));
}

struct KeyAndCertificate {
    PKeyHandle key;
    X509Handle certificate;
};

void setRandomSerial(X509* certificate)
{
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
    // A 16-byte DER INTEGER with the top bit set would read as negative.
    serial[0] &= 0x7F; // a positive INTEGER
    // The first byte is then never zero, so the encoded serial is never shortened below 16 bytes.
    serial[0] |= 0x40; // and never a short one
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) ? 1 : 0, "serial");
    BN_free(number);
}

void addNameEntry(X509_NAME* name, const char* field, const std::string& value)
{
    // Length -1 reads the value up to its terminating NUL; location -1 appends the entry, and set
    // 0 puts it in its own name component.
    check(X509_NAME_add_entry_by_txt(
              name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
        field);
}

// A certificate with a fresh RSA-2048 key, valid from an hour back (a clock a little behind still
// accepts it), signed by the issuer given or by itself.
KeyAndCertificate newCertificate(const std::string& commonName, int days, const KeyAndCertificate* issuer)
{
    PKeyHandle key(EVP_RSA_gen(2048));
    if (!key)
        fail("RSA key generation failed");
    X509Handle certificate(X509_new());
    // Version value 2 means X.509 v3, which the extensions added later require.
    check(X509_set_version(certificate.get(), 2), "X509_set_version");
    setRandomSerial(certificate.get());
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // days is widened to long before multiplying, so the seconds are computed in long.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(days) * 24 * 3600);
    check(X509_set_pubkey(certificate.get(), key.get()), "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    addNameEntry(name, "O", "OrvoTokenManager local identity");
    addNameEntry(name, "CN", commonName);
    // Without an issuer the certificate names itself as issuer; signed with its own key, it is
    // self-signed.
    check(X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer->certificate.get()) : name),
        "X509_set_issuer_name");
    return { std::move(key), std::move(certificate) };
}

void addExtensions(X509* certificate, X509* issuer, std::initializer_list<std::pair<int, const char*>> extensions)
{
    for (const auto& [nid, value] : extensions) {
        X509V3_CTX context;
        // Each extension gets a fresh context with no configuration database; the issuer and
        // subject in it supply the key identifiers for "keyid" and "hash".
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
        X509ExtensionHandle extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        if (!extension)
            fail("extension " + std::string(OBJ_nid2sn(nid)));
        // Index -1 appends the extension after those already present.
        check(X509_add_ext(certificate, extension.get(), -1), "X509_add_ext");
    }
}

void sign(X509* certificate, EVP_PKEY* key)
{
    // X509_sign returns the signature's size, so only zero or less is a failure.
    if (X509_sign(certificate, key, EVP_sha256()) <= 0)
        fail("X509_sign failed");
}

// The local authority: it may vouch only for the loopback names (critical name constraints), so
// a browser that trusts it trusts nothing else because of it. The random part of its name keeps
// the authorities of two installations apart in a browser's store.
KeyAndCertificate newAuthority()
{
    unsigned char tag[4];
    check(RAND_bytes(tag, sizeof tag), "RAND_bytes");
    char hex[9];
    // Four random bytes give eight uppercase hex digits; the ninth char of hex holds the
    // terminating NUL.
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", tag[0], tag[1], tag[2], tag[3]);
    auto authority = newCertificate(
        std::string(TLSIdentity::authorityNamePrefix) + " " + hex, TLSIdentity::authorityValidityDays, nullptr);
    X509* certificate = authority.certificate.get();
    // The certificate is passed as both issuer and subject because the authority is self-signed;
    // pathlen:0 lets it sign leaf certificates only, never a further authority.
    addExtensions(certificate, certificate,
        { { NID_basic_constraints, "critical,CA:TRUE,pathlen:0" }, { NID_key_usage, "critical,keyCertSign,cRLSign" },
            { NID_name_constraints,
                "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
                "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" },
            { NID_subject_key_identifier, "hash" } });
    // Signing comes after every extension is added, since the signature covers them.
    sign(certificate, authority.key.get());
    return authority;
}

// The listener's certificate for the loopback names, signed by the authority.
KeyAndCertificate newLeaf(const KeyAndCertificate& authority)
{
    // newCertificate takes the leaf's issuer name from the authority's subject.
    auto leaf = newCertificate("localhost", TLSIdentity::validityDays, &authority);
    addExtensions(leaf.certificate.get(), authority.certificate.get(),
        { { NID_basic_constraints, "critical,CA:FALSE" },
            { NID_key_usage, "critical,digitalSignature,keyEncipherment" }, { NID_ext_key_usage, "serverAuth" },
            { NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1" }, { NID_subject_key_identifier, "hash" },
            { NID_authority_key_identifier, "keyid:always" } });
    // Signed with the authority's key, not with the leaf's own.
    sign(leaf.certificate.get(), authority.key.get());
    return leaf;
}

std::string keyPEM(EVP_PKEY* key)
{
    BIOHandle bio(BIO_new(BIO_s_mem()));
    // Written unencrypted: no cipher and no passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
    return pemOf(bio.get());
}

std::string certificatePEM(X509* certificate)
{
    BIOHandle bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate), "certificate PEM");
    return pemOf(bio.get());
}

// Written to a temporary file created 0600 and renamed into place, so no reader sees half a key.
void writePrivateFile(const std::filesystem::path& path, const std::string& text)
{
    const auto temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot create " + temporary + ": " + std::strerror(errno));
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop goes on from the count written; EINTR
    // retries, and zero or an error removes the temporary and throws.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            fail("cannot write " + temporary);
        }
        written += std::size_t(n);
    }
    // The contents are flushed to disk before the rename puts them under the final name.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // rename replaces any file already at path in one step; when syncing or renaming fails, the
    // temporary is removed.
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail("cannot store " + path.string());
    }
}

QByteArray readFile(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        fail("cannot read " + path.string());
    return file.readAll();
}

QSslKey privateKeyFromPEM(const QByteArray& pem)
{
    // The PEM is tried as each key type in turn, and the first that parses is returned.
    for (const auto algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    fail("no private key");
}

// A key and the first certificate of PEM texts; the key must belong to the certificate, or every
// handshake would fail later.
KeyAndCertificate pairFromPEM(const QByteArray& keyPEM, const QByteArray& certificatePEM, const std::string& source)
{
    BIOHandle keyBIO(BIO_new_mem_buf(keyPEM.constData(), int(keyPEM.size())));
    BIOHandle certificateBIO(BIO_new_mem_buf(certificatePEM.constData(), int(certificatePEM.size())));
    // Only the first key and the first certificate of each text are read.
    PKeyHandle key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    X509Handle x509(PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr));
    // The certificate is checked first, so a text holding neither reports the missing certificate.
    if (!x509)
        fail("no certificate in " + source);
    if (!key)
        fail("no private key in " + source);
    if (X509_check_private_key(x509.get(), key.get()) != 1)
        fail("the private key does not belong to the certificate in " + source);
    return { std::move(key), std::move(x509) };
}

KeyAndCertificate readPair(const std::filesystem::path& keyPath, const std::filesystem::path& certificatePath)
{
    // Errors name the certificate's path as the source for both files.
    return pairFromPEM(readFile(keyPath), readFile(certificatePath), certificatePath.string());
}

// Still valid for longer than the renewal margin.
bool fresh(const X509* certificate)
{
    // Example: if renewBefore were 30 days, a certificate expiring in 20 days would end before now
    // + 30 days and not be fresh.
    time_t margin
        = std::time(nullptr) + std::chrono::duration_cast<std::chrono::seconds>(TLSIdentity::renewBefore).count();
    // X509_cmp_time gives 0 when it cannot compare, which counts as not fresh.
    return X509_cmp_time(X509_get0_notAfter(certificate), &margin) > 0;
}

bool isConstrainedAuthority(X509* certificate)
{
    // A kept authority that is not a CA or carries no name constraints is rejected, and a
    // constrained one is made.
    return X509_check_ca(certificate) > 0 && X509_get_ext_by_NID(certificate, NID_name_constraints, -1) >= 0;
}

bool issuedBy(X509* certificate, const KeyAndCertificate& authority)
{
    // X509_check_issued matches the names and identifiers; X509_verify then checks the signature
    // against the authority's public key.
    return X509_check_issued(authority.certificate.get(), certificate) == X509_V_OK
        && X509_verify(certificate, X509_get0_pubkey(authority.certificate.get())) == 1;
}

void moveAside(const std::filesystem::path& path)
{
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored))
        return;
    // The UTC stamp keeps set-aside copies from overwriting one another, to the second; a failed
    // rename is ignored.
    const auto stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss").toStdString();
    std::filesystem::rename(path, path.string() + ".unreadable-" + stamp, ignored);
}

} // namespace

TLSIdentity::TLSIdentity(QSslKey key, QList<QSslCertificate> chain)
    : key_(std::move(key))
    , chain_(std::move(chain))
{
}

std::filesystem::path TLSIdentity::certificateFile(const std::filesystem::path& folder)
{
    return folder / "https-identity.crt";
}

std::filesystem::path TLSIdentity::keyFile(const std::filesystem::path& folder)
{
    return folder / "https-identity.key";
}

std::filesystem::path TLSIdentity::authorityFile(const std::filesystem::path& folder)
{
    return folder / "https-authority.crt";
}

std::filesystem::path TLSIdentity::authorityKeyFile(const std::filesystem::path& folder)
{
    return folder / "https-authority.key";
}

TLSIdentity TLSIdentity::load()
{
    // A file named in the settings is used as it stands and never made or renewed here.
    const std::string named = SettingsStore::shared().read(Settings::tlsIdentityFile);
    if (!named.empty())
        return fromPEMFile(named);
    return loadOrCreate(Paths::applicationSupport());
}

TLSIdentity TLSIdentity::fromPEMFile(const std::filesystem::path& file)
{
    const QByteArray pem = readFile(file);
    // One file holds the key and the whole chain; Qt reads every certificate in it into the chain.
    QList<QSslCertificate> chain = QSslCertificate::fromData(pem, QSsl::Pem);
    if (chain.isEmpty())
        fail("no certificate in " + file.string());
    QSslKey key = privateKeyFromPEM(pem);
    // Throws when the key does not belong to the first certificate; the pair it returns is not
    // kept, Qt's objects are used.
    pairFromPEM(pem, chain.front().toPem(), file.string());
    return TLSIdentity(std::move(key), std::move(chain));
}

namespace
{

// The pair of files read back when it is whole, readable and accepted; else nothing, and files
// that cannot be read are moved aside.
template <typename Accept>
std::optional<KeyAndCertificate> readKept(
    const std::filesystem::path& keyPath, const std::filesystem::path& certificatePath, Accept accept)
{
    std::error_code ignored;
    // Nothing to move aside only when both files are absent; with one missing, readPair throws and
    // the other is moved aside.
    if (!std::filesystem::exists(certificatePath, ignored) && !std::filesystem::exists(keyPath, ignored))
        return std::nullopt;
    try {
        auto pair = readPair(keyPath, certificatePath);
        // A readable pair the check rejects stays in place and is replaced by the caller's new
        // files; only unreadable ones are moved aside.
        if (accept(pair))
            return pair;
    } catch (const TLSIdentityError& error) {
        Log::debug("⚠️ HTTPS identity unreadable, moved aside:", error.what());
        moveAside(certificatePath);
        moveAside(keyPath);
    }
    return std::nullopt;
}

} // namespace

TLSIdentity TLSIdentity::loadOrCreate(const std::filesystem::path& folder)
{
    Paths::ensurePrivateDirectory(folder);

    auto authority = readKept(authorityKeyFile(folder), authorityFile(folder), [](KeyAndCertificate& pair) {
        if (isConstrainedAuthority(pair.certificate.get()) && fresh(pair.certificate.get()))
            return true;
        Log::debug("🔐 HTTPS authority expires soon; making a new one");
        return false;
    });
    // A new authority makes the kept leaf fail issuedBy, so the leaf is made again; it also
    // triggers the fingerprint log.
    const bool authorityMade = !authority;
    if (authorityMade) {
        authority = newAuthority();
        // Key first: if the certificate cannot be written, the next run finds the pair unreadable
        // and moves both aside.
        writePrivateFile(authorityKeyFile(folder), keyPEM(authority->key.get()));
        writePrivateFile(authorityFile(folder), certificatePEM(authority->certificate.get()));
        Log::debug("🔐 Made the HTTPS authority", authorityFile(folder).string());
    }

    // A listener certificate another authority signed (or the self-signed one of earlier versions)
    // is made again under this one; so is one about to expire.
    auto leaf = readKept(keyFile(folder), certificateFile(folder), [&](KeyAndCertificate& pair) {
        // The lambda captures authority by reference, so the leaf is checked against the authority
        // read or made just above.
        if (!issuedBy(pair.certificate.get(), *authority)) {
            Log::debug("🔐 HTTPS identity not signed by the local authority; making it again under the authority");
            return false;
        }
        if (!fresh(pair.certificate.get())) {
            Log::debug("🔐 HTTPS identity expires soon; making a new one");
            return false;
        }
        return true;
    });
    // The authority's PEM follows the leaf both in the stored file and in the chain built below,
    // so clients are sent the leaf, then the authority.
    const std::string authorityPEM = certificatePEM(authority->certificate.get());
    if (!leaf) {
        leaf = newLeaf(*authority);
        writePrivateFile(keyFile(folder), keyPEM(leaf->key.get()));
        // The chain, so a client given this one file (curl --cacert) finds the authority in it.
        writePrivateFile(certificateFile(folder), certificatePEM(leaf->certificate.get()) + authorityPEM);
    }

    // The chain is built from the certificates in memory, whether the leaf was read or made, not
    // read again from disk.
    QList<QSslCertificate> chain = QSslCertificate::fromData(
        QByteArray::fromStdString(certificatePEM(leaf->certificate.get()) + authorityPEM), QSsl::Pem);
    // The key goes through PEM to become the QSslKey that Qt needs.
    auto identity
        = TLSIdentity(privateKeyFromPEM(QByteArray::fromStdString(keyPEM(leaf->key.get()))), std::move(chain));
    // The fingerprint is logged only when this call made a new authority.
    if (authorityMade)
        Log::debug("🔐 HTTPS identity", certificateFile(folder).string(), "SHA-256", identity.fingerprint());
    return identity;
}

QSslConfiguration TLSIdentity::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain_);
    configuration.setPrivateKey(key_);
    // Clients are not asked for certificates; the server only presents its own chain.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

std::string TLSIdentity::fingerprint() const
{
    // 32 digest bytes become uppercase hex pairs joined by colons: 32 × 2 + 31 = 95 characters.
    return certificate().digest(QCryptographicHash::Sha256).toHex(':').toUpper().toStdString();
}

} // namespace orvo
