// The main window's state without widgets: faces over the login state and guest mode, routes,
// the gear, the status pill, the menu's notifications, the appearance choice and the version.
#include "app/AppearanceSettings.h"
#include "app/ClassicAppInfo.h"
#include "app/ClassicPanelState.h"
#include "app/ClassicRootState.h"
#include "app/ServerStatus.h"
#include "app/WindowActivation.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "platform/SettingsStore.h"
#include "token/AuthenticationTestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

using Kind = ClassicRoute::Kind;
using Face = ClassicRootState::Face;

// A WindowActivation that only counts calls to activate, so a test can see whether the panel asked
// to bring the window forward without any real window.
struct CountingActivation : WindowActivation {
    void activate() override { ++count; }
    int count = 0;
};

// Subject, serial and thumbprint all come from the serial, so certificates made from different
// serials differ in each of these fields; for example "01" gives subject "CN=Signer 01" and
// thumbprint "AB:CD:01".
CertificateInfo certificateNamed(const std::string& serial)
{
    CertificateInfo certificate;
    certificate.subject = "CN=Signer " + serial;
    certificate.serialNumber = serial;
    certificate.thumbprint = "AB:CD:" + serial;
    return certificate;
}

// One route of each kind listed here, the certificate detail first with a payload; the gear test
// walks only this list, so a kind missing from it goes untested there.
std::vector<ClassicRoute> everyRoute()
{
    return { ClassicRoute::certificateDetail(certificateNamed("01")), ClassicRoute::home(),
        ClassicRoute::certificates(), ClassicRoute::changePIN(), ClassicRoute::importCertificate(),
        ClassicRoute::settings(), ClassicRoute::virtualToken(), ClassicRoute::about() };
}

// Every panel made through this fixture shares the fixture's notification center and counting
// activation, so a notification reaches each live panel and the count keeps rising across a test's
// loop iterations.
class WindowStateTest : public AuthenticationTest
{
protected:
    // guest defaults to false, giving a panel outside guest mode whose face depends on the login
    // alone.
    ClassicPanelState makePanel(bool guest = false)
    {
        return ClassicPanelState(*auth, guest, notifications, &activation);
    }

    NotificationCenter notifications;
    CountingActivation activation;
};

