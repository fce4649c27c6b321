// The virtual-token manager in the real main window, logged in to the SoftHSM2 token, against
// the stub bank: a token issued through the bank, made the active signing certificate (the
// certificates screen marks it), its PIN changed and the token deleted; a request made by hand
// that decodes as the typed subject; and no PIN, code or INN in the debug log.
#include "VirtualScreensTestSupport.h"
#include "app/CertificateListViewModel.h"
#include "support/LogCapture.h"
#include "ui/main/ClassicCertificateRow.h"
#include "ui/main/ClassicCertificatesScreen.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/main/ScreensTestSupport.h"
#include "ui/virtual/VirtualTokenCreatePage.h"
#include "ui/virtual/VirtualTokenDetailPage.h"
#include "ui/virtual/VirtualTokenIssuePage.h"
#include "ui/virtual/VirtualTokenIssuedPage.h"
#include "ui/virtual/VirtualTokenListPage.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenCreatePage.h"
#include "ui_VirtualTokenDetailPage.h"
#include "ui_VirtualTokenIssuePage.h"
#include "ui_VirtualTokenIssuedPage.h"
#include "ui_VirtualTokenListPage.h"

#include <QComboBox>
#include <QLabel>
#include <QtTest/QTest>
#include <openssl/x509.h>

namespace orvo::test
{
namespace
{

using Screen = VirtualTokenView::Screen;
using Draft = VirtualTokenService::Draft;

// The SMS code and INN typed into the issue form; the check at the end of the first test requires
// that neither string appears in the captured debug log.
constexpr const char* smsCode = "481516";
constexpr const char* typedINN = "306512345";

// Each test gets a fresh VirtualStack built over the fixture's activeStore, so the window's
// service and the certificates screen read and write the same active-certificate store.
class VirtualTokenWindowTest : public ScreensTest
{
public:
    void SetUp() override
    {
        ScreensTest::SetUp();
        // VirtualStack takes activeStore by reference, so it can only be built after
        // ScreensTest::SetUp has made the store.
        stack = std::make_unique<VirtualStack>(*activeStore);
    }
    void TearDown() override
    {
        // The stack is reset only after the base teardown, so the service and KMS handed to the
        // views stay alive through whatever the base tears down.
        ScreensTest::TearDown();
        stack.reset();
    }

    // The main window as the composition root builds it: the virtual certificates come from the
    // service, the route shows the manager.
    ClassicMainWindow& openWindow()
    {
        // Starts from the base services and overrides only the two virtual-token hooks.
        MainWindowServices built = screenServices();
        // Both lambdas keep only this raw pointer into stack, so they must not run once stack has
        // been reset.
        VirtualTokenService* tokens = &stack->service;
        // Each call reads the service's active tokens afresh and converts every record through
        // certificateInfo, so the certificates screen sees tokens issued or deleted since its last
        // load.
        built.virtualCertificates = [tokens] {
            return CertificateListViewModel::virtualCertificates(tokens->active(),
                [tokens](const VirtualTokenRecord& record) { return tokens->certificateInfo(record); });
        };
        // Called by the route each time it is shown: every call builds a new VirtualTokenView over
        // the same service, KMS, PIN age and active store, which is why manager() later yields a
        // freshly loaded view.
        built.virtualTokenScreen = [this](const QString& title, std::function<void()> onClose, QWidget* parent) {
            return new VirtualTokenView(title, std::move(onClose),
                { stack->service, stack->kms, stack->pinAge, language, activeStore.get() }, parent);
        };
        window = std::make_unique<ClassicMainWindow>(built);
        window->activate();
        return *window;
    }

    // Navigates to the virtual-token route and returns the view shown there; it uses EXPECT_TRUE
    // because gtest's ASSERT macros need a function returning void.
    VirtualTokenView& manager()
    {
        go(ClassicRoute::virtualToken());
        auto* view = screen<VirtualTokenView>();
        EXPECT_TRUE(view);
        return *view;
    }
    static void press(QAbstractButton* button)
    {
        // Fails with the button's object name when the button is disabled instead of clicking it;
        // the ASSERT returns from press only, and the test goes on.
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        // Runs after every click so that the next check sees the page the click led to.
        settle();
    }
    static void type(VirtualTokenField* field, const QString& text)
    {
        // Clears the field first so the typed text replaces an earlier value, as the PIN retries
        // below rely on, then types key by key so the line edit's own input handling runs.
        field->setText(QString());
        QTest::keyClicks(field->lineEdit(), text);
    }
    static VirtualTokenRow* row(VirtualTokenView& view, const QString& title)
    {
        // Linear search of the list page by title; gives nullptr when no row matches or a row is
        // not a VirtualTokenRow.
        for (QWidget* candidate : view.listPage()->form().rowList->rows())
            if (auto* found = qobject_cast<VirtualTokenRow*>(candidate); found && found->title() == title)
                return found;
        return nullptr;
    }
    // The certificates screen's rows of virtual certificates, and whether each is marked.
    std::vector<bool> virtualRowsMarked()
    {
        // Leaves the manager for the certificates screen and waits until its view model has
        // finished loading, since rows read during a load could be missing.
        go(ClassicRoute::certificates());
        auto* list = screen<ClassicCertificatesScreen>();
        EXPECT_TRUE(list);
        EXPECT_TRUE(waitUntil([&] { return list && !list->viewModel().isLoading(); }));
        settle();
        std::vector<bool> marked;
        // Keeps only rows whose tokenID is "virtual", in screen order; an empty vector means no
        // virtual certificate is listed.
        for (const ClassicCertificateRow* certificate : list->rows())
            if (certificate->certificate().tokenID == "virtual")
                marked.push_back(certificate->isActive());
        return marked;
    }

