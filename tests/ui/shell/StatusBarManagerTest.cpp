// The status item and its menu over a real login on SoftHSM2: icon states and their transitions,
// the two menus item by item, what the items post, and the refresh's reads of the token.
#include "ui/shell/StatusBarManager.h"

#include "ShellTestSupport.h"
#include "app/AppActivation.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "store/InstallationKeySource.h"
#include "support/LogCapture.h"
#include "support/PCSCDSocket.h"
#include "token/SessionActivity.h"
#include "token/SigningPIN.h"
#include "token/TokenMonitorService.h"
#include "token/TokenPINState.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

namespace orvo::test
{
namespace
{

// Builds the QString from the view's pointer and explicit length, so the view needs no terminating
// null; the bytes are read as UTF-8, which the Cyrillic expectations below depend on.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Only id and subject are set, the two fields that the menus (owner names) and the details
// notification (id) are checked against; every other field keeps its default.
CertificateInfo certificate(std::string id, std::string subject)
{
    CertificateInfo info;
    info.id = std::move(id);
    info.subject = std::move(subject);
    return info;
}

// One line per item: "title|shortcut", "-" for a separator, and a submenu's items in brackets.
std::vector<std::string> describe(const QMenu* menu)
{
    std::vector<std::string> lines;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            lines.push_back("-");
            continue;
        }
        // A plain item reads as its text alone and one with a shortcut as "text|shortcut", e.g.
        // "Log in" but "Quit|Ctrl+Q".
        std::string line = action->text().toStdString();
        if (!action->shortcut().isEmpty())
            line += "|" + action->shortcut().toString().toStdString();
        // Each submenu entry is followed by ";", the last one included, so a token submenu of two
        // names, a separator and Change PIN reads "label [A;B;-;Change PIN;]", the exact form the
        // expectations spell out.
        if (action->menu()) {
            line += " [";
            for (const auto& item : describe(action->menu()))
                line += item + ";";
            line += "]";
        }
        lines.push_back(line);
    }
    return lines;
}

// Depth-first in menu order: the first action whose text matches wins, whether it sits at the top
// or inside a submenu. It returns nullptr when no item matches, and callers that trigger the
// result at once assume the title is there.
QAction* findItem(const QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == title)
            return action;
        if (action->menu()) {
            if (QAction* inside = findItem(action->menu(), title))
                return inside;
        }
    }
    return nullptr;
}

// The auth, slot, manager, login and logout members used below come from LoginFixture; this
// fixture adds a token monitor over two readers, the manager's services and counters that record
// every read, raise and quit.
class StatusBarTest : public LoginFixture
{
protected:
    void SetUp() override
    {
        // The base runs first because the slot lambda below reads its slot.
        LoginFixture::SetUp();
        // The login's token, and another token in a second reader.
        monitor = std::make_unique<TokenMonitorService>([this] {
            SlotData login;
            login.slotID = slot;
            login.isTokenPresent = tokenPlugged;
            SlotData other;
            // With no otherSlot set, the second reader is the login's slot plus one.
            other.slotID = otherSlot.value_or(slot + 1);
            other.isTokenPresent = otherPlugged;
            return std::vector<SlotData> { login, other };
        });
    }

    // The manager over the login; its certificate reads answer `listed` after the gate opens.
    void setUpManager(std::function<std::unique_ptr<StatusItem>()> makeItem = {}, QString imageFolder = {})
    {
        // The certificate reads go to read() below, so every read is counted and can be held or
        // made to fail.
        StatusBarManager::Services services;
        services.auth = auth.get();
        services.monitor = monitor.get();
        services.certificates = [this](std::uint64_t session, std::string tokenID) { return read(session, tokenID); };
        services.activity = &activity;
        services.activation = &activation;
        // The default maker keeps a raw pointer to the item in `item` for inspection; a test
        // passing its own maker leaves `item` null and must keep its own pointer.
        services.makeItem = makeItem ? std::move(makeItem) : [this] {
            auto made = std::make_unique<RecordingStatusItem>();
            item = made.get();
            return made;
        };
        services.quit = [this] { ++quits; };
        // An empty folder leaves the manager's own image folder in place; only a non-empty one
        // replaces it.
        if (!imageFolder.isEmpty())
            services.imageFolder = imageFolder;
        status.setup(std::move(services));
    }

    // The call is counted and its session and token recorded before any wait, so `reads` already
    // includes a read still held at the gate; that is what the "no second read while one runs"
    // checks count.
    QCoro::Task<std::vector<CertificateInfo>> read(std::uint64_t session, std::string tokenID)
    {
        ++reads;
        readFor.emplace_back(session, tokenID);
        // With a gate set, the read stays suspended until the test opens it, which keeps a read
        // visibly "under way".
        if (gate) {
            auto waiting = gate->wait();
            co_await std::move(waiting);
        }
        // The failure comes after the gate, so a failing read also passes through the waiting
        // phase first.
        if (readFailure)
            throw std::runtime_error("the token did not answer");
        // A copy: co_return of a member moves from it with this compiler.
        std::vector<CertificateInfo> answer = listed;
        co_return answer;
    }

    // One refresh, waited for until its certificate read has settled.
    void refresh()
    {
        // The spy exists before the notification, so a settle signalled during the call itself is
        // still counted.
        QSignalSpy settled(&status, &StatusBarManager::certificatesLoadSettled);
        status.notifyAuthenticationStateChanged();
        // Logged out, no read is expected, so the wait is skipped rather than left to time out.
        if (auth->isAuthenticated()) {
            ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
        }
    }

