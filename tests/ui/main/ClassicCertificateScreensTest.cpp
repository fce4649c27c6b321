// Home, certificates and certificate detail over the SoftHSM2 token and the real certificate
// listing: the countdown and ring, the joined list and its loading card, marking the active
// certificate, the detail's validity states and its values, and screenshots of each.
#include "app/CertificateListViewModel.h"
#include "app/ClassicPanelState.h"
#include "ui/main/ClassicCertificateDetailScreen.h"
#include "ui/main/ClassicCertificateRow.h"
#include "ui/main/ClassicCertificatesScreen.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicHomeScreen.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/ClassicSessionViews.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/ScreensTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using ClassicStyle::Color;
using ClassicStyle::Tint;

// Joins each row's name with a trailing " *" on the active one, so a whole list's order and its
// active mark compare as one QStringList.
QStringList rowNames(const QList<ClassicCertificateRow*>& rows)
{
    QStringList names;
    for (const ClassicCertificateRow* row : rows)
        names << row->name() + (row->isActive() ? QStringLiteral(" *") : QString());
    return names;
}

// Adds two helpers over ScreensTest. Each waits for a screen's certificate listing to finish, then
// settles before returning the screen.
class CertificateScreensTest : public ScreensTest
{
protected:
    // Waits until the home's model has stopped loading and at least one listing call has been
    // counted. Without the count, a model that has not yet started loading would pass as loaded.
    ClassicHomeScreen* loadedHome()
    {
        // EXPECT is used because gtest's ASSERT needs a void function. Callers assert the returned
        // pointer.
        auto* home = screen<ClassicHomeScreen>();
        EXPECT_TRUE(home);
        EXPECT_TRUE(waitUntil([&] { return home && !home->certificates().isLoading() && listings > 0; }));
        settle();
        return home;
    }

    ClassicCertificatesScreen* loadedCertificates()
    {
        // Navigates first, then waits on the certificates screen's own view model, which lists
        // apart from the home's.
        go(ClassicRoute::certificates());
        auto* list = screen<ClassicCertificatesScreen>();
        EXPECT_TRUE(list);
        EXPECT_TRUE(waitUntil([&] { return list && !list->viewModel().isLoading(); }));
        settle();
        return list;
    }
};

