// The settings both settings screens show from one table: the table's rows, and the view model
// that writes only what a row's record allows.
#include "app/ShownSettings.h"

#include "l10n/LanguageService.h"
#include "platform/SettingsStore.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvo::test
{
namespace
{

// What is wrong with shown rows: a record outside the catalogue (its key not kept with the others),
// a label, a note or a choice's value some language does not translate, a control the screens do
// not draw where the row puts it, a flag it hangs under that no earlier row shows.
std::vector<std::string> faultsOf(std::span<const ShownSetting> rows)
{
    std::vector<std::string> faults;
    for (std::size_t at = 0; at < rows.size(); ++at) {
        const ShownSetting& row = rows[at];
        const Settings::Entry entry
            = std::visit([](const auto* record) { return Settings::Entry(record); }, row.record);
        const std::string key(Settings::keyOf(entry));
        if (std::find(Settings::all.begin(), Settings::all.end(), entry) == Settings::all.end())
            faults.push_back(key + ": not in the catalogue");
        if (!LanguageService::hasText(row.label))
            faults.push_back(key + ": label " + std::string(row.label));
        for (const std::string_view note : { row.note, row.panelNote }) {
            if (!note.empty() && !LanguageService::hasText(note))
                faults.push_back(key + ": note " + std::string(note));
        }
        const bool flag = std::holds_alternative<const Settings::Flag*>(row.record);
        const bool number = std::holds_alternative<const Settings::Number*>(row.record);
        // The servers' groups hold switches and numbers; the panel draws only the API card's switches.
        if (row.group != ShownGroup::common && !flag && !number)
            faults.push_back(key + ": neither a switch nor a number in a servers' group");
        if (row.group != ShownGroup::common && row.shownOn(ShownOn::panel)
            && (row.group != ShownGroup::apiServer || !flag))
            faults.push_back(key + ": not drawn on the panel");
        // The servers' control stores the API switch alone.
        if (row.effect == ShownEffect::serversOnOff && row.key() != Settings::apiServerEnabled.key)
            faults.push_back(key + ": switches the servers");
        if (row.under) {
            const auto above
                = std::find_if(rows.begin(), rows.begin() + std::ptrdiff_t(at), [&](const ShownSetting& other) {
                      const auto* shown = std::get_if<const Settings::Flag*>(&other.record);
                      return shown && *shown == row.under && other.group == row.group
                          && (other.on == ShownOn::both || other.on == row.on);
                  });
            if (above == rows.begin() + std::ptrdiff_t(at))
                faults.push_back(key + ": under a flag not shown above it");
        }
        if (const auto* choice = std::get_if<const Settings::Choice*>(&row.record)) {
            for (const std::string_view value : (*choice)->allowed) {
                if (!LanguageService::hasText(value))
                    faults.push_back(key + ": value " + std::string(value));
            }
        }
    }
    return faults;
}

constexpr std::string_view sizes[] = { "small", "large" };
constexpr Settings::Flag flag { "shownTestFlag", Settings::Area::appearance, true };
constexpr Settings::Number number { "shownTestNumber", Settings::Area::appearance, 30, { 1, 600 }, "a number" };
constexpr Settings::Text text { "shownTestText", Settings::Area::appearance, "/usr/bin/true" };
constexpr Settings::Choice choice { "shownTestChoice", Settings::Area::appearance, sizes, "small" };
constexpr Settings::Flag shownFlag { "shownTestShownFlag", Settings::Area::appearance, false };
constexpr ShownSetting rows[] = { { &flag, "Flag" }, { &number, "Number" }, { &text, "Text" }, { &choice, "Choice" },
    { .record = &shownFlag, .label = "Shown", .effect = ShownEffect::shownOnly } };

// The screens' table has no fault, and the check finds each kind in a table that has them (a table
// of this file's records, none of them in the catalogue; "Settings" is translated, the rest not).
TEST(ShownSettings, RowsAreCatalogueRecordsWithTranslatedLabels)
{
    EXPECT_EQ(faultsOf(shownSettings()), std::vector<std::string>());

    constexpr ShownSetting faulty[] = { { &flag, "Settings" }, { &choice, "Choice" } };
    EXPECT_EQ(faultsOf(faulty),
        (std::vector<std::string> { "shownTestFlag: not in the catalogue", "shownTestChoice: not in the catalogue",
            "shownTestChoice: label Choice", "shownTestChoice: value small", "shownTestChoice: value large" }));

    // Catalogue records put where the screens cannot draw them ("Settings" and "Close" translated).
    using enum ShownGroup;
    constexpr ShownSetting misplaced[] = {
        { .record = &Settings::opensslPath, .label = "Settings", .group = ports, .on = ShownOn::sheet },
        { .record = &Settings::httpPort, .label = "Settings", .group = apiServer },
        { .record = &Settings::browserTrustOffered,
            .label = "Settings",
            .effect = ShownEffect::serversOnOff,
            .note = "Close",
            .panelNote = "Untranslated" },
        { .record = &Settings::autoStartAPI,
            .label = "Settings",
            .group = apiServer,
            .under = &Settings::apiServerEnabled },
        { .record = &Settings::apiServerEnabled, .label = "Settings", .group = apiServer, .on = ShownOn::sheet },
        { .record = &Settings::allowRemoteConnections,
            .label = "Settings",
            .group = apiServer,
            .on = ShownOn::sheet,
            .under = &Settings::apiServerEnabled },
    };
    EXPECT_EQ(faultsOf(misplaced),
        (std::vector<std::string> { "opensslPath: neither a switch nor a number in a servers' group",
            "httpPort: not drawn on the panel", "browserTrustOffered: note Untranslated",
            "browserTrustOffered: switches the servers", "autoStartAPI: under a flag not shown above it" }));
}

class ShownSettingsModelTest : public ::testing::Test
{
protected:
    static void clear()
    {
        for (const std::string_view key : { flag.key, number.key, text.key, choice.key, shownFlag.key })
            SettingsStore::shared().remove(key);
    }
    void TearDown() override { clear(); }
};

TEST_F(ShownSettingsModelTest, WritesOnlyWhatTheRecordAllows)
{
    struct Case {
        const char* what;
        std::size_t row;
        ShownValue value;
        bool accepted;
        ShownValue stored;
    };
    const Case cases[] = {
        { "a flag turned off", 0, false, true, false },
        { "a flag given a number", 0, std::int64_t(0), false, true },
        { "a number within the range", 1, std::int64_t(600), true, std::int64_t(600) },
        { "a number above it", 1, std::int64_t(601), false, std::int64_t(30) },
        { "a number below it", 1, std::int64_t(0), false, std::int64_t(30) },
        { "a number given as text", 1, std::string("45"), false, std::int64_t(30) },
        { "a text", 2, std::string("/opt/openssl"), true, std::string("/opt/openssl") },
        { "an empty text, kept", 2, std::string(), true, std::string() },
        { "a choice among the values", 3, std::string("large"), true, std::string("large") },
        { "a choice in another case", 3, std::string("Large"), false, std::string("small") },
        { "a flag only shown", 4, true, false, false },
        { "a row past the table", 5, true, false, ShownValue() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        ShownSettingsModel model(rows, SettingsStore::shared());
        int announced = 0;
        QObject::connect(&model, &ShownSettingsModel::changed, [&](std::size_t row) {
            EXPECT_EQ(row, c.row);
            ++announced;
        });
        EXPECT_EQ(model.setValue(c.row, c.value), c.accepted);
        EXPECT_EQ(model.value(c.row), c.stored);
        // A refused value is announced too, so that its control shows the stored one again.
        EXPECT_EQ(announced, c.row < std::size(rows) ? 1 : 0);
    }
}

TEST_F(ShownSettingsModelTest, ReadsTheStoredValueElseTheDefault)
{
    ShownSettingsModel model(rows, SettingsStore::shared());
    EXPECT_EQ(model.value(0), ShownValue(true));
    EXPECT_EQ(model.value(1), ShownValue(std::int64_t(30)));
    EXPECT_EQ(model.value(3), ShownValue(std::string("small")));
    // Written in the file by hand: a number out of range and a choice not allowed read as defaults.
    SettingsStore::shared().setValue(number.key, 9000);
    SettingsStore::shared().setValue(choice.key, QStringLiteral("huge"));
    SettingsStore::shared().setValue(text.key, QStringLiteral("/bin/openssl"));
    EXPECT_EQ(model.value(1), ShownValue(std::int64_t(30)));
    EXPECT_EQ(model.value(2), ShownValue(std::string("/bin/openssl")));
    EXPECT_EQ(model.value(3), ShownValue(std::string("small")));
}

} // namespace
} // namespace orvo::test
