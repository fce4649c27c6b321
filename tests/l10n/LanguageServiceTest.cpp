// Interface language: the start-up choice, storing the user's choice, and the translation tables.
#include "l10n/LanguageService.h"

#include "l10n/TranslationTable.h"
#include "l10n/Translations.h"
#include "platform/SettingsStore.h"

#include <QSignalSpy>
#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace orvo::test
{
namespace
{

// The shared settings key for the chosen language. Tests that set it remove it at the end so no
// choice leaks into the next test.
constexpr std::string_view key = Settings::selectedLanguage.key;

TEST(LanguageService, StartUpChoice)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        const char* system;
        AppLanguage expected;
    };
    // A stored value wins only when it is an exact raw value. Otherwise the system language
    // decides: "ru" and "uz" select their language and anything else, including the C locale,
    // falls back to English. So stored "RU" with an Uzbek system gives Uzbek.
    const Case cases[] = {
        { "nothing stored, Russian system", std::nullopt, "ru", AppLanguage::russian },
        { "nothing stored, Uzbek system", std::nullopt, "uz", AppLanguage::uzbek },
        { "nothing stored, other system language", std::nullopt, "de", AppLanguage::english },
        { "C locale", std::nullopt, "C", AppLanguage::english },
        { "stored choice wins", "uz", "ru", AppLanguage::uzbek },
        { "stored English wins", "en", "ru", AppLanguage::english },
        { "stored value in the wrong case is ignored", "RU", "uz", AppLanguage::uzbek },
        { "stored nonsense is ignored", "russian", "de", AppLanguage::english },
    };
    auto& settings = SettingsStore::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            settings.setValue(key, QString::fromStdString(*c.stored));
        else
            settings.remove(key);
        LanguageService service(c.system);
        EXPECT_EQ(service.currentLanguage(), c.expected);
        // Reading the start-up choice must not write it: a value persists only when the case
        // stored one.
        EXPECT_EQ(settings.hasPersistentValue(key), c.stored.has_value()) << "the start-up choice is not stored";
    }
    settings.remove(key);
}

TEST(LanguageService, ChoosingStoresAndAnnounces)
{
    LanguageService service("en");
    QSignalSpy published(&service, &LanguageService::currentLanguageChanged);
    QSignalSpy announced(&service, &LanguageService::changed);
    // Each choice is written as its raw value and read back by a fresh service whose system
    // language ("de") alone would give English.
    for (const auto language : allLanguages) {
        service.setCurrentLanguage(language);
        // value_or(QVariant()) turns a missing value into an empty string, which matches no raw
        // value.
        EXPECT_EQ(SettingsStore::shared().value(key).value_or(QVariant()).toString().toStdString(), rawValue(language));
        EXPECT_EQ(LanguageService("de").currentLanguage(), language) << "the next start reads the choice";
    }
    // The counts expect each signal once for every setCurrentLanguage call in the loop.
    EXPECT_EQ(published.count(), int(allLanguages.size()));
    EXPECT_EQ(announced.count(), int(allLanguages.size()));
    SettingsStore::shared().remove(key);
}

TEST(LanguageService, RawValuesNamesAndFlags)
{
    struct Case {
        AppLanguage language;
        const char* raw;
        const char* name;
        const char* flag;
    };
    const Case cases[] = {
        { AppLanguage::english, "en", "English", "\U0001F1EC\U0001F1E7" },
        { AppLanguage::russian, "ru", "Русский", "\U0001F1F7\U0001F1FA" },
        { AppLanguage::uzbek, "uz", "O'zbek", "\U0001F1FA\U0001F1FF" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.language), c.raw);
        EXPECT_EQ(appLanguageFromRaw(c.raw), c.language);
        EXPECT_EQ(displayName(c.language), c.name);
        EXPECT_EQ(flag(c.language), c.flag);
    }
    // Parsing is exact: empty, upper case, a trailing space or a longer word all give no language.
    for (const char* other : { "", "EN", "ru ", "uzb" })
        EXPECT_FALSE(appLanguageFromRaw(other)) << other;
}