TEST(ClassicRoute, EqualityComparesTheCaseAndTheDetailsCertificate)
{
    const CertificateInfo one = certificateNamed("01");
    CertificateInfo oneLater = one;
    // Only validTo moves, by one hour, so the "one field differs" case shows that equality looks
    // past the kind into the certificate's fields.
    oneLater.validTo = one.validTo + std::chrono::hours(1);
    struct Case {
        const char* name;
        ClassicRoute a;
        ClassicRoute b;
        bool equal;
    };
    const Case cases[] = {
        { "same case", ClassicRoute::settings(), ClassicRoute::settings(), true },
        { "different cases", ClassicRoute::settings(), ClassicRoute::about(), false },
        { "same certificate", ClassicRoute::certificateDetail(one), ClassicRoute::certificateDetail(one), true },
        { "one field differs", ClassicRoute::certificateDetail(one), ClassicRoute::certificateDetail(oneLater), false },
        { "detail and a route without payload", ClassicRoute::certificateDetail(one), ClassicRoute::home(), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

TEST_F(WindowStateTest, TheGearLeadsFromSettingsHomeAndFromAnyOtherRouteToSettings)
{
    // A fresh panel for each route, so one toggle's outcome never carries into the next route.
    for (const ClassicRoute& route : everyRoute()) {
        SCOPED_TRACE(std::string(titleOf(route.kind())));
        ClassicPanelState panel = makePanel();
        panel.setRoute(route);
        panel.toggleSettings();
        // Only settings leads back to home; every other kind, home itself and the certificate
        // detail included, leads to settings.
        EXPECT_EQ(panel.route().kind(), route.kind() == Kind::settings ? Kind::home : Kind::settings);
    }
}

TEST_F(WindowStateTest, PillAndSessionActionFollowGuestFirst)
{
    struct Case {
        bool guest;
        bool loggedIn;
        bool httpRuns;
        bool webSocketRuns;
        ClassicPanelState::Pill pill;
        std::string_view text;
        std::string_view action;
    };
    // Guest mode comes before everything else: both guest rows show the guest pill and "Exit"
    // whatever the login and the servers say. Outside guest mode, no login gives tokenNotFound
    // with the servers running or not, a login with either server running gives ready, and only
    // both stopped give serversStopped.
    const Case cases[] = {
        { true, false, true, true, ClassicPanelState::Pill::guest, "Guest mode", "Exit" },
        { true, true, false, false, ClassicPanelState::Pill::guest, "Guest mode", "Exit" },
        { false, true, true, true, ClassicPanelState::Pill::ready, "Ready", "Logout" },
        { false, true, true, false, ClassicPanelState::Pill::ready, "Ready", "Logout" },
        { false, true, false, true, ClassicPanelState::Pill::ready, "Ready", "Logout" },
        { false, true, false, false, ClassicPanelState::Pill::serversStopped, "Servers stopped", "Logout" },
        { false, false, true, true, ClassicPanelState::Pill::tokenNotFound, "Token not found", "Logout" },
        { false, false, false, false, ClassicPanelState::Pill::tokenNotFound, "Token not found", "Logout" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.loggedIn ? ", logged in" : "") + (c.httpRuns ? ", HTTP" : "")
            + (c.webSocketRuns ? ", WebSocket" : ""));
        // The token's session carries over from one row to the next, so it is changed only when
        // this row wants the other state.
        if (c.loggedIn != auth->isAuthenticated())
            c.loggedIn ? login() : QCoro::waitFor(auth->logout());
        // Fresh statuses for each row, set before followServers, so the pill must reflect their
        // state at the moment it starts following, not only their later changes.
        ServerStatus http(6210);
        ServerStatus webSocket(8181);
        http.setRunning(c.httpRuns);
        webSocket.setRunning(c.webSocketRuns);
        ClassicPanelState panel = makePanel(c.guest);
        panel.followServers(http, webSocket);
        EXPECT_EQ(panel.pill(), c.pill);
        EXPECT_EQ(ClassicPanelState::pillText(panel.pill()), c.text);
        EXPECT_EQ(panel.sessionActionTitle(), c.action);
    }
}

// A stop and a start each change the pill, and say so.
TEST_F(WindowStateTest, ThePillFollowsTheServersRunState)
{
    login();
    ServerStatus http(6210);
    ServerStatus webSocket(8181);
    http.setRunning(true);
    webSocket.setRunning(true);
    ClassicPanelState panel = makePanel();
    panel.followServers(http, webSocket);
    // The spy is made after followServers, so the initial ready state is not among the counted
    // changes.
    QSignalSpy changes(&panel, &ClassicPanelState::pillChanged);
    ASSERT_EQ(panel.pill(), ClassicPanelState::Pill::ready);
    http.setRunning(false);
    webSocket.setRunning(false);
    EXPECT_EQ(panel.pill(), ClassicPanelState::Pill::serversStopped);
    // Two signals after the two stops, although the pill's value changed only once, at the second
    // stop; the first left it ready because the WebSocket server still ran.
    EXPECT_EQ(changes.count(), 2);
    http.setRunning(true);
    EXPECT_EQ(panel.pill(), ClassicPanelState::Pill::ready);
    EXPECT_EQ(changes.count(), 3);
}

TEST_F(WindowStateTest, TheSessionActionLeavesGuestModeOrLogsOut)
{
    // The guest panel is made before login, and its endSession only emits exitGuestRequested,
    // leaving the session that login opened.
    ClassicPanelState guestPanel = makePanel(true);
    QSignalSpy exits(&guestPanel, &ClassicPanelState::exitGuestRequested);
    login();
    guestPanel.endSession();
    EXPECT_EQ(exits.count(), 1);
    EXPECT_TRUE(auth->isAuthenticated()) << "Exit touches no session";

    ClassicPanelState panel = makePanel(false);
    panel.endSession();
    // The logout completes asynchronously, so the check polls until the authentication state turns
    // false instead of reading it right after endSession.
    EXPECT_TRUE(waitUntil([&] { return !auth->isAuthenticated(); }));
    // The state flips before the session is closed; a second logout waits for the first to end,
    // so the service is not torn down under it.
    QCoro::waitFor(auth->logout());
}

TEST_F(WindowStateTest, MenuNotificationsOpenTheirRoutesAndBringTheWindowForward)
{
    const CertificateInfo certificate = certificateNamed("0A");
    struct Case {
        std::string_view name;
        QVariantMap userInfo;
        ClassicRoute route;
    };
    const Case cases[] = {
        { Notifications::showCertificatesFromMenu, {}, ClassicRoute::certificates() },
        { Notifications::showChangePINFromMenu, {}, ClassicRoute::changePIN() },
        { Notifications::showImportCertificateFromMenu, {}, ClassicRoute::importCertificate() },
        { Notifications::showSettingsFromMenu, {}, ClassicRoute::settings() },
        { Notifications::showVirtualTokenFromMenu, {}, ClassicRoute::virtualToken() },
        { Notifications::showCertificateDetails, { { "certificate", QVariant::fromValue(certificate) } },
            ClassicRoute::certificateDetail(certificate) },
    };
    // Each notification is posted in both modes, so menu entries must open their routes and bring
    // the window forward in guest mode too.
    for (const bool guest : { false, true }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (guest ? " (guest)" : ""));
            ClassicPanelState panel = makePanel(guest);
            // The count lives in the fixture and keeps growing over the loops, so each case
            // compares against the count before its own post.
            const int before = activation.count;
            notifications.post(c.name, c.userInfo);
            EXPECT_EQ(panel.route(), c.route);
            // Exactly one more activation shows that panels from earlier iterations, destroyed at
            // the end of each, no longer answer the post.
            EXPECT_EQ(activation.count, before + 1);
        }
    }
}

