// The settings catalogue: its keys and defaults as users' files hold them, and the readers that
// refuse stored values the catalogue does not allow.
#include "platform/Settings.h"

#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "support/BuildLocations.h"
#include "support/LogCapture.h"
#include "support/PrivateSettings.h"
#include "support/TempDir.h"

#include <QSettings>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <type_traits>
#include <variant>

using namespace orvo;

namespace
{

// Adds nothing to its base: the TEST_F cases below get whatever set-up and tear-down
// test::FreshSettingsTest gives, while the plain TEST cases do not.
class SettingsTest : public test::FreshSettingsTest
{
};

// Collects the records of one kind from Settings::all, in catalogue order, skipping entries that
// hold another alternative; a kind with no records gives an empty vector.
template <class Record> std::vector<const Record*> recordsOf()
{
    std::vector<const Record*> records;
    for (const Settings::Entry& entry : Settings::all)
        if (const auto* record = std::get_if<const Record*>(&entry))
            records.push_back(*record);
    return records;
}

// Renders a record's default the way the expected table writes it: flags as "true" or "false",
// numbers in decimal (6210 gives "6210"), texts and choices as they stand, secrets as the marker
// "(defaults file)" because their value lives outside code, and any other kind (lists, key
// families) as "".
std::string defaultText(const Settings::Entry& entry)
{
    return std::visit(
        [](const auto* record) -> std::string {
            using Record = std::remove_cvref_t<decltype(*record)>;
            if constexpr (std::is_same_v<Record, Settings::Flag>)
                return record->defaultValue ? "true" : "false";
            else if constexpr (std::is_same_v<Record, Settings::Number>)
                return std::to_string(record->defaultValue);
            else if constexpr (std::is_same_v<Record, Settings::Text> || std::is_same_v<Record, Settings::Choice>)
                return std::string(record->defaultValue);
            else if constexpr (std::is_same_v<Record, Settings::Secret>)
                return "(defaults file)";
            else
                return "";
        },
        entry);
}

} // namespace

