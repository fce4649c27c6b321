// The virtual-token view model over the real service and a stub bank: the bank it starts with,
// the PIN-age notice, the one-time code, issuance, manual requests, deletion and the texts it
// gives the screens.
#include "Await.h"
#include "VirtualScreensTestSupport.h"
#include "app/TokenTexts.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"

namespace orvo::test
{
namespace
{

using ViewModel = VirtualTokenViewModel;

// Checks the pure rule initialBank uses to choose the starting bank. An exact match on the saved
// name wins, and the match is sensitive to case and blanks. Any other saved name falls back to the
// list's first entry. An empty list falls back to KMSBanks::defaultBank(), whatever was saved.
TEST(VirtualTokenViewModelRules, TheBankStartsAsTheSavedOneElseTheFirst)
{
    const std::vector<KMSBank> banks { { "Alpha", "https://a.example/" }, { "Beta", "https://b.example/" },
        { "Gamma", "https://c.example/" } };
    struct Case {
        const char* saved;
        const char* expected;
    };
    // Each case pairs a saved name with the bank expected. "beta" and "Beta " both land on
    // "Alpha", the first of the three, so the comparison uses the whole stored name with no case
    // folding or trimming.
    const Case cases[] = {
        { "Beta", "Beta" },
        { "Gamma", "Gamma" },
        { "", "Alpha" },
        { "Nowhere", "Alpha" },
        { "beta", "Alpha" }, // whole names, as they stand
        { "Beta ", "Alpha" },
    };
    for (const auto& c : cases) {
        // Tags a failing check with the saved name, because every case otherwise reports the same
        // line.
        SCOPED_TRACE(c.saved);
        EXPECT_EQ(ViewModel::initialBank(banks, c.saved).name, c.expected);
    }
    // An empty list has no first entry, so this falls back to the default bank and not to anything
    // named in the list.
    EXPECT_EQ(ViewModel::initialBank({}, "Beta"), KMSBanks::defaultBank());
}

// trimmedBlanks strips blanks from both ends, including the Unicode no-break, em and ideographic
// spaces. It keeps the spaces inside the text and leaves line breaks in place. Input that is empty
// or only blanks gives the empty string.
TEST(VirtualTokenViewModelRules, BlanksAreTrimmedButLineBreaksStay)
{
    struct Case {
        const char* typed;
        const char* trimmed;
    };
    // The newline case comes back unchanged, so trimming stops at a line break instead of treating
    // it as a blank. The inner spaces of "+998 90 123" also survive.
    const Case cases[] = {
        { " +998 90 123 ", "+998 90 123" },
        { "\t306512345\t ", "306512345" },
        { "\u00A0\u2003306512345\u3000", "306512345" }, // no-break, em and ideographic spaces
        { "\n306512345\n", "\n306512345\n" },
        { "   ", "" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(trimmedBlanks(c.typed), c.trimmed);
    }
}

// The saved bank decides the model's starting selection. Each model is built in its own scope, so
// every new one reads the setting as it stands after the change above it.
TEST_F(VirtualScreensTest, TheSavedBankIsPreselected)
{
    {
        ViewModel fresh(modelServices());
        EXPECT_EQ(fresh.selectedBank(), KMSBanks::defaultBank()) << "nothing saved";
    }
    // Once the stub bank is saved through AppConfig, the next model starts on it. Construction
    // alone neither reads records nor raises a PIN notice, so load() must run before either can
    // appear.
    AppConfig::setKMSBank(stack.stubBank());
    {
        ViewModel next(modelServices());
        EXPECT_EQ(next.selectedBank(), stack.stubBank());
        EXPECT_TRUE(next.records().empty()) << "construction loads nothing";
        EXPECT_FALSE(next.pinExpiryNotice());
    }
    // This name, written straight into the settings store, matches no known bank, so the model
    // falls back to the default bank just as initialBank does.
    SettingsStore::shared().setValue(Settings::kmsBankName.key, "Closed Bank");
    ViewModel unknown(modelServices());
    EXPECT_EQ(unknown.selectedBank(), KMSBanks::defaultBank());
}

// A store that could not be read stays in view, with where it was kept; an intact one says nothing.
TEST_F(VirtualScreensTest, AnUnreadableStoreIsToldWithWhereItWasKept)
{
    // A store that was read without trouble yields no notice at all.
    EXPECT_FALSE(ViewModel(modelServices()).unreadableStoreNotice());

    // A file of 2048 identical bytes cannot be read as a store. The service built over it
    // therefore reports the path the file was kept under.
    TempDir folder("orvo-damaged-store");
    folder.write("request.db", Bytes(2048, 0x33));
    VirtualTokenStore damaged(folder / "request.db", sealer());
    // The service is built by hand over the damaged store and takes every other part from the
    // shared stack. The store is the only thing that differs from the other tests.
    VirtualTokenService service { { damaged, stack.blocks, stack.pinAge, activeStore, stack.pfx, stack.signer,
        stack.kms } };
    ViewModel model({ service, stack.kms, stack.pinAge, language });
    // The path returned here is the one the notice text must end with.
    const auto moved = service.unreadableStore();
    ASSERT_TRUE(moved);
    const auto notice = model.unreadableStoreNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice,
        "The virtual-token store could not be read; its tokens cannot sign. It was kept as " + moved->string());
    // Reloading finds no records, yet the notice is still offered. It therefore survives a load
    // and is not cleared by one.
    model.load();
    EXPECT_TRUE(model.records().empty());
    EXPECT_EQ(model.unreadableStoreNotice(), notice) << "a reload keeps it";
}

// The notice for one active token depends on how many days ago its PIN last changed. At 76 days it
// reads 14 days left, and at 89 days one day left. At 90 days or more it reads as expired. At 75
// days there is no notice, so the notice starts 14 days before a 90-day PIN age.
TEST_F(VirtualScreensTest, OneNoticePerPassForTheNewestDueToken)
{
    struct Case {
        int daysAgo; // of the last PIN change
        AppLanguage language;
        std::optional<std::string> notice;
    };
    // The Russian cases check plural endings by count, since 1, 2 and 14 days each take a
    // different form. Uzbek gets one case, with 4 days left at 86 days.
    const Case cases[] = {
        { 76, AppLanguage::english, R"(PIN for "VALI" expires in 14 days)" },
        { 89, AppLanguage::english, R"(PIN for "VALI" expires in 1 day)" },
        { 90, AppLanguage::english, "PIN expired for \"VALI\" \u2014 please change it" },
        { 120, AppLanguage::english, "PIN expired for \"VALI\" \u2014 please change it" },
        { 75, AppLanguage::english, std::nullopt },
        { 89, AppLanguage::russian, R"(PIN для "VALI" истекает через 1 день)" },
        { 88, AppLanguage::russian, R"(PIN для "VALI" истекает через 2 дня)" },
        { 76, AppLanguage::russian, R"(PIN для "VALI" истекает через 14 дней)" },
        { 90, AppLanguage::russian, "Истёк срок PIN для \"VALI\" \u2014 смените его" },
        { 86, AppLanguage::uzbek, R"(PIN "VALI" muddati tugashiga qoldi: 4 kun)" },
    };
    // The same token, with serial "5001", serves every case. Only its PIN age and the screen
    // language change between passes.
    const VirtualTokenRecord token = stack.addActive("VALI", "5001");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.daysAgo);
        // The language is set before the model is built, and the notice text must come out in that
        // language.
        language.setCurrentLanguage(c.language);
        stack.setPinAge("5001", c.daysAgo);
        // A fresh model for each case; its first load must announce, and its second load, on the
        // same model, must stay quiet.
        ViewModel model(modelServices());
        model.load();
        EXPECT_EQ(model.pinExpiryNotice(), c.notice);
        // Told once a day: the next pass is quiet.
        model.load();
        EXPECT_FALSE(model.pinExpiryNotice());
    }
    // Puts English back and removes its saved choice, so no later test inherits Russian or Uzbek.
    language.setCurrentLanguage(AppLanguage::english);
    SettingsStore::shared().remove(Settings::selectedLanguage.key);
}