    // The login's token or the other one plugged in or pulled out, as the monitor then sees it.
    void plug(bool plugged, bool other = false)
    {
        (other ? otherPlugged : tokenPlugged) = plugged;
        // The monitor looks twice, then queued events are delivered, so the new plugged state has
        // reached the manager before the caller checks the icon or the menu.
        QCoro::waitFor(monitor->refreshTokens());
        QCoro::waitFor(monitor->refreshTokens());
        QCoreApplication::processEvents();
    }

    // The smart-card service runs unless a test stops it.
    std::optional<PCSCDSocket> pcscd { std::in_place };
    // Both start unplugged; the monitor lambda reads them on every look.
    bool tokenPlugged = false;
    bool otherPlugged = false;
    std::optional<CK_SLOT_ID> otherSlot; // the other token's reader; one the module lacks by default
    std::unique_ptr<TokenMonitorService> monitor;
    SessionActivity activity;
    // Counts calls to the activation's raise callback, which always reports success.
    int raised = 0;
    AppActivation activation { [this] {
        ++raised;
        return true;
    } };
    // Declared after the monitor, the activity and the activation it is given, so it is destroyed
    // before them.
    StatusBarManager status;
    // Not owned: the manager owns the item it made, and this only points at it.
    RecordingStatusItem* item = nullptr;
    std::vector<CertificateInfo> listed;
    // Null means reads finish at once; set before setUpManager, it holds every read until opened.
    std::unique_ptr<Gate> gate;
    bool readFailure = false;
    int reads = 0;
    // Kept in call order, so front() is the read made by the login's own refresh.
    std::vector<std::pair<std::uint64_t, std::string>> readFor;
    int quits = 0;
};

// For each of the four states, the test checks the image name, the tooltip, and that the image
// name parses back to the same state.
TEST(TokenStatusIcon, NamesTooltipsAndRawValues)
{
    struct Case {
        TokenStatusIcon status;
        std::string_view image;
        std::string_view tooltip; // empty: the implementer's wording, checked by its prefix
    };
    // clang-format off
    const Case cases[] = {
        { TokenStatusIcon::removed,              "tknRemoved",   "Orvo Token Manager - Token not connected" },
        { TokenStatusIcon::ok,                   "tknOk",        "Orvo Token Manager - Token ready" },
        { TokenStatusIcon::connectedNotLoggedIn, "tknConnected", "" },
        { TokenStatusIcon::empty,                "tknEmpty",     "Orvo Token Manager - Token is empty" },
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image));
        EXPECT_EQ(imageName(c.status), c.image);
        // The connected-but-not-logged-in wording is only checked for the product prefix and for
        // some text after it.
        if (c.tooltip.empty()) {
            EXPECT_TRUE(tooltip(c.status).starts_with("Orvo Token Manager - "));
            EXPECT_GT(tooltip(c.status).size(), std::string_view("Orvo Token Manager - ").size());
        } else {
            EXPECT_EQ(tooltip(c.status), c.tooltip);
        }
        // Raw values are exactly the image names, so parsing is a strict inverse of imageName.
        EXPECT_EQ(tokenStatusIconFromRaw(c.image), c.status);
    }
    // Parsing is case-sensitive and exact: an empty string, a wrong case, a file extension,
    // another spelling or a leading space all give nullopt.
    for (const std::string_view raw : { "", "tknok", "tknOk.svg", "removed", " tknEmpty" })
        EXPECT_EQ(tokenStatusIconFromRaw(raw), std::nullopt) << raw;
}

TEST(StatusMenuOwnerName, FirstCommonNameElseOrganisationElseTheSubject)
{
    struct Case {
        std::string subject;
        std::string owner;
    };
    // Read together, the cases set the rules. A CN value wins wherever it stands, even an empty
    // one ("CN=" gives ""). Parts are trimmed of spaces and tabs. With no CN the first O is used,
    // and with neither the untouched subject is returned. Only an empty subject gives "Unknown".
    const Case cases[] = {
        { "CN=Ivanov Ivan, O=Orvo Bank, C=UZ", "Ivanov Ivan" },
        { "O=Orvo Bank, C=UZ", "Orvo Bank" },
        { "O=First, CN=Second", "Second" }, // a CN anywhere wins over an earlier O
        { "C=UZ, L=Tashkent", "C=UZ, L=Tashkent" },
        { "", "Unknown" },
        { "CN=, O=Bank", "" },
        { " CN=Padded\t, O=Bank", "Padded" },
        { "cn=lower, o=lower, O=Upper", "Upper" }, // prefixes are case-sensitive
        { "CN=A,O=B", "A,O=B" }, // parts are split at comma and space only
        { "  C=UZ  ", "  C=UZ  " }, // the whole subject is answered untrimmed
        { "CN=Иванов Иван, O=Банк", "Иванов Иван" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusBarManager::extractOwnerName(c.subject), c.owner) << c.subject;
}

TEST_F(StatusBarTest, SetUpShowsRemovedAndTheLoggedOutMenu)
{
    // Setup alone, without a monitor look or a login, shows the removed state and the three-item
    // logged-out menu.
    setUpManager();
    ASSERT_TRUE(item);
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::removed);
    EXPECT_EQ(item->toolTip, qs("Orvo Token Manager - Token not connected"));
    // A non-null image shows that the default folder supplied the removed state's picture.
    EXPECT_FALSE(item->image.isNull());
    EXPECT_EQ(item->menu, status.menu()) << "a click on the item opens the menu";
    EXPECT_EQ(describe(status.menu()), (std::vector<std::string> { "Log in", "-", "Quit|Ctrl+Q" }));
}

