// The six screens of the virtual-token view over the real service and the stub bank: what each
// shows, where its buttons lead, what it sends, and tasks that end after the view has gone.
#include "VirtualScreensTestSupport.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "store/PINVerifier.h"
#include "support/Contrast.h"
#include "support/TestPKI.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/virtual/VirtualTokenCreatePage.h"
#include "ui/virtual/VirtualTokenDetailPage.h"
#include "ui/virtual/VirtualTokenIssuePage.h"
#include "ui/virtual/VirtualTokenIssuedPage.h"
#include "ui/virtual/VirtualTokenListPage.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui/virtual/VirtualTokenResultPage.h"
#include "ui_VirtualTokenCreatePage.h"
#include "ui_VirtualTokenDetailPage.h"
#include "ui_VirtualTokenIssuePage.h"
#include "ui_VirtualTokenIssuedPage.h"
#include "ui_VirtualTokenListPage.h"
#include "ui_VirtualTokenResultPage.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest/QTest>

namespace orvo::test
{
namespace
{

using Screen = VirtualTokenView::Screen;
using Draft = VirtualTokenService::Draft;

// A draft with every field filled, INN and PINFL included, for cases where a manual request must
// succeed.
const Draft fullDraft { "Vali Aliyev", "Navoi 1", "Toshkent", "Toshkent", "UZ", "vali@example.uz", "Orvo", "IT",
    "306512345", "31234567890123" };

// Places a whole view in a host window over the shared stack, with shortcuts to each page and
// helpers that click, type and wait. open() rebuilds the host. TearDown drops it before resetting
// the language.
class VirtualTokenViewTest : public VirtualScreensTest
{
public:
    // Assigning host destroys any earlier view first. Each call gives a fresh view over the same
    // stack, whose store and settings carry over.
    ViewHost& open(ClassicStyle::Theme theme = ClassicStyle::Theme::light)
    {
        host = std::make_unique<ViewHost>(stack, language, theme);
        return *host;
    }
    VirtualTokenView& view() { return *host->view; }
    VirtualTokenListPage& list() { return *view().listPage(); }
    VirtualTokenIssuePage& issue() { return *view().issuePage(); }
    VirtualTokenDetailPage& detail() { return *view().detailPage(); }
    VirtualTokenCreatePage& create() { return *view().createPage(); }

    // After the click the host is laid out again, so later visibility checks see the new state.
    void click(QAbstractButton* button)
    {
        press(button);
        host->fit();
    }
    // Without letting the event loop run: what the click itself did.
    static void press(QAbstractButton* button)
    {
        // click() on a disabled button does nothing, so this assertion turns a silent no-op into a
        // failure named after the button.
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        button->click();
    }
    // Empties the field, then sends real keystrokes, so handlers that react to typing run as they
    // would for a user.
    static void type(VirtualTokenField* field, const QString& text)
    {
        field->setText(QString());
        QTest::keyClicks(field->lineEdit(), text);
    }
    // The list's row for a token, by its title.
    VirtualTokenRow* row(const QString& title)
    {
        // Walks the row list for the first row with a matching title. If none is found it records
        // a failure and returns null, so the caller's click fails loudly.
        for (QWidget* candidate : list().form().rowList->rows())
            if (auto* found = qobject_cast<VirtualTokenRow*>(candidate); found && found->title() == title)
                return found;
        ADD_FAILURE() << "no row " << title.toStdString();
        return nullptr;
    }
    // Loads first so tokens added to the stack after open() are listed. It then clicks the row and
    // requires the detail screen.
    void openDetail(const QString& title)
    {
        view().viewModel().load();
        host->fit();
        click(row(title));
        ASSERT_EQ(view().screen(), Screen::detail);
    }
    // Phone and INN are set directly, while both PIN fields are typed key by key.
    void fillIssueForm(const QString& phone, const QString& inn, const QString& pin = goodPIN)
    {
        issue().form().phoneField->setText(phone);
        issue().form().innField->setText(inn);
        type(issue().form().pinField, pin);
        type(issue().form().pinConfirmField, pin);
    }
    // waitUntil keeps the event loop running until the screen matches. It returns false if the
    // screen never comes.
    bool waitForScreen(Screen screen)
    {
        return waitUntil([&] { return view().screen() == screen; });
    }
    // Switches to Russian without leaving the choice saved in settings.
    void useRussian()
    {
        language.setCurrentLanguage(AppLanguage::russian);
        SettingsStore::shared().remove(Settings::selectedLanguage.key);
    }

    // The view is destroyed before the language changes back, so no screen is translated again
    // during teardown.
    void TearDown() override
    {
        host.reset();
        language.setCurrentLanguage(AppLanguage::english);
        SettingsStore::shared().remove(Settings::selectedLanguage.key);
        VirtualScreensTest::TearDown();
    }