TEST_F(WindowStateTest, CertificateDetailsWithoutACertificateChangeNothing)
{
    // Each map lacks a usable certificate in its own way: nothing at all, the certificate under
    // the key "cert", or the right key holding a string rather than a CertificateInfo.
    const std::pair<const char*, QVariantMap> cases[] = {
        { "no user info", {} },
        { "another key", { { "cert", QVariant::fromValue(certificateNamed("01")) } } },
        { "another type", { { "certificate", QStringLiteral("CN=Signer") } } },
    };
    for (const auto& [name, userInfo] : cases) {
        SCOPED_TRACE(name);
        ClassicPanelState panel = makePanel();
        panel.setRoute(ClassicRoute::about());
        notifications.post(Notifications::showCertificateDetails, userInfo);
        EXPECT_EQ(panel.route(), ClassicRoute::about());
        // The count is never reset between rows, so staying at 0 shows that none of the three rows
        // brought the window forward.
        EXPECT_EQ(activation.count, 0);
    }
}

TEST_F(WindowStateTest, ANotificationWithoutAPanelIsNotRemembered)
{
    {
        // A panel that exists and is destroyed before the post, so nothing is listening when the
        // notification arrives.
        ClassicPanelState earlier = makePanel();
    }
    notifications.post(Notifications::showSettingsFromMenu);
    ClassicPanelState panel = makePanel();
    // A panel made after the post starts at home; the earlier post is not replayed to it.
    EXPECT_EQ(panel.route(), ClassicRoute::home());
    EXPECT_EQ(activation.count, 0);
}

TEST_F(WindowStateTest, FacesFollowTheLoginAndGuestMode)
{
    const struct {
        bool loggedIn;
        bool guest;
        Face face;
    } table[] = {
        { false, false, Face::login },
        { false, true, Face::guestPanel },
        { true, false, Face::fullPanel },
        { true, true, Face::fullPanel },
    };
    // faceFor alone: a login gives the full panel with or without guest mode, and guest mode
    // matters only without one.
    for (const auto& row : table)
        EXPECT_EQ(ClassicRootState::faceFor(row.loggedIn, row.guest), row.face);

    LanguageService language("en");
    ClassicRootState root(*auth, language);
    QSignalSpy changes(&root, &ClassicRootState::faceChanged);
    // Reads the face carried as the first argument of the last faceChanged signal.
    const auto lastFace = [&] { return changes.last().at(0).value<Face>(); };
    EXPECT_EQ(root.face(), Face::login);

    root.enterGuestMode();
    EXPECT_EQ(lastFace(), Face::guestPanel);
    login(); // a session begins while in guest mode
    EXPECT_EQ(lastFace(), Face::fullPanel);
    QCoro::waitFor(auth->logout());
    // Logging out falls back to the guest panel, not the login screen, because the guest flag
    // stayed set under the session.
    EXPECT_EQ(lastFace(), Face::guestPanel) << "guest mode is still on";
    root.exitGuestMode();
    EXPECT_EQ(lastFace(), Face::login);
    // Four changes, one for each step above: guest mode, login, logout and leaving guest mode.
    EXPECT_EQ(changes.count(), 4);

    // Appending a digit to the good PIN makes a wrong one; the failed login emits no faceChanged.
    login(goodPIN() + "0"); // a wrong PIN changes no face
    EXPECT_EQ(changes.count(), 4);
}

