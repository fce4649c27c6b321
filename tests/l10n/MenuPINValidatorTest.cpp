// The rules for new PINs, in their order, with grapheme counting and canonical equivalence.
#include "l10n/MenuPINValidator.h"

#include "l10n/LanguageService.h"

#include <QString>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

// The English messages validate returns, one per rule; with English chosen, a failing PIN gets
// back exactly one of these texts.
constexpr const char* empty = "PIN cannot be empty";
constexpr const char* tooShort = "PIN must contain at least 6 characters";
constexpr const char* cyrillic = "PIN must not contain Cyrillic. Use only Latin letters";
constexpr const char* noUpper = "PIN must contain at least 1 uppercase letter (A-Z)";
constexpr const char* noSpecial = "PIN must contain at least 1 special character (*, -, =, +)";
constexpr const char* same = "New PIN must be different from old one";

// Each case breaks the first rule it fails and may break later ones: "ЖЖЖЖЖ" is both short and
// Cyrillic yet answers tooShort, so length is checked before the alphabet.
TEST(MenuPINValidator, FirstFailingRuleAnswers)
{
    // The language lives in the shared service and outlasts a test, so this test sets it rather
    // than trusting the order in which tests run.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    struct Case {
        const char* name;
        std::string pin;
        std::optional<std::string> oldPin;
        const char* expected; // nullptr: accepted
    };
    // For example, "A*" followed by three of these is 8 scalars but 5 characters, too short; with
    // four it is 6 and passes.
    const std::string eAcute = "e\xCC\x81"; // e + combining acute: one character
    const std::string eAcuteNFC = "\xC3\xA9"; // é precomposed
    // So "A*b", this family and "c" count as 5 characters and are refused as too short.
    const std::string family = "👨\u200D👩\u200D👧"; // one character of five scalars
    const Case cases[] = {
        { "empty", "", std::nullopt, empty },
        { "four characters", "Ab*1", std::nullopt, tooShort },
        { "five Russian letters: length first", "ЖЖЖЖЖ", std::nullopt, tooShort },
        { "five characters of many scalars", "A*" + eAcute + eAcute + eAcute, std::nullopt, tooShort },
        { "emoji family is one character", "A*b" + family + "c", std::nullopt, tooShort },
        { "six characters of many scalars", "A*" + eAcute + eAcute + eAcute + eAcute, std::nullopt, nullptr },
        { "one Russian letter", "Abcde*Ж", std::nullopt, cyrillic },
        { "Russian ё", "Abcde*ё", std::nullopt, cyrillic },
        { "Uzbek Ў passes and is upper-case", "Ўabcd*", std::nullopt, nullptr },
        { "no upper-case letter", "abcde*1", std::nullopt, noUpper },
        { "upper-case outside A-Z", "Äbcde*", std::nullopt, nullptr },
        { "digits are no letters", "123456*", std::nullopt, noUpper },
        { "other punctuation is not special", "ABCDEF!", std::nullopt, noSpecial },
        { "special with a combining mark is another character", "ABCDEF-\xCC\x81", std::nullopt, noSpecial },
        { "each of * - = +", "Abcdef=", std::nullopt, nullptr },
        { "plus", "Abcdef+", std::nullopt, nullptr },
        { "minus", "Abcdef-", std::nullopt, nullptr },
        { "same as old", "Abcde*f", "Abcde*f", same },
        { "same as old under canonical equivalence", "Abcd*" + eAcuteNFC, "Abcd*" + eAcute, same },
        { "differs from old in case only", "Abcde*f", "abcde*f", nullptr },
        { "no old PIN", "Abcde*f", std::nullopt, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // validate returns no message for an accepted PIN, or the message of the first rule it
        // breaks.
        const auto message = MenuPINValidator::validate(c.pin, c.oldPin);
        if (c.expected) {
            EXPECT_EQ(message, std::optional<std::string>(c.expected));
        } else {
            EXPECT_EQ(message, std::nullopt);
        }
    }
}

// The Russian set is checked by its own list, and Cyrillic letters of other alphabets stay outside
// it.
TEST(MenuPINValidator, TheSixtySixRussianLetters)
{
    // 66 code points in 132 bytes means each letter takes two UTF-8 bytes.
    const QList<uint> letters = QString::fromUtf8(MenuPINValidator::russianLetters.data()).toUcs4();
    EXPECT_EQ(letters.size(), 66);
    EXPECT_EQ(MenuPINValidator::russianLetters.size(), 132u);
    for (const uint letter : letters) {
        // Each code point is turned back into a one-letter UTF-8 string so the check sees it
        // alone.
        const std::string text = QString::fromUcs4(reinterpret_cast<const char32_t*>(&letter), 1).toStdString();
        EXPECT_TRUE(MenuPINValidator::containsCyrillic(text)) << text;
    }
    // Uzbek, Ukrainian and Serbian letters are Cyrillic too, yet pass, since only the Russian set
    // is refused.
    for (const char* other : { "Ў", "ў", "Қ", "қ", "Ғ", "Ҳ", "Є", "І", "Ї", "Ґ", "Ђ", "ABC" })
        EXPECT_FALSE(MenuPINValidator::containsCyrillic(other)) << other;
}

TEST(MenuPINValidator, MessagesFollowTheInterfaceLanguage)
{
    struct Case {
        AppLanguage language;
        std::string pin;
        const char* expected;
    };
    const Case cases[] = {
        { AppLanguage::russian, "", "PIN не может быть пустым" },
        { AppLanguage::uzbek, "", "PIN bo'sh bo'lishi mumkin emas" },
        { AppLanguage::russian, "abcdef*", "PIN должен содержать минимум 1 заглавную букву (A-Z)" },
        { AppLanguage::english, "abcdef*", noUpper },
    };
    for (const auto& c : cases) {
        // validate reads the language from the shared service at the moment it is called, so
        // switching it here changes the next message.
        LanguageService::shared().setCurrentLanguage(c.language);
        EXPECT_EQ(MenuPINValidator::validate(c.pin, std::nullopt), std::optional<std::string>(c.expected));
    }
    // English is put back so tests that run later start from it.
    LanguageService::shared().setCurrentLanguage(AppLanguage::english);
}

} // namespace
} // namespace orvo::test
