// The certificate windows, their parts and the menu popover as a user meets them, with
// screenshots kept in the build folder.
#include "DarkPalette.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "support/BuildLocations.h"
#include "support/Pictures.h"
#include "support/SoftHSMToken.h"
#include "support/TestTime.h"
#include "token/AuthenticationTestSupport.h"
#include "ui/sheets/CertificateDetailWindow.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/DetailComponents.h"
#include "ui/sheets/MenuPopover.h"
#include "ui/sheets/RussianCertificateDetailsWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

// Runs the event loop for at least ms milliseconds, in slices of up to 10 ms, so queued events,
// timers and repaints are handled before the test checks anything; pump(800) keeps looping until
// 800 ms have passed on the timer.
void pump(int ms = 50)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Creates the folder if needed, lets layout and painting settle, grabs the widget and saves it as
// name.png; an image with 40 or fewer distinct colours counts as a render that came out blank.
void screenshot(QWidget& widget, const QString& name)
{
    QDir().mkpath(QString::fromUtf8(ORVO_SCREENSHOT_DIR));
    pump();
    const QImage image = widget.grab().toImage();
    const QString path = QString::fromUtf8(ORVO_SCREENSHOT_DIR) + QStringLiteral("/") + name + QStringLiteral(".png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    EXPECT_GT(distinctColors(image), 40) << name.toStdString() << " looks blank";
}

// The certificate became valid 300 days before now and ends left after now, so a negative left
// gives an expired certificate: sample(now, -10 * day) ended ten days ago.
CertificateInfo sample(TimePoint now, std::chrono::seconds left)
{
    CertificateInfo c;
    c.id = "Ali Valiyev";
    c.subject = "C=UZ, O=Orvo Test Bank, CN=Ali Valiyev";
    c.issuer = "C=UZ, O=Orvo Test Bank, CN=Orvo Test CA";
    c.serialNumber = "4F1A2B3C4D5E6F70";
    c.validFrom = wholeSeconds(now - 300 * day);
    c.validTo = wholeSeconds(now + left);
    c.thumbprint = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
    c.thumbprintSHA256 = "a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2";
    c.algorithm = "RSA";
    c.algorithmOID = "1.2.840.113549.1.1.1";
    c.keyUsage = { "Digital Signature", "Non Repudiation", "Key Encipherment" };
    c.extendedKeyUsage = { "Client Authentication", "Email Protection" };
    c.tokenID = "Orvo Test Token";
    return c;
}

// Finds a descendant by object name, or nullptr if none of that type exists; callers dereference
// the result directly.
template <typename T> T* named(QWidget& root, const char* name)
{
    return root.findChild<T*>(QString::fromLatin1(name));
}

// Two requests in a row to the shared controller must leave only the second window.
TEST(CertificateDetailWindow, ShowsAndClosesOneWindowAtMost)
{
    const TimePoint now = Clock::now();
    auto& controller = CertificateDetailWindowController::shared();
    QPointer<CertificateDetailView> first = controller.showCertificateDetails(sample(now, 200 * day));
    QPointer<CertificateDetailView> second = controller.showCertificateDetails(sample(now, 20 * day));
    pump();
    // A null QPointer means the earlier view was destroyed, not merely hidden.
    EXPECT_TRUE(first.isNull()) << "the earlier window is closed";
    ASSERT_TRUE(second);
    int shown = 0;
    // Counts visible top-level detail views, so a hidden leftover would not be counted but a
    // second shown window would.
    for (auto* widget : QApplication::topLevelWidgets())
        shown += qobject_cast<CertificateDetailView*>(widget) && widget->isVisible();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(second->windowTitle(), QStringLiteral("Certificate Details - Ali Valiyev"));

    // The copied text must equal what CertificateText builds from the view's certificate with the
    // view's own date format.
    named<QPushButton>(*second, "copyDetails")->click();
    EXPECT_EQ(QApplication::clipboard()->text(),
        CertificateText::detailsText(second->certificate(), Clock::now(), &CertificateDetailView::formatDate));

    // "Close" and Escape both close it.
    named<QPushButton>(*second, "close")->click();
    pump();
    EXPECT_TRUE(second.isNull());
    // A fresh window after the previous one closed, to test the Escape path separately from the
    // button.
    QPointer<CertificateDetailView> third = controller.showCertificateDetails(sample(now, 20 * day));
    pump();
    QTest::keyClick(third, Qt::Key_Escape);
    pump();
    EXPECT_TRUE(third.isNull());
}

// Each case fixes the headline, whether a usage section exists and the appearance, and leaves a
// screenshot.
TEST(CertificateDetailWindow, StatesAndScreenshots)
{
    const TimePoint now = Clock::now();
    // Starts five days in the future, so it is not yet valid even though its end is far off.
    CertificateInfo notYet = sample(now, 400 * day);
    notYet.validFrom = wholeSeconds(now + 5 * day);
    // No usages and a subject without CN, which also drives the title fallback checked at the end.
    CertificateInfo bare = sample(now, 100 * day);
    bare.keyUsage.clear();
    bare.extendedKeyUsage.clear();
    bare.subject = "O=No Name Org";
    struct Case {
        const char* name;
        CertificateInfo certificate;
        const char* headline;
        bool usageSection;
        bool dark;
    };
    // clang-format off
    const Case cases[] = {
        { "detail-valid", sample(now, 200 * day), "Valid Certificate", true, false },
        { "detail-expired", sample(now, -10 * day), "Certificate Expired", true, false },
        { "detail-not-yet-valid", notYet, "Not yet valid", true, false },
        { "detail-no-usages", bare, "Valid Certificate", false, false },
        { "detail-valid-dark", sample(now, 20 * day), "Valid Certificate", true, true },
        { "detail-expired-dark", sample(now, -10 * day), "Certificate Expired", true, true },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The palette is scoped to one case, so the next case starts in its own appearance.
        DarkPalette dark(c.dark);
        // The view reads a fixed time, so the headline and day count do not depend on when the
        // test runs.
        CertificateDetailView view(c.certificate, [now] { return now; });
        view.show();
        EXPECT_EQ(named<QLabel>(view, "statusHeadline")->text(), QString::fromLatin1(c.headline));
        EXPECT_EQ(named<QWidget>(view, "keyUsage") != nullptr, c.usageSection);
        // For the expired case, ten days past, the day line must not show "-10" or any minus sign.
        EXPECT_FALSE(named<QLabel>(view, "dayLine")->text().contains(QLatin1Char('-'))) << "no negative count";
        screenshot(view, QString::fromLatin1(c.name));
    }
    CertificateDetailView noCN(bare);
    // Without a CN, the title shows the whole subject string.
    EXPECT_EQ(noCN.windowTitle(), QStringLiteral("Certificate Details - O=No Name Org"));
}

// A copy sets a mark on the row, and that mark is cleared later by a timer.
TEST(DetailRowCopyable, MarkClearsAfterTheFirstCopy)
{
    DetailRowCopyable row(QStringLiteral("Serial Number"), QStringLiteral("0A1B"));
    // A drawn symbol: the fonts of a desktop may lack a copy glyph.
    EXPECT_FALSE(row.copyButton()->icon().isNull());
    EXPECT_TRUE(row.copyButton()->text().isEmpty());
    // The first click copies the value and sets the mark at time zero.
    row.copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("0A1B"));
    EXPECT_TRUE(row.copied());
    // The second click comes 0.8 s after the first one.
    pump(800);
    row.copyButton()->click();
    EXPECT_TRUE(row.copied());
    pump(900); // 1.7 s after the first copy, 0.9 s after the second
    // Passes only if the mark's delay is between 0.9 and 1.7 s and the timer from the first copy
    // is not restarted: if it were restarted, the mark would last until 0.8 s plus the delay,
    // which is more than 1.7 s.
    EXPECT_FALSE(row.copied()) << "an earlier reset is not postponed";
}