// The menu and the tooltip speak the language chosen, from the moment it is chosen: a Russian word
// in an English or Uzbek agent reads as a fault.
TEST_F(StatusBarTest, TheMenuAndTooltipFollowTheChosenLanguage)
{
    setUpManager();
    ASSERT_TRUE(item);
    const struct {
        AppLanguage language;
        std::vector<std::string> menu;
        const char* tooltip;
    } cases[] = {
        { AppLanguage::russian, { "Войти", "-", "Завершить работу|Ctrl+Q" },
            "Orvo Token Manager - Токен не подключен" },
        { AppLanguage::uzbek, { "Kirish", "-", "Dasturni yopish|Ctrl+Q" }, "Orvo Token Manager - Token ulanmagan" },
        { AppLanguage::english, { "Log in", "-", "Quit|Ctrl+Q" }, "Orvo Token Manager - Token not connected" },
    };
    // English comes last, so the process-wide language service is left in English for the tests
    // after this one, whose expectations are English.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)));
        LanguageService::shared().setCurrentLanguage(c.language);
        // Delivers the language change so the menu and the tooltip are rebuilt before they are
        // read.
        QCoreApplication::processEvents();
        EXPECT_EQ(describe(status.menu()), c.menu);
        EXPECT_EQ(item->toolTip, qs(c.tooltip));
    }
}

TEST_F(StatusBarTest, LoggedInMenusFollowTheCertificateList)
{
    struct Case {
        const char* name;
        std::vector<CertificateInfo> certificates;
        std::string tokenItem;
        TokenStatusIcon icon;
    };
    setUpManager();
    login();
    // The token as the window and the PIN dialog name it: its model and serial number.
    const std::string label = "SoftHSM v2 \u00b7 " + auth->currentToken()->serialNumber;
    // The certificate names are followed by a separator only when there is at least one
    // certificate. An empty list leaves just "Change PIN" and switches the icon from ok to empty.
    const Case cases[] = {
        { "two certificates",
            { certificate("c1", "CN=Ivanov Ivan, O=Orvo Bank"), certificate("c2", "O=Orvo Bank, C=UZ") },
            label + " [Ivanov Ivan;Orvo Bank;-;Change PIN;]", TokenStatusIcon::ok },
        { "none", {}, label + " [Change PIN;]", TokenStatusIcon::empty },
        { "subjects without names", { certificate("c3", "C=UZ, L=Tashkent"), certificate("c4", "") },
            label + " [C=UZ, L=Tashkent;Unknown;-;Change PIN;]", TokenStatusIcon::ok },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listed = c.certificates;
        // Without this, a list that was just read would not be read again on the next refresh, and
        // the case's new list would never reach the menu.
        status.certificatesMayHaveChanged(); // as an import announces it
        refresh();
        EXPECT_EQ(describe(status.menu()),
            (std::vector<std::string> { c.tokenItem, "-", "All certificates|Ctrl+C", "Import certificate|Ctrl+I",
                "Settings|Ctrl+,", "-", "Log out of the token|Ctrl+L", "Quit|Ctrl+Q" }));
        EXPECT_EQ(status.currentIconStatus(), c.icon);
        // The token item is always the first entry of the logged-in menu and carries the
        // certificates as its submenu.
        const QAction* tokenItem = status.menu()->actions().front();
        ASSERT_TRUE(tokenItem->menu());
        EXPECT_FALSE(tokenItem->icon().isNull());
        // Only certificate items are counted, skipping the separator and Change PIN, so with two
        // certificates the tags are 0 and 1, each an index into the list.
        int tag = 0;
        for (const QAction* action : tokenItem->menu()->actions()) {
            if (action->isSeparator() || action->text() == qs(StatusMenuTexts::changePIN))
                continue;
            EXPECT_EQ(action->data().toInt(), tag++) << "the tag is the certificate's index";
            EXPECT_FALSE(action->icon().isNull());
        }
    }
    ASSERT_EQ(readFor.size(), std::size(cases) + 1) << "the login's own refresh, then one read per case";
    EXPECT_EQ(readFor.front(), std::make_pair(*auth->currentSessionID(), auth->currentToken()->id))
        << "the login's session and token are read";
}