// Only active tokens with a serial are checked for PIN age. A pending token and an active token
// with an empty serial are both listed, but neither raises a notice.
TEST_F(VirtualScreensTest, PendingAndSerialLessTokensAreNeverAnnounced)
{
    stack.addPending("PENDING");
    stack.addActive("NO SERIAL", "");
    ViewModel model(modelServices());
    model.load();
    EXPECT_EQ(model.records().size(), 2u);
    EXPECT_FALSE(model.pinExpiryNotice());
}

// Two tokens are due at once, and each load announces one of them. NEWER, added later, has 85 days
// (5 left) and is told first. OLDER, at 80 days (10 left), is told on the next pass.
TEST_F(VirtualScreensTest, TwoDueTokensAreAnnouncedOnePassEachNewestFirst)
{
    stack.addActive("OLDER", "6001");
    stack.addActive("NEWER", "6002");
    stack.setPinAge("6001", 80);
    stack.setPinAge("6002", 85);
    ViewModel model(modelServices());
    model.load();
    EXPECT_EQ(model.pinExpiryNotice(), R"(PIN for "NEWER" expires in 5 days)");
    model.load();
    EXPECT_EQ(model.pinExpiryNotice(), R"(PIN for "OLDER" expires in 10 days)");
    model.load();
    // By the third pass both have been told. The notice goes back to empty instead of repeating
    // the last one.
    EXPECT_FALSE(model.pinExpiryNotice()) << "a pass with nothing due clears the notice";
}

