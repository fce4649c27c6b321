/*
 * Checks how AppConfig and SettingsStore resolve each setting. A stored value wins over a
 * registered default, which wins over a declared one. Ports outside 1 to 65535 are refused with a
 * log line naming the key. Empty secrets fall back to the installed defaults file, or throw when
 * no value exists anywhere. Settings files and the folders created for them are made private to
 * the owner. DefaultsFile parsing and the KMS bank list are checked on their own.
 */
#include "platform/AppConfig.h"

#include "core/Paths.h"
#include "platform/SettingsStore.h"
#include "support/LogCapture.h"
#include "support/PrivateSettings.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <QSettings>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace orvo;

class AppConfigTest : public test::FreshSettingsTest
{
};

TEST_F(AppConfigTest, FreshInstallationAfterRegisteringDefaults)
{
    // Reads before this call see only declared values, as the next test shows with
    // apiServerEnabled reading false.
    AppConfig::registerDefaults();
    EXPECT_TRUE(AppConfig::apiServerEnabled());
    EXPECT_TRUE(AppConfig::autoStartAPI());
    EXPECT_FALSE(AppConfig::allowRemoteConnections());
    EXPECT_EQ(AppConfig::httpPort(), 6210);
    EXPECT_EQ(AppConfig::wsPort(), 8181);
    EXPECT_EQ(AppConfig::kmsBankName(), "Velmorabank-Test");
    EXPECT_EQ(AppConfig::kmsBankURL(), KMSBanks::defaultBank().address);
    EXPECT_EQ(AppConfig::kmsToken(), KMSBanks::sharedToken());
    EXPECT_EQ(KMSBanks::sharedToken(), "Hx4!pW9=zR#mT2^vB8&kN5*qL7(cF3)gJ6+dS1%e");
}

TEST_F(AppConfigTest, RegisteredDefaultsAreNotPersisted)
{
    EXPECT_FALSE(AppConfig::apiServerEnabled()); // nothing registered yet
    AppConfig::registerDefaults();
    // Syncing first means the settings file on disk is complete, so a missing key shows that
    // defaults were never written rather than not yet flushed.
    SettingsStore::shared().sync();
    QSettings file(QString::fromStdString((dir_ / "settings.conf").string()), QSettings::IniFormat);
    EXPECT_FALSE(file.contains("apiServerEnabled"));
}

TEST_F(AppConfigTest, StoredValueThenRegisteredThenDeclared)
{
    auto& store = SettingsStore::shared();
    AppConfig::registerDefaults();
    struct Case {
        std::string_view key;
        QVariant stored;
    };
    store.setValue(Settings::apiServerEnabled.key, false);
    // A stored 0 is refused like any out-of-range port, so the read falls back to the registered
    // 6210.
    store.setValue(Settings::httpPort.key, 0);
    store.setValue(Settings::wsPort.key, 9000);
    store.setValue(Settings::allowRemoteConnections.key, true);
    // An empty bank name is kept as stored, while the empty token on the next line is treated as
    // unset.
    store.setValue(Settings::kmsBankName.key, QString());
    store.setValue(Settings::kmsToken.key, QString());
    EXPECT_FALSE(AppConfig::apiServerEnabled()); // stored wins over registered
    EXPECT_TRUE(AppConfig::autoStartAPI()); // registered
    EXPECT_TRUE(AppConfig::allowRemoteConnections());
    EXPECT_EQ(AppConfig::httpPort(), 6210); // a stored 0 is no port
    EXPECT_EQ(AppConfig::wsPort(), 9000);
    EXPECT_EQ(AppConfig::kmsBankName(), ""); // stored empty text is kept
    EXPECT_EQ(AppConfig::kmsToken(), KMSBanks::sharedToken()); // but an empty token falls back

    store.setValue(Settings::kmsToken.key, "own-token");
    EXPECT_EQ(AppConfig::kmsToken(), "own-token");
}

TEST_F(AppConfigTest, PortSettingsOutsideTheRangeAreRefusedByName)
{
    struct Case {
        QVariant stored;
        int expected;
        bool refused;
    };
    // clang-format off
    const Case cases[] = {
        { 66210, 6210, true },   // would wrap to 674
        { 65536, 6210, true },
        { 0, 6210, true },
        { -1, 6210, true },
        { QString("http"), 6210, true },
        { 1, 1, false },
        { 65535, 65535, false },
        { QString("7000"), 7000, false },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        SettingsStore::shared().setValue(Settings::httpPort.key, c.stored);
        // The capture starts after the store is written and before the read, so it records only
        // what the read logs; the refusal is reported when the value is read.
        test::LogCapture log;
        EXPECT_EQ(AppConfig::httpPort(), c.expected);
        // For the -1 case the expected line is "Setting httpPort=-1 is not a port from 1 to 65535;
        // using 6210".
        EXPECT_EQ(log.mentions("Setting httpPort=" + c.stored.toString().toStdString()
                      + " is not a port from 1 to 65535; using 6210"),
            c.refused);
    }
    // Reading through SettingsStore::read rather than AppConfig shows the range check lives in the
    // store, with httpsPort falling back to its own 6211.
    SettingsStore::shared().setValue("httpsPort", 70000);
    test::LogCapture log;
    EXPECT_EQ(SettingsStore::shared().read(Settings::httpsPort), 6211);
    EXPECT_TRUE(log.mentions("Setting httpsPort=70000"));
}

