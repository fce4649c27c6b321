// The rules the panel screens draw by: the session countdown and ring, the change-PIN checklist
// and outlines, and how a certificate is named, judged and listed.
#include "app/CertificateDisplay.h"
#include "app/PINChecklist.h"
#include "app/SessionCountdown.h"
#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"

#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

// A fixed instant far past TimePoint's zero point, so that each case can add or subtract seconds
// or a day without going below it, and no result depends on the real clock.
const TimePoint now = TimePoint {} + std::chrono::hours(24 * 365 * 55);

// The table shows how mmss builds its text: fractions are cut off rather than rounded (59.9 gives
// "00:59"), negatives show "00:00", and minutes are not capped at 59 (6000 gives "100:00").
TEST(SessionCountdown, CountdownTextAndColour)
{
    struct Case {
        double seconds;
        const char* text;
        // Red at 30 seconds or fewer, judged on the raw value: 30.5 is not red even though its
        // text reads "00:30".
        bool red;
    };
    // clang-format off
    const Case cases[] = {
        { 61, "01:01", false },
        { 31, "00:31", false },
        { 30, "00:30", true },
        { 59.9, "00:59", false },
        { 30.5, "00:30", false },
        { 0, "00:00", true },
        { -5, "00:00", true },
        { 6000, "100:00", false },
        { 3599.99, "59:59", false },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(SessionCountdown::mmss(c.seconds), c.text);
        // Negative times are clamped to zero before the colour check, so the -5 case is judged as
        // 0 and expected red.
        EXPECT_EQ(SessionCountdown::countdownIsCritical(std::max(c.seconds, 0.0)), c.red);
    }
    EXPECT_EQ(SessionCountdown::remainingSeconds(now + 61s, now), 61);
    // remainingSeconds is the expiry minus now, floored at 0.
    EXPECT_EQ(SessionCountdown::remainingSeconds(now - 1s, now), 0) << "a passed time-out counts as 0";
}

// The ring fraction is the remaining time over the session length, capped at 1. A missing expiry,
// or a length that is missing, zero or negative, gives 0 and turns the ring red rather than
// dividing.
TEST(SessionCountdown, RingFractionAndColour)
{
    struct Case {
        const char* name;
        std::optional<TimePoint> expiresAt;
        std::optional<double> total;
        double progress;
        bool red;
    };
    // clang-format off
    const Case cases[] = {
        { "90 of 600 s left", now + 90s, 600, 0.15, true },
        { "91 of 600 s left", now + 91s, 600, 91.0 / 600, false },
        { "all left", now + 600s, 600, 1, false },
        { "more than the length", now + 900s, 600, 1, false },
        { "passed", now - 1s, 600, 0, true },
        { "no time-out", std::nullopt, 600, 0, true },
        { "no length", now + 90s, std::nullopt, 0, true },
        { "a length of zero", now + 90s, 0, 0, true },
        { "a negative length", now + 90s, -600, 0, true },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double progress = SessionCountdown::progress(c.expiresAt, c.total, now);
        EXPECT_DOUBLE_EQ(progress, c.progress);
        // ringIsCritical sees only the fraction, so the boundary is a fraction of 0.15: 90/600 is
        // red, while 91/600 (about 0.1517) is not.
        EXPECT_EQ(SessionCountdown::ringIsCritical(progress), c.red);
    }
}

// With an empty new PIN every row is false, even "no Cyrillic" and "match" against a typed
// confirmation. Each rule is judged on the new PIN alone, and only the last row reads the
// confirmation.
TEST(PINChecklist, RowsFollowTheNewPINAndItsConfirmation)
{
    using Rows = std::array<bool, 5>;
    struct Case {
        const char* name;
        const char* newPin;
        const char* confirm;
        // Length needs at least six characters ("Abcd*" fails and "Abcde*" passes). A Cyrillic
        // capital satisfies the upper-case row but fails the Cyrillic row. '-', '=' and '+' each
        // count as special signs.
        Rows rows; // length, upper case, special, no Cyrillic, match
    };
    // clang-format off
    const Case cases[] = {
        { "nothing typed", "", "", { false, false, false, false, false } },
        { "only the confirmation", "", "Abcde*", { false, false, false, false, false } },
        { "five characters", "Abcd*", "Abcd*", { false, true, true, true, true } },
        { "every rule", "Abcde*", "Abcde*", { true, true, true, true, true } },
        { "not confirmed", "Abcde*", "Abcde", { true, true, true, true, false } },
        { "no capital, no special", "abcdef", "", { true, false, false, true, false } },
        { "Cyrillic and a Latin capital", "Aбвгде*", "", { true, true, true, false, false } },
        { "a Cyrillic capital only", "Жabcde*", "", { true, true, true, false, false } },
        { "each special sign", "A-=+bc", "", { true, true, true, true, false } },
        { "a combining accent counts once", "Ae\u0301bcd*", "", { true, true, true, true, false } },
        { "five with a combining accent", "Ae\u0301bc*", "", { false, true, true, true, false } },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PINChecklist::rows(c.newPin, c.confirm), c.rows);
    }
}