// The first code request succeeds. The stub bank is then made to refuse, and the saved bank is
// wiped, to show the model writes the bank again before it sends.
TEST_F(VirtualScreensTest, AFailedCodeRequestKeepsTheSentStateAndTheSavedBank)
{
    ViewModel model(modelServices());
    model.setSelectedBank(stack.stubBank());
    // await drives the coroutine to the end; value_or(false) counts a missing result as failure.
    ASSERT_TRUE(test::await(model.requestOtp("+998901234567", "306512345")).value.value_or(false));
    EXPECT_TRUE(model.otpSent());
    EXPECT_FALSE(model.otpError());
    EXPECT_FALSE(model.isSendingOtp());

    // otpFailure makes the stub bank refuse the next code request with this exact text.
    stack.otpFailure = "Too many requests";
    SettingsStore::shared().remove(Settings::kmsBankName.key);
    EXPECT_FALSE(test::await(model.requestOtp("+998901234567", "306512345")).value.value_or(true));
    // One code has already gone out, so otpSent stays true after the failed resend, while otpError
    // carries the bank's words.
    EXPECT_TRUE(model.otpSent()) << "a failed resend still reads as sent";
    EXPECT_EQ(model.otpError(), "Too many requests");
    EXPECT_FALSE(model.isSendingOtp());
    // The bank name and URL are written again although the bank refused, so they are saved before
    // the request leaves.
    EXPECT_EQ(AppConfig::kmsBankName(), stubBankName) << "saved before the request, whatever the answer";
    EXPECT_EQ(AppConfig::kmsBankURL(), stack.bank.url("/"));

    // The stub bank keeps every request it received. The second one carries the phone and INN as
    // typed, plus a token field.
    const auto sent = stack.received("/api/get_otp_sms");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].at("phone"), "+998901234567");
    EXPECT_EQ(sent[1].at("inn"), "306512345");
    EXPECT_EQ(sent[1].at("token"), "T-1");
}