// The home shows the token, a live countdown, and token and virtual certificates joined in one
// list. A reload shows the loading card, and a row opens its own detail.
TEST_F(CertificateScreensTest, HomeShowsTheTokenTheCountdownAndTheJoinedList)
{
    login();
    // One virtual certificate joins the token's two, giving the three rows and two dividers
    // checked below.
    virtualCertificates = { virtualCertificate("/CN=Virtual Signer/O=Orvo Bank KMS") };
    const std::vector<CertificateInfo> onToken
        = QCoro::waitFor(listing->getCertificates(*auth->currentSessionID(), token().label()));
    ASSERT_EQ(onToken.size(), 2u);
    // Marks the second token certificate active by serial and thumbprint, as not virtual. The
    // settle lets the store's change spread before the screens are built.
    activeStore->setActive(onToken[1].serialNumber, onToken[1].thumbprint, false);
    settle();
    openScreens();

    ClassicHomeScreen* home = loadedHome();
    ASSERT_TRUE(home);
    ClassicRowList* list = home->certificateList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->rowCount(), 3);
    EXPECT_EQ(list->dividerCount(), 2);
    const auto rows = list->findChildren<ClassicCertificateRow*>();
    EXPECT_EQ(rowNames(rows).last(), QStringLiteral("Virtual Signer")) << "the virtual token's last";
    EXPECT_EQ(rowNames(rows).count(QString::fromStdString(onToken[1].subject.substr(3, 16)) + QStringLiteral(" *")), 0);
    for (const ClassicCertificateRow* row : rows) {
        SCOPED_TRACE(row->name().toStdString());
        // Home rows always end in a chevron; marking a certificate happens on the certificates
        // screen.
        EXPECT_TRUE(row->showsChevron() && !row->showsSwitch()) << "home marks nothing";
        EXPECT_EQ(row->showsVirtualBadge(), row->certificate().tokenID == "virtual");
        EXPECT_EQ(row->isActive(), row->certificate().thumbprint == onToken[1].thumbprint);
        if (row->certificate().tokenID != "virtual") {
            EXPECT_EQ(row->certificate().tokenID, token().label()) << "the label names the token";
        }
    }

    // Ten minutes of session: 10:00 in green, a full green ring, one timer while on screen.
    ASSERT_TRUE(home->sessionLine());
    EXPECT_EQ(home->sessionLine()->countdown(), QStringLiteral("10:00"));
    EXPECT_EQ(home->sessionLine()->countdownTint(), (Tint { Color::green }));
    EXPECT_DOUBLE_EQ(home->sessionRing()->progress(), 1.0);
    EXPECT_TRUE(home->isTicking());
    // The serial shown is the current token's serial with surrounding blanks trimmed.
    EXPECT_EQ(home->serial(), QString::fromStdString(auth->currentToken()->serialNumber).trimmed());
    shoot(QStringLiteral("home"));
    shoot(QStringLiteral("home-dark"), AppearancePreference::dark);

    // Each moment is seconds elapsed of a 600-second session. The countdown is 600 minus elapsed,
    // and progress is what remains over 600. At 509 s, 91 s remain: 01:31, 91/600, green ring. At
    // 510 s, 90 s remain: 0.15, and the ring turns red while the text stays green. By 570 s, 30 s
    // remain: 0.05, and the text is red too.
    struct Moment {
        std::chrono::seconds elapsed;
        const char* countdown;
        Color countdownColor;
        double progress;
        Color ringColor;
    };
    // clang-format off
    const Moment moments[] = {
        { 509s, "01:31", Color::green, 91.0 / 600, Color::green },
        { 510s, "01:30", Color::green, 0.15, Color::red },
        { 539s, "01:01", Color::green, 61.0 / 600, Color::red },
        { 570s, "00:30", Color::red, 0.05, Color::red },
    };
    // clang-format on
    std::chrono::seconds moved = 0s;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.countdown);
        // Moments hold totals from the start, so the fake clock is advanced only by the step since
        // the previous moment.
        clock.advance(m.elapsed - moved);
        moved = m.elapsed;
        // tick() is called directly, so each reading follows the clock step exactly rather than a
        // timer's firing.
        home->tick();
        EXPECT_EQ(home->sessionLine()->countdown(), QString::fromLatin1(m.countdown));
        EXPECT_EQ(home->sessionLine()->countdownTint(), (Tint { m.countdownColor }));
        EXPECT_DOUBLE_EQ(home->sessionRing()->progress(), m.progress);
        EXPECT_EQ(home->sessionRing()->arcTint(), (Tint { m.ringColor }));
    }

    // A reload after an import shows the progress card although a list is known.
    holdListings = true;
    // With listings held, the posted update leaves the model loading. The loading card replaces
    // the list, and releasing the hold lets the reload finish.
    notifications.post(Notifications::certificatesUpdated);
    EXPECT_TRUE(home->certificates().isLoading());
    EXPECT_TRUE(home->findChild<ClassicCard*>(QStringLiteral("loadingCard")));
    EXPECT_FALSE(home->certificateList());
    holdListings = false;
    ASSERT_TRUE(waitUntil([&] { return !home->certificates().isLoading(); }));
    settle();
    ASSERT_TRUE(home->certificateList());

    // A row opens the detail of exactly its certificate.
    ClassicCertificateRow* virtualRow = home->certificateList()->findChildren<ClassicCertificateRow*>().last();
    // The row's certificate is copied before the click navigates away. The route must carry this
    // exact certificate.
    const CertificateInfo chosen = virtualRow->certificate();
    // rowButton is the row's own button, and its click is what opens the detail.
    part<QAbstractButton>(virtualRow, "rowButton")->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::certificateDetail(chosen));
}

// The parts whose hover highlight is lit though the pointer is not over them.
QStringList strayHighlights(QWidget& root)
{
    QStringList stray;
    // widgetAt at the cursor's global position gives the deepest widget under the pointer, or null
    // when the pointer is over none of the application's windows.
    const QWidget* under = QApplication::widgetAt(QCursor::pos());
    for (const ClassicHover* hover : root.findChildren<ClassicHover*>()) {
        const QWidget* target = hover->parentWidget();
        // A lit hover is stray when the pointer is over neither its parent widget nor a descendant
        // of it. With a null widget under the pointer, every lit hover counts as stray.
        if (hover->isHovering() && !(under && (under == target || target->isAncestorOf(under))))
            stray << QString::fromLatin1(target->metaObject()->className()) + u' ' + target->objectName();
    }
    return stray;
}