    std::unique_ptr<ViewHost> host;
};

// The empty state shows only when there are no tokens. Otherwise there is one row per token, with
// dividers only between rows: 3 tokens give 2 dividers, 1 gives none.
TEST_F(VirtualTokenViewTest, TheListShowsTheEmptyStateOrOneRowPerTokenWithInsetDividers)
{
    struct Case {
        int tokens;
        int dividers;
    };
    const Case cases[] = { { 0, 0 }, { 1, 0 }, { 3, 2 } };
    // Tokens stay in the stack between cases, so made counts those already added and each case
    // adds only the difference.
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        while (made < c.tokens)
            stack.addPending("TOKEN " + std::to_string(++made));
        // A new view for each case, so the rows reflect the tokens added so far.
        open();
        EXPECT_EQ(list().form().emptyState->isVisible(), c.tokens == 0);
        EXPECT_EQ(list().form().rowList->isVisible(), c.tokens > 0);
        EXPECT_EQ(list().form().rowList->rows().size(), c.tokens);
        EXPECT_EQ(list().form().rowList->dividerCount(), c.dividers);
        EXPECT_TRUE(list().form().createButton->isVisible());
        EXPECT_TRUE(list().form().manualButton->isVisible());
        EXPECT_FALSE(list().form().pinExpiryBanner->isVisible());
        if (c.tokens == 0)
            host->shoot("list-empty");
    }
    EXPECT_EQ(VirtualTokenRowList::dividerInset, 46);
}

// Three tokens: pending with no name, active with no serial, and active named with a serial whose
// PIN is 76 days old. The list puts them in reverse order, and only the last gets a 14-day banner.
TEST_F(VirtualTokenViewTest, RowsNameTheTokenAndItsState)
{
    stack.addPending("", "2024-05-01 10:15:00");
    stack.addActive("SERIAL-LESS", "");
    stack.addActive("ALIYEV VALI", "7A01B2C3");
    stack.setPinAge("7A01B2C3", 76);
    open();
    const auto rows = list().form().rowList->rows();
    ASSERT_EQ(rows.size(), 3);
    struct Expected {
        bool byContainer;
        QString title;
        QString subtitle;
        bool active;
    };
    // The nameless pending row is titled by its container, read here from store.all().back().
    const auto pendingContainer = QString::fromStdString(stack.store.all().back().container);
    const Expected expected[] = {
        { false, "ALIYEV VALI", "Active \u00B7 7A01B2C3", true },
        { false, "SERIAL-LESS", "Active \u00B7 ", true },
        { true, pendingContainer, "Pending (waiting for certificate) \u00B7 2024-05-01 10:15:00", false },
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto* shown = qobject_cast<VirtualTokenRow*>(rows[i]);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->title(), expected[i].title);
        EXPECT_EQ(shown->subtitle(), expected[i].subtitle);
        EXPECT_EQ(shown->isActive(), expected[i].active);
    }
    EXPECT_TRUE(list().form().pinExpiryBanner->isVisible());
    EXPECT_EQ(list().form().pinExpiryBanner->text(), R"(PIN for "ALIYEV VALI" expires in 14 days)");
    host->shoot("list-rows-banner");

    // The view comes on screen again the same day: the notice was given.
    host.reset();
    open();
    EXPECT_FALSE(list().form().pinExpiryBanner->isVisible());
}

// From any screen but the list, Back returns to the list. Only the detail page's PIN inputs, error
// and PIN form are emptied there, while the issue and create forms keep their text. On the list,
// Back closes the view, which host->closes counts.
TEST_F(VirtualTokenViewTest, BackClosesOnTheListElsewhereReturnsAndEmptiesOnlyTheDetailFields)
{
    stack.addActive("VALI", "9001", "AB:CD");
    open();
    click(list().form().manualButton);
    type(create().field(&Draft::commonName), "Draft Name");
    click(view().header()->backButton());
    EXPECT_EQ(view().screen(), Screen::list);

    click(list().form().createButton);
    type(issue().form().phoneField, "+998901234567");
    click(view().header()->backButton());

    openDetail("VALI");
    click(detail().form().changePINButton);
    type(detail().form().oldPINField, "old");
    type(detail().form().deletePINField, "pin");
    click(detail().form().deleteButton);
    // The wrong-PIN error arrives after an asynchronous check, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return detail().form().deleteError->isVisible(); }));
    click(view().header()->backButton());
    EXPECT_EQ(view().screen(), Screen::list);
    EXPECT_EQ(host->closes, 0);
    EXPECT_TRUE(detail().form().oldPINField->text().isEmpty());
    EXPECT_TRUE(detail().form().deletePINField->text().isEmpty());
    EXPECT_FALSE(detail().form().deleteError->isVisibleTo(&detail()));
    EXPECT_FALSE(detail().form().changePINForm->isVisibleTo(&detail()));
    EXPECT_EQ(issue().form().phoneField->text(), "+998901234567") << "the issue form stays";
    EXPECT_EQ(create().field(&Draft::commonName)->text(), "Draft Name") << "the draft stays";

    // Back on the list records one close while the view stays on the list.
    click(view().header()->backButton());
    EXPECT_EQ(host->closes, 1);
    EXPECT_EQ(view().screen(), Screen::list);

    // Only the list's buttons empty the forms.
    click(list().form().createButton);
    // Opening the issue and create screens from the list's buttons empties their forms.
    EXPECT_TRUE(issue().form().phoneField->text().isEmpty());
    click(view().header()->backButton());
    click(list().form().manualButton);
    EXPECT_TRUE(create().field(&Draft::commonName)->text().isEmpty());
}