TEST_F(StatusBarTest, ItemsPostTheirNotifications)
{
    listed = { certificate("c1", "CN=First"), certificate("c2", "CN=Second") };
    setUpManager();
    login();
    refresh();
    struct Case {
        std::string_view title;
        std::string_view posted;
    };
    const Case cases[] = {
        { StatusMenuTexts::allCertificates, Notifications::showCertificatesFromMenu },
        { StatusMenuTexts::importCertificate, Notifications::showImportCertificateFromMenu },
        { StatusMenuTexts::settings, Notifications::showSettingsFromMenu },
        { StatusMenuTexts::changePIN, Notifications::showChangePINFromMenu },
        { "Second", Notifications::showCertificateDetails },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title));
        // A fresh listener per case watches all five names, so a wrong or extra post shows up as
        // an unexpected name and no earlier case's post is counted.
        PostedNotifications posted({ Notifications::showCertificatesFromMenu,
            Notifications::showImportCertificateFromMenu, Notifications::showSettingsFromMenu,
            Notifications::showChangePINFromMenu, Notifications::showCertificateDetails });
        QAction* action = findItem(status.menu(), qs(c.title));
        ASSERT_TRUE(action);
        action->trigger();
        ASSERT_EQ(posted.names(), std::vector<std::string> { std::string(c.posted) });
        // "Second" is the second certificate, so its tag is 1 and the notification must carry c2's
        // CertificateInfo under certificateKey; the other items post no user info.
        if (c.posted == Notifications::showCertificateDetails) {
            const QVariant carried = posted.seen.front().userInfo.value(qs(Notifications::certificateKey));
            ASSERT_EQ(carried.metaType(), QMetaType::fromType<CertificateInfo>());
            EXPECT_EQ(carried.value<CertificateInfo>().id, "c2");
        } else {
            EXPECT_TRUE(posted.seen.front().userInfo.isEmpty());
        }
    }

    PostedNotifications none({ Notifications::showCertificateDetails });
    // With two certificates the valid tags are 0 and 1: -1 is below, 2 is one past the end and
    // 1000 is far beyond, and none of them may post.
    for (const int tag : { -1, 2, 1000 })
        status.showCertificateDetails(tag);
    EXPECT_EQ(none.count(Notifications::showCertificateDetails), 0u) << "a tag out of range does nothing";

    // Quit only calls the quit service, counted here; the login is left as it was.
    findItem(status.menu(), qs(StatusMenuTexts::quit))->trigger();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(auth->isAuthenticated()) << "quitting does not log out";
}

// The keys the menu shows act while it is open, from a submenu too, and close it.
TEST_F(StatusBarTest, ShortcutsActWhileTheMenuIsOpen)
{
    listed = { certificate("c1", "CN=First") };
    setUpManager();
    login();
    refresh();
    struct Case {
        const char* name;
        Qt::Key key;
        bool fromSubmenu;
        std::string_view posted; // empty: quits
    };
    // An empty posted value marks the quit key; the submenu cases check that the shortcuts of the
    // top menu also act when the key goes to the token's submenu.
    const Case cases[] = {
        { "all certificates", Qt::Key_C, false, Notifications::showCertificatesFromMenu },
        { "import", Qt::Key_I, false, Notifications::showImportCertificateFromMenu },
        { "settings", Qt::Key_Comma, false, Notifications::showSettingsFromMenu },
        { "settings from the token's submenu", Qt::Key_Comma, true, Notifications::showSettingsFromMenu },
        { "quit from the token's submenu", Qt::Key_Q, true, {} },
        { "quit", Qt::Key_Q, false, {} },
    };
    int expectedQuits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PostedNotifications posted({ Notifications::showCertificatesFromMenu,
            Notifications::showImportCertificateFromMenu, Notifications::showSettingsFromMenu });
        QMenu* menu = status.menu();
        // The menu is popped up and awaited until visible, because the keys are sent to the open
        // menu's widget.
        menu->popup(QPoint(20, 20));
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        QMenu* target = menu;
        if (c.fromSubmenu) {
            QAction* token = menu->actions().front();
            ASSERT_TRUE(token->menu());
            target = token->menu();
            // The submenu is opened on its own at another point so that it, not the top menu,
            // receives the key.
            target->popup(QPoint(120, 20));
            ASSERT_TRUE(waitUntil([&] { return target->isVisible(); }));
        }
        QTest::keyClick(target, c.key, Qt::ControlModifier);
        if (c.posted.empty()) {
            ++expectedQuits;
            // Quitting posts none of the watched notifications and only adds to the quit counter.
            EXPECT_EQ(posted.names(), std::vector<std::string> {});
        } else {
            EXPECT_EQ(posted.names(), std::vector<std::string> { std::string(c.posted) });
        }
        EXPECT_EQ(quits, expectedQuits);
        // After a choice, both the top menu and the submenu must close, whichever received the
        // key.
        EXPECT_TRUE(waitUntil([&] { return !menu->isVisible() && !target->isVisible(); }))
            << "choosing closes the menu";
    }

    // Logged out, the quit key works the same.
    QCoro::waitFor(auth->logout());
    // Logged out, refresh() does not wait for a read, so this only rebuilds the logged-out menu.
    refresh();
    QMenu* menu = status.menu();
    menu->popup(QPoint(20, 20));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    QTest::keyClick(menu, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, expectedQuits + 1);
}

TEST_F(StatusBarTest, LogoutItemLogsOutAndLeavesTheLoggedOutMenu)
{
    listed = { certificate("c1", "CN=First") };
    setUpManager();
    login();
    refresh();
    const std::vector<std::string> loggedOut { "Log in", "-", "Quit|Ctrl+Q" };
    // The logout runs from the item itself, and the menu change is awaited because it follows the
    // asynchronous logout.
    findItem(status.menu(), qs(StatusMenuTexts::logoutToken))->trigger();
    ASSERT_TRUE(waitUntil([&] { return describe(status.menu()) == loggedOut; }));
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_TRUE(status.certificates().empty());
    // The monitor never saw the token plugged here, so logged out the icon falls back to removed,
    // not to connected.
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::removed);

    // The login item shows the main window through the activation callback, counted by `raised`.
    findItem(status.menu(), qs(StatusMenuTexts::login))->trigger();
    EXPECT_EQ(raised, 1) << "log in brings the main window forward";
}