// After the login the home's list is built under a pointer that does not move: the loading card
// gives way to the rows, which the layout then places. No row stays lit where the pointer is not.
TEST_F(CertificateScreensTest, RebuiltRowsKeepNoHoverAwayFromAStillPointer)
{
    login();
    virtualCertificates = { virtualCertificate("/CN=Virtual Signer") };
    openScreens();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ClassicHomeScreen* home = loadedHome();
    ASSERT_TRUE(home);
    int lit = 0;
    // Sweeps the pointer down the middle of the window every 12 pixels. At each stop the list is
    // rebuilt under the still pointer and then checked.
    for (int y = 8; y < window->height(); y += 12) {
        SCOPED_TRACE(y);
        QCursor::setPos(window->mapToGlobal(QPoint(window->width() / 2, y)));
        settle();
        // lit adds up, across all stops, the hovers lit before each rebuild. This shows the sweep
        // really passed over parts that can be hovered.
        for (const ClassicHover* hover : window->findChildren<ClassicHover*>())
            lit += hover->isHovering() ? 1 : 0;
        // Holding listings while posting the update puts the loading card under the pointer.
        // Releasing the hold brings new rows back into place.
        holdListings = true;
        notifications.post(Notifications::certificatesUpdated);
        settle();
        holdListings = false;
        ASSERT_TRUE(waitUntil([&] { return !home->certificates().isLoading(); }));
        settle();
        const QStringList stray = strayHighlights(*window);
        EXPECT_TRUE(stray.isEmpty()) << stray.join(QStringLiteral(", ")).toStdString();
    }
    EXPECT_GT(lit, 0) << "the pointer lit some parts on its way";
    // Moves the pointer off screen so no part is left hovered after the test.
    QCursor::setPos(QPoint(-100, -100));
    settle();
}

TEST_F(CertificateScreensTest, HomeInRussianAndWithoutATimeOut)
{
    // Authenticates directly instead of through login(). No session time-out starts, so the home
    // shows no countdown.
    QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
    language.setCurrentLanguage(AppLanguage::russian);
    openScreens();
    ClassicHomeScreen* home = loadedHome();
    ASSERT_TRUE(home);
    EXPECT_FALSE(home->sessionLine()) << "no time-out, no countdown line";
    EXPECT_DOUBLE_EQ(home->sessionRing()->progress(), 0);
    EXPECT_FALSE(home->isTicking());
    // Two rows: only the token's certificates, since no virtual ones are set in this test.
    EXPECT_EQ(home->certificateList()->rowCount(), 2);
    EXPECT_TRUE(home->tokenTitle().endsWith(QStringLiteral("токен подключён"))) << home->tokenTitle().toStdString();
    // Starting a time-out after the home is shown must add the countdown line and start its timer
    // without reopening the screen.
    auth->startSessionTimeout(10);
    settle();
    EXPECT_TRUE(home->sessionLine());
    EXPECT_TRUE(home->isTicking());
    // Hiding the window stops the timer, and activating it restarts it.
    window->hide();
    EXPECT_FALSE(home->isTicking()) << "the timer runs only while the countdown can be seen";
    window->activate();
    EXPECT_TRUE(home->isTicking());
    shoot(QStringLiteral("home-ru"));
    // English is put back so that later tests start from it.
    language.setCurrentLanguage(AppLanguage::english);
}

TEST_F(CertificateScreensTest, AGuestHomeLoadsNothingAndOffersOneTile)
{
    virtualCertificates = { virtualCertificate("/CN=Virtual Signer") };
    openScreens();
    // Guest mode is entered after the screens open. The home then shows no certificates section
    // and a single action tile.
    window->rootState().enterGuestMode();
    settle();
    auto* home = screen<ClassicHomeScreen>();
    ASSERT_TRUE(home);
    EXPECT_FALSE(home->findChild<QWidget*>(QStringLiteral("certificatesSection")));
    EXPECT_EQ(home->findChildren<ClassicActionTile*>().size(), 1);
    EXPECT_FALSE(home->isTicking());
    settle();
    // listings stays zero: a guest makes no listing call, even with virtual certificates set.
    EXPECT_EQ(listings, 0);
    EXPECT_FALSE(home->certificates().isLoading());
    shoot(QStringLiteral("home-guest"));

    // The certificates screen of a guest has no session: "No certificates", virtual ones too.
    go(ClassicRoute::certificates());
    auto* list = screen<ClassicCertificatesScreen>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->stateBlock()->objectName(), QStringLiteral("emptyCard"));
    EXPECT_EQ(listings, 0);
}