TEST(LanguageService, TablesHoldTheSameTextsInOrder)
{
    const auto rows = Translations::table();
    std::set<std::string_view> english;
    // A translation that drops or adds a place for a number or name shows the wrong text.
    const auto places = [](std::string_view text) {
        std::multiset<std::string> found;
        for (std::size_t at = text.find('%'); at != std::string_view::npos && at + 1 < text.size();
             at = text.find('%', at + 1))
            if (std::string_view("@d12").find(text[at + 1]) != std::string_view::npos)
                found.insert(std::string(text.substr(at, 2)));
        return found;
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(english.insert(row.english).second) << "duplicate row " << row.english;
        for (const std::string_view translated : row.translated) {
            // An empty translation is left out, not compared, since it stands for a text not yet
            // translated.
            if (!translated.empty()) {
                EXPECT_EQ(places(translated), places(row.english)) << row.english;
            }
        }
    }
    // Every row is a text of its own: the table is found by its English texts.
    EXPECT_EQ(english.size(), rows.size());
    // The first and last rows are pinned, so reordering or truncating the table is noticed.
    EXPECT_EQ(rows.front().english, "Ready");
    EXPECT_EQ(rows.back().english, "Unknown error: %@");
}

// A language added in part (here the last column, with every other text left out): each text it
// leaves out is shown in English in that language alone, every text stays one of ours, and no
// other language changes.
TEST(LanguageService, APartialLanguageFallsBackToEnglishTextByText)
{
    const auto rows = Translations::table();
    std::vector<Translations::Row> partial(rows.begin(), rows.end());
    // Clears the last column in rows 0, 2, 4 and onward, leaving odd rows intact.
    for (std::size_t index = 0; index < partial.size(); index += 2)
        partial[index].translated.back() = {};
    const TranslationTable full(rows);
    const TranslationTable table(partial);
    // The last entry of languageTable is taken as the owner of the cleared last column.
    const AppLanguage added = std::rbegin(languageTable)->language;
    for (std::size_t index = 0; index < partial.size(); ++index) {
        const std::string_view english = partial[index].english;
        SCOPED_TRACE(english);
        EXPECT_TRUE(table.hasText(english));
        // A text counts as translated everywhere only if it was in the full table and its row was
        // not cleared.
        EXPECT_EQ(table.translatedEverywhere(english), full.translatedEverywhere(english) && index % 2 == 1);
        for (const LanguageRow& language : languageTable) {
            const bool leftOut = language.language == added && index % 2 == 0;
            // Only the added language on a cleared row falls back to the English text; every other
            // language gives what the full table gives.
            EXPECT_EQ(table.translate(language.language, english),
                leftOut ? std::string(english) : full.translate(language.language, english))
                << language.code;
        }
        EXPECT_EQ(table.translate(sourceLanguage, english), english);
    }
    // A text absent from the table is reported as unknown yet still passes through translate
    // unchanged.
    EXPECT_FALSE(table.hasText("A text of a lower layer"));
    EXPECT_EQ(table.translate(added, "A text of a lower layer"), "A text of a lower layer");

    // A counted word whose forms it leaves out takes the English form of the count.
    Translations::PluralRow days = Translations::pluralTable().front();
    days.forms[indexOf(added)] = {};
    const Translations::PluralRow counted[] = { days };
    for (const long long count : { 1, 2, 5, 21 }) {
        SCOPED_TRACE(count);
        // With the added language's forms cleared, English plural rules apply: "day" only for 1.
        // So 21 gives "days" even where another language would use a singular form.
        EXPECT_EQ(countedWord(counted, added, "days", count), count == 1 ? "day" : "days");
        EXPECT_EQ(countedWord(counted, sourceLanguage, "days", count), countedWord(counted, added, "days", count));
        for (const LanguageRow& language : languageTable) {
            if (language.language != added) {
                EXPECT_EQ(countedWord(counted, language.language, "days", count),
                    countedWord(Translations::pluralTable(), language.language, "days", count))
                    << language.code;
            }
        }
    }
    // "hours" has no row in this one-row table, so countedWord gives an empty result.
    EXPECT_FALSE(countedWord(counted, added, "hours", 2));
}