// The code button is enabled only when phone and INN are non-blank after trimming. The issue
// button is always enabled and runs the checks in order. Nothing reaches the bank until they pass.
TEST_F(VirtualTokenViewTest, TheCodeButtonNeedsPhoneAndINNAndTheChecksRunInOrder)
{
    AppConfig::setKMSBank(stack.stubBank());
    open();
    click(list().form().createButton);
    host->shoot("issue-fresh");
    EXPECT_EQ(issue().form().otpButton->title(), "Get password");
    EXPECT_EQ(issue().form().issueButton->title(), "Issue certificate");
    struct Case {
        QString phone;
        QString inn;
        bool enabled;
    };
    const Case cases[] = {
        { "", "", false },
        { "   ", "306512345", false },
        { "+998901234567", "\t", false },
        { "+998901234567", "306512345", true },
        { " +998901234567 ", " 306512345", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone.toStdString() + "|" + c.inn.toStdString());
        issue().form().phoneField->setText(c.phone);
        issue().form().innField->setText(c.inn);
        EXPECT_EQ(issue().form().otpButton->isEnabled(), c.enabled);
    }

    // The issue button answers whatever is typed; each press clears the banner first.
    struct Check {
        QString phone;
        QString pin;
        QString repeat;
        QString message;
    };
    // Each press shows only the first failing check: blank phone, then the PIN rules, then the
    // repeat.
    const Check checks[] = {
        { "   ", "weak", "other", "Enter phone and INN" },
        { "+998901234567", "weak", "other", "PIN must contain at least 6 characters" },
        { "+998901234567", goodPIN, otherPIN, "PIN codes do not match" },
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.message.toStdString());
        issue().form().phoneField->setText(c.phone);
        issue().form().innField->setText("306512345");
        type(issue().form().pinField, c.pin);
        type(issue().form().pinConfirmField, c.repeat);
        click(issue().form().issueButton);
        EXPECT_TRUE(issue().form().errorBanner->isVisible());
        EXPECT_EQ(issue().form().errorBanner->text(), c.message);
    }
    EXPECT_TRUE(stack.bank.requests().empty()) << "nothing leaves before the checks pass";

    // A complaint goes once the fields it was about are put right, not before; the next press
    // says what is still wrong.
    issue().form().phoneField->setText("   ");
    // A blank phone makes the press complain about phone and INN before anything else.
    click(issue().form().issueButton);
    EXPECT_EQ(issue().form().errorBanner->text(), "Enter phone and INN");
    // Typing into the PIN field leaves a complaint about phone and INN in place.
    type(issue().form().pinField, "x");
    EXPECT_TRUE(issue().form().errorBanner->isVisible()) << "a field the complaint is not about";
    issue().form().phoneField->setText("+998901234567");
    EXPECT_FALSE(issue().form().errorBanner->isVisible()) << "the stale complaint stays after the fields are filled";
    // Once the phone is filled, the next press reports the remaining PIN problem, not the old
    // complaint.
    click(issue().form().issueButton);
    EXPECT_TRUE(issue().form().errorBanner->isVisible());
    EXPECT_NE(issue().form().errorBanner->text(), "Enter phone and INN");

    // A failing code request while the lower banner shows: both banners at once.
    stack.otpFailure = "SMS gateway unavailable";
    // press without fit leaves the event loop idle, so the loading state can be seen before the
    // request finishes.
    press(issue().form().otpButton);
    EXPECT_TRUE(issue().form().otpButton->isLoading());
    EXPECT_FALSE(issue().form().otpButton->isEnabled());
    // Requesting a code does not lock issuance.
    EXPECT_TRUE(issue().form().issueButton->isEnabled()) << "the issue button stays usable while a code is requested";
    ASSERT_TRUE(waitUntil([&] { return !view().viewModel().isSendingOtp(); }));
    host->fit();
    // The code failure goes in its own banner while the earlier complaint stays in the lower one,
    // and the code hint stays hidden.
    EXPECT_TRUE(issue().form().otpBanner->isVisible());
    EXPECT_EQ(issue().form().otpBanner->text(), "SMS gateway unavailable");
    EXPECT_TRUE(issue().form().errorBanner->isVisible());
    EXPECT_FALSE(issue().form().otpHint->isVisible());
    EXPECT_EQ(issue().form().otpButton->title(), "Get password");
    host->shoot("issue-both-banners");

    stack.otpFailure.clear();
    // After a success the button's title turns to a resend prompt, the hint shows and the code
    // banner goes away.
    click(issue().form().otpButton);
    ASSERT_TRUE(waitUntil([&] { return view().viewModel().otpSent(); }));
    host->fit();
    EXPECT_EQ(issue().form().otpButton->title(), "Code sent — resend");
    EXPECT_TRUE(issue().form().otpHint->isVisible());
    EXPECT_FALSE(issue().form().otpBanner->isVisible());
}

// Whatever height the window has and whatever banner shows, the form's primary button is whole
// and inside the window; the fields above it scroll.
TEST_F(VirtualTokenViewTest, TheIssueButtonStaysWithinReachAtEveryHeight)
{
    // At each height from 360 to 1000, with and without the error banner, both the issue button
    // and the banner must lie wholly inside the window and keep at least their preferred height.
    AppConfig::setKMSBank(stack.stubBank());
    open();
    click(list().form().createButton);
    for (const bool banner : { false, true }) {
        if (banner) {
            // Pressing with an empty form raises the error banner.
            click(issue().form().issueButton);
            ASSERT_TRUE(issue().form().errorBanner->isVisible());
        }
        for (const int height : { 360, 480, 560, 720, 1000 }) {
            SCOPED_TRACE(std::to_string(height) + (banner ? " with a banner" : ""));
            // Fixes the height, then drains the event loop so the layout settles before anything
            // is measured.
            host->window().setFixedHeight(height);
            drain();
            QWidget& window = host->window();
            for (QWidget* part : { static_cast<QWidget*>(issue().form().issueButton),
                     static_cast<QWidget*>(issue().form().errorBanner) }) {
                if (!part->isVisible())
                    continue;
                // The part's top-left is mapped into window coordinates so its rectangle can be
                // compared with the window's own.
                const QRect placed(part->mapTo(&window, QPoint(0, 0)), part->size());
                EXPECT_TRUE(window.rect().contains(placed))
                    << part->objectName().toStdString() << " at " << placed.y() << "+" << placed.height();
                EXPECT_GE(part->height(), part->sizeHint().height()) << part->objectName().toStdString() << " squeezed";
            }
        }
    }
    host->window().setFixedHeight(480);
    drain();
    screenshot(host->window(), QStringLiteral("issue-banner-480"));
}

// The bank is picked through the combo box. Phone and INN are typed with tabs, spaces and a
// no-break space around them. Both requests must carry the trimmed values, and an untouched code
// field goes out as an empty password.
TEST_F(VirtualTokenViewTest, BothRequestsCarryThePhoneAndINNWithoutBlanksAndAnEmptyCodeIsSent)
{
    open();
    click(list().form().createButton);
    ASSERT_EQ(issue().form().bankPicker->count(), int(VirtualTokenViewModel::banks().size()));
    const int stubRow = issue().form().bankPicker->findText(stubBankName);
    ASSERT_GE(stubRow, 0);
    issue().form().bankPicker->setCurrentIndex(stubRow);
    // setCurrentIndex does not emit activated, so the signal is raised by hand, as a user's choice
    // would raise it.
    emit issue().form().bankPicker->activated(stubRow);
    EXPECT_EQ(view().viewModel().selectedBank(), stack.stubBank());

    fillIssueForm(" \t+998901234567\u00A0", "  306512345\t");
    click(issue().form().otpButton);
    ASSERT_TRUE(waitUntil([&] { return view().viewModel().otpSent(); }));
    // press shows the button loading before the issuance completes.
    press(issue().form().issueButton);
    EXPECT_TRUE(issue().form().issueButton->isLoading());
    ASSERT_TRUE(waitForScreen(Screen::issued));

    const auto otp = stack.received("/api/get_otp_sms");
    const auto check = stack.received("/api/check_user");
    ASSERT_EQ(otp.size(), 1u);
    ASSERT_EQ(check.size(), 1u);
    for (const auto& fields : { otp[0], check[0] }) {
        EXPECT_EQ(fields.at("phone"), "+998901234567");
        EXPECT_EQ(fields.at("inn"), "306512345");
    }
    EXPECT_EQ(check[0].at("password"), "") << "an empty code is sent as it is";
    EXPECT_EQ(AppConfig::kmsBankName(), stubBankName);
}