TEST_F(CertificateScreensTest, TheSwitchesMarkOneCertificateOnceTheStoreHasMoved)
{
    login();
    virtualCertificates = { virtualCertificate("/CN=Virtual Signer") };
    openScreens();
    loadedHome();
    ClassicCertificatesScreen* list = loadedCertificates();
    ASSERT_TRUE(list);
    // Three rows: the token's two and the virtual one, each ending in a switch on this screen.
    ASSERT_EQ(list->rows().size(), 3);
    for (const ClassicCertificateRow* row : list->rows())
        EXPECT_TRUE(row->showsSwitch() && !row->showsChevron());

    // Each step clicks one row's switch. shown is the expected list with its star after the
    // store's revision. on and storedVirtual give what the store must hold; only the third row,
    // the virtual one listed last, is stored as virtual. The last step clicks the already active
    // third row, which clears the store.
    struct Step {
        int row;
        bool on;
        QStringList shown; // after the store's revision
        bool storedVirtual;
    };
    const QString first = list->rows()[0]->name();
    const QString second = list->rows()[1]->name();
    const QString third = list->rows()[2]->name();
    const Step steps[] = {
        { 0, true, { first + " *", second, third }, false },
        { 1, true, { first, second + " *", third }, false },
        { 2, true, { first, second, third + " *" }, true },
        { 2, false, { first, second, third }, false },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.shown.join(u',').toStdString());
        const QStringList before = rowNames(list->rows());
        part<ClassicSwitch>(list->rows()[step.row], "activeSwitch")->click();
        // The token's certificates are not valid at the test's clock: the user confirms.
        if (auto* warning = list->findChild<QMessageBox*>("activationWarning"))
            warning->findChild<QAbstractButton*>("makeActiveButton")->click();
        EXPECT_EQ(rowNames(list->rows()), before) << "nothing moves before the store's revision";
        settle();
        EXPECT_EQ(rowNames(list->rows()), step.shown);
        // The store holds at most one certificate, and its thumbprint must match the clicked
        // row's.
        const auto stored = activeStore->current();
        EXPECT_EQ(stored.has_value(), step.on);
        if (stored) {
            EXPECT_EQ(stored->thumbprint, list->rows()[step.row]->certificate().thumbprint);
            EXPECT_EQ(stored->isVirtual, step.storedVirtual);
        }
    }
    shoot(QStringLiteral("certificates"));

    // An import elsewhere reloads the list; the import button leads to the import screen.
    const int before = listings;
    holdListings = true;
    notifications.post(Notifications::certificatesUpdated);
    EXPECT_EQ(list->stateBlock()->objectName(), QStringLiteral("loadingCard"));
    holdListings = false;
    ASSERT_TRUE(waitUntil([&] { return !list->viewModel().isLoading(); }));
    // One posted update means exactly one more listing call in total.
    EXPECT_EQ(listings, before + 1);
    part<QAbstractButton>(list, "importButton")->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::importCertificate());
}

TEST_F(CertificateScreensTest, AFailedLoadShowsItsMessageInsteadOfTheList)
{
    login();
    // A copy of the screen services with its certificate listing replaced. The window is rebuilt
    // over it so every screen lists through the failing function.
    MainWindowServices failing = screenServices();
    int calls = 0;
    // calls counts listings: the first two return one certificate, and every later one throws a
    // session error.
    failing.tokenCertificates = [&calls](std::uint64_t, std::string) -> QCoro::Task<std::vector<CertificateInfo>> {
        // The home screen lists first, then the certificates screen; its reload fails.
        if (++calls > 2)
            throw CertificateServiceError::sessionError("CKR_SESSION_HANDLE_INVALID");
        co_return std::vector<CertificateInfo> { CertificateInfo { .subject = "CN=Before", .thumbprint = "01" } };
    };
    window = std::make_unique<ClassicMainWindow>(failing);
    window->activate();
    settle();
    go(ClassicRoute::certificates());
    auto* list = screen<ClassicCertificatesScreen>();
    ASSERT_TRUE(list);
    ASSERT_TRUE(waitUntil([&] { return !list->viewModel().isLoading(); }));
    settle();
    // After the first, successful load, the state block is the list.
    EXPECT_EQ(list->stateBlock()->objectName(), QStringLiteral("certificateList"));
    notifications.post(Notifications::certificatesUpdated);
    ASSERT_TRUE(waitUntil([&] { return !list->viewModel().isLoading(); }));
    settle();
    // The failed reload swaps the list for the error card.
    EXPECT_EQ(list->stateBlock()->objectName(), QStringLiteral("errorCard"));
    // The module's code goes to the debug log, not to the user.
    EXPECT_EQ(part<TintedLabel>(list, "errorText")->text(),
        QStringLiteral("The operation failed. The debug log has the details."));
    EXPECT_EQ(list->viewModel().certificates().size(), 1u) << "kept, though not shown";
    // Import stays enabled while the error shows.
    EXPECT_TRUE(part<QAbstractButton>(list, "importButton")->isEnabled());
    list->header()->backButton()->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::home());
}