// A failed issuance sets errorMessage, clears lastOutcome and leaves records() as the last load
// made it. Only a success reloads the list.
TEST_F(VirtualScreensTest, AFailedIssuanceSavesTheBankAndReloadsNothing)
{
    ViewModel model(modelServices());
    model.setSelectedBank(stack.stubBank());
    model.load();
    // Changed underneath: a reload would show it.
    stack.addPending("ARRIVED LATER");
    // checkFailure makes the stub reject the user check. The pending row added just before stays
    // out of records() because a failure does not reload.
    stack.checkFailure = "User not found";
    EXPECT_FALSE(test::await(model.issueViaKMS("+998901234567", "306512345", "", goodPIN)).value.value_or(true));
    EXPECT_EQ(model.errorMessage(), "User not found");
    EXPECT_FALSE(model.lastOutcome());
    EXPECT_FALSE(model.isBusy());
    EXPECT_TRUE(model.records().empty());
    EXPECT_EQ(AppConfig::kmsBankName(), stubBankName);

    stack.checkFailure.clear();
    // The request went out and the bank said no: its words, not a failed request.
    stack.issueFailure = "Limit of certificates reached";
    EXPECT_FALSE(test::await(model.issueViaKMS("+998901234567", "306512345", "", goodPIN)).value.value_or(true));
    EXPECT_EQ(model.errorMessage(), "The bank did not issue the certificate: Limit of certificates reached");
    stack.issueFailure.clear();

    // With both failures cleared, issuance succeeds with the stub's serial "7A01B2C3". The reload
    // shows two rows, the new active token first and the earlier pending row after it.
    ASSERT_TRUE(test::await(model.issueViaKMS("+998901234567", "306512345", "", goodPIN)).value.value_or(false));
    EXPECT_FALSE(model.errorMessage());
    ASSERT_TRUE(model.lastOutcome());
    EXPECT_EQ(model.lastOutcome()->kind, ViewModel::IssueOutcome::Kind::active);
    EXPECT_EQ(model.lastOutcome()->serial, "7A01B2C3");
    ASSERT_EQ(model.records().size(), 2u) << "a success reloads";
    EXPECT_EQ(model.records().front().cn, "ALIYEV VALI");
}

// create() builds a key and a request from a draft. When a draft is refused, lastCSR is cleared
// but lastContainer keeps the last success. No store row is written for the refused draft.
TEST_F(VirtualScreensTest, AFailedRequestKeepsTheLastContainer)
{
    ViewModel model(modelServices());
    // This draft leaves its last two fields empty and still succeeds, so those two fields are
    // optional.
    const ViewModel::Draft full { "Vali Aliyev", "Navoi 1", "Toshkent", "Toshkent", "UZ", "vali@example.uz", "Orvo",
        "IT", "", "" };
    ASSERT_TRUE(test::await(model.create(full)).value.value_or(false));
    ASSERT_TRUE(model.lastCSR() && model.lastContainer());
    const std::string container = *model.lastContainer();
    EXPECT_EQ(model.records().size(), 1u);
    EXPECT_EQ(model.records().front().container, container);

    // An empty draft is refused. The error names the first missing field by its label on the form,
    // not by the service's field name.
    EXPECT_FALSE(test::await(model.create({})).value.value_or(true));
    EXPECT_EQ(model.errorMessage(), "Fill in “Full name (CN)”.") << "the form's label, not the service's field name";
    EXPECT_FALSE(model.lastCSR());
    EXPECT_EQ(model.lastContainer(), container);
    EXPECT_EQ(stack.store.all().size(), 1u) << "no row for a refused request";
    EXPECT_FALSE(model.isBusy());
}

// create() must hand back control before the key exists, so isBusy reads true right after the
// call. It reads false once waitFor has run the task to the end.
TEST_F(VirtualScreensTest, KeyGenerationKeepsTheModelBusyWithoutBlocking)
{
    ViewModel model(modelServices());
    auto creating = model.create({ "CN", "Street", "City", "Region", "UZ", "a@b.example", "Org", "Unit", "", "" });
    // Still running: the key is being made on a worker while the event loop is free.
    EXPECT_TRUE(model.isBusy());
    // QCoro::waitFor spins an event loop until the task finishes and returns its result.
    const auto created = QCoro::waitFor(std::move(creating));
    EXPECT_TRUE(created);
    EXPECT_FALSE(model.isBusy());
}