// A token already in when the agent starts was not put in: the icon says it is there, but no window
// opens (a start in the tray stays there); one put in afterwards brings the login window forward.
TEST_F(StatusBarTest, OnlyATokenPutInAfterTheFirstLookOpensTheWindow)
{
    setUpManager();
    // Starting as an accessory makes the switch to a regular policy visible once a token is seen.
    activation.setPolicy(ActivationPolicy::accessory);
    // The monitor's first look already finds the token, which counts as present at start, not as
    // put in.
    plug(true);
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::connectedNotLoggedIn);
    EXPECT_EQ(activation.policy(), ActivationPolicy::regular);
    EXPECT_EQ(raised, 0) << "a token in at the first look opens no window";
    plug(false);
    // Pulled and put back in, the token now counts as put in after the first look, so the window
    // is raised once.
    plug(true);
    EXPECT_EQ(raised, 1) << "a token put in afterwards does";
}

// pcscd stopped takes every card off the list: the tray says so and how to start it, not only that
// no token is connected; started again, the words go.
TEST_F(StatusBarTest, TheTraySaysTheSmartCardServiceStopped)
{
    setUpManager();
    // A first look with no token, so the states below start from the plain logged-out menu.
    plug(false);
    const std::vector<std::string> loggedOut { "Log in", "-", "Quit|Ctrl+Q" };
    EXPECT_EQ(describe(status.menu()), loggedOut);
    // Whether the tooltip names the service; it should do so exactly while the service is stopped.
    const auto says = [&] { return item && item->toolTip.contains(QStringLiteral("pcscd")); };
    for (const bool running : { false, true }) {
        SCOPED_TRACE(running ? "started again" : "stopped");
        // Emplacing starts the service again and resetting stops it; the monitor is then told the
        // readers changed and is made to look.
        if (running)
            pcscd.emplace();
        else
            pcscd.reset();
        monitor->readersChanged(); // pcscd's word, as ReaderEvents gives it
        plug(false);
        // Stopped means says() must become true, started means it must become false, hence the
        // wait until it differs from `running`.
        EXPECT_TRUE(waitUntil([&] { return says() != running; })) << item->toolTip.toStdString();
        const std::vector<std::string> menu = describe(status.menu());
        ASSERT_FALSE(menu.empty());
        // Only the first menu line carries the service notice; the last three lines stay the usual
        // logged-out menu either way.
        EXPECT_EQ(menu.front().find("pcscd") != std::string::npos, !running) << menu.front();
        EXPECT_EQ(std::vector<std::string>(menu.end() - 3, menu.end()), loggedOut);
    }
}

// The tray says a PIN is locked, and offers no "Log in", only when every token present is locked:
// another token still takes a PIN. Of those that do, the gravest warning is said. The words follow
// the language chosen while they hold.
TEST_F(StatusBarTest, TheTraySaysLockedOnlyWhenEveryTokenIs)
{
    // SoftHSM2's free slot holds the second token.
    for (const SlotData& listed : manager.getSlots()) {
        // Any present token in a slot other than the login's becomes the second token; if several
        // qualify, the last one listed is used.
        if (listed.isTokenPresent && listed.slotID != slot)
            otherSlot = listed.slotID;
    }
    ASSERT_TRUE(otherSlot) << "SoftHSM2 lists no second token";
    setUpManager();
    plug(true);
    plug(true, true);
    // The two warning texts in English, as the menu lines expect them before the language loop
    // below.
    const std::string locked(pinLockedMessage);
    const std::string lastTry(tokenPINStateText::finalTry);
    const struct {
        const char* name;
        std::uint64_t first;
        std::uint64_t second;
        std::vector<std::string> menu;
    } cases[] = {
        { "the first locked, the second takes a PIN", CKF_USER_PIN_LOCKED, 0, { "Log in", "-", "Quit|Ctrl+Q" } },
        { "the first locked, the second at its last try", CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY,
            { lastTry, "-", "Log in", "-", "Quit|Ctrl+Q" } },
        { "the first at its last try, the second locked", CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
            { lastTry, "-", "Log in", "-", "Quit|Ctrl+Q" } },
        { "both locked", CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED, { locked, "-", "Quit|Ctrl+Q" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Token flags are added per slot for this case only: the first value to the login's slot
        // and the second to the other token's.
        manager.flagsAdded = { { slot, c.first }, { *otherSlot, c.second } };
        // The token state is read directly and awaited, so the menu reflects these flags without a
        // monitor look.
        QCoro::waitFor(status.readTokenState());
        EXPECT_EQ(describe(status.menu()), c.menu);
        // The tooltip contains the menu's first line exactly when that line is a warning, not "Log
        // in".
        EXPECT_EQ(item->toolTip.contains(qs(c.menu.front())), c.menu.front() != "Log in")
            << item->toolTip.toStdString();
    }
    // The last case, both locked, is still in effect, so each language must show the locked text
    // in the menu and at the end of the tooltip; English comes last.
    for (const AppLanguage language : { AppLanguage::russian, AppLanguage::uzbek, AppLanguage::english }) {
        SCOPED_TRACE(std::string(rawValue(language)));
        LanguageService::shared().setCurrentLanguage(language);
        QCoreApplication::processEvents();
        const QString said = qs(LanguageService::l(pinLockedMessage));
        ASSERT_FALSE(status.menu()->actions().isEmpty());
        EXPECT_EQ(status.menu()->actions().front()->text(), said);
        EXPECT_TRUE(item->toolTip.endsWith(said)) << item->toolTip.toStdString();
    }
    // The added flags are cleared so the tokens' own flags count again.
    manager.flagsAdded.clear();
}

TEST_F(StatusBarTest, PluggingAndPullingTheToken)
{
    setUpManager();
    activation.setPolicy(ActivationPolicy::accessory);

    plug(false); // the monitor's first look, before the token is put in
    plug(true);
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::connectedNotLoggedIn);
    EXPECT_EQ(activation.policy(), ActivationPolicy::regular) << "a plugged token shows the agent again";
    EXPECT_EQ(raised, 1) << "and brings the login window forward";
    // One more tick with nothing changed must keep the connected state and must not raise again.
    status.notifyAuthenticationStateChanged();
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::connectedNotLoggedIn) << "the next tick keeps it";

    listed = { certificate("c1", "CN=First") };
    login();
    refresh();
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::ok);
    plug(false);
    // Pulling the token ends the login asynchronously, so both the logout and the icon change are
    // awaited.
    EXPECT_TRUE(waitUntil([&] { return !auth->isAuthenticated(); })) << "pulling the token logs out";
    ASSERT_TRUE(waitUntil([&] { return status.currentIconStatus() == TokenStatusIcon::removed; }));
    EXPECT_EQ(describe(status.menu()), (std::vector<std::string> { "Log in", "-", "Quit|Ctrl+Q" }));

    login(); // the monitor has not seen the token yet
    refresh();
    activation.setPolicy(ActivationPolicy::accessory);
    const int raisedBefore = raised;
    // Logged in, plugging the token in neither raises the window nor changes the policy set just
    // before.
    plug(true);
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::ok) << "a token plugged in while logged in changes nothing";
    EXPECT_EQ(raised, raisedBefore);
    EXPECT_EQ(activation.policy(), ActivationPolicy::accessory);
    EXPECT_TRUE(auth->isAuthenticated());
}

