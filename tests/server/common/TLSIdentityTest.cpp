// The per-installation HTTPS identity: the local authority and the certificate it signs, where
// and how they are kept, what the authority may vouch for, when they are made again (and the
// self-signed identity of earlier versions replaced), and an identity named by the setting.
#include "server/common/TLSIdentity.h"

#include "core/Log.h"
#include "platform/SettingsStore.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QFile>
#include <QSslCertificateExtension>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

using namespace orvo;
namespace fs = std::filesystem;

namespace
{

// captureLine takes this lock before appending, so lines logged from any thread are stored one at
// a time.
std::mutex linesMutex;
// Holds every line logged while captureLine was the test sink; it is read after the sink is
// removed.
std::vector<std::string> loggedLines;

void captureLine(std::string_view line)
{
    std::lock_guard lock(linesMutex);
    loggedLines.emplace_back(line);
}

// The mask keeps only the permission bits. A failed stat leaves the zeroed struct, giving 0, which
// fails the 0700 and 0600 checks.
unsigned modeOf(const fs::path& path)
{
    struct stat info {
    };
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A file that cannot be opened reads as empty text.
std::string readText(const fs::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

// openssl makes a self-signed key and certificate; returns false when it cannot run.
bool makeWithOpenSSL(const fs::path& key, const fs::path& certificate, const std::string& days,
    const std::string& subject = "/CN=other.example")
{
    // Makes a new unencrypted 2048-bit RSA key and a self-signed certificate valid for the given
    // number of days. Only exit code 0 counts as success.
    const auto result = test::runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
        days, "-subj", subject, "-keyout", key.string(), "-out", certificate.string() });
    return result.exitCode == 0;
}

} // namespace

TEST(TLSIdentity, MadeOnceForLoopbackAndKeptPrivate)
{
    test::TempDir home;
    // The support folder does not exist yet, so loadOrCreate must create it; its mode is checked
    // below.
    const fs::path folder = home / "support";
    const auto oldMask = ::umask(0); // the key stays private whatever the process's mask
    // The sink collects only the lines logged while the identity is being made.
    Log::setTestSink(captureLine);
    const TLSIdentity identity = TLSIdentity::loadOrCreate(folder);
    Log::setTestSink(nullptr);
    ::umask(oldMask);

    // The folder is 0700 and each of the four files is 0600, though the mask was 0.
    EXPECT_EQ(modeOf(folder), 0700u);
    for (const fs::path& file : { TLSIdentity::keyFile(folder), TLSIdentity::certificateFile(folder),
             TLSIdentity::authorityFile(folder), TLSIdentity::authorityKeyFile(folder) }) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(modeOf(file), 0600u);
    }

    // The listener's certificate is signed by the authority, which the chain carries last.
    const QSslCertificate& certificate = identity.certificate();
    // The chain holds exactly two certificates: the listener's, then the authority's.
    ASSERT_EQ(identity.chain().size(), 2);
    EXPECT_EQ(identity.trustAnchor(), identity.chain().back());
    EXPECT_EQ(certificate.issuerDisplayName(), identity.trustAnchor().subjectDisplayName());
    EXPECT_TRUE(identity.trustAnchor().subjectDisplayName().startsWith(TLSIdentity::authorityNamePrefix));
    // -x509_strict and -purpose sslserver make openssl also check that the certificate is fit for
    // a TLS server.
    const auto verified = test::runProcess({ "/usr/bin/openssl", "verify", "-x509_strict", "-purpose", "sslserver",
        "-CAfile", TLSIdentity::authorityFile(folder).string(), TLSIdentity::certificateFile(folder).string() });
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    // The identity file alone still serves a client given it with --cacert: it holds the chain.
    const auto alone = test::runProcess({ "/usr/bin/openssl", "verify", "-CAfile",
        TLSIdentity::certificateFile(folder).string(), TLSIdentity::certificateFile(folder).string() });
    EXPECT_EQ(alone.exitCode, 0) << alone.out << alone.err;
    EXPECT_EQ(certificate.subjectInfo(QSslCertificate::CommonName), QStringList { "localhost" });
    const auto names = certificate.subjectAlternativeNames();
    EXPECT_EQ(names.values(QSsl::DnsEntry), QList<QString> { "localhost" });
    // Sorting makes the comparison independent of the order the names come back in.
    auto addresses = names.values(QSsl::IpAddressEntry);
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (QList<QString> { "127.0.0.1", "::1" }));
    EXPECT_EQ(certificate.publicKey().algorithm(), QSsl::Rsa);
    EXPECT_EQ(certificate.publicKey().length(), 2048);
    // daysTo counts whole calendar days, so the days left may be validityDays or one less,
    // depending on the time of day.
    const auto days = QDateTime::currentDateTimeUtc().daysTo(certificate.expiryDate());
    EXPECT_GE(days, TLSIdentity::validityDays - 1);
    EXPECT_LE(days, TLSIdentity::validityDays);

    // The key files hold private keys; no log line carries any of them.
    for (const fs::path& file : { TLSIdentity::keyFile(folder), TLSIdentity::authorityKeyFile(folder) }) {
        const std::string keyPEM = readText(file);
        ASSERT_NE(keyPEM.find("PRIVATE KEY"), std::string::npos);
        // The first 64 characters after the PEM header line are key material. A log line
        // containing them would carry the key.
        const std::string keyLine = keyPEM.substr(keyPEM.find('\n') + 1, 64);
        for (const auto& line : loggedLines) {
            EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
            EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
        }
    }

    // The next start reads the same identity back.
    const TLSIdentity again = TLSIdentity::loadOrCreate(folder);
    // Matching fingerprint and authority show the files were read back, not made again.
    EXPECT_EQ(again.fingerprint(), identity.fingerprint());
    EXPECT_EQ(again.trustAnchor(), identity.trustAnchor());
    EXPECT_EQ(identity.serverConfiguration().localCertificate(), certificate);
}