// A complete language is a column of every table: a text or form it does not write shows English
// on its screens, which this names. A partial one may leave texts out, but gives a counted word
// all the forms of its rule or none.
TEST(LanguageService, EveryLanguageHasItsColumnAndItsForms)
{
    // The texts a complete language may leave to English, by its code.
    const std::set<std::pair<std::string_view, std::string_view>> leftInEnglish = {
        { "uz", "Show in Finder" },
    };
    // The number of forms each plural rule uses: two for oneOther, three for eastSlavic, one for
    // invariable.
    const auto formsOf = [](PluralRule rule) {
        switch (rule) {
        case PluralRule::oneOther:
            return 2u;
        case PluralRule::eastSlavic:
            return 3u;
        case PluralRule::invariable:
            break;
        }
        return 1u;
    };
    std::set<std::string_view> complete;
    for (const LanguageRow& language : languageTable) {
        SCOPED_TRACE(language.code);
        const bool partial = language.coverage == Coverage::partial;
        if (!partial)
            complete.insert(language.code);
        for (const auto rows : { Translations::table(), Translations::resourceTable() }) {
            for (const auto& row : rows) {
                // Partial languages, the source language and the listed exceptions are not
                // required to fill a text.
                if (partial || language.language == sourceLanguage
                    || leftInEnglish.contains({ language.code, row.english }))
                    continue;
                // Translated columns are indexed one below indexOf, whereas plural forms below use
                // indexOf directly.
                EXPECT_FALSE(row.translated[indexOf(language.language) - 1].empty()) << row.english;
            }
        }
        for (const auto& row : Translations::pluralTable()) {
            const auto& forms = row.forms[indexOf(language.language)];
            // A partial language may leave a word's forms all empty. If it writes any, they must
            // match its rule.
            if (partial && std::all_of(forms.begin(), forms.end(), [](std::string_view form) { return form.empty(); }))
                continue;
            for (std::size_t form = 0; form < forms.size(); ++form)
                EXPECT_EQ(forms[form].empty(), form >= formsOf(language.plural)) << row.english << " form " << form;
        }
    }
    // The languages the agent has been shipped in stay whole.
    for (const std::string_view code : { "en", "ru", "uz" })
        EXPECT_TRUE(complete.contains(code)) << code;
}

// Dates and numbers are written in the conventions of the language's own country and script.
TEST(LanguageService, LocalesFollowTheLanguageTable)
{
    struct Case {
        AppLanguage language;
        QLocale::Language qtLanguage;
        QLocale::Script script;
        QLocale::Territory territory;
    };
    const Case cases[] = {
        { AppLanguage::english, QLocale::English, QLocale::LatinScript, QLocale::UnitedStates },
        { AppLanguage::russian, QLocale::Russian, QLocale::CyrillicScript, QLocale::Russia },
        { AppLanguage::uzbek, QLocale::Uzbek, QLocale::LatinScript, QLocale::Uzbekistan },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.language));
        const QLocale locale = LanguageService::locale(c.language);
        EXPECT_EQ(locale.language(), c.qtLanguage);
        EXPECT_EQ(locale.script(), c.script);
        EXPECT_EQ(locale.territory(), c.territory);
    }
    // No language may fall back to Qt's C locale.
    for (const AppLanguage language : allLanguages)
        EXPECT_NE(LanguageService::locale(language).language(), QLocale::C) << rawValue(language);
}

TEST(LanguageService, Translates)
{
    struct Case {
        const char* english;
        const char* russian;
        const char* uzbek;
    };
    // Several English texts share one translation. A text with a trailing space, or one not in the
    // table, passes through unchanged. "Show in Finder" stays English in Uzbek, as the exceptions
    // list allows.
    const Case cases[] = {
        { "Ready", "Готов", "Tayyor" },
        { "Exit", "Выйти", "Chiqish" },
        { "Logout", "Выход", "Chiqish" },
        { "Login", "Вход", "Kirish" },
        { "Active", "Действует", "Faol" },
        { "Active (registered)", "Действует", "Faol" },
        { "Valid", "Действует", "Amal qiladi" },
        { "Confirm PIN", "Повторите PIN", "PIN-ni tasdiqlang" },
        { "Repeat PIN", "Повторите PIN", "PIN ni takrorlang" },
        { "Orvo Token Manager", "Orvo Token Manager", "Orvo Token Manager" },
        { "Firmware", "Прошивка", "Dasturiy ta'minot" },
        { "Export logs", "Экспорт логов", "Eksport" },
        { "Show in Finder", "Показать в Finder", "Show in Finder" },
        { "PIN must be at least 8 characters", "PIN должен быть не менее 8 символов",
            "PIN kamida 8 belgidan iborat bo'lishi kerak" },
        { "PIN changed successfully. Logging out...", "PIN успешно изменён. Выполняется выход...",
            "PIN muvaffaqiyatli o'zgartirildi. Chiqish..." },
        { "PIN change error: %@", "Ошибка смены PIN: %@", "PIN o'zgartirish xatosi: %@" },
        { "Session error: %@", "Ошибка сеанса: %@", "Sessiya xatosi: %@" },
        { "Initialization failed: %@", "Ошибка инициализации: %@", "Ishga tushirish muvaffaqiyatsiz: %@" },
        { "Unknown error: %@", "Неизвестная ошибка: %@", "Noma'lum xato: %@" },
        { "Invalid PIN code", "Неверный PIN-код", "Noto'g'ri PIN-kod" },
        { "Token not found", "Токен не найден", "Token topilmadi" },
        // The token's state, as the window and the tray say it before any key (the dialog's words).
        { "Last try: one more wrong PIN will lock the token.",
            "Последняя попытка: ещё один неверный PIN заблокирует токен.",
            "Oxirgi urinish: yana bitta noto'g'ri PIN tokenni bloklaydi." },
        { "Few tries are left before the token locks.", "До блокировки токена осталось мало попыток.",
            "Token bloklanishigacha kam urinish qoldi." },
        { "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.",
            "PIN токена заблокирован. Разблокируйте его PUK-кодом или попросите администратора или банк "
            "разблокировать его.",
            "Token PIN kodi bloklangan. Uni PUK kod bilan oching yoki administrator yoki bankdan ochib berishni "
            "so'rang." },
        { "PIN locked", "PIN заблокирован", "PIN bloklangan" },
        { "Ready ", "Ready ", "Ready " },
        { "not a screen text", "not a screen text", "not a screen text" },
    };
    LanguageService service("en");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        service.setCurrentLanguage(AppLanguage::english);
        EXPECT_EQ(service.translate(c.english), c.english);
        service.setCurrentLanguage(AppLanguage::russian);
        EXPECT_EQ(service.translate(c.english), c.russian);
        service.setCurrentLanguage(AppLanguage::uzbek);
        EXPECT_EQ(service.translate(c.english), c.uzbek);
    }
    service.setCurrentLanguage(AppLanguage::russian);
    // format replaces the "%@" place in the translated text with its argument.
    EXPECT_EQ(LanguageService::format(service.translate("PIN change error: %@"), "0xa0"), "Ошибка смены PIN: 0xa0");
    SettingsStore::shared().remove(key);
}