// Two tokens: pulling out the one nobody logged in to ends no login, and the icon says whether a
// token is still there.
TEST_F(StatusBarTest, PullingAnotherTokenLeavesTheLogin)
{
    setUpManager();
    plug(true);
    plug(true, true);
    listed = { certificate("c1", "CN=First") };
    login();
    refresh();
    ASSERT_EQ(status.currentIconStatus(), TokenStatusIcon::ok);
    // The read count after the login's refresh; a removal of the other token must not add to it.
    const int readsBefore = reads;

    // Only the other token is pulled, and the pending events are delivered before the checks.
    plug(false, true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(auth->isAuthenticated()) << "the other token's removal ends no login";
    EXPECT_FALSE(auth->tokenRemoved());
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::ok);
    EXPECT_EQ(status.certificates().size(), 1u);
    refresh();
    EXPECT_EQ(reads, readsBefore) << "nor makes the login's certificates read again";

    // Logged out with both in: each removal leaves the icon for what is still plugged in.
    plug(true, true);
    QCoro::waitFor(auth->logout());
    refresh();
    // Logged out with both tokens in, the icon says a token is connected.
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::connectedNotLoggedIn);
    plug(false);
    // The login's token is out, but the other one keeps the connected state.
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::connectedNotLoggedIn) << "the other token is still in";
    plug(false, true);
    // With neither token left, the icon falls back to removed once the change has arrived.
    EXPECT_TRUE(waitUntil([&] { return status.currentIconStatus() == TokenStatusIcon::removed; }));
}

TEST_F(StatusBarTest, LoginShowsOkThenEmptyOnceTheListIsRead)
{
    // The gate holds the login's read, so the state can be seen before any list exists.
    gate = std::make_unique<Gate>();
    setUpManager();
    login();
    QCoreApplication::processEvents();
    // Logged in, the icon is ok at once, before the list is known.
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::ok) << "at once, before the list is read";
    QSignalSpy settled(&status, &StatusBarManager::certificatesLoadSettled);
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
    // The read settles with an empty list, so the icon turns to empty and the tooltip follows.
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::empty);
    EXPECT_EQ(item->toolTip, qs("Orvo Token Manager - Token is empty"));

    // imagesSet counts the item's image changes, so an unchanged count shows that the next tick
    // drew nothing.
    const int imagesBefore = item->imagesSet;
    const int readsBefore = reads;
    refresh();
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::empty);
    EXPECT_EQ(item->imagesSet, imagesBefore) << "a tick that changes nothing draws nothing, never `ok` in between";
    EXPECT_EQ(reads, readsBefore) << "nor reads a list it has just read";

    // With a read that fails, the list was already empty and the icon stays empty: the failure
    // neither clears nor changes it.
    readFailure = true;
    status.certificatesMayHaveChanged();
    refresh();
    EXPECT_EQ(reads, readsBefore + 1);
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::empty) << "a failed read changes no icon";
    EXPECT_TRUE(status.certificates().empty());
}

TEST_F(StatusBarTest, WithoutAButtonNothingIsShownOrTaken)
{
    RecordingStatusItem* recording = nullptr;
    LogCapture log;
    // Its own maker leaves the fixture's `item` null, so this test keeps `recording` for the item
    // the manager owns.
    setUpManager([&recording] {
        auto made = std::make_unique<RecordingStatusItem>();
        made->button = false;
        recording = made.get();
        return made;
    });
    plug(true);
    // Three ticks while the item has no button must log the warning only once and must publish no
    // state.
    for (int tick = 0; tick < 3; ++tick)
        status.notifyAuthenticationStateChanged();
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::removed) << "the state is not published";
    EXPECT_EQ(recording->imagesSet, 0);
    EXPECT_EQ(log.count("⚠️ StatusBarManager: statusItem.button is nil"), 1u) << "said once, not every second";
    EXPECT_EQ(describe(status.menu()), (std::vector<std::string> { "Log in", "-", "Quit|Ctrl+Q" }))
        << "the menu is kept all the same";

    // Once the button is there, a single tick publishes the state the manager has kept meanwhile.
    recording->button = true;
    status.notifyAuthenticationStateChanged();
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::connectedNotLoggedIn) << "a tray host that appears shows it";
}