// The new field is neutral while empty. It is invalid when a rule breaks or when it equals the
// current PIN, and an empty current PIN does not block "valid".
TEST(PINChecklist, OutlinesOfTheNewAndTheConfirmationFields)
{
    using PINChecklist::Outline;
    struct Case {
        const char* name;
        const char* current;
        const char* newPin;
        const char* confirm;
        Outline newOutline;
        // The confirmation is judged only against the new PIN: it is neutral while empty and valid
        // on an exact match, even when the new PIN itself is invalid ("same as the current PIN").
        // It is invalid on a mismatch or when no new PIN is typed.
        Outline confirmOutline;
    };
    // clang-format off
    const Case cases[] = {
        { "empty", "Old123*", "", "", Outline::neutral, Outline::neutral },
        { "valid and confirmed", "Old123*", "Abcde*", "Abcde*", Outline::valid, Outline::valid },
        { "same as the current PIN", "Abcde*", "Abcde*", "Abcde*", Outline::invalid, Outline::valid },
        { "a broken rule", "Old123*", "abcdef", "abcdeg", Outline::invalid, Outline::invalid },
        { "confirmation without a new PIN", "Old123*", "", "Abcde*", Outline::neutral, Outline::invalid },
        { "no current PIN typed", "", "Abcde*", "", Outline::valid, Outline::neutral },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PINChecklist::newPinOutline(c.newPin, c.current), c.newOutline);
        EXPECT_EQ(PINChecklist::confirmOutline(c.confirm, c.newPin), c.confirmOutline);
    }
}

// The subject is split only at ", ", so a part keeps any comma without a following blank. The
// first CN= part gives the name, and with none the whole subject is shown. The first O= part gives
// the organisation, and with none it is an em dash.
TEST(CertificateDisplay, NamesComeFromTheSubjectsPartsSeparatedByCommaAndBlank)
{
    struct Case {
        const char* subject;
        const char* name;
        const char* organisation;
    };
    // clang-format off
    const Case cases[] = {
        { "CN=Alisher Navoiy, O=Orvo Bank, C=UZ", "Alisher Navoiy", "Orvo Bank" },
        { "C=UZ, O=Orvo Bank, CN=Alisher Navoiy", "Alisher Navoiy", "Orvo Bank" },
        { "O=Orvo Bank, C=UZ", "O=Orvo Bank, C=UZ", "Orvo Bank" },
        { "CN=Alisher Navoiy", "Alisher Navoiy", "\u2014" },
        { "CN=Alisher,O=Orvo Bank", "Alisher,O=Orvo Bank", "\u2014" },
        { "O=Orvo Bank,CN=Alisher", "O=Orvo Bank,CN=Alisher", "Orvo Bank,CN=Alisher" },
        { "C=UZ,O=Orvo Bank,CN=Alisher", "C=UZ,O=Orvo Bank,CN=Alisher", "\u2014" },
        { "CN=One, CN=Two", "One", "\u2014" },
        { "", "", "\u2014" },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(CertificateDisplay::commonName(c.subject), c.name);
        EXPECT_EQ(CertificateDisplay::organisation(c.subject), c.organisation);
    }
}

// Both bounds are inclusive. Anything after validTo is expired, and anything before validFrom is a
// separate third state, while isValid is true only in the valid state.
TEST(CertificateDisplay, ValidityHasAThirdStateBeforeItBegins)
{
    using CertificateDisplay::Validity;
    CertificateInfo certificate;
    certificate.validFrom = wholeSeconds(now - 24h);
    certificate.validTo = wholeSeconds(now + 24h);
    struct Case {
        const char* name;
        TimePoint at;
        Validity validity;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        { "within", now, Validity::valid, "Valid" },
        { "first moment", now - 24h, Validity::valid, "Valid" },
        { "last moment", now + 24h, Validity::valid, "Valid" },
        { "after", now + 24h + 1s, Validity::expired, "Expired" },
        { "before", now - 24h - 1s, Validity::notYetValid, "Not yet valid" },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CertificateDisplay::validity(certificate, c.at), c.validity);
        EXPECT_EQ(CertificateDisplay::validityText(c.validity), c.text);
        // isValid has just two outcomes, so "before" and "after" must both read false there even
        // though validity tells them apart.
        EXPECT_EQ(certificate.isValid(c.at), c.validity == Validity::valid);
    }
}

// The order of precedence is loading, then error, then empty, then list. Loading hides an error,
// and an error hides an empty list.
TEST(CertificateDisplay, ListStateAndVirtualTokens)
{
    using CertificateDisplay::ListState;
    const std::optional<std::string> error = "Session error: gone";
    struct Case {
        bool loading;
        std::optional<std::string> error;
        bool empty;
        ListState state;
    };
    // clang-format off
    const Case cases[] = {
        { true, error, false, ListState::loading },
        { true, std::nullopt, true, ListState::loading },
        { false, error, false, ListState::error },
        { false, error, true, ListState::error },
        { false, std::nullopt, true, ListState::empty },
        { false, std::nullopt, false, ListState::list },
    };
    // clang-format on
    for (const Case& c : cases) {
        // The cases have no names, so the trace shows the expected state's number. Several cases
        // share one state.
        SCOPED_TRACE(int(c.state));
        EXPECT_EQ(CertificateDisplay::listState(c.loading, c.error, c.empty), c.state);
    }

    // Only the exact lowercase "virtual" marks a token as virtual, with no folding of case.
    const std::pair<const char*, bool> tokenIDs[]
        = { { "virtual", true }, { "Virtual", false }, { "OrvoTest", false }, { "", false } };
    for (const auto& [tokenID, isVirtual] : tokenIDs) {
        CertificateInfo certificate;
        certificate.tokenID = tokenID;
        EXPECT_EQ(CertificateDisplay::isVirtual(certificate), isVirtual) << tokenID;
    }
}