// Adds a full sample certificate whose validity is set relative to the fake clock, and a shortcut
// that routes to its detail screen.
class DetailTest : public CertificateScreensTest
{
protected:
    // Offsets are hours from the fake clock's now, so a negative one puts that end in the past.
    // Both ends are cut to whole seconds.
    CertificateInfo sample(std::chrono::hours from, std::chrono::hours to)
    {
        CertificateInfo info;
        info.subject = "CN=Alisher Navoiy, O=Orvo Bank, OU=Toshkent filiali, C=UZ";
        info.issuer = "CN=Orvo Bank Root CA, O=Orvo Bank, C=UZ";
        info.serialNumber = "6F1A2B3C4D5E6F708192A3B4C5D6E7F801234567";
        info.thumbprint = "3A:7F:91:0C:5B:E2:44:18:AA:6D:0F:93:27:C1:8E:55:B0:4D:E6:19";
        info.tokenID = "OrvoTest";
        info.validFrom = wholeSeconds(clock.now() + from);
        info.validTo = wholeSeconds(clock.now() + to);
        return info;
    }

    // Returns the screen found after navigation; callers assert it, since it can be null.
    ClassicCertificateDetailScreen* openDetail(const CertificateInfo& certificate)
    {
        go(ClassicRoute::certificateDetail(certificate));
        return screen<ClassicCertificateDetailScreen>();
    }
};