TEST_F(StatusBarTest, ARefreshIsDueOnlyWhenItHasWork)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const struct {
        const char* what;
        bool button, trayMayAppear;
        std::optional<milliseconds> due;
    } trays[] = {
        { "an item on show, logged out: only events change it", true, true, std::nullopt },
        { "no tray host yet: looked for now and then", false, true, StatusBarManager::trayRecheckInterval },
        { "no display, no tray host ever: nothing to look for", false, false, std::nullopt },
    };
    // Each case builds a fresh manager with only auth and an item maker, no monitor and no reads,
    // so only the tray's state decides whether a timed refresh is due; nullopt means none.
    for (const auto& tc : trays) {
        SCOPED_TRACE(tc.what);
        StatusBarManager bar;
        bar.setup({ .auth = auth.get(), .makeItem = [&tc] {
                       auto made = std::make_unique<RecordingStatusItem>();
                       made->button = tc.button;
                       made->trayMayAppear = tc.trayMayAppear;
                       return made;
                   } });
        EXPECT_EQ(bar.nextRefreshIn(), tc.due);
    }

    gate = std::make_unique<Gate>();
    setUpManager();
    login();
    QCoreApplication::processEvents();
    // The login's own read is under way and held at the gate.
    ASSERT_EQ(reads, 1);
    EXPECT_EQ(status.nextRefreshIn(), std::nullopt) << "a read under way reschedules when it settles";
    QSignalSpy settled(&status, &StatusBarManager::certificatesLoadSettled);
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
    const auto recheck = status.nextRefreshIn();
    ASSERT_TRUE(recheck.has_value()) << "a list read is checked again for other programs' changes";
    // The recheck is at most the full interval and within five seconds of it, leaving room for the
    // time spent between the settle and this check.
    EXPECT_GT(*recheck, StatusBarManager::certificateRecheckInterval - seconds(5));
    EXPECT_LE(*recheck, milliseconds(StatusBarManager::certificateRecheckInterval));

    QSignalSpy wanted(&status, &StatusBarManager::refreshWanted);
    // Marking the list stale signals the owner once and brings the next refresh down to the retry
    // interval.
    status.certificatesMayHaveChanged();
    EXPECT_EQ(wanted.count(), 1) << "the owner is told to bring the refresh nearer";
    EXPECT_EQ(status.nextRefreshIn(), milliseconds(StatusBarManager::retryInterval));
    {
        // While the signing scope from activity.begin is held on the login's session, the read is
        // put off; the scope ends at the closing brace.
        const auto signing = activity.begin(*auth->currentSessionID());
        refresh();
        EXPECT_EQ(status.nextRefreshIn(), milliseconds(StatusBarManager::retryInterval))
            << "a read put off for a signature is tried again soon";
    }
    readFailure = true;
    refresh();
    EXPECT_EQ(status.nextRefreshIn(), milliseconds(StatusBarManager::retryInterval)) << "and so is a failed one";

    QCoro::waitFor(auth->logout());
    QCoreApplication::processEvents();
    EXPECT_EQ(status.nextRefreshIn(), std::nullopt) << "logged out, nothing is due";
}

TEST_F(StatusBarTest, MissingImagesShowTheLockSymbolWithEachTooltip)
{
    // A folder with no images makes every state fall back to the lock symbol, compared pixel by
    // pixel at 18 by 18.
    setUpManager({}, QStringLiteral(":/nowhere/"));
    const QImage symbol = QIcon(QStringLiteral(":/status-symbols/lock.shield.fill.svg")).pixmap(18, 18).toImage();
    ASSERT_FALSE(symbol.isNull());
    for (const auto state : { TokenStatusIcon::ok, TokenStatusIcon::empty, TokenStatusIcon::connectedNotLoggedIn,
             TokenStatusIcon::removed }) {
        SCOPED_TRACE(std::string(imageName(state)));
        status.updateStatusIcon(state);
        EXPECT_EQ(item->image.pixmap(18, 18).toImage(), symbol);
        // The tooltip still follows the state even when the image does not.
        EXPECT_EQ(item->toolTip, qs(tooltip(state)));
    }

    // A second manager with the default folder and no services shows that the real ok image
    // differs from the fallback.
    StatusBarManager withImages;
    RecordingStatusItem* other = nullptr;
    withImages.setup({ .makeItem = [&other] {
        auto made = std::make_unique<RecordingStatusItem>();
        other = made.get();
        return made;
    } });
    withImages.updateStatusIcon(TokenStatusIcon::ok);
    EXPECT_NE(other->image.pixmap(18, 18).toImage(), symbol) << "the resources hold the state images";
}