// The stub bank's auto mode issues an active certificate with a serial. Manual mode leaves a
// pending request numbered 55. In neither mode does any visible label show the container.
TEST_F(VirtualTokenViewTest, TheIssuedScreenShowsTheSerialOrTheRequestNeverTheContainer)
{
    struct Case {
        const char* mode;
        const char* shot;
        QString title;
        QString text;
        bool serialShown;
    };
    const Case cases[] = {
        { "auto", "issued-active", "Certificate issued", "The virtual token is active and ready to sign.", true },
        { "manual", "issued-pending", "Request submitted", "Awaiting approval by the bank. #55", false },
    };
    AppConfig::setKMSBank(stack.stubBank());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        stack.mode = c.mode;
        open();
        click(list().form().createButton);
        fillIssueForm("+998901234567", "306512345");
        click(issue().form().issueButton);
        ASSERT_TRUE(waitForScreen(Screen::issued));
        host->fit();
        auto& issued = *view().issuedPage();
        EXPECT_EQ(issued.form().outcomeTitle->text(), c.title);
        EXPECT_EQ(issued.form().outcomeText->text(), c.text);
        EXPECT_EQ(issued.form().serialLine->isVisible(), c.serialShown);
        if (c.serialShown) {
            EXPECT_EQ(issued.form().serialLine->text(), "Certificate serial: 7A01B2C3");
        }
        const std::string container = view().viewModel().lastOutcome()->container;
        ASSERT_FALSE(container.empty());
        // Every label the issued page holds is checked, and none that is visible may contain the
        // container.
        for (const QLabel* label : issued.findChildren<QLabel*>())
            EXPECT_FALSE(label->isVisible() && label->text().contains(QString::fromStdString(container)));
        host->shoot(c.shot);
        click(issued.form().doneButton);
        EXPECT_EQ(view().screen(), Screen::list);
        // The issued token is now listed.
        EXPECT_EQ(list().form().rowList->rows().size(), 1);
        // Drop it so the next case can issue for the same INN at this bank.
        stack.store.deleteByContainer(container);
        host.reset();
    }

    // Without an outcome only "Done" shows.
    open();
    auto& issued = *view().issuedPage();
    issued.show();
    EXPECT_FALSE(issued.form().outcomeTitle->isVisibleTo(&issued));
    EXPECT_FALSE(issued.form().outcomeText->isVisibleTo(&issued));
    EXPECT_FALSE(issued.form().serialLine->isVisibleTo(&issued));
    EXPECT_TRUE(issued.form().doneButton->isVisibleTo(&issued));
}

// Copy with no request stored empties the clipboard, and the form marks its required fields. An
// empty draft names its first missing field. A valid draft leads to the result page, whose
// single-line request copies as is.
TEST_F(VirtualTokenViewTest, TheManualFormNamesTheFirstMissingFieldAndTheResultCopiesTheRequest)
{
    open();
    // Copy with no request stored puts an empty text on the clipboard.
    QGuiApplication::clipboard()->setText("left over");
    view().resultPage()->form().copyButton->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");

    click(list().form().manualButton);
    EXPECT_FALSE(create().form().errorBanner->isVisible());
    // Pairs each draft member with whether its field is marked required. INN and PINFL are the two
    // optional ones.
    const std::pair<std::string Draft::*, bool> required[]
        = { { &Draft::commonName, true }, { &Draft::organisation, true }, { &Draft::organisationUnit, true },
              { &Draft::country, true }, { &Draft::state, true }, { &Draft::locality, true }, { &Draft::email, true },
              { &Draft::street, true }, { &Draft::uzINN, false }, { &Draft::uzPINFL, false } };
    for (const auto& [member, marked] : required)
        EXPECT_EQ(create().field(member)->isRequired(), marked);
    EXPECT_EQ(create().field(&Draft::uzINN)->label(), "ИНН (uzINN)");
    EXPECT_EQ(create().field(&Draft::uzPINFL)->label(), "ПИНФЛ (uzPINFL)");

    click(create().form().generateButton);
    ASSERT_TRUE(waitUntil([&] { return !view().viewModel().isBusy(); }));
    host->fit();
    EXPECT_EQ(view().screen(), Screen::create);
    EXPECT_TRUE(create().form().errorBanner->isVisible());
    EXPECT_EQ(create().form().errorBanner->text(), "Fill in “Full name (CN)”.");
    host->shoot("create-missing-field");

    // The full draft with INN and PINFL cleared still succeeds.
    Draft draft = fullDraft;
    draft.uzINN.clear();
    draft.uzPINFL.clear();
    create().setDraft(draft);
    press(create().form().generateButton);
    // The key is made off the window's thread: the button is busy meanwhile.
    EXPECT_TRUE(create().form().generateButton->isLoading());
    EXPECT_FALSE(create().form().generateButton->isEnabled());
    ASSERT_TRUE(waitForScreen(Screen::result));
    host->fit();
    EXPECT_FALSE(create().form().errorBanner->isVisible()) << "the next attempt cleared the banner";
    const QString request = QString::fromStdString(*view().viewModel().lastCSR());
    EXPECT_EQ(view().resultPage()->form().requestText->toPlainText(), request);
    // The request shown and copied is a single line.
    EXPECT_FALSE(request.contains('\n'));
    for (const QLabel* label : view().resultPage()->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QString::fromStdString(*view().viewModel().lastContainer())));
    host->shoot("result");
    click(view().resultPage()->form().copyButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), request);
    click(view().resultPage()->form().doneButton);
    EXPECT_EQ(view().screen(), Screen::list);
    EXPECT_EQ(list().form().rowList->rows().size(), 1) << "the new pending token is listed";
}