// Valid started 30 days ago and ends in 335. Expired ended 35 days ago. Not yet valid starts in 3
// days. Each state has its own seal symbol, tint and text.
TEST_F(DetailTest, ValidExpiredAndNotYetValidAreThreeStates)
{
    login();
    openScreens();
    struct Case {
        const char* name;
        std::chrono::hours from;
        std::chrono::hours to;
        std::string_view symbol;
        Color color;
        const char* text;
    };
    const Case cases[] = {
        { "detail-valid", -24h * 30, 24h * 335, ScreenSymbols::checkmarkSealFill, Color::green, "Valid" },
        { "detail-expired", -24h * 400, -24h * 35, ScreenSymbols::xmarkSealFill, Color::red, "Expired" },
        { "detail-not-yet-valid", 24h * 3, 24h * 368, ScreenSymbols::clockBadgeFill, Color::orange, "Not yet valid" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassicCertificateDetailScreen* detail = openDetail(sample(c.from, c.to));
        ASSERT_TRUE(detail);
        auto* seal = part<SymbolView>(detail, "validitySymbol");
        EXPECT_EQ(seal->symbol(), c.symbol);
        EXPECT_EQ(seal->tint(), (Tint { c.color }));
        EXPECT_EQ(detail->validityText(), QString::fromLatin1(c.text));
        EXPECT_EQ(detail->name(), QStringLiteral("Alisher Navoiy"));
        shoot(QString::fromLatin1(c.name));
    }
    shoot(QStringLiteral("detail-not-yet-valid-dark"), AppearancePreference::dark);

    // After switching to Russian and logging in again, the not-yet-valid text is translated. A
    // start one day ahead is enough to reach that state.
    language.setCurrentLanguage(AppLanguage::russian);
    login();
    ClassicCertificateDetailScreen* detail = openDetail(sample(24h, 48h));
    EXPECT_EQ(detail->validityText(), QStringLiteral("Ещё не действует"));
    language.setCurrentLanguage(AppLanguage::english);
}

// The holder's name is what the user checks here: however many lines it takes, all of them show,
// beside the badge of a virtual token's certificate.
TEST_F(DetailTest, TheHeaderWrapsALongNameWhole)
{
    login();
    openScreens();
    const char* names[] = { "Alisher Navoiy",
        "\u041c\u0423\u0425\u0410\u041c\u041c\u0410\u0414\u0410\u041b\u0418\u0415\u0412\u0410 "
        "\u0428\u0410\u0425\u041d\u041e\u0417\u0410 \u0410\u0411\u0414\u0423\u0420\u0410\u0425\u041c\u0410"
        "\u041d\u041e\u0412\u041d\u0410 \u0422\u041e\u0428\u041a\u0415\u041d\u0422 \u0428\u0410\u0425\u0410\u0420 "
        "\u0424\u0418\u041b\u0418\u0410\u041b\u0418 \u041e\u0420\u0412\u041e \u0411\u0410\u041d\u041a" };
    // Both token kinds are tried, since a virtual token adds a badge beside the name.
    for (const char* tokenID : { "OrvoTest", "virtual" }) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(tokenID) + " " + name);
            CertificateInfo certificate = sample(-24h, 24h * 300);
            certificate.subject = std::string("CN=") + name + ", O=Orvo Bank";
            certificate.tokenID = tokenID;
            ClassicCertificateDetailScreen* detail = openDetail(certificate);
            ASSERT_TRUE(detail);
            settle();
            auto* label = part<QLabel>(detail, "nameLabel");
            EXPECT_EQ(label->text(), QString::fromUtf8(name));
            // A height for the label's own width no greater than its real height means every
            // wrapped line fits.
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "no line is clipped";
            // The card's rectangle is in its own coordinates, and the label is mapped into them
            // for the containment check.
            const QRect card(QPoint(0, 0), part<QWidget>(detail, "summaryCard")->size());
            EXPECT_TRUE(
                card.contains(QRect(label->mapTo(part<QWidget>(detail, "summaryCard"), QPoint(0, 0)), label->size())));
            // size() counts UTF-8 bytes, so only the long name passes 40 and gets the three-line
            // check and a screenshot.
            if (std::string_view(name).size() > 40) {
                EXPECT_GE(label->height(), 3 * label->fontMetrics().lineSpacing()) << "three lines at least";
                shoot(QStringLiteral("detail-long-name-") + QString::fromLatin1(tokenID));
            }
        }
    }
}

TEST_F(DetailTest, ValuesAreSelectableWrapAnywhereAndCopyAsTheyStand)
{
    login();
    openScreens();
    CertificateInfo certificate = sample(-24h, 24h * 300);
    // With the issuer cleared, the detail shows "Self-signed" instead of an empty value.
    certificate.issuer.clear();
    certificate.subject = "CN=Virtual Signer";
    certificate.tokenID = "virtual";
    ClassicCertificateDetailScreen* detail = openDetail(certificate);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->findChild<QWidget*>(QStringLiteral("virtualBadge")));
    EXPECT_EQ(detail->value("issuer")->value(), QStringLiteral("Self-signed"));
    EXPECT_EQ(detail->value("subject")->value(), QStringLiteral("CN=Virtual Signer"));
    // A screen reader names each value by the caption a sighted reader sees above it.
    const std::pair<const char*, const char*> named[] = { { "subject", "Subject" }, { "issuer", "Issuer" },
        { "validFrom", "Valid from" }, { "validTo", "Valid to" }, { "serial", "Serial" }, { "sha1", "SHA-1" } };
    for (const auto& [value, caption] : named)
        EXPECT_EQ(detail->value(value)->accessibleName().toStdString(), caption) << value;

    SelectableValue* sha1 = detail->value("sha1");
    ASSERT_TRUE(sha1);
    const int oneLine = sha1->fontMetrics().height();
    // The 20-byte thumbprint is 59 characters with colons and has no spaces, so at 120 pixels it
    // must wrap into more than two lines.
    EXPECT_GT(sha1->heightForWidth(120), 2 * oneLine) << "a thumbprint breaks anywhere in a narrow column";
    EXPECT_GE(sha1->height(), sha1->heightForWidth(sha1->width())) << "never cut";
    // Select all, then copy puts the shown text on the clipboard unchanged, colons included.
    sha1->selectAll();
    sha1->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(certificate.thumbprint));
    EXPECT_TRUE(sha1->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(detail->value("serial")->value(), QString::fromStdString(certificate.serialNumber));

    // Empty fields show a dash.
    CertificateInfo bare = sample(-24h, 24h);
    // With the serial and thumbprint cleared, each value shows an em dash.
    bare.serialNumber.clear();
    bare.thumbprint.clear();
    detail = openDetail(bare);
    EXPECT_EQ(detail->value("serial")->value(), QStringLiteral("\u2014"));
    EXPECT_EQ(detail->value("sha1")->value(), QStringLiteral("\u2014"));
}