// A wrong PIN or an empty PIN leaves records() as it was. Only an actual deletion reloads, which
// also brings in the pending row added after the first load.
TEST_F(VirtualScreensTest, OnlyADeletionReloadsTheList)
{
    const auto token = stack.addActive("VALI", "7001", "AA:BB", goodPIN);
    ViewModel model(modelServices());
    model.load();
    stack.addPending("ARRIVED LATER");
    using Kind = ViewModel::DeleteResult::Kind;
    // A wrong PIN is reported as wrongPIN; an empty one as pinRequired, without the token being
    // tried.
    const auto wrong = test::await(model.deleteToken(token, "Wrong-1A")).value;
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->kind, Kind::wrongPIN);
    EXPECT_EQ(model.records().size(), 1u) << "not reloaded";
    const auto missing = test::await(model.deleteToken(token, "")).value;
    EXPECT_EQ(missing->kind, Kind::pinRequired);
    EXPECT_EQ(model.records().size(), 1u);
    const auto deleted = test::await(model.deleteToken(token, goodPIN)).value;
    EXPECT_EQ(deleted->kind, Kind::deleted);
    ASSERT_EQ(model.records().size(), 1u);
    // The one row left is the pending row added underneath. This proves a real reload happened,
    // not just local removal of the deleted row.
    EXPECT_EQ(model.records().front().cn, "ARRIVED LATER");
}

// changePIN reloads without an explicit load(). The new PIN date is fresh, so the 80-day age set
// before no longer yields a notice.
TEST_F(VirtualScreensTest, AChangedPINSilencesTheNoticeOnReload)
{
    const auto token = stack.addActive("VALI", "8001", "CC:DD", goodPIN);
    stack.setPinAge("8001", 80);
    ViewModel model(modelServices());
    using Kind = ViewModel::ChangePINResult::Kind;
    const auto changed = test::await(model.changePIN(token, goodPIN, otherPIN)).value;
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->kind, Kind::changed);
    EXPECT_EQ(model.records().size(), 1u) << "a change reloads";
    EXPECT_FALSE(model.pinExpiryNotice()) << "the new PIN date is not due";
}

// Texts the screens build from records. The title falls back to the container when the name is
// empty. The subtitle joins status and serial, and shows the date for a pending token. Info rows
// drop an empty INN or serial, and show a dash for an empty name or date.
TEST_F(VirtualScreensTest, ScreenTextsOfTokens)
{
    ViewModel model(modelServices());
    VirtualTokenRecord active;
    active.cn = "ALIYEV VALI";
    active.container = "Q1w2E3r4T5y6U7i8";
    active.status = 1;
    active.certSN = "7A01B2C3";
    active.uzinn = "306512345";
    active.date = "2024-05-02 09:00:00";
    // bare keeps container and status but loses name, serial, INN and date; pending keeps
    // everything except the serial.
    VirtualTokenRecord bare = active;
    bare.cn.clear();
    bare.certSN.reset();
    bare.uzinn.clear();
    bare.date.clear();
    VirtualTokenRecord pending = active;
    pending.status = 0;
    pending.certSN.reset();

    EXPECT_EQ(model.rowTitle(active), "ALIYEV VALI");
    EXPECT_EQ(model.rowTitle(bare), "Q1w2E3r4T5y6U7i8");
    EXPECT_EQ(model.rowSubtitle(active), "Active \u00B7 7A01B2C3");
    // An active token without a serial still gets the separator, with nothing after it.
    EXPECT_EQ(model.rowSubtitle(bare), "Active \u00B7 ");
    EXPECT_EQ(model.rowSubtitle(pending), "Pending (waiting for certificate) \u00B7 2024-05-02 09:00:00");

    using Row = ViewModel::InfoRow;
    // The third member of a row is set only for serial and container. The INN label is "ИНН" even
    // in English.
    EXPECT_EQ(model.infoRows(active),
        (std::vector<Row> { { "Full name (CN)", "ALIYEV VALI" }, { "ИНН", "306512345" }, { "Status", "Active" },
            { "Certificate serial", "7A01B2C3", true }, { "Container", "Q1w2E3r4T5y6U7i8", true },
            { "Date", "2024-05-02 09:00:00" } }));
    EXPECT_EQ(model.infoRows(bare),
        (std::vector<Row> { { "Full name (CN)", "\u2014" }, { "Status", "Active" },
            { "Container", "Q1w2E3r4T5y6U7i8", true }, { "Date", "\u2014" } }));
    // Status sits at index 2 for the pending copy because it still has an INN row after the name.
    EXPECT_EQ(model.infoRows(pending)[2], (Row { "Status", "Pending (waiting for certificate)" }));

    // In Russian the INN label stays the same while the status word is translated.
    language.setCurrentLanguage(AppLanguage::russian);
    EXPECT_EQ(model.infoRows(active)[1].label, "ИНН");
    EXPECT_EQ(model.rowSubtitle(active), "Действует \u00B7 7A01B2C3");
    language.setCurrentLanguage(AppLanguage::english);
    SettingsStore::shared().remove(Settings::selectedLanguage.key);

    // outcomeLine shows the serial for an active outcome. For a pending outcome it shows the
    // pending text followed by the request number. The container never appears in either line.
    EXPECT_EQ(
        model.outcomeLine({ ViewModel::IssueOutcome::Kind::active, "7A01", "", "Cont" }), "Certificate serial: 7A01");
    EXPECT_EQ(model.outcomeLine({ ViewModel::IssueOutcome::Kind::pending, "", "55", "Cont" }),
        "Awaiting approval by the bank. #55");
}