// Users' files hold these keys with these meanings: a changed key text or default loses their
// choice without a word.
TEST(Settings, KeysAndDefaultsAsUsersFilesHoldThem)
{
    using Settings::Area;
    // One expected catalogue entry; the table is compared by index, so its order must match
    // Settings::all as well as its contents.
    struct Row {
        std::string_view key;
        Area area;
        std::string_view defaultValue;
    };
    // clang-format off
    const Row expected[] = {
        { "apiServerEnabled", Area::servers, "true" },
        { "autoStartAPI", Area::servers, "true" },
        { "allowRemoteConnections", Area::servers, "false" },
        { "httpPort", Area::servers, "6210" },
        { "httpsPort", Area::servers, "6211" },
        { "wsPort", Area::servers, "8181" },
        { "wsAdditionalPort", Area::servers, "13589" },
        { "httpIdleTimeoutSeconds", Area::servers, "30" },
        { "trustedOrigins", Area::access, "" },
        { "dialogTimeoutSeconds", Area::access, "180" },
        { "tlsIdentityFile", Area::access, "" },
        { "browserTrustOffered", Area::access, "false" },
        { "kmsBankName", Area::bank, "Velmorabank-Test" },
        { "kmsBankURL", Area::bank, "https://kms-test.velmorabank.example/api/" },
        { "kmsExtraBanks", Area::bank, "" },
        { "kmsToken", Area::bank, "(defaults file)" },
        { "pkcs12DefaultPassword", Area::secrets, "(defaults file)" },
        { "storedPFXPasswords", Area::secrets, "(defaults file)" },
        { "pfxStorageScrambleKey", Area::secrets, "(defaults file)" },
        { "endpointLogOwnerPublicKey", Area::logging, "(defaults file)" },
        { "endpointLogMaxBytes", Area::logging, "67108864" },
        { "opensslPath", Area::signing, "/usr/bin/openssl" },
        { "verifyRootsFolder", Area::signing, "" },
        { "classicAppearance", Area::appearance, "system" },
        { "selectedLanguage", Area::language, "" },
        { "activeSignCertSN", Area::activeCertificate, "" },
        { "activeSignCertThumb", Area::activeCertificate, "" },
        { "activeSignCertVirtual", Area::activeCertificate, "false" },
        { "virtualPinChanged.", Area::virtualPIN, "" },
        { "virtualPinNotified.", Area::virtualPIN, "" },
    };
    // clang-format on
    ASSERT_EQ(Settings::all.size(), std::size(expected));
    // The loop checks position as well as contents, so moving an entry in Settings::all fails here
    // even when its key and default are unchanged.
    for (std::size_t i = 0; i < Settings::all.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(Settings::keyOf(Settings::all[i]), expected[i].key);
        EXPECT_EQ(Settings::areaOf(Settings::all[i]), expected[i].area);
        EXPECT_EQ(defaultText(Settings::all[i]), expected[i].defaultValue);
    }
    // The stored appearance names and their order are fixed; "system" is also classicAppearance's
    // default in the table above.
    EXPECT_EQ(Settings::appearances, (std::array<std::string_view, 3> { "system", "light", "dark" }));
    // The stored codes are the language table's, in its order.
    ASSERT_EQ(Settings::languages.size(), std::size(languageTable));
    for (std::size_t i = 0; i < Settings::languages.size(); ++i)
        EXPECT_EQ(Settings::languages[i], languageTable[i].code);
    // English must come first in the language table.
    EXPECT_EQ(Settings::languages.front(), "en");
    // The default bank must agree with the kmsBankName and kmsBankURL defaults listed above.
    EXPECT_EQ(KMSBanks::defaultBank(), (KMSBank { "Velmorabank-Test", "https://kms-test.velmorabank.example/api/" }));
}

// A record left out of Settings::all would escape every check below.
TEST(Settings, EveryDeclaredRecordIsListed)
{
    // Reads the catalogue's header from the path the build gives, so records are counted from
    // their source text rather than from Settings::all.
    std::ifstream header(ORVO_SETTINGS_HEADER);
    ASSERT_TRUE(header) << ORVO_SETTINGS_HEADER;
    // Only matches declarations that start in the first column, in the form "inline constexpr
    // <Kind> <name> {", on one line; an indented declaration, one split across lines, or one of
    // another kind is not counted.
    const std::regex record(R"(^inline constexpr (Flag|Number|Text|Choice|TextList|Secret|KeyFamily) \w+ \{)");
    std::size_t declared = 0;
    for (std::string line; std::getline(header, line);)
        declared += std::regex_search(line, record) ? 1 : 0;
    EXPECT_EQ(declared, Settings::all.size());
}