TEST(RussianCertificateDetails, StatusSectionsAndClose)
{
    const TimePoint now = Clock::now();
    // Ten days left plus isCA gives the "expiring soon" status and the authority label.
    CertificateInfo ca = sample(now, 10 * day);
    ca.isCA = true;
    // Has no key usage, so the key usage section must be absent.
    CertificateInfo plain = sample(now, 200 * day);
    plain.keyUsage.clear();
    plain.extendedKeyUsage = { "Client Authentication" };
    struct Case {
        const char* name;
        CertificateInfo certificate;
        QString status;
        bool authority;
        bool dark;
    };
    const Case cases[] = {
        { "russian-expiring-ca", ca, QStringLiteral("Истекает скоро"), true, false },
        { "russian-valid", plain, QStringLiteral("Действителен"), false, false },
        { "russian-valid-dark", plain, QStringLiteral("Действителен"), false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DarkPalette dark(c.dark);
        CertificateDetailsView view(c.certificate, [now] { return now; });
        view.show();
        // Only the end of the status label is compared, so text before the status word is allowed.
        EXPECT_TRUE(named<QLabel>(view, "status")->text().endsWith(c.status));
        EXPECT_EQ(named<QLabel>(view, "authority") != nullptr, c.authority);
        QStringList titles;
        for (auto* title : view.findChildren<QLabel*>(QStringLiteral("sectionTitle")))
            titles << title->text();
        EXPECT_EQ(titles.first(), QStringLiteral("ВЛАДЕЛЕЦ (SUBJECT)"));
        EXPECT_EQ(titles.contains(QStringLiteral("ИСПОЛЬЗОВАНИЕ КЛЮЧА")), !c.certificate.keyUsage.empty());
        // Being the default button is what lets Return close the window below.
        EXPECT_TRUE(named<QPushButton>(view, "close")->isDefault());
        screenshot(view, QString::fromLatin1(c.name));
    }
    // Opened through the free function, so the test follows the real show path.
    QPointer<CertificateDetailsView> shown = showRussianCertificateDetails(plain);
    EXPECT_TRUE(shown->isVisible());
    QTest::keyClick(shown, Qt::Key_Return);
    pump();
    EXPECT_TRUE(shown.isNull()) << "Return presses the default button, which closes";
}

// The values take a click to be selected, and show no caret for it in either appearance; a
// double click still selects a word.
TEST(RussianCertificateDetails, AClickedValueShowsNoCaretAndStillSelects)
{
    const TimePoint now = Clock::now();
    for (const bool dark : { false, true }) {
        SCOPED_TRACE(dark ? "dark" : "light");
        DarkPalette palette(dark);
        CertificateDetailsView view(sample(now, 200 * day), [now] { return now; });
        view.show();
        // Activating the window and waiting for it to be exposed lets the click give focus to a
        // label.
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        int values = 0;
        for (QLabel* value : view.findChildren<QLabel*>()) {
            // Only labels selectable by mouse count as values; titles and captions are skipped.
            if (!(value->textInteractionFlags() & Qt::TextSelectableByMouse))
                continue;
            SCOPED_TRACE(value->text().toStdString());
            ++values;
            const QImage before = value->grab().toImage();
            // Clicks 2 px from the right edge, where a caret placed at the end of the text would
            // appear.
            QTest::mouseClick(value, Qt::LeftButton, {}, QPoint(value->width() - 2, 3));
            EXPECT_TRUE(value->hasFocus());
            EXPECT_FALSE(value->hasSelectedText());
            // Compares the pixels before and after the click: any caret or highlight makes the
            // images differ.
            EXPECT_TRUE(value->grab().toImage() == before) << "a caret or another mark appeared";
            // A selection must change the pixels, which shows the comparison above can detect
            // marks at all.
            value->setSelection(0, int(value->text().size()));
            EXPECT_TRUE(value->hasSelectedText());
            EXPECT_TRUE(value->grab().toImage() != before) << "the selection shows";
            // Clears the selection before the next label is checked.
            value->setSelection(0, 0);
        }
        EXPECT_GE(values, 5) << "subject, issuer, serial, algorithm and thumbprints";
    }
}

// The popover over a SoftHSM2 token, with the certificate listing scripted.
class MenuPopoverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The expected titles are English, and the language is a shared setting that another test
        // may have changed.
        LanguageService::shared().setCurrentLanguage(AppLanguage::english);
        // The manager must be initialised before the service that is built on it.
        manager.initialize();
        auth = std::make_unique<AuthenticationService>(manager, clock);
    }
    void TearDown() override
    {
        // The popover is destroyed first because it holds a reference to *auth; the language is
        // reset because RussianTexts changes it for every later test.
        popover.reset();
        LanguageService::shared().setCurrentLanguage(AppLanguage::english);
        // Waits for logout so that no session on the token carries over into the next test.
        if (auth->isAuthenticated())
            QCoro::waitFor(auth->logout());
    }

    // Logs in on the slot whose token label matches the SoftHSM2 test token; FAIL ends only this
    // helper, not the test.
    void login()
    {
        for (const auto& slot : manager.getSlots()) {
            if (slot.isTokenPresent && manager.getTokenInfo(slot.slotID).label == SoftHSMEnvironment::token().label()) {
                QCoro::waitFor(auth->authenticate(slot.slotID, SoftHSMEnvironment::token().userPin()));
                auth->startSessionTimeout(2);
                return;
            }
        }
        FAIL() << "the SoftHSM2 token is not listed";
    }

    MenuBarView& open()
    {
        // Any earlier popover is replaced; the listing callback records each label it is asked for
        // and returns a copy of listing, so tests fill listing before calling open.
        popover = std::make_unique<MenuBarView>(
            *auth,
            [this](std::uint64_t, std::string label) -> QCoro::Task<std::vector<CertificateInfo>> {
                labels.push_back(label);
                co_return std::vector<CertificateInfo>(listing);
            },
            [this] { return clock.now(); });
        popover->show();
        pump();
        return *popover;
    }

    QStringList buttonTitles()
    {
        QStringList titles;
        for (auto* button : popover->findChildren<QPushButton*>(QStringLiteral("menuButton")))
            if (button->isVisible())
                titles << button->findChild<QLabel*>(QStringLiteral("title"))->text();
        return titles;
    }

    // Returns the first visible child with that name, so hidden children with the same name are
    // ignored.
    template <typename T> T* visible(const char* name)
    {
        for (auto* child : popover->findChildren<T*>(QString::fromLatin1(name)))
            if (child->isVisible())
                return child;
        return nullptr;
    }

    RecordingManager manager;
    // The popover reads the session's clock, so the certificates are dated against it too.
    FakeClock clock;
    // Declared after clock so that it is initialised from the clock once the clock exists.
    const TimePoint now = clock.now();
    ScriptedPrompt prompt;
    std::unique_ptr<AuthenticationService> auth;
    std::vector<CertificateInfo> listing;
    std::vector<std::string> labels;
    // Declared last, so it is destroyed before auth even without TearDown.
    std::unique_ptr<MenuBarView> popover;
};