// issueFormProblem returns only the first problem, in a fixed order: blank phone or INN, then the
// PIN rules, then a repeat that does not match. nullopt means the form may be sent.
TEST_F(VirtualScreensTest, TheIssueFormChecksPhoneAndINNThenTheRulesThenTheRepeat)
{
    struct Case {
        const char* phone;
        const char* inn;
        const char* pin;
        const char* repeat;
        std::optional<std::string> problem;
    };
    // The first case has a weak PIN and a wrong repeat, yet reports only the blank phone. The
    // padded repeat "Secret-1A " fails the match, so PIN fields are compared untrimmed while phone
    // and INN are trimmed.
    const Case cases[] = {
        { "   ", "306512345", "weak", "other", "Enter phone and INN" },
        { "+998", "\t", goodPIN, goodPIN, "Enter phone and INN" },
        { "+998", "306512345", "", "", "PIN cannot be empty" },
        { "+998", "306512345", "short", "different", "PIN must contain at least 6 characters" },
        { "+998", "306512345", "secret-1a", "x", "PIN must contain at least 1 uppercase letter (A-Z)" },
        { "+998", "306512345", goodPIN, otherPIN, "PIN codes do not match" },
        { "+998", "306512345", goodPIN, "Secret-1A ", "PIN codes do not match" },
        { " +998 ", " 306512345 ", goodPIN, goodPIN, std::nullopt },
    };
    ViewModel model(modelServices());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.phone) + "|" + c.inn + "|" + c.pin);
        EXPECT_EQ(model.issueFormProblem(c.phone, c.inn, c.pin, c.repeat), c.problem);
    }
}

// deleteMessage and changePINMessage turn results into screen text. The success kinds, deleted and
// changed, give nullopt, meaning nothing is shown.
TEST_F(VirtualScreensTest, ResultsBecomeTheScreensMessages)
{
    ViewModel model(modelServices());
    using D = ViewModel::DeleteResult;
    using C = ViewModel::ChangePINResult;
    // Bounds with a minimum of six drive the sentence for a PIN outside the bounds.
    PINBounds atLeastSix;
    atLeastSix.minimum = 6;
    struct DeleteCase {
        D result;
        std::optional<std::string> message;
    };
    // The lockout store's English messages pass through as they are, and so does a blocked result
    // carrying Russian text. For pinOutsideBounds the text is built from the bounds, not from the
    // result's empty message.
    const DeleteCase deletes[] = {
        { { D::Kind::wrongPIN, VirtualBlockStore::wrongPinMessage({ 1, false, 0, false }) },
            "Wrong PIN. Attempts left: 2. When they run out, the token is blocked for 15 minutes." },
        { { D::Kind::blocked, VirtualBlockStore::blockedMessage({ 0, true, 15, false }) },
            "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min." },
        { { D::Kind::pinOutsideBounds, "", {}, atLeastSix },
            "The PIN must have at least 6 characters; it was not tried on the token." },
        { { D::Kind::blocked, "Токен заблокирован" }, "Токен заблокирован" },
        { { D::Kind::pinRequired }, "PIN required" },
        { { D::Kind::notFound }, "Not found" },
        { { D::Kind::deleted }, std::nullopt },
    };
    for (const auto& c : deletes) {
        SCOPED_TRACE(int(c.result.kind));
        EXPECT_EQ(model.deleteMessage(c.result), c.message);
    }
    struct ChangeCase {
        C result;
        std::optional<std::string> message;
    };
    // Change results follow the same scheme. wrongOldPin reads just "Wrong PIN", and invalid shows
    // the text it carries.
    const ChangeCase changes[] = {
        { { C::Kind::wrongOldPin }, "Wrong PIN" },
        { { C::Kind::blocked, VirtualBlockStore::blockedMessage({ 0, true, 0, true }) },
            "The virtual token's PIN is locked for good after too many wrong PINs. Contact your bank." },
        { { C::Kind::oldPinOutsideBounds, "", {}, atLeastSix },
            "The PIN must have at least 6 characters; it was not tried on the token." },
        { { C::Kind::blocked, "Токен заблокирован" }, "Токен заблокирован" },
        { { C::Kind::invalid, "PIN cannot be empty" }, "PIN cannot be empty" },
        { { C::Kind::notFound }, "Not found" },
        { { C::Kind::changed }, std::nullopt },
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(int(c.result.kind));
        EXPECT_EQ(model.changePINMessage(c.result), c.message);
    }
}