// Covers every record kind through keyOf, then the rules specific to numbers, choices and secrets.
TEST(Settings, EveryKeyIsUniqueAndPlainAndEveryDefaultAllowed)
{
    std::set<std::string_view> keys;
    for (const Settings::Entry& entry : Settings::all) {
        const std::string_view key = Settings::keyOf(entry);
        SCOPED_TRACE(key);
        // The set's insert reports false for a key already seen, which marks a duplicate.
        EXPECT_TRUE(keys.insert(key).second) << "listed twice";
        // An ASSERT failure ends the whole test, so checks on later keys are skipped.
        ASSERT_FALSE(key.empty());
        // QSettings reads "/" and "\" as groups, and INI files trim blanks.
        EXPECT_EQ(key.find_first_of("/\\ \t=;#[]"), std::string_view::npos);
    }
    // A key under a family's prefix would be read as one of its items.
    for (const Settings::KeyFamily* family : recordsOf<Settings::KeyFamily>())
        for (const std::string_view key : keys)
            EXPECT_TRUE(key == family->prefix || !key.starts_with(family->prefix)) << key;

    // Each number needs a non-empty range holding its default, plus a non-empty kind, which the
    // refusal message in the next test quotes.
    for (const Settings::Number* number : recordsOf<Settings::Number>()) {
        SCOPED_TRACE(number->key);
        EXPECT_LE(number->range.min, number->range.max);
        EXPECT_TRUE(number->range.contains(number->defaultValue));
        EXPECT_FALSE(number->kind.empty());
    }
    for (const Settings::Choice* choice : recordsOf<Settings::Choice>()) {
        SCOPED_TRACE(choice->key);
        const std::set<std::string_view> allowed(choice->allowed.begin(), choice->allowed.end());
        // Building a set drops repeats, so a size smaller than the list means some allowed value
        // appears twice.
        EXPECT_EQ(allowed.size(), choice->allowed.size()) << "an allowed value listed twice";
        // An empty default is accepted even when "" is not in the allowed list; selectedLanguage
        // uses that.
        EXPECT_TRUE(choice->defaultValue.empty() || allowed.contains(choice->defaultValue));
    }
    // Secrets have no literal in code: the installed defaults file holds every one.
    for (const Settings::Secret* secret : recordsOf<Settings::Secret>()) {
        SCOPED_TRACE(secret->key);
        // Fails when the installed defaults file lacks the secret or holds it as an empty value.
        EXPECT_FALSE(AppConfig::secretDefault(*secret).empty());
    }
}

// Each number is read from its raw stored value through SettingsStore::read, with the exact
// refusal message checked in the log.
TEST_F(SettingsTest, NumbersRefuseStoredValuesOutsideTheirRange)
{
    for (const Settings::Number* number : recordsOf<Settings::Number>()) {
        SCOPED_TRACE(number->key);
        struct Case {
            QVariant stored;
            bool refused;
        };
        const std::int64_t min = number->range.min;
        const std::int64_t max = number->range.max;
        // For a port (1 to 65535) the refused values are 0, 65536 and 131071; 131071 cut to 16
        // bits would be 65535, which lies inside the range, hence the wrap case. The text cases
        // check that only a complete number is accepted, and the last case that a numeric string
        // is parsed.
        const Case cases[] = {
            { qint64(min - 1), true },
            { qint64(max + 1), true },
            { qint64(max) + 65536, true }, // must not wrap into the range
            { QString("many"), true },
            { QString(), true },
            { QString("12abc"), true },
            { qint64(min), false },
            { qint64(max), false },
            { QString::number(max), false },
        };
        auto& store = SettingsStore::shared();
        store.remove(number->key);
        // An absent key reads as the default and, unlike a refused value, is not checked for a log
        // line.
        EXPECT_EQ(store.read(*number), number->defaultValue) << "absent";
        for (const Case& c : cases) {
            // A null QString converts to "", so the empty case traces and logs as "key=".
            const std::string text = c.stored.toString().toStdString();
            SCOPED_TRACE(text);
            store.setValue(number->key, c.stored);
            // The capture starts after setValue, so it holds only what read logs.
            test::LogCapture log;
            const std::int64_t read = store.read(*number);
            // Accepted values come back as stored: the string "65535" reads as 65535.
            EXPECT_EQ(read, c.refused ? number->defaultValue : c.stored.toLongLong());
            // For httpPort stored as 0 this expects "Setting httpPort=0 is not a port from 1 to
            // 65535; using 6210".
            const std::string refusal = "Setting " + std::string(number->key) + "=" + text + " is not "
                + std::string(number->kind) + " from " + std::to_string(min) + " to " + std::to_string(max) + "; using "
                + std::to_string(number->defaultValue);
            // Accepted values must log no refusal.
            EXPECT_EQ(log.mentions(refusal), c.refused);
        }
        store.remove(number->key);
    }
    // The ports keep the refusal text their log readers know.
    for (const Settings::Number* number : recordsOf<Settings::Number>()) {
        // Matches httpPort, httpsPort, wsPort and wsAdditionalPort in the catalogue above.
        if (number->key.ends_with("Port")) {
            EXPECT_EQ(number->kind, "a port") << number->key;
            EXPECT_EQ(number->range.min, 1);
            EXPECT_EQ(number->range.max, 65535);
        }
    }
}