// A value takes focus when clicked, yet nothing is typed into it: the picture with focus shows no
// caret, in every language and both appearances, and the value still selects.
TEST_F(DetailTest, AClickedValueShowsNoCaretAndStillSelects)
{
    login();
    openScreens();
    for (const AppLanguage shown : allLanguages) {
        for (const AppearancePreference look : { AppearancePreference::light, AppearancePreference::dark }) {
            SCOPED_TRACE(std::string(rawValue(shown)) + " " + std::string(rawValue(look)));
            language.setCurrentLanguage(shown);
            appearance.setPreference(look);
            ClassicCertificateDetailScreen* detail = openDetail(sample(-24h, 24h * 300));
            ASSERT_TRUE(detail);
            settle();
            for (const char* name : { "subject", "issuer", "serial", "sha1" }) {
                SCOPED_TRACE(name);
                SelectableValue* value = detail->value(name);
                ASSERT_TRUE(value);
                // Focus goes to the screen first, so the "before" picture is of an unfocused value
                // and the click is what gives it focus.
                detail->setFocus();
                settle();
                const QImage before = value->grab().toImage();
                // After the end of the first line, where the caret would stand.
                QTest::mouseClick(value->viewport(), Qt::LeftButton, {}, QPoint(value->viewport()->width() - 2, 3));
                EXPECT_TRUE(value->hasFocus());
                // The click places the cursor without selecting anything.
                EXPECT_FALSE(value->textCursor().hasSelection());
                EXPECT_TRUE(value->grab().toImage() == before) << "a caret or another mark appeared";
                value->selectAll();
                EXPECT_TRUE(value->grab().toImage() != before) << "the selection shows";
                EXPECT_EQ(value->textCursor().selectedText(), value->value());
                // Clears this value's selection so the next language and appearance pass starts
                // unselected.
                value->moveCursor(QTextCursor::Start);
            }
        }
    }
    // English and the light appearance are put back for later tests.
    language.setCurrentLanguage(AppLanguage::english);
    appearance.setPreference(AppearancePreference::light);
}

TEST_F(DetailTest, TheSwitchMarksItAndBackLeadsToTheList)
{
    login();
    openScreens();
    const CertificateInfo certificate = sample(-24h, 24h * 300);
    // Opened from the status menu: back still leads to the certificates list.
    notifications.post(
        Notifications::showCertificateDetails, { { QStringLiteral("certificate"), QVariant::fromValue(certificate) } });
    settle();
    auto* detail = screen<ClassicCertificateDetailScreen>();
    ASSERT_TRUE(detail);
    // Opened through the notification with the certificate in its payload, not through a route. A
    // certificate not in the store shows as inactive.
    EXPECT_EQ(detail->activeText(), QStringLiteral("Inactive"));

    detail->activeSwitch()->click();
    EXPECT_FALSE(detail->activeSwitch()->isOn()) << "until the store's revision";
    settle();
    EXPECT_TRUE(detail->activeSwitch()->isOn());
    EXPECT_EQ(detail->activeText(), QStringLiteral("Active (registered)"));
    ASSERT_TRUE(activeStore->current());
    EXPECT_EQ(activeStore->current()->thumbprint, certificate.thumbprint) << "stored as it stands";
    // A token certificate is stored as not virtual.
    EXPECT_FALSE(activeStore->current()->isVirtual);
    shoot(QStringLiteral("detail-active"));
    shoot(QStringLiteral("detail-active-dark"), AppearancePreference::dark);

    // A second click clears the store and returns the text to inactive.
    detail->activeSwitch()->click();
    settle();
    EXPECT_FALSE(activeStore->current());
    EXPECT_EQ(detail->activeText(), QStringLiteral("Inactive"));

    // Back leads to the certificates list even though the detail was opened from a notification.
    detail->header()->backButton()->click();
    EXPECT_EQ(panel()->state().route(), ClassicRoute::certificates());
}