TEST_F(AppConfigTest, SetKMSBankStoresBothFieldsAndSurvivesReopen)
{
    // The empty address is stored and read back as empty, not replaced by the default bank's
    // address.
    AppConfig::setKMSBank({ "Pirtel", "" });
    EXPECT_EQ(AppConfig::kmsBankName(), "Pirtel");
    EXPECT_EQ(AppConfig::kmsBankURL(), "");
    // Pointing the store at the same file again reopens it, so the name must have been written to
    // disk.
    SettingsStore::shared().useFile((dir_ / "settings.conf").string());
    EXPECT_EQ(AppConfig::kmsBankName(), "Pirtel");
}

TEST_F(AppConfigTest, SecretSettingsFallBackToTheDefaultsFile)
{
    struct Case {
        const Settings::Secret& setting;
        std::string (*read)();
        std::string installed;
    };
    const Case cases[] = {
        { Settings::kmsToken, AppConfig::kmsToken, KMSBanks::sharedToken() },
        { Settings::pkcs12DefaultPassword, AppConfig::pkcs12DefaultPassword, "KelvoRN" },
        { Settings::storedPFXPasswords, AppConfig::storedPFXPasswords, "qzvt4mnd8063ruk2751,583920" },
    };
    // Each secret first shows its installed value, then a stored value overriding it, then an
    // empty stored value restoring the installed one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.key);
        EXPECT_EQ(c.read(), c.installed);
        EXPECT_EQ(AppConfig::secret(c.setting), c.installed);
        SettingsStore::shared().setValue(c.setting.key, "mine");
        EXPECT_EQ(c.read(), "mine");
        SettingsStore::shared().setValue(c.setting.key, QString()); // an empty stored value falls back
        EXPECT_EQ(c.read(), c.installed);
    }
    // A secret with a value nowhere is an error, never an empty password.
    try {
        // With no stored value and no defaults-file entry, secret throws MissingSettingError
        // carrying the key.
        AppConfig::secret(Settings::Secret { "no-such-key", Settings::Area::secrets });
        ADD_FAILURE() << "an empty secret was handed out";
    } catch (const MissingSettingError& error) {
        EXPECT_EQ(error.key(), "no-such-key");
    }
}

// Settings hold the KMS token and the origins that may sign silently: no other user may read or
// plant them.
TEST_F(AppConfigTest, SettingsFileIsPrivateInAPrivateFolder)
{
    const auto mode = [](const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    using std::filesystem::perms;
    // Neither folder exists yet; writing a setting creates both levels with owner-only access.
    const auto configHome = dir_ / "config" / "missing";
    // ORVO_SETTINGS_FILE is given no value, so the default path is derived from XDG_CONFIG_HOME.
    test::ScopedEnvironment environment({ { "XDG_CONFIG_HOME", configHome.string() }, { "ORVO_SETTINGS_FILE", {} } });
    const std::string path = SettingsStore::defaultFilePath();
    EXPECT_EQ(path, (configHome / "OrvoTokenManager" / "OrvoTokenManager.conf").string());
    SettingsStore::shared().useFile(path);
    SettingsStore::shared().setValue(Settings::trustedOrigins.key, "https://bank.example");
    EXPECT_EQ(mode(configHome), perms::owner_all);
    EXPECT_EQ(mode(configHome / "OrvoTokenManager"), perms::owner_all);
    EXPECT_EQ(mode(path), perms::owner_read | perms::owner_write);

    // A file given by path keeps its folder as it is, and is itself made private.
    const auto shared = dir_ / "shared";
    std::filesystem::create_directory(shared);
    // The folder is opened to everyone; the store must leave it as it is but still narrow the file
    // to owner read and write.
    std::filesystem::permissions(shared, perms::all);
    const auto other = shared / "other.conf";
    {
        std::ofstream(other) << "[General]\n";
    }
    std::filesystem::permissions(other, perms::all);
    SettingsStore::shared().useFile(other.string());
    SettingsStore::shared().setValue(Settings::kmsToken.key, "token");
    EXPECT_EQ(mode(shared), perms::all);
    EXPECT_EQ(mode(other), perms::owner_read | perms::owner_write);

    // Returning to the fixture's file keeps later writes out of this test's folders.
    SettingsStore::shared().useFile((dir_ / "settings.conf").string());
}

TEST(DefaultsFile, ParsesValuesVerbatim)
{
    // The parser skips lines starting with # or ; and section headers, and trims spaces around
    // values. It keeps =, # and % inside a value, and a line without = yields no key.
    const auto file
        = DefaultsFile::parse("# comment\n[secrets]\n; other comment\nkey = a=b#c%d \nempty =\nbroken line\n");
    EXPECT_EQ(file.value("key"), "a=b#c%d");
    EXPECT_EQ(file.value("empty"), "");
    EXPECT_EQ(file.value("broken line"), std::nullopt);
}

TEST(KMSBanks, EveryAddressEndsWithASlash)
{
    EXPECT_EQ(KMSBanks::banks().size(), 7u);
    for (const auto& bank : KMSBanks::banks())
        EXPECT_TRUE(bank.address.ends_with("/")) << bank.name;
}