// A certificate the authority signs for a name outside localhost, 127.0.0.1 and ::1 is refused by
// a verifier: a browser that trusts the authority trusts it for nothing else.
TEST(TLSIdentity, AuthorityVouchesOnlyForLoopback)
{
    test::TempDir home;
    const fs::path folder = home.path();
    // Only the authority files are needed here; the returned identity is not used.
    TLSIdentity::loadOrCreate(folder);
    struct Case {
        const char* name;
        std::string subject;
        std::string alternativeNames; // empty: none
        bool accepted;
    };
    // Each case signs a request with the authority's key and runs openssl verify. Every refusal
    // must name a "subtree violation", openssl's report that a name falls outside the authority's
    // name constraints.
    const Case cases[] = {
        { "localhost", "/CN=localhost", "DNS:localhost", true },
        { "IPv4 loopback", "/CN=localhost", "IP:127.0.0.1", true },
        { "IPv6 loopback", "/CN=localhost", "IP:::1", true },
        { "another host", "/CN=localhost", "DNS:bank.example", false },
        { "a name ending in localhost's label", "/CN=localhost", "DNS:localhost.example", false },
        { "another loopback address", "/CN=localhost", "IP:127.0.0.2", false },
        { "another address", "/CN=localhost", "IP:192.0.2.1", false },
        { "loopback and another host", "/CN=localhost", "DNS:localhost,DNS:bank.example", false },
        { "another host named only in the subject", "/CN=bank.example", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same four paths are overwritten in each case.
        const fs::path key = home / "other.key";
        const fs::path request = home / "other.csr";
        const fs::path certificate = home / "other.crt";
        const fs::path extensions = home / "other.ext";
        // The leaf is a non-CA server certificate. Without alternative names, as in the last case,
        // the verifier checks the subject's common name.
        std::ofstream(extensions, std::ios::trunc)
            << "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
            << (c.alternativeNames.empty() ? "" : "subjectAltName=" + c.alternativeNames + "\n");
        const auto made = test::runProcess({ "/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes",
            "-subj", c.subject, "-keyout", key.string(), "-out", request.string() });
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const auto signedByAuthority
            = test::runProcess({ "/usr/bin/openssl", "x509", "-req", "-in", request.string(), "-CA",
                TLSIdentity::authorityFile(folder).string(), "-CAkey", TLSIdentity::authorityKeyFile(folder).string(),
                "-CAcreateserial", "-days", "30", "-extfile", extensions.string(), "-out", certificate.string() });
        ASSERT_EQ(signedByAuthority.exitCode, 0) << signedByAuthority.err;
        const auto verified = test::runProcess({ "/usr/bin/openssl", "verify", "-CAfile",
            TLSIdentity::authorityFile(folder).string(), certificate.string() });
        EXPECT_EQ(verified.exitCode == 0, c.accepted) << verified.out << verified.err;
        if (!c.accepted) {
            EXPECT_NE((verified.out + verified.err).find("subtree violation"), std::string::npos)
                << verified.out << verified.err;
        }
    }
}

TEST(TLSIdentity, UnreadableFilesAreMovedAsideNotOverwritten)
{
    test::TempDir home;
    const fs::path folder = home.path();
    const std::string before = TLSIdentity::loadOrCreate(folder).fingerprint();
    const fs::path keyFile = TLSIdentity::keyFile(folder);
    {
        // The inner scope closes the stream, so "not a key" is on disk before loadOrCreate reads
        // it.
        std::ofstream damaged(keyFile, std::ios::trunc);
        damaged << "not a key";
    }
    // The damaged key cannot be read, so a new identity with a new fingerprint is made.
    const TLSIdentity renewed = TLSIdentity::loadOrCreate(folder);
    EXPECT_NE(renewed.fingerprint(), before);

    int asideKeys = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 is a prefix test: the set-aside copy carries the key file's name
        // plus "unreadable-" and a suffix.
        if (name.rfind("https-identity.key.unreadable-", 0) == 0) {
            ++asideKeys;
            EXPECT_EQ(readText(entry.path()), "not a key");
        }
    }
    // Exactly one copy is set aside, and it keeps the damaged contents.
    EXPECT_EQ(asideKeys, 1);

    // A certificate that does not belong to the key is no identity either.
    test::TempDir other;
    ASSERT_TRUE(makeWithOpenSSL(other / "k.pem", other / "c.pem", "30"));
    // A valid certificate made for another key replaces the folder's certificate. Since it does
    // not match the key, loadOrCreate makes yet another identity.
    fs::copy_file(other / "c.pem", TLSIdentity::certificateFile(folder), fs::copy_options::overwrite_existing);
    EXPECT_NE(TLSIdentity::loadOrCreate(folder).fingerprint(), renewed.fingerprint());
}