TEST_F(MenuPopoverTest, LoggedOutShowsTheButtonsOnly)
{
    // An expired certificate that would trigger a banner, yet with no session it must not be
    // listed.
    listing = { sample(now, -day) };
    open();
    EXPECT_EQ(
        buttonTitles(), QStringList({ "Certificates", "Import Certificate", "Change PIN", "Settings", "Logout" }));
    EXPECT_FALSE(visible<QLabel>("tokenLabel"));
    EXPECT_FALSE(visible<QLabel>("countdown"));
    EXPECT_FALSE(visible<QPushButton>("expiryBanner"));
    // The callback was never called, so no label was recorded.
    EXPECT_TRUE(labels.empty()) << "no listing without a session";
    screenshot(*popover, QStringLiteral("popover-logged-out"));

    std::vector<std::string> posted;
    QObject context;
    for (const auto name : { Notifications::showCertificatesFromMenu, Notifications::showImportCertificateFromMenu,
             Notifications::showChangePINFromMenu, Notifications::showSettingsFromMenu })
        NotificationCenter::shared().addObserver(
            name, &context, [&](const Notification& n) { posted.push_back(n.name); });
    // Every menu button except Logout is clicked; the notifications must arrive in button order.
    for (auto* button : popover->findChildren<QPushButton*>(QStringLiteral("menuButton")))
        if (button->isVisible() && button->accessibleName() != QStringLiteral("Logout"))
            button->click();
    EXPECT_EQ(posted,
        std::vector<std::string>({ "ShowCertificatesFromMenu", "ShowImportCertificateFromMenu", "ShowChangePINFromMenu",
            "ShowSettingsFromMenu" }));
}