// A token's return code never reaches the user: what happened and what to do, in their language
// (the code goes to the debug log).
TEST(TokenTexts, LoginFailuresSayWhatHappenedAndWhatToDo)
{
    // A hex code inside a session error's message picks the text wherever it sits in the message,
    // and it does so even for an unknown() error. Bounds with an upper limit of 0 state only the
    // minimum.
    struct Case {
        AuthenticationError error;
        AppLanguage language;
        const char* shown;
    };
    const Case cases[] = {
        { AuthenticationError::sessionError("Login failed: PIN incorrect (0xA0)"), AppLanguage::english,
            "Wrong PIN. Check it and try again." },
        { AuthenticationError::sessionError("0xe1"), AppLanguage::english,
            "The token was not recognised. Remove it, insert it again and retry." },
        { AuthenticationError::sessionError("Login failed: 0x5"), AppLanguage::russian,
            "Токен не ответил. Извлеките его, вставьте снова и повторите попытку." },
        { AuthenticationError::sessionError("Login failed: 0x12345"), AppLanguage::uzbek,
            "Token amalni rad etdi. Uni chiqarib, qayta qo'ying va yana urinib ko'ring." },
        { AuthenticationError::unknown("PIN locked (0xA4)"), AppLanguage::english,
            "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it." },
        { AuthenticationError::pinLocked("The token's PIN is locked."), AppLanguage::russian,
            "PIN токена заблокирован. Разблокируйте его PUK-кодом или попросите администратора или банк "
            "разблокировать его." },
        { AuthenticationError::pinOutsideBounds(PINBounds::reported(4, 8)), AppLanguage::uzbek,
            "PIN 4 dan 8 gacha belgidan iborat bo'lishi kerak; u tokenda tekshirilmadi." },
        { AuthenticationError::pinOutsideBounds(PINBounds::reported(6, 0)), AppLanguage::russian,
            "PIN должен содержать не менее 6 символов; он не был проверен на токене." },
        // Without a code, a message of the tables is translated; any other is a refusal (and logged).
        { AuthenticationError::sessionError("PIN length is invalid"), AppLanguage::uzbek, "PIN uzunligi noto'g'ri" },
        { AuthenticationError::sessionError("gone"), AppLanguage::russian,
            "Токен отклонил операцию. Извлеките его, вставьте снова и повторите попытку." },
        { AuthenticationError::tokenRemoved(), AppLanguage::uzbek,
            "Token chiqarib olindi. Uni qo'yib, qayta urinib ko'ring." },
        { AuthenticationError::invalidPIN(), AppLanguage::english, nullptr },
        { AuthenticationError::loginEnded(), AppLanguage::russian,
            "Вход завершён: для подписи был введён неверный PIN. Войдите снова." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        // A fresh service per case, switched to the case's language, so no language carries over
        // from an earlier case.
        LanguageService language("en");
        language.setCurrentLanguage(c.language);
        const std::string shown = authenticationErrorText(c.error, language);
        // A null expected text means the error's own description is shown unchanged, as with
        // invalidPIN.
        if (c.shown)
            EXPECT_EQ(shown, c.shown);
        else
            EXPECT_EQ(shown, c.error.errorDescription());
    }
}

// One name for a token in the window, the dialogs and the tray: model (family) and serial number,
// the label only where the token gives no model.
TEST(TokenDisplayName, ModelOrLabelAndSerial)
{
    // Model and serial are trimmed, and a blank model counts as absent. Parts are joined with a
    // middle dot. An empty serial leaves the model alone, and with no model and no label only the
    // serial is shown. "TARVIK-2 USB" is shown by its family name "Tarvik".
    const struct {
        const char* model;
        const char* label;
        const char* serial;
        const char* name;
    } cases[] = {
        { "SoftHSM v2", "OrvoTest", "0a0f0e0f2ae42fa7", "SoftHSM v2 \u00b7 0a0f0e0f2ae42fa7" },
        { "TARVIK-2 USB", "My key", " 123 ", "Tarvik \u00b7 123" },
        { "  ", "My key", "123", "My key \u00b7 123" },
        { "", "", "123", "123" },
        { "SoftHSM v2", "OrvoTest", "", "SoftHSM v2" },
    };
    for (const auto& c : cases) {
        // Traced by the expected name, since models and labels repeat across cases.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenDisplayName(c.model, c.label, c.serial), c.name);
    }
}

} // namespace
} // namespace orvo::test