TEST_F(SettingsTest, FlagsTextsChoicesAndListsReadTheirDefaultsAndWhatIsStored)
{
    auto& store = SettingsStore::shared();
    for (const Settings::Flag* flag : recordsOf<Settings::Flag>()) {
        SCOPED_TRACE(flag->key);
        // With nothing registered, a flag marked registered reads false and any other flag reads
        // its own default; registerDefaults then supplies the default.
        EXPECT_EQ(store.read(*flag), flag->registered ? false : flag->defaultValue) << "nothing registered";
        AppConfig::registerDefaults();
        EXPECT_EQ(store.read(*flag), flag->defaultValue);
        // Writing the opposite of the default shows that a stored value wins over a registered
        // one.
        store.write(*flag, !flag->defaultValue);
        EXPECT_EQ(store.read(*flag), !flag->defaultValue);
        store.remove(flag->key);
        // Removing the key and clearing the registered defaults puts the next flag back at
        // "nothing registered", as the first check expects.
        store.clearRegisteredDefaults();
    }
    // Registered defaults stay out of the file.
    AppConfig::registerDefaults();
    // sync writes the store to disk, so a separate QSettings reading the same file sees its
    // current contents.
    store.sync();
    EXPECT_TRUE(QSettings(QString::fromStdString(store.filePath()), QSettings::IniFormat).allKeys().isEmpty());

    for (const Settings::Text* text : recordsOf<Settings::Text>()) {
        SCOPED_TRACE(text->key);
        EXPECT_EQ(store.read(*text), text->defaultValue);
        // A stored empty text is kept and does not fall back to the default.
        store.write(*text, "");
        EXPECT_EQ(store.read(*text), "") << "a stored empty text is kept";
        store.write(*text, "ünïcode text");
        EXPECT_EQ(store.read(*text), "ünïcode text");
        store.remove(text->key);
    }
    for (const Settings::Choice* choice : recordsOf<Settings::Choice>()) {
        SCOPED_TRACE(choice->key);
        EXPECT_EQ(store.read(*choice), choice->defaultValue);
        // Each allowed value must round-trip through write and read.
        for (const std::string_view allowed : choice->allowed) {
            store.write(*choice, allowed);
            EXPECT_EQ(store.read(*choice), allowed);
        }
        // Matching is exact and case-sensitive: "SYSTEM" and "EN" are refused, as are "" and an
        // unlisted value, and each reads as the default.
        for (const char* other : { "", "unknown", "SYSTEM", "EN" }) {
            // setValue stores the raw value, bypassing write, as a hand-edited file would.
            store.setValue(choice->key, QString::fromUtf8(other));
            EXPECT_EQ(store.read(*choice), choice->defaultValue) << other;
        }
        store.remove(choice->key);
    }
    for (const Settings::TextList* list : recordsOf<Settings::TextList>()) {
        SCOPED_TRACE(list->key);
        EXPECT_TRUE(store.read(*list).empty());
        // List items are trimmed and empty ones dropped: "a", " b ", "" reads as "a", "b".
        store.setValue(list->key, QStringList { "a", " b ", "" });
        EXPECT_EQ(store.read(*list), (std::vector<std::string> { "a", "b" }));
        // A single comma-separated string is split the same way: "c, d,," reads as "c", "d".
        store.setValue(list->key, QString("c, d,,"));
        EXPECT_EQ(store.read(*list), (std::vector<std::string> { "c", "d" }));
        store.remove(list->key);
    }
}