TEST_F(StatusBarTest, RefreshesDoNotPileReadsOntoABusySession)
{
    gate = std::make_unique<Gate>();
    listed = { certificate("c1", "CN=First") };
    setUpManager();
    login();
    QCoreApplication::processEvents();
    ASSERT_EQ(reads, 1) << "the login's own refresh reads";
    // Three ticks while the gate holds the first read must start no second read.
    for (int tick = 0; tick < 3; ++tick)
        status.notifyAuthenticationStateChanged();
    EXPECT_EQ(reads, 1) << "no second read while one runs";
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return status.certificates().size() == 1; }));

    // A list just read is not read again on the next tick, so the count stays at one.
    refresh();
    EXPECT_EQ(reads, 1) << "a list just read is not read again on the next tick";

    // Marked stale, but the read is held back while the signing scope is open; it runs on the
    // first refresh after the scope closes.
    status.certificatesMayHaveChanged();
    {
        const auto signing = activity.begin(*auth->currentSessionID());
        status.notifyAuthenticationStateChanged();
        QCoreApplication::processEvents();
        EXPECT_EQ(reads, 1) << "no read while a signature runs on the session";
    }
    refresh();
    EXPECT_EQ(reads, 2) << "the next tick after the signature reads again";
}

TEST_F(StatusBarTest, AnOpenMenuIsRebuiltOnlyAfterItCloses)
{
    listed = { certificate("c1", "CN=First") };
    setUpManager();
    login();
    refresh();
    const auto before = describe(status.menu());

    // menuWillOpen and menuDidClose are the open and close hooks; between them, new lists are kept
    // but the menu is not rebuilt.
    status.menuWillOpen();
    EXPECT_TRUE(status.isMenuOpen());
    listed = { certificate("c2", "CN=Replaced"), certificate("c3", "CN=Added") };
    status.certificatesMayHaveChanged();
    refresh();
    EXPECT_EQ(status.certificates().size(), 2u) << "the list is read";
    EXPECT_EQ(describe(status.menu()), before) << "but the open menu keeps its items";

    PostedNotifications posted({ Notifications::showCertificateDetails });
    // The kept item "First" still opens c1, although the list now holds c2 and c3, so each item
    // carries the certificate it was built from.
    findItem(status.menu(), QStringLiteral("First"))->trigger();
    ASSERT_EQ(posted.seen.size(), 1u);
    EXPECT_EQ(posted.seen.front().userInfo.value(qs(Notifications::certificateKey)).value<CertificateInfo>().id, "c1")
        << "an item opens the certificate it names";

    QSignalSpy rebuilt(&status, &StatusBarManager::menuRebuilt);
    // After the close, the rebuild is awaited through menuRebuilt, and the new menu holds the new
    // names.
    status.menuDidClose();
    EXPECT_FALSE(status.isMenuOpen());
    ASSERT_TRUE(waitUntil([&] { return rebuilt.count() == 1; }));
    EXPECT_NE(describe(status.menu()), before);
    EXPECT_TRUE(findItem(status.menu(), QStringLiteral("Added")));
}

TEST_F(StatusBarTest, AReadThatEndsAfterALogoutIsDropped)
{
    gate = std::make_unique<Gate>();
    listed = { certificate("c1", "CN=First") };
    setUpManager();
    login();
    QCoreApplication::processEvents();
    // The logout happens while the login's read is still held, so that read settles only
    // afterwards.
    logout();
    QSignalSpy settled(&status, &StatusBarManager::certificatesLoadSettled);
    gate->open();
    // The late read still signals that it settled, but its list is dropped: no certificates, a
    // removed icon and the logged-out menu.
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
    EXPECT_TRUE(status.certificates().empty());
    EXPECT_EQ(status.currentIconStatus(), TokenStatusIcon::removed);
    EXPECT_EQ(describe(status.menu()), (std::vector<std::string> { "Log in", "-", "Quit|Ctrl+Q" }));
}

// While the installation key is fetched (a keychain prompt may be open) or cannot be had, the
// item says why under its state; once it is had, only the state.
TEST_F(StatusBarTest, TheItemSaysWhyWorkWaitsForTheKeychain)
{
    setUpManager();
    ASSERT_NE(item, nullptr);
    const QString removed = qs(tooltip(TokenStatusIcon::removed));
    // Posts the installation-key status with its state as an int and its text, then delivers the
    // events so the tooltip is updated before the check.
    const auto post = [](InstallationKeySource::State state, const char* text) {
        NotificationCenter::shared().post(Notifications::installationKeyStatus,
            { { qs(Notifications::installationKeyStateKey), int(state) },
                { qs(Notifications::installationKeyTextKey), QString::fromUtf8(text) } });
        QCoreApplication::processEvents();
    };
    const struct {
        InstallationKeySource::State state;
        const char* text;
        QString expected;
    } cases[] = {
        { InstallationKeySource::State::waiting, "",
            removed + "\nWaiting for the keychain: answer its window to go on" },
        { InstallationKeySource::State::unavailable, KeychainUnavailable::lockedText,
            removed + "\n" + KeychainUnavailable::lockedText },
        { InstallationKeySource::State::ready, "", removed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        post(c.state, c.text);
        EXPECT_EQ(item->toolTip, c.expected);
    }
    // Said in the language chosen after it came, as the state is.
    post(InstallationKeySource::State::waiting, "");
    // The waiting state is left in force, and each language change must re-render both the state
    // line and the waiting sentence in that language.
    for (const AppLanguage language : { AppLanguage::russian, AppLanguage::uzbek, AppLanguage::english }) {
        SCOPED_TRACE(int(language));
        LanguageService::shared().setCurrentLanguage(language);
        QCoreApplication::processEvents();
        EXPECT_EQ(item->toolTip,
            qs(LanguageService::l(tooltip(TokenStatusIcon::removed))) + '\n'
                + qs(LanguageService::l("Waiting for the keychain: answer its window to go on")));
    }
}

} // namespace
} // namespace orvo::test