    std::unique_ptr<VirtualStack> stack;
};

TEST_F(VirtualTokenWindowTest, ATokenIssuedThroughTheBankIsMarkedChangedAndDeletedFromTheWindow)
{
    // Capture starts before login, so the secret check at the end covers login, issue, PIN change
    // and delete.
    LogCapture log;
    login();
    openWindow();
    VirtualTokenView* view = &manager();
    EXPECT_EQ(view->header()->backButton()->title(), "Virtual token");
    // No token issued yet: the list page shows its empty state.
    EXPECT_TRUE(view->listPage()->form().emptyState->isVisible());

    // Issue: the stub bank picked, phone and INN typed with blanks.
    press(view->listPage()->form().createButton);
    auto* issue = view->issuePage();
    // findText gives -1 when the stub bank is not offered, so the index is asserted before use.
    const int stubRow = issue->form().bankPicker->findText(stubBankName);
    ASSERT_GE(stubRow, 0);
    issue->form().bankPicker->setCurrentIndex(stubRow);
    // QComboBox emits activated only on user interaction, not on setCurrentIndex, so it is emitted
    // by hand for the page to react as to a real choice.
    emit issue->form().bankPicker->activated(stubRow);
    // The blanks around phone and INN must be trimmed: the loop below expects both without them at
    // the bank.
    type(issue->form().phoneField, "  +998901234567 ");
    type(issue->form().innField, QStringLiteral(" %1  ").arg(typedINN));
    press(issue->form().otpButton);
    // The OTP request is asynchronous; the wait is on the view model's flag, then settle lets the
    // hint appear.
    ASSERT_TRUE(waitUntil([&] { return view->viewModel().otpSent(); }));
    settle();
    EXPECT_TRUE(issue->form().otpHint->isVisible());
    type(issue->form().smsField, smsCode);
    type(issue->form().pinField, goodPIN);
    type(issue->form().pinConfirmField, goodPIN);
    press(issue->form().issueButton);
    ASSERT_TRUE(waitUntil([&] { return view->screen() == Screen::issued; }));
    settle();
    EXPECT_EQ(view->issuedPage()->form().outcomeTitle->text(), "Certificate issued");
    // The serial the stub bank issues, shown as the page formats it.
    EXPECT_EQ(view->issuedPage()->form().serialLine->text(), "Certificate serial: 7A01B2C3");
    // Each bank call is made exactly once and carries the trimmed phone and INN.
    for (const char* path : { "/api/get_otp_sms", "/api/check_user" }) {
        SCOPED_TRACE(path);
        const auto sent = stack->received(path);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("phone"), "+998901234567");
        EXPECT_EQ(sent[0].at("inn"), typedINN);
    }
    // Only check_user carries the SMS code, under the key "password".
    EXPECT_EQ(stack->received("/api/check_user")[0].at("password"), smsCode);
    press(view->issuedPage()->form().doneButton);
    VirtualTokenRow* issued = row(*view, "ALIYEV VALI");
    ASSERT_TRUE(issued);
    // The subtitle joins status and serial with a middle dot (U+00B7).
    EXPECT_EQ(issued->subtitle(), "Active \u00B7 7A01B2C3");

    // The switch makes it the active signing certificate; the certificates screen marks it.
    press(issued);
    auto* detail = view->detailPage();
    ASSERT_TRUE(detail->form().activeRow->isVisible());
    press(detail->form().activeSwitch);
    settle();
    EXPECT_TRUE(detail->form().activeSwitch->isOn());
    // Exactly one virtual row, and marked: the switch wrote the token into activeStore, which the
    // certificates screen reads.
    EXPECT_EQ(virtualRowsMarked(), std::vector<bool> { true });

    // Back on the route: a new manager, loaded afresh.
    view = &manager();
    ASSERT_TRUE(row(*view, "ALIYEV VALI"));
    press(row(*view, "ALIYEV VALI"));
    detail = view->detailPage();
    EXPECT_TRUE(detail->form().activeSwitch->isOn());

    // PIN change: wrong, then right.
    press(detail->form().changePINButton);
    // A wrong old PIN first: the form stays open and shows the error.
    type(detail->form().oldPINField, "Wrong-9Z");
    type(detail->form().newPINField, otherPIN);
    type(detail->form().confirmPINField, otherPIN);
    press(detail->form().saveButton);
    // Saving is asynchronous; the button's loading state ends when the answer has come back.
    ASSERT_TRUE(waitUntil([&] { return !detail->form().saveButton->isLoading(); }));
    settle();
    EXPECT_EQ(detail->form().changePINError->text(), "Wrong PIN");
    type(detail->form().oldPINField, goodPIN);
    press(detail->form().saveButton);
    ASSERT_TRUE(waitUntil([&] { return !detail->form().saveButton->isLoading(); }));
    settle();
    // The form hides only when the change is accepted.
    EXPECT_FALSE(detail->form().changePINForm->isVisible());

