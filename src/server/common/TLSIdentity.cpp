#include "server/common/TLSIdentity.h"

#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "platform/AppConfig.h"
#include "platform/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QSslSocket>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace orvo
{

namespace
{

[[noreturn]] void fail(const std::string& what)
{
    throw TLSIdentityError("TLS identity: " + what);
}

void check(int ok, const char* what)
{
    if (ok != 1)
        fail(std::string(what) + " failed");
}

void addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509ExtensionHandle extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension)
        fail("extension " + std::string(OBJ_nid2sn(nid)));
    check(X509_add_ext(certificate, extension.get(), -1), "X509_add_ext");
}

std::string pemOf(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, std::size_t(length));
}

// A fresh self-signed RSA-2048 certificate for the loopback names, as PEM key and PEM certificate.
std::pair<std::string, std::string> generate()
{
    PKeyHandle key(EVP_RSA_gen(2048));
    if (!key)
        fail("RSA key generation failed");
    X509Handle certificate(X509_new());
    check(X509_set_version(certificate.get(), 2), "X509_set_version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
    serial[0] &= 0x7F; // a positive INTEGER
    serial[0] |= 0x40; // and never a short one
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) ? 1 : 0, "serial");
    BN_free(number);

    // An hour back, so a clock a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(TLSIdentity::validityDays) * 24 * 3600);
    check(X509_set_pubkey(certificate.get(), key.get()), "X509_set_pubkey");

    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>("OrvoTokenManager local identity"), -1, -1, 0),
        "subject O");
    check(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0),
        "subject CN");
    check(X509_set_issuer_name(certificate.get(), name), "X509_set_issuer_name");

    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    addExtension(certificate.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        fail("X509_sign failed");

    BIOHandle keyBIO(BIO_new(BIO_s_mem()));
    BIOHandle certificateBIO(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(keyBIO.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
    check(PEM_write_bio_X509(certificateBIO.get(), certificate.get()), "certificate PEM");
    return { pemOf(keyBIO.get()), pemOf(certificateBIO.get()) };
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
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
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
    for (const auto algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    fail("no private key");
}

// The key must belong to the leaf certificate, or every handshake would fail later.
void checkKeyMatches(const QByteArray& keyPEM, const QSslCertificate& certificate)
{
    const QByteArray certificatePEM = certificate.toPem();
    BIOHandle keyBIO(BIO_new_mem_buf(keyPEM.constData(), int(keyPEM.size())));
    BIOHandle certificateBIO(BIO_new_mem_buf(certificatePEM.constData(), int(certificatePEM.size())));
    PKeyHandle key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    X509Handle x509(PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr));
    if (!key || !x509 || X509_check_private_key(x509.get(), key.get()) != 1)
        fail("the private key does not belong to the certificate");
}

void moveAside(const std::filesystem::path& path)
{
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored))
        return;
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

TLSIdentity TLSIdentity::load()
{
    const std::string named = SettingsStore::shared().read(Settings::tlsIdentityFile);
    if (!named.empty())
        return fromPEMFile(named);
    return loadOrCreate(Paths::applicationSupport());
}

TLSIdentity TLSIdentity::fromPEMFile(const std::filesystem::path& file)
{
    const QByteArray pem = readFile(file);
    QList<QSslCertificate> chain = QSslCertificate::fromData(pem, QSsl::Pem);
    if (chain.isEmpty())
        fail("no certificate in " + file.string());
    QSslKey key = privateKeyFromPEM(pem);
    checkKeyMatches(pem, chain.front());
    return TLSIdentity(std::move(key), std::move(chain));
}

TLSIdentity TLSIdentity::loadOrCreate(const std::filesystem::path& folder)
{
    Paths::ensurePrivateDirectory(folder);
    const auto certificatePath = certificateFile(folder);
    const auto keyPath = keyFile(folder);

    std::error_code ignored;
    if (std::filesystem::exists(certificatePath, ignored) || std::filesystem::exists(keyPath, ignored)) {
        try {
            const QByteArray keyPEM = readFile(keyPath);
            QList<QSslCertificate> chain = QSslCertificate::fromData(readFile(certificatePath), QSsl::Pem);
            if (chain.isEmpty())
                fail("no certificate in " + certificatePath.string());
            QSslKey key = privateKeyFromPEM(keyPEM);
            checkKeyMatches(keyPEM, chain.front());
            const auto left = QDateTime::currentDateTimeUtc().secsTo(chain.front().expiryDate());
            if (left > std::chrono::duration_cast<std::chrono::seconds>(renewBefore).count())
                return TLSIdentity(std::move(key), std::move(chain));
            Log::debug("🔐 HTTPS identity expires soon; making a new one");
        } catch (const TLSIdentityError& error) {
            Log::debug("⚠️ HTTPS identity unreadable, moved aside:", error.what());
            moveAside(certificatePath);
            moveAside(keyPath);
        }
    }

    const auto [keyPEM, certificatePEM] = generate();
    writePrivateFile(keyPath, keyPEM);
    writePrivateFile(certificatePath, certificatePEM);
    auto identity = TLSIdentity(privateKeyFromPEM(QByteArray::fromStdString(keyPEM)),
        QSslCertificate::fromData(QByteArray::fromStdString(certificatePEM), QSsl::Pem));
    Log::debug("🔐 Made the HTTPS identity", certificatePath.string(), "SHA-256", identity.fingerprint());
    return identity;
}

QSslConfiguration TLSIdentity::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain_);
    configuration.setPrivateKey(key_);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

std::string TLSIdentity::fingerprint() const
{
    return certificate().digest(QCryptographicHash::Sha256).toHex(':').toUpper().toStdString();
}

} // namespace orvo