TEST_F(WindowStateTest, ALanguageChangeRebuildsTheFaceAndEndsGuestMode)
{
    LanguageService language("en");
    ClassicRootState root(*auth, language);
    QSignalSpy changes(&root, &ClassicRootState::faceChanged);

    root.enterGuestMode();
    // A language change while in guest mode turns guest mode off and shows the login face.
    language.setCurrentLanguage(AppLanguage::russian);
    EXPECT_EQ(changes.last().at(0).value<Face>(), Face::login) << "a guest lands on the login screen";
    EXPECT_FALSE(root.guestMode());

    login();
    const int before = changes.count();
    language.setCurrentLanguage(AppLanguage::uzbek);
    // Logged in, a language change still emits one faceChanged carrying the same fullPanel face,
    // so listeners rebuild it in the new language.
    EXPECT_EQ(changes.count(), before + 1) << "the same face is built anew";
    EXPECT_EQ(changes.last().at(0).value<Face>(), Face::fullPanel);
}

TEST(AppearanceSettings, UnknownOrAbsentValuesMeanSystem)
{
    AppearanceSettings settings;
    // Only the exact lowercase texts "system", "light" and "dark" select a preference; other
    // capitalisation, unknown or empty text and a missing value all mean system.
    const std::pair<std::optional<const char*>, AppearancePreference> cases[] = {
        { std::nullopt, AppearancePreference::system },
        { "system", AppearancePreference::system },
        { "light", AppearancePreference::light },
        { "dark", AppearancePreference::dark },
        { "Dark", AppearancePreference::system },
        { "blue", AppearancePreference::system },
        { "", AppearancePreference::system },
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw.value_or("absent"));
        // The shared store keeps values between rows, so each row writes its text or removes the
        // key to make "absent" real.
        if (raw)
            SettingsStore::shared().setValue(Settings::classicAppearance.key, QString::fromUtf8(*raw));
        else
            SettingsStore::shared().remove(Settings::classicAppearance.key);
        EXPECT_EQ(settings.preference(), expected);
    }
}

TEST(AppearanceSettings, AChoiceIsStoredAndAnnounced)
{
    AppearanceSettings settings;
    QSignalSpy changes(&settings, &AppearanceSettings::changed);
    // Each preference is written through setPreference, read back from the raw store as its
    // rawValue, and announced with the preference as the signal's argument.
    for (const AppearancePreference preference : allAppearances) {
        SCOPED_TRACE(std::string(rawValue(preference)));
        settings.setPreference(preference);
        EXPECT_EQ(SettingsStore::shared()
                      .value(Settings::classicAppearance.key)
                      .value_or(QVariant())
                      .toString()
                      .toStdString(),
            rawValue(preference));
        EXPECT_EQ(settings.preference(), preference);
        EXPECT_EQ(changes.last().at(0).value<AppearancePreference>(), preference);
    }
}

TEST(ClassicAppInfo, VersionAndBuildFallBackUnlessTheBuildGaveText)
{
    struct Case {
        const char* name;
        QVariant entry;
        std::string version;
        std::string build;
    };
    // Only non-empty text replaces the defaults, and then both version and build become that text;
    // an absent entry, a number or empty text fall back to "5.0.0" and "500".
    const Case cases[] = {
        { "absent", QVariant(), "5.0.0", "500" },
        { "a number", QVariant(612), "5.0.0", "500" },
        { "empty text", QVariant(QString()), "5.0.0", "500" },
        { "text", QVariant(QStringLiteral("5.3.1")), "5.3.1", "5.3.1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassicAppInfo::versionFrom(c.entry), c.version);
        EXPECT_EQ(ClassicAppInfo::buildFrom(c.entry), c.build);
    }
    // version() follows the application's version: empty gives the fallback, "6.1.0" passes
    // through, while build() still gives "500" here.
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(ClassicAppInfo::version(), "5.0.0");
    QCoreApplication::setApplicationVersion(QStringLiteral("6.1.0"));
    EXPECT_EQ(ClassicAppInfo::version(), "6.1.0");
    EXPECT_EQ(ClassicAppInfo::build(), "500");
}

} // namespace
} // namespace orvo::test