    // Delete: the old PIN no longer works, the new one does.
    type(detail->form().deletePINField, goodPIN);
    press(detail->form().deleteButton);
    ASSERT_TRUE(waitUntil([&] { return !detail->form().deleteButton->isLoading(); }));
    settle();
    EXPECT_TRUE(detail->form().deleteError->text().startsWith("Wrong PIN. Attempts left"))
        << detail->form().deleteError->text().toStdString();
    type(detail->form().deletePINField, otherPIN);
    press(detail->form().deleteButton);
    // A successful delete returns to the list, which is empty again.
    ASSERT_TRUE(waitUntil([&] { return view->screen() == Screen::list; }));
    settle();
    EXPECT_TRUE(view->listPage()->form().emptyState->isVisible());

    // The deleted token was the active one: no screen marks anything now.
    EXPECT_FALSE(activeStore->current());
    EXPECT_TRUE(virtualRowsMarked().empty());
    // Every row, virtual or not, must be unmarked.
    go(ClassicRoute::certificates());
    for (const ClassicCertificateRow* certificate : screen<ClassicCertificatesScreen>()->rows())
        EXPECT_FALSE(certificate->isActive()) << certificate->name().toStdString();

    // With nothing captured the secret checks below would pass without checking anything.
    ASSERT_FALSE(log.lines().empty()) << "the log was not captured";
    // Each secret typed in this test, the wrong PIN included, must be absent from the whole log.
    for (const char* secret : { smsCode, goodPIN, otherPIN, "Wrong-9Z", typedINN }) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(log.mentions(secret));
    }
}

TEST_F(VirtualTokenWindowTest, AManualRequestDecodesAsTheTypedSubject)
{
    LogCapture log;
    login();
    openWindow();
    VirtualTokenView& view = manager();
    // Opens the create page for a request made by hand.
    press(view.listPage()->form().manualButton);
    // Aggregate initialisation in Draft's member order; the loop below types each member into its
    // field.
    const Draft typed { "Vali Aliyev", "Navoi 1", "Toshkent", "Toshkent viloyati", "UZ", "vali@example.uz",
        "Orvo Systems", "IT", typedINN, "31234567890123" };
    auto* page = view.createPage();
    // Each member pointer picks both the page's field and the typed value, so every field gets
    // exactly its Draft member.
    for (auto member : { &Draft::commonName, &Draft::street, &Draft::locality, &Draft::state, &Draft::country,
             &Draft::email, &Draft::organisation, &Draft::organisationUnit, &Draft::uzINN, &Draft::uzPINFL })
        type(page->field(member), QString::fromStdString(typed.*member));
    press(page->form().generateButton);
    ASSERT_TRUE(waitUntil([&] { return view.screen() == Screen::result; }));

    // lastCSR holds base64; base64Data gives an empty optional when it does not decode.
    const auto der = base64Data(*view.viewModel().lastCSR());
    ASSERT_TRUE(der);
    const unsigned char* cursor = der->data();
    // The unique_ptr frees the request with X509_REQ_free on every exit, failed asserts included.
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        d2i_X509_REQ(nullptr, &cursor, long(der->size())), X509_REQ_free);
    ASSERT_TRUE(request) << "not a DER PKCS#10 request";
    // d2i_X509_REQ advances cursor past what it parsed; ending at the buffer's end means nothing
    // trails the request.
    EXPECT_EQ(cursor, der->data() + der->size()) << "bytes after the request";
    const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    const auto entry = [&](const char* oid) {
        ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
        const int at = X509_NAME_get_index_by_OBJ(subject, object, -1);
        ASN1_OBJECT_free(object);
        if (at < 0)
            return std::string("<none>");
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        // The value is copied byte for byte with its length, so it compares against the typed
        // std::string without any conversion.
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    };
    struct Expected {
        const char* oid;
        std::string value;
    };
    // Each OID paired with the Draft member it must carry; the last two carry uzINN and uzPINFL.
    const Expected fields[] = {
        { "2.5.4.3", typed.commonName },
        { "2.5.4.9", typed.street },
        { "2.5.4.7", typed.locality },
        { "2.5.4.8", typed.state },
        { "2.5.4.6", typed.country },
        { "1.2.840.113549.1.9.1", typed.email },
        { "2.5.4.10", typed.organisation },
        { "2.5.4.11", typed.organisationUnit },
        { "1.2.860.3.16.1.1", typed.uzINN },
        { "1.2.860.3.16.1.2", typed.uzPINFL },
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.oid);
        EXPECT_EQ(entry(field.oid), field.value);
    }
    // The INN typed on the create page must not reach the log either.
    EXPECT_FALSE(log.mentions(typedINN));
    shoot("window-result");
}

} // namespace
} // namespace orvo::test
