// The per-installation HTTPS identity: what is made, where and how it is kept, when it is made
// again, and an identity named by the setting.
#include "server/common/TLSIdentity.h"

#include "platform/AppConfig.h"
#include "core/Log.h"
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

std::mutex linesMutex;
std::vector<std::string> loggedLines;

void captureLine(std::string_view line)
{
    std::lock_guard lock(linesMutex);
    loggedLines.emplace_back(line);
}

unsigned modeOf(const fs::path& path)
{
    struct stat info {
    };
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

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
    const auto result = test::runProcess({ "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
        days, "-subj", subject, "-keyout", key.string(), "-out", certificate.string() });
    return result.exitCode == 0;
}

} // namespace

TEST(TLSIdentity, MadeOnceForLoopbackAndKeptPrivate)
{
    test::TempDir home;
    const fs::path folder = home / "support";
    const auto oldMask = ::umask(0); // the key stays private whatever the process's mask
    Log::setTestSink(captureLine);
    const TLSIdentity identity = TLSIdentity::loadOrCreate(folder);
    Log::setTestSink(nullptr);
    ::umask(oldMask);

    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(TLSIdentity::keyFile(folder)), 0600u);
    EXPECT_EQ(modeOf(TLSIdentity::certificateFile(folder)), 0600u);

    const QSslCertificate& certificate = identity.certificate();
    EXPECT_EQ(certificate.issuerDisplayName(), certificate.subjectDisplayName());
    // Trusted as it stands, the way a client given it with --cacert trusts it.
    const auto verified = test::runProcess({ "/usr/bin/openssl", "verify", "-CAfile",
        TLSIdentity::certificateFile(folder).string(), TLSIdentity::certificateFile(folder).string() });
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_EQ(certificate.subjectInfo(QSslCertificate::CommonName), QStringList { "localhost" });
    const auto names = certificate.subjectAlternativeNames();
    EXPECT_EQ(names.values(QSsl::DnsEntry), QList<QString> { "localhost" });
    auto addresses = names.values(QSsl::IpAddressEntry);
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (QList<QString> { "127.0.0.1", "::1" }));
    EXPECT_EQ(certificate.publicKey().algorithm(), QSsl::Rsa);
    EXPECT_EQ(certificate.publicKey().length(), 2048);
    const auto days = QDateTime::currentDateTimeUtc().daysTo(certificate.expiryDate());
    EXPECT_GE(days, TLSIdentity::validityDays - 1);
    EXPECT_LE(days, TLSIdentity::validityDays);

    // The key file holds a private key; no log line carries any of it.
    const std::string keyPEM = readText(TLSIdentity::keyFile(folder));
    ASSERT_NE(keyPEM.find("PRIVATE KEY"), std::string::npos);
    const std::string keyLine = keyPEM.substr(keyPEM.find('\n') + 1, 64);
    for (const auto& line : loggedLines) {
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
        EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
    }

    // The next start reads the same identity back.
    EXPECT_EQ(TLSIdentity::loadOrCreate(folder).fingerprint(), identity.fingerprint());
    EXPECT_EQ(identity.serverConfiguration().localCertificate(), certificate);
}

TEST(TLSIdentity, UnreadableFilesAreMovedAsideNotOverwritten)
{
    test::TempDir home;
    const fs::path folder = home.path();
    const std::string before = TLSIdentity::loadOrCreate(folder).fingerprint();
    const fs::path keyFile = TLSIdentity::keyFile(folder);
    {
        std::ofstream damaged(keyFile, std::ios::trunc);
        damaged << "not a key";
    }
    const TLSIdentity renewed = TLSIdentity::loadOrCreate(folder);
    EXPECT_NE(renewed.fingerprint(), before);

    int asideKeys = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("https-identity.key.unreadable-", 0) == 0) {
            ++asideKeys;
            EXPECT_EQ(readText(entry.path()), "not a key");
        }
    }
    EXPECT_EQ(asideKeys, 1);

    // A certificate that does not belong to the key is no identity either.
    test::TempDir other;
    ASSERT_TRUE(makeWithOpenSSL(other / "k.pem", other / "c.pem", "30"));
    fs::copy_file(other / "c.pem", TLSIdentity::certificateFile(folder), fs::copy_options::overwrite_existing);
    EXPECT_NE(TLSIdentity::loadOrCreate(folder).fingerprint(), renewed.fingerprint());
}

TEST(TLSIdentity, MadeAgainBeforeItExpires)
{
    test::TempDir home;
    ASSERT_TRUE(makeWithOpenSSL(
        TLSIdentity::keyFile(home.path()), TLSIdentity::certificateFile(home.path()), "10", "/CN=localhost"));
    const TLSIdentity identity = TLSIdentity::loadOrCreate(home.path());
    EXPECT_GT(QDateTime::currentDateTimeUtc().daysTo(identity.certificate().expiryDate()), 800);
    // The expiring one is replaced, not kept aside: nothing was wrong with it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator {}), 2);
}

TEST(TLSIdentity, IdentityNamedBySetting)
{
    test::TempDir home;
    ASSERT_TRUE(makeWithOpenSSL(home / "key.pem", home / "cert.pem", "30"));
    const fs::path combined = home / "identity.pem";
    {
        std::ofstream out(combined);
        out << readText(home / "cert.pem") << readText(home / "key.pem");
    }
    SettingsStore::shared().useFile((home / "settings.conf").string());
    SettingsStore::shared().setValue(Settings::tlsIdentityFile.key, QString::fromStdString(combined.string()));
    const TLSIdentity named = TLSIdentity::load();
    EXPECT_EQ(named.certificate().subjectInfo(QSslCertificate::CommonName), QStringList { "other.example" });

    struct Case {
        const char* name;
        std::string text;
    };
    ASSERT_TRUE(makeWithOpenSSL(home / "key2.pem", home / "cert2.pem", "30"));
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
    SettingsStore::shared().remove(Settings::tlsIdentityFile.key);
}