// A message that names a form's field calls it by the field's own label, in every language.
TEST(LanguageService, MessagesNameAFieldAsItsLabelDoes)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Enter phone and INN", "INN" },
        { "The bank did not return a subject. Check phone / INN / password.", "INN" },
    };
    LanguageService service("en");
    for (const AppLanguage language : allLanguages) {
        service.setCurrentLanguage(language);
        for (const auto& [message, field] : cases) {
            SCOPED_TRACE(std::string(rawValue(language)) + ": " + message);
            // The translated message must contain the translated label as a substring, so renaming
            // one without the other fails.
            EXPECT_NE(service.translate(message).find(service.translate(field)), std::string::npos)
                << service.translate(message);
        }
    }
    SettingsStore::shared().remove(key);
}

TEST(LanguageService, CountedWordsTakeTheFormOfTheirNumber)
{
    struct Case {
        long long count;
        const char* english;
        const char* russian;
        const char* uzbek;
    };
    // clang-format off
    const Case cases[] = {
        { 1, "day", "день", "kun" },    { 21, "days", "день", "kun" },   { 101, "days", "день", "kun" },
        { 11, "days", "дней", "kun" },  { 111, "days", "дней", "kun" },  { 2, "days", "дня", "kun" },
        { 4, "days", "дня", "kun" },    { 22, "days", "дня", "kun" },    { 12, "days", "дней", "kun" },
        { 14, "days", "дней", "kun" },  { 112, "days", "дней", "kun" },  { 5, "days", "дней", "kun" },
        { 25, "days", "дней", "kun" },  { 20, "days", "дней", "kun" },   { 0, "days", "дней", "kun" },
        { -1, "day", "день", "kun" },   { -3, "days", "дня", "kun" },
    };
    // clang-format on
    LanguageService service("en");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        service.setCurrentLanguage(AppLanguage::english);
        EXPECT_EQ(service.translateCount("days", c.count), c.english);
        service.setCurrentLanguage(AppLanguage::russian);
        EXPECT_EQ(service.translateCount("days", c.count), c.russian);
        service.setCurrentLanguage(AppLanguage::uzbek);
        EXPECT_EQ(service.translateCount("days", c.count), c.uzbek);
    }
    // A word without plural forms is translated as a plain text.
    service.setCurrentLanguage(AppLanguage::russian);
    // A word with no plural row is translated as a plain text, and an unknown one passes through.
    EXPECT_EQ(service.translateCount("Delete", 3), "Удалить");
    EXPECT_EQ(service.translateCount("not a screen text", 3), "not a screen text");
    SettingsStore::shared().remove(key);
}

} // namespace
} // namespace orvo::test