// A pending token's card hides the active switch, the PIN section and the PIN block for deleting.
// Deleting it needs only a confirmation, no PIN.
TEST_F(VirtualTokenViewTest, APendingTokenShowsItsCardAndDeletesWithoutAPIN)
{
    stack.addPending("PENDING ONE");
    open();
    openDetail("PENDING ONE");
    host->fit();
    EXPECT_TRUE(detail().form().deleteButton->isVisible());
    EXPECT_TRUE(detail().form().deleteButton->isEnabled());
    EXPECT_FALSE(detail().form().activeRow->isVisible());
    EXPECT_FALSE(detail().form().changePINSection->isVisible());
    EXPECT_FALSE(detail().form().deleteBlock->isVisible());
    const auto rows = detail().shownRows();
    // A pending card shows four rows, with status second.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1], (std::pair<QString, QString> { "Status", "Pending (waiting for certificate)" }));
    host->shoot("detail-pending");

    // The request's key is the only copy: a question first, and "Cancel" keeps it.
    const auto confirmation = [this]() -> QMessageBox* {
        QMessageBox* box = nullptr;
        waitUntil([&] { return (box = detail().findChild<QMessageBox*>("confirmDelete")) && box->isVisible(); });
        return box;
    };
    press(detail().form().deleteButton);
    QMessageBox* asked = confirmation();
    ASSERT_TRUE(asked);
    EXPECT_FALSE(detail().form().deleteButton->isLoading()) << "nothing is deleted before the answer";
    // Clicks each reject-role button, so Cancel is answered and the token is kept.
    for (QAbstractButton* choice : asked->buttons())
        if (asked->buttonRole(choice) == QMessageBox::RejectRole)
            choice->click();
    drain();
    EXPECT_EQ(stack.store.all().size(), 1u) << "kept";
    EXPECT_EQ(view().screen(), Screen::detail);

    press(detail().form().deleteButton);
    asked = confirmation();
    ASSERT_TRUE(asked);
    // Confirming starts the delete, which runs off the window's thread until the list returns
    // empty.
    asked->findChild<QPushButton*>("confirmDeleteButton")->click();
    EXPECT_TRUE(detail().form().deleteButton->isLoading()) << "the delete runs off the window's thread";
    ASSERT_TRUE(waitForScreen(Screen::list));
    EXPECT_TRUE(stack.store.all().empty());
    EXPECT_TRUE(list().form().emptyState->isVisible());
}

// Detail rows appear only for values a token has. The switch shows only with both serial and
// thumbprint. Every active token gets the PIN section and the delete block.
TEST_F(VirtualTokenViewTest, AnActiveTokenShowsOnlyTheRowsItHasAndItsSwitchNeedsSerialAndThumbprint)
{
    stack.addActive("", "", "", goodPIN);
    stack.addActive("WITH SERIAL", "A1B2", "", goodPIN, "306512345");
    stack.addActive("SWITCHABLE", "C3D4", "aa:bb:cc", goodPIN);
    open();
    struct Case {
        QString title;
        std::vector<QString> labels;
        bool switchShown;
    };
    // The nameless token is listed under its container, taken from store.all().back().
    const QString empty = stack.store.all().back().container.c_str();
    const Case cases[] = {
        { empty, { "Full name (CN)", "Status", "Container", "Date" }, false },
        { "WITH SERIAL", { "Full name (CN)", "ИНН", "Status", "Certificate serial", "Container", "Date" }, false },
        { "SWITCHABLE", { "Full name (CN)", "Status", "Certificate serial", "Container", "Date" }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // On the first round the view is still on the list, where Back only counts a close. Later
        // rounds return from the previous detail.
        click(view().header()->backButton());
        openDetail(c.title);
        host->fit();
        std::vector<QString> labels;
        for (const auto& [label, value] : detail().shownRows())
            labels.push_back(label);
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(detail().form().activeRow->isVisible(), c.switchShown);
        EXPECT_TRUE(detail().form().changePINSection->isVisible());
        EXPECT_TRUE(detail().form().deleteBlock->isVisible());
    }
    click(view().header()->backButton());
    openDetail(empty);
    EXPECT_EQ(detail().shownRows().front().second, "\u2014") << "an empty name";

    click(view().header()->backButton());
    openDetail("SWITCHABLE");
    EXPECT_EQ(detail().form().activeText->text(), "Inactive");
    // The click does not flip the switch by itself. It turns on only once the active-certificate
    // store announces the change, which drain delivers.
    detail().form().activeSwitch->click();
    EXPECT_FALSE(detail().form().activeSwitch->isOn()) << "the switch follows the store's announcement";
    drain();
    EXPECT_TRUE(detail().form().activeSwitch->isOn());
    EXPECT_EQ(detail().form().activeText->text(), "Active (registered)");
    // The active entry holds the serial, the thumbprint and true.
    EXPECT_EQ(activeStore.current(), (ActiveSignCertStore::Active { "C3D4", "aa:bb:cc", true }));
    host->shoot("detail-active");
    // A second click clears the active entry and returns the text to Inactive.
    detail().form().activeSwitch->click();
    drain();
    EXPECT_FALSE(activeStore.current());
    EXPECT_EQ(detail().form().activeText->text(), "Inactive");
}

// The token's own page asks before an expired or not yet valid certificate becomes the one that
// signs, as the certificate screens do; a valid one is made active at once.
TEST_F(VirtualTokenViewTest, TheSwitchWarnsOfAnExpiredOrNotYetValidCertificate)
{
    using namespace std::chrono_literals;
    // Validity windows are set relative to now: one valid for a year, one that ended 35 days ago,
    // and one that starts in 10 days.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* title;
        std::chrono::system_clock::time_point from;
        std::chrono::system_clock::time_point to;
        bool warns;
    };
    const Case cases[] = {
        { "VALID", now - 24h, now + 24h * 365, false },
        { "EXPIRED", now - 24h * 400, now - 24h * 35, true },
        { "NOT YET", now + 24h * 10, now + 24h * 400, true },
    };
    TestPKI pki;
    // Each token is inserted pending, then bound to a TestPKI certificate. Its serial is "5E" plus
    // the case index, its thumbprint "ee:0" plus the same index, and its PIN is goodPIN. &c -
    // cases yields 0, 1, 2.
    for (const Case& c : cases) {
        const std::string container = VirtualTokenService::newContainerName();
        stack.store.insertPending(container, c.title, "", "", {}, "2024-05-02 09:00:00", "manual");
        stack.store.bindCert(container, base64String(pki.issue(c.title, c.from, c.to).certificateDER),
            std::string("5E") + std::to_string(&c - cases), "ee:0" + std::to_string(&c - cases),
            PINVerifier::make(goodPIN, 1000));
    }
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Clears any active certificate and drains, so each case starts with the switch off.
        activeStore.clear();
        drain();
        openDetail(c.title);
        const auto warning = [&] { return detail().findChild<QMessageBox*>(QStringLiteral("activationWarning")); };
        detail().form().activeSwitch->click();
        drain();
        // Only the expired and the not-yet-valid certificates raise the warning.
        ASSERT_EQ(warning() != nullptr, c.warns);
        if (c.warns) {
            EXPECT_FALSE(activeStore.current()) << "nothing changes before the answer";
            // Keep inactive changes nothing and leaves the switch off. The second click then
            // answers make active.
            warning()->findChild<QPushButton*>(QStringLiteral("keepInactiveButton"))->click();
            drain();
            EXPECT_FALSE(activeStore.current());
            EXPECT_FALSE(detail().form().activeSwitch->isOn());
            detail().form().activeSwitch->click();
            drain();
            ASSERT_TRUE(warning());
            warning()->findChild<QPushButton*>(QStringLiteral("makeActiveButton"))->click();
            drain();
        }
        EXPECT_TRUE(activeStore.current());
        EXPECT_TRUE(detail().form().activeSwitch->isOn());
        click(view().header()->backButton());
    }
}