TEST_F(MenuPopoverTest, LoggedInBannerFollowsTheSession)
{
    login();
    struct Case {
        const char* name;
        std::chrono::seconds left;
        CertificateText::Shade shade;
    };
    // About ten days left maps to the orange shade, and two days past expiry maps to red.
    const Case cases[] = {
        { "popover-orange-banner", 10 * day + 1h, CertificateText::Shade::orange },
        { "popover-red-banner", -2 * day, CertificateText::Shade::red },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One certificate with 200 days left plus the case's certificate, so the banner shade
        // comes from the second one.
        listing = { sample(now, 200 * day), sample(now, c.left) };
        open();
        ASSERT_TRUE(visible<QLabel>("tokenLabel"));
        EXPECT_EQ(visible<QLabel>("tokenLabel")->text().toStdString(), SoftHSMEnvironment::token().label());
        EXPECT_TRUE(visible<QLabel>("countdown"));
        // At least four info values must be present in the popover.
        EXPECT_EQ(popover->findChildren<QLabel*>(QStringLiteral("infoValue")).size() >= 4, true);
        auto* banner = visible<QPushButton>("expiryBanner");
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->property("shade").toInt(), int(c.shade));
        screenshot(*popover, QString::fromLatin1(c.name));
    }
    // The listing was requested for the logged-in token's label.
    EXPECT_EQ(labels.back(), SoftHSMEnvironment::token().label());

    // Logging out takes the token parts and the warning away at once.
    QPushButton* logout = nullptr;
    for (auto* button : popover->findChildren<QPushButton*>(QStringLiteral("menuButton")))
        if (button->isVisible() && button->accessibleName() == QStringLiteral("Logout"))
            logout = button;
    ASSERT_TRUE(logout);
    logout->click();
    // The state drops at once; the session closes in the background, and the popover follows when
    // the logout has ended.
    ASSERT_TRUE(waitUntil([&] { return !auth->isAuthenticated(); }));
    EXPECT_TRUE(waitUntil([&] { return !visible<QLabel>("tokenLabel") && !visible<QPushButton>("expiryBanner"); }));

    // A certificate import makes the popover look again.
    const auto before = labels.size();
    NotificationCenter::shared().post(Notifications::certificatesUpdated);
    pump();
    EXPECT_EQ(labels.size(), before) << "logged out: nothing to list";
}

TEST_F(MenuPopoverTest, RussianTexts)
{
    login();
    listing = { sample(now, 5 * day) };
    open();
    // The language changes while the popover is open, so its titles must update without reopening
    // it.
    LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
    pump();
    const QString logout = QString::fromStdString(LanguageService::l("Logout"));
    // Makes sure a Russian text exists; otherwise the contains check would pass on the English
    // title.
    EXPECT_NE(logout, QStringLiteral("Logout"));
    EXPECT_TRUE(buttonTitles().contains(logout));
    screenshot(*popover, QStringLiteral("popover-russian"));
}

} // namespace
} // namespace orvo::test