// An expired or not yet valid certificate signs nothing a bank accepts: the user is asked before
// it becomes the active one, and keeping it inactive is the default.
TEST_F(DetailTest, AnInvalidCertificateIsMadeActiveOnlyAfterAWarning)
{
    login();
    openScreens();
    const struct {
        const char* name;
        CertificateInfo certificate;
        const char* said;
    } cases[] = {
        { "expired", sample(-24h * 400, -24h * 35), "This certificate has expired. Banks refuse what it signs." },
        { "not yet valid", sample(24h * 2, 24h * 400),
            "This certificate is not yet valid. Banks refuse what it signs until it is." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is cleared for each case, so the switch starts off and the warning is asked
        // for.
        activeStore->clear();
        settle();
        ClassicCertificateDetailScreen* detail = openDetail(c.certificate);
        ASSERT_TRUE(detail);
        // The box is looked up by name on the detail's window each time. It exists only from the
        // click until the answer.
        const auto warning = [&] { return detail->window()->findChild<QMessageBox*>("activationWarning"); };
        // The first answer keeps the certificate inactive, so the store is still empty and the
        // second click asks again; that answer makes it active.
        for (const char* answer : { "keepInactiveButton", "makeActiveButton" }) {
            SCOPED_TRACE(answer);
            detail->activeSwitch()->click();
            ASSERT_TRUE(waitUntil([&] { return warning() && warning()->isVisible(); }));
            QMessageBox* box = warning();
            EXPECT_EQ(box->informativeText().toStdString(), c.said);
            EXPECT_EQ(box->defaultButton()->objectName(), "keepInactiveButton");
            settle();
            EXPECT_FALSE(activeStore->current()) << "nothing changes while the user reads";
            box->findChild<QAbstractButton*>(answer)->click();
            settle();
            const bool made = std::string(answer) == "makeActiveButton";
            EXPECT_EQ(activeStore->current().has_value(), made);
            EXPECT_EQ(detail->activeSwitch()->isOn(), made);
            // Waits for the box to be gone so the next click's lookup cannot find the old one.
            ASSERT_TRUE(waitUntil([&] { return !warning(); }));
        }
        // Going home between cases makes the next case navigate to its detail anew.
        go(ClassicRoute::home());
    }
}

TEST_F(DetailTest, WhichCertificateCountsAsActive)
{
    // As the cases expect, thumbprints compare ignoring colons and case. When a thumbprint is
    // stored, serials do not count. When none is stored, serials decide and compare with their
    // case. A certificate without a thumbprint of its own is not matched by serial, and empty
    // stored values match nothing.
    struct Case {
        const char* name;
        ActiveSignCertStore::Active stored;
        std::string serial;
        std::string thumbprint;
        bool active;
    };
    // clang-format off
    const Case cases[] = {
        { "colons and case ignored", { "01", "AB:CD:EF", false }, "99", "abcdef", true },
        { "thumbprints differ, serials equal", { "01", "ABCDEF", false }, "01", "ABCDEE", false },
        { "no stored thumbprint: serials decide", { "0a1b", "", false }, "0a1b", "ABCDEF", true },
        { "serials compared with their case", { "0a1b", "", false }, "0A1B", "ABCDEF", false },
        { "no thumbprint of its own: not matched by serial", { "0a1b", "ABCD", false }, "0a1b", "", false },
        { "nothing stored", { "", "", false }, "0a1b", "ABCD", false },
    };
    // clang-format on
    login();
    openScreens();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is written directly, and the last case writes empty values for nothing stored.
        // The settle lets the change reach the screens.
        activeStore->setActive(c.stored.serialNumber, c.stored.thumbprint, c.stored.isVirtual);
        settle();
        CertificateInfo certificate = sample(-24h, 24h);
        certificate.serialNumber = c.serial;
        certificate.thumbprint = c.thumbprint;
        ClassicCertificateDetailScreen* detail = openDetail(certificate);
        ASSERT_TRUE(detail);
        // The switch's state is the only output read: on exactly when the stored values count this
        // certificate as active.
        EXPECT_EQ(detail->activeSwitch()->isOn(), c.active);
        go(ClassicRoute::home());
    }
}

} // namespace
} // namespace orvo::test