// The change form checks in this order. First the repeat must match. A current PIN shorter than
// any allowed PIN is refused untried. A wrong current PIN is reported before the new PIN's rules.
// Last, the new PIN must differ from the old one.
TEST_F(VirtualTokenViewTest, ThePINFormChecksTheRepeatThenTheCurrentPINThenTheRules)
{
    stack.addActive("VALI", "D5E6", "dd:ee", goodPIN);
    open();
    openDetail("VALI");
    click(detail().form().changePINButton);
    EXPECT_TRUE(detail().form().changePINForm->isVisible());
    // Save stays disabled while all three fields are empty.
    EXPECT_FALSE(detail().form().saveButton->isEnabled()) << "three empty fields";
    struct Case {
        QString current;
        QString next;
        QString repeat;
        QString message;
    };
    const Case cases[] = {
        { goodPIN, otherPIN, "Other+2C", "PIN codes do not match" },
        // Shorter than any PIN the rules let a token have: not judged, so not counted.
        { "Ab-1", otherPIN, otherPIN, "The PIN must have at least 6 characters; it was not tried on the token." },
        { "Wrong-9Z", "weak", "weak", "Wrong PIN" }, // before the rules
        { goodPIN, "weak", "weak", "PIN must contain at least 6 characters" },
        { goodPIN, goodPIN, goodPIN, "New PIN must be different from old one" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        type(detail().form().oldPINField, c.current);
        type(detail().form().newPINField, c.next);
        type(detail().form().confirmPINField, c.repeat);
        click(detail().form().saveButton);
        // Waits for the asynchronous check to finish before reading the error.
        ASSERT_TRUE(waitUntil([&] { return !detail().form().saveButton->isLoading(); }));
        EXPECT_TRUE(detail().form().changePINError->isVisible());
        EXPECT_EQ(detail().form().changePINError->text(), c.message);
        EXPECT_EQ(detail().form().oldPINField->text(), c.current) << "a failure keeps what was typed";
        if (c.message == "Wrong PIN") {
            host->fit();
            host->shoot("detail-pin-form-error");
        }
    }
    // Closing the form clears the message and keeps the PINs.
    click(detail().form().changePINButton);
    // Two clicks close and reopen the form. The error is hidden, but the typed PINs remain.
    click(detail().form().changePINButton);
    EXPECT_FALSE(detail().form().changePINError->isVisible());
    EXPECT_FALSE(detail().form().oldPINField->text().isEmpty());

    type(detail().form().oldPINField, goodPIN);
    type(detail().form().newPINField, otherPIN);
    type(detail().form().confirmPINField, otherPIN);
    // press shows the save button loading before the change completes.
    press(detail().form().saveButton);
    EXPECT_TRUE(detail().form().saveButton->isLoading());
    ASSERT_TRUE(waitUntil([&] { return !detail().form().changePINForm->isVisibleTo(&detail()); }));
    for (auto* field : { detail().form().oldPINField, detail().form().newPINField, detail().form().confirmPINField })
        EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(detail().form().changePINError->isVisibleTo(&detail()));
    EXPECT_TRUE(detail().changePINDone()->isVisibleTo(&detail())) << "a PIN change that went through says so";
    EXPECT_EQ(detail().changePINDone()->text(), "PIN changed. Use the new PIN from now on.");
    // The stored PIN hash must now verify against the new PIN.
    const auto stored = stack.store.findByCertSN("D5E6");
    ASSERT_TRUE(stored && stored->pinSHA1);
    EXPECT_NE(PINVerifier::check(otherPIN, *stored->pinSHA1), PINVerifier::Match::none);
}

// Delete needs a non-empty PIN field, and blanks count. A PIN shorter than the minimum is refused
// without counting. Three wrong PINs block the token, and after that even the right PIN gets the
// lockout text.
TEST_F(VirtualTokenViewTest, DeleteWaitsForAPINAndShowsTheLockoutTextsAsTheyCome)
{
    stack.addActive("VALI", "F7A8", "ff:aa", goodPIN);
    open();
    openDetail("VALI");
    EXPECT_FALSE(detail().form().deleteButton->isEnabled());
    type(detail().form().deletePINField, " ");
    EXPECT_TRUE(detail().form().deleteButton->isEnabled()) << "blanks count as a PIN";
    // Shorter than the token's PIN can be: refused as such, and not counted.
    type(detail().form().deletePINField, "Ab-1");
    click(detail().form().deleteButton);
    ASSERT_TRUE(waitUntil([&] { return !detail().form().deleteButton->isLoading(); }));
    EXPECT_EQ(detail().form().deleteError->text().toStdString(),
        "The PIN must have at least 6 characters; it was not tried on the token.");
    // The short PIN was never tried, so no wrong attempt was recorded.
    EXPECT_EQ(stack.blocks.info("F7A8").wrongAttempts, 0);
    type(detail().form().deletePINField, "Wrong-1A");
    std::vector<QString> messages;
    // Three wrong tries give 2 attempts left, then 1, then the block.
    for (int attempt = 0; attempt < 3; ++attempt) {
        click(detail().form().deleteButton);
        ASSERT_TRUE(waitUntil([&] { return !detail().form().deleteButton->isLoading(); }));
        messages.push_back(detail().form().deleteError->text());
        EXPECT_EQ(detail().form().deletePINField->text(), "Wrong-1A") << "a failed delete keeps the PIN";
    }
    EXPECT_TRUE(stack.blocks.info("F7A8").isBlocked);
    EXPECT_EQ(messages.front().toStdString(),
        "Wrong PIN. Attempts left: 2. When they run out, the token is blocked for 15 minutes.")
        << "the lockout texts in the screen's language";
    EXPECT_TRUE(messages.back().startsWith("The virtual token's PIN is locked after 3 wrong PINs. Try again in"))
        << messages.back().toStdString();
    // Blocked now: the right PIN does not help either.
    type(detail().form().deletePINField, goodPIN);
    click(detail().form().deleteButton);
    ASSERT_TRUE(waitUntil([&] { return !detail().form().deleteButton->isLoading(); }));
    // The block's remaining minutes depend on the clock, so the expected text is built through the
    // same lockoutText call.
    EXPECT_EQ(detail().form().deleteError->text().toStdString(),
        view().viewModel().lockoutText(VirtualBlockStore::blockedMessage(stack.blocks.info("F7A8"))));
    // One language at a time: the English screen shows no Russian text.
    for (const auto& message : messages)
        EXPECT_FALSE(message.contains(QRegularExpression("[А-Яа-я]"))) << message.toStdString();
    EXPECT_EQ(view().screen(), Screen::detail);
    EXPECT_EQ(stack.store.all().size(), 1u);
}

// After a successful delete the list holds one row. Opening the other token shows an empty PIN
// field and no error left over.
TEST_F(VirtualTokenViewTest, AfterADeleteTheListHasNoTokenAndAnotherOpensEmpty)
{
    stack.addActive("FIRST", "1111", "11:11", goodPIN);
    stack.addActive("SECOND", "2222", "22:22", goodPIN);
    open();
    openDetail("SECOND");
    type(detail().form().deletePINField, "Wrong-1A");
    click(detail().form().deleteButton);
    ASSERT_TRUE(waitUntil([&] { return detail().form().deleteError->isVisible(); }));
    type(detail().form().deletePINField, goodPIN);
    click(detail().form().deleteButton);
    ASSERT_TRUE(waitForScreen(Screen::list));
    host->fit();
    ASSERT_EQ(list().form().rowList->rows().size(), 1);
    openDetail("FIRST");
    EXPECT_TRUE(detail().form().deletePINField->text().isEmpty());
    EXPECT_FALSE(detail().form().deleteError->isVisibleTo(&detail()));
}

// Each case starts a task and closes the view at once, which destroys the model. The task still
// completes its effect in the stack, and its remaining continuations run against no view.
TEST_F(VirtualTokenViewTest, TasksThatEndAfterTheViewHasGoneChangeNothing)
{
    AppConfig::setKMSBank(stack.stubBank());
    stack.addActive("VALI", "3333", "33:33", goodPIN);
    struct Case {
        const char* what;
        std::function<void(VirtualTokenViewTest&)> start;
        std::function<bool(VirtualTokenViewTest&)> finished;
    };
    // Cases share one stack, so their effects build on each other in order.
    const Case cases[] = {
        { "code request",
            [](VirtualTokenViewTest& t) {
                t.click(t.list().form().createButton);
                t.fillIssueForm("+998901234567", "306512345");
                t.click(t.issue().form().otpButton);
            },
            [](VirtualTokenViewTest& t) { return t.stack.received("/api/get_otp_sms").size() == 1; } },
        { "issuance",
            [](VirtualTokenViewTest& t) {
                t.click(t.list().form().createButton);
                t.fillIssueForm("+998901234567", "306512345");
                t.click(t.issue().form().issueButton);
            },
            [](VirtualTokenViewTest& t) { return t.stack.store.findByCertSN("7A01B2C3").has_value(); } },
        { "manual request",
            [](VirtualTokenViewTest& t) {
                t.click(t.list().form().manualButton);
                t.create().setDraft(fullDraft);
                t.click(t.create().form().generateButton);
            },
            [](VirtualTokenViewTest& t) { return t.stack.store.all().size() == 3; } },
        { "PIN change",
            [](VirtualTokenViewTest& t) {
                t.openDetail("VALI");
                t.click(t.detail().form().changePINButton);
                type(t.detail().form().oldPINField, goodPIN);
                type(t.detail().form().newPINField, otherPIN);
                type(t.detail().form().confirmPINField, otherPIN);
                t.click(t.detail().form().saveButton);
            },
            [](VirtualTokenViewTest& t) {
                const auto row = t.stack.store.findByCertSN("3333");
                return row && PINVerifier::check(otherPIN, row->pinSHA1.value_or("")) != PINVerifier::Match::none;
            } },
        { "delete",
            [](VirtualTokenViewTest& t) {
                t.openDetail("VALI");
                // Uses otherPIN because the PIN change case before it set that PIN.
                type(t.detail().form().deletePINField, otherPIN);
                t.click(t.detail().form().deleteButton);
            },
            [](VirtualTokenViewTest& t) { return !t.stack.store.findByCertSN("3333").has_value(); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        c.start(*this);
        // The QPointer goes null when the model is destroyed along with the view.
        QPointer<VirtualTokenViewModel> model(&view().viewModel());
        host->closeView();
        EXPECT_FALSE(model);
        ASSERT_TRUE(waitUntil([&] { return c.finished(*this); }));
        // Let the continuations run out.
        waitUntil([] { return false; }, 300);
        host.reset();
    }
}

// The issue form's failure reads as well as body text needs (WCAG AA, 4.5:1) under the banner's
// red veil, in both themes.
TEST_F(VirtualTokenViewTest, TheIssueFailureIsReadableInBothThemes)
{
    // In each theme, an empty issue press raises the banner. Its tinted text must reach at least
    // 4.5:1 contrast as drawn.
    for (const ClassicStyle::Theme theme : { ClassicStyle::Theme::light, ClassicStyle::Theme::dark }) {
        SCOPED_TRACE(theme == ClassicStyle::Theme::dark ? "dark" : "light");
        open(theme);
        click(list().form().createButton);
        click(issue().form().issueButton);
        host->fit();
        ASSERT_TRUE(issue().form().errorBanner->isVisible());
        // The banner's text is its TintedLabel child.
        auto* text = issue().form().errorBanner->findChild<TintedLabel*>();
        ASSERT_TRUE(text);
        EXPECT_GE(drawnContrast(host->window(), *text), 4.5);
        host.reset();
    }
}

// The screens draw in the main window's own colours, as its other screens do: its panel behind, its
// card, its accent, in both appearances.
TEST_F(VirtualTokenViewTest, TheScreensDrawInTheMainWindowsColours)
{
    using ClassicStyle::Color;
    for (const ClassicStyle::Theme theme : { ClassicStyle::Theme::light, ClassicStyle::Theme::dark }) {
        SCOPED_TRACE(theme == ClassicStyle::Theme::dark ? "dark" : "light");
        open(theme);
        const QImage drawn = host->window().grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Ratio of grabbed pixels to widget units, for screens that draw more than one pixel per
        // unit.
        const qreal scale = drawn.width() / qreal(host->window().width());
        // The colour most of an area of the window is drawn in.
        const auto mostOf = [&](const QWidget& part, QRect area) {
            area.moveTopLeft(part.mapTo(&host->window(), area.topLeft()));
            const QRect scaled(QPoint(int(area.left() * scale), int(area.top() * scale)),
                QSize(int(area.width() * scale), int(area.height() * scale)));
            QHash<QRgb, int> counts;
            for (int y = scaled.top(); y <= scaled.bottom(); ++y)
                for (int x = scaled.left(); x <= scaled.right(); ++x)
                    ++counts[drawn.pixel(x, y)];
            // most starts at 0, and counts.value(most, -1) gives -1 when black was never seen, so
            // the first counted colour always takes over.
            QRgb most = 0;
            for (auto it = counts.cbegin(); it != counts.cend(); ++it)
                if (it.value() > counts.value(most, -1))
                    most = it.key();
            return QColor(most).name().toStdString();
        };
        QWidget* empty = list().form().emptyState;
        ASSERT_TRUE(empty->isVisible());
        // The page's margin beside the empty card, the card itself, and the filled button.
        const QPoint beside = empty->mapTo(&view(), QPoint(0, 0));
        // A strip from x=2 to 2 units short of the card's left edge, as tall as the card, must be
        // the panel colour.
        EXPECT_EQ(mostOf(view(), QRect(QPoint(2, beside.y()), QSize(beside.x() - 4, empty->height()))),
            ClassicStyle::color(Color::panelBg, theme).name().toStdString());
        // The card is sampled 14 units inside its edges to avoid its border and corners.
        EXPECT_EQ(mostOf(*empty, empty->rect().adjusted(14, 14, -14, -14)),
            ClassicStyle::color(Color::cardBg, theme).name().toStdString());
        QWidget* create = list().form().createButton;
        EXPECT_EQ(mostOf(*create, create->rect().adjusted(4, 4, -4, -4)),
            ClassicStyle::color(Color::accent, theme).name().toStdString());
        host.reset();
    }
}

// Shots of the list and the issue screen in dark and in Russian. At 89 days the banner reads one
// day left in each language.
TEST_F(VirtualTokenViewTest, ListAndIssueInDarkAndInRussian)
{
    stack.addActive("ALIYEV VALI", "7A01B2C3");
    stack.addPending("NAVOIY ALISHER");
    stack.setPinAge("7A01B2C3", 89);
    struct Case {
        const char* name;
        ClassicStyle::Theme theme;
        bool russian;
        QString banner;
    };
    const Case cases[] = {
        { "dark", ClassicStyle::Theme::dark, false, R"(PIN for "ALIYEV VALI" expires in 1 day)" },
        { "ru", ClassicStyle::Theme::light, true, R"(PIN для "ALIYEV VALI" истекает через 1 день)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The PIN age is set again before each case, and the second case also expects the banner.
        stack.setPinAge("7A01B2C3", 89);
        if (c.russian)
            useRussian();
        open(c.theme);
        EXPECT_EQ(list().form().pinExpiryBanner->text(), c.banner);
        host->shoot(QStringLiteral("list-%1").arg(c.name));
        click(list().form().createButton);
        // Some invalid input, so that the banners show too.
        issue().form().phoneField->setText("+998901234567");
        click(issue().form().issueButton);
        host->shoot(QStringLiteral("issue-%1").arg(c.name));
        if (c.russian) {
            EXPECT_EQ(issue().form().otpButton->title(), "Получить пароль");
            EXPECT_EQ(issue().form().errorBanner->text(), "Введите телефон и ИНН");
            EXPECT_EQ(issue().form().innField->label(), "ИНН");
        }
        host.reset();
    }
}

} // namespace
} // namespace orvo::test