// The lockout store's texts follow the screen's language; its numbers are kept.
TEST_F(VirtualScreensTest, LockoutTextsInTheUsersLanguage)
{
    // lockoutText recognises the lockout store's English wrong-PIN and blocked texts and rewrites
    // them in the current language, keeping their numbers. Any other text passes unchanged.
    ViewModel model(modelServices());
    // Two wrong PINs already gives one attempt left; the next is a block with 7 minutes left; the
    // last is a block with no end.
    const std::string wrong = VirtualBlockStore::wrongPinMessage({ 2, false, 0, false });
    const std::string blocked = VirtualBlockStore::blockedMessage({ 0, true, 7, false });
    const std::string closed = VirtualBlockStore::blockedMessage({ 0, true, 0, true });
    const struct {
        AppLanguage language;
        const char* wrong;
        const char* blocked;
        const char* closed;
    } cases[] = {
        { AppLanguage::english, "Wrong PIN. Attempts left: 1. When they run out, the token is blocked for 15 minutes.",
            "The virtual token's PIN is locked after 3 wrong PINs. Try again in 7 min.",
            "The virtual token's PIN is locked for good after too many wrong PINs. Contact your bank." },
        { AppLanguage::russian, nullptr,
            "PIN виртуального токена заблокирован после 3 неверных PIN. Повторите через 7 мин.",
            "PIN виртуального токена заблокирован навсегда после слишком многих неверных PIN. Обратитесь в банк." },
        { AppLanguage::uzbek, "Noto'g'ri PIN. Qolgan urinishlar: 1. Urinishlar tugagach, token 15 daqiqaga bloklanadi.",
            "Virtual token PIN kodi 3 ta noto'g'ri PIN dan so'ng bloklandi. 7 daqiqadan so'ng qayta urinib ko'ring.",
            "Virtual token PIN kodi juda ko'p noto'g'ri PIN dan so'ng butunlay bloklandi. Bankingizga murojaat "
            "qiling." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)));
        language.setCurrentLanguage(c.language);
        // Russian: the store's own text of a wrong PIN, unchanged; the lock in the words of every path.
        EXPECT_EQ(model.lockoutText(wrong), c.wrong ? c.wrong : wrong);
        EXPECT_EQ(model.lockoutText(blocked), c.blocked ? c.blocked : blocked);
        EXPECT_EQ(model.lockoutText(closed), c.closed ? c.closed : closed);
        EXPECT_EQ(model.lockoutText("Something else"), "Something else");
    }
    // Resets the language and removes its saved choice, so later tests start in English.
    language.setCurrentLanguage(AppLanguage::english);
    SettingsStore::shared().remove(Settings::selectedLanguage.key);
}

} // namespace
} // namespace orvo::test