// Earlier versions kept a self-signed certificate; a listener certificate near its end is made
// again. Either way the authority a browser may already trust is kept, and nothing is set aside.
TEST(TLSIdentity, MadeAgainUnderTheAuthority)
{
    struct Case {
        const char* name;
        bool selfSigned; // else signed by the folder's authority
        const char* days;
    };
    const Case cases[] = {
        { "self-signed identity of an earlier version", true, "800" },
        { "self-signed identity about to expire", true, "10" },
        { "identity of the authority about to expire", false, "10" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        const fs::path folder = home.path();
        const fs::path keyFile = TLSIdentity::keyFile(folder);
        const fs::path certificateFile = TLSIdentity::certificateFile(folder);
        QSslCertificate authority;
        if (c.selfSigned) {
            ASSERT_TRUE(makeWithOpenSSL(keyFile, certificateFile, c.days, "/CN=localhost"));
        } else {
            // The authority is made first so that it can be compared with the one present after
            // renewal.
            authority = TLSIdentity::loadOrCreate(folder).trustAnchor();
            const auto made = test::runProcess({ "/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes",
                "-subj", "/CN=localhost", "-keyout", keyFile.string(), "-out", (home / "r.csr").string() });
            ASSERT_EQ(made.exitCode, 0) << made.err;
            // -set_serial avoids the serial file -CAcreateserial would write beside the authority.
            // That file, and r.csr, removed below, would break the count of four files at the end.
            const auto signedByAuthority = test::runProcess({ "/usr/bin/openssl", "x509", "-req", "-in",
                (home / "r.csr").string(), "-CA", TLSIdentity::authorityFile(folder).string(), "-CAkey",
                TLSIdentity::authorityKeyFile(folder).string(), "-set_serial", "7", "-days", c.days, "-out",
                certificateFile.string() });
            ASSERT_EQ(signedByAuthority.exitCode, 0) << signedByAuthority.err;
            fs::remove(home / "r.csr");
        }
        // value(0) takes the first certificate in the file, or a null certificate if there is
        // none.
        const QSslCertificate before
            = QSslCertificate::fromPath(QString::fromStdString(certificateFile.string())).value(0);
        const TLSIdentity identity = TLSIdentity::loadOrCreate(folder);
        EXPECT_NE(identity.certificate(), before);
        // More than 800 days left, so even the 800-day self-signed certificate counts as replaced.
        EXPECT_GT(QDateTime::currentDateTimeUtc().daysTo(identity.certificate().expiryDate()), 800);
        EXPECT_EQ(identity.certificate().issuerDisplayName(), identity.trustAnchor().subjectDisplayName());
        if (!c.selfSigned) {
            EXPECT_EQ(identity.trustAnchor(), authority);
        }
        const auto verified = test::runProcess({ "/usr/bin/openssl", "verify", "-CAfile",
            TLSIdentity::authorityFile(folder).string(), certificateFile.string() });
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
        // Replaced, not kept aside: nothing was wrong with it.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator {}), 4);
    }
}

TEST(TLSIdentity, IdentityNamedBySetting)
{
    test::TempDir home;
    // The certificate's common name is other.example, the default subject of makeWithOpenSSL.
    ASSERT_TRUE(makeWithOpenSSL(home / "key.pem", home / "cert.pem", "30"));
    const fs::path combined = home / "identity.pem";
    {
        std::ofstream out(combined);
        out << readText(home / "cert.pem") << readText(home / "key.pem");
    }
    SettingsStore::shared().useFile((home / "settings.conf").string());
    // TLSIdentity::load reads this setting and uses the combined file, certificate first, then
    // key.
    SettingsStore::shared().setValue(Settings::tlsIdentityFile.key, QString::fromStdString(combined.string()));
    const TLSIdentity named = TLSIdentity::load();
    EXPECT_EQ(named.certificate().subjectInfo(QSslCertificate::CommonName), QStringList { "other.example" });

    struct Case {
        const char* name;
        std::string text;
    };
    ASSERT_TRUE(makeWithOpenSSL(home / "key2.pem", home / "cert2.pem", "30"));
    // Each broken file, and a missing one below, makes fromPEMFile throw TLSIdentityError.
    const Case broken[] = {
        { "certificate without key", readText(home / "cert.pem") },
        { "key without certificate", readText(home / "key.pem") },
        { "key of another certificate", readText(home / "cert.pem") + readText(home / "key2.pem") },
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        std::ofstream(home / "broken.pem", std::ios::trunc) << c.text;
        EXPECT_THROW(TLSIdentity::fromPEMFile(home / "broken.pem"), TLSIdentityError);
    }
    EXPECT_THROW(TLSIdentity::fromPEMFile(home / "missing.pem"), TLSIdentityError);
    // The store is shared within the process, so the setting is removed again after the test.
    SettingsStore::shared().remove(Settings::tlsIdentityFile.key);
}
