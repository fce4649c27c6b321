// The login screen's service: session policies, login and logout, a token's model and serial.
#include "AuthenticationTestSupport.h"
#include "token/UIBusinessService.h"

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

// Overrides only sessionPolicy; its false first field gives the "auto-logout off" case below,
// where login arms no session time even though a minute count is given.
class NoAutoLogoutService : public BaseUIService
{
public:
    using BaseUIService::BaseUIService;
    SessionPolicy sessionPolicy() const override { return { false, 5, std::nullopt }; }
};

class UIServiceTest : public AuthenticationTest
{
protected:
    // A slot record for the fixture's token with only its ID and presence set, which is all the
    // tests here pass to login and tokenInfo.
    SlotData tokenSlotData()
    {
        SlotData data;
        data.slotID = slot;
        data.isTokenPresent = true;
        return data;
    }
};

TEST_F(UIServiceTest, LoginArmsThePolicyMinutes)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<BaseUIService>()> make;
        bool extended;
        std::optional<double> seconds;
    };
    const auto base = [this] { return std::make_unique<BaseUIService>(*auth, manager); };
    const auto classic = [this] { return std::make_unique<ClassicUIService>(*auth, manager); };
    const auto extended = [this] { return std::make_unique<ExtendedUIService>(*auth, manager); };
    const auto none = [this] { return std::make_unique<NoAutoLogoutService>(*auth, manager); };
    // Expected seconds are policy minutes times 60: classic's ten minutes give 600 and the
    // extended session's sixty give 3600. Asking for an extended session under a policy without
    // one keeps the default of 120.
    const Case cases[] = {
        { "standard", base, false, 120 },
        { "standard, extended asked", base, true, 120 },
        { "classic", classic, false, 600 },
        { "classic, extended asked", classic, true, 600 },
        { "extended policy", extended, false, 120 },
        { "extended policy, extended session", extended, true, 3600 },
        { "auto-logout off", none, true, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto service = c.make();
        EXPECT_EQ(QCoro::waitFor(service->login(tokenSlotData(), goodPIN(), c.extended)), LoginResult::success);
        EXPECT_TRUE(auth->isAuthenticated());
        EXPECT_EQ(auth->sessionTotalSeconds(), c.seconds);
        // Logging out between cases lets each case start unauthenticated on the same shared auth
        // object.
        QCoro::waitFor(service->logout());
        EXPECT_FALSE(auth->isAuthenticated());
    }
}

TEST_F(UIServiceTest, FailedLoginArmsNothing)
{
    ClassicUIService service(*auth, manager);
    EXPECT_EQ(QCoro::waitFor(service.login(tokenSlotData(), "000000", false)), LoginResult::authFailed);
    EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::invalidPIN);
    // A wrong PIN leaves no expiry and no timer pending on the test clock.
    EXPECT_FALSE(auth->sessionExpiresAt());
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(UIServiceTest, ClassicLoginLogsOutAfterTenMinutes)
{
    ClassicUIService service(*auth, manager);
    ASSERT_EQ(QCoro::waitFor(service.login(tokenSlotData(), goodPIN(), true)), LoginResult::success);
    // Nine minutes in, the session still holds; the next minute must reach the ten-minute logout.
    clock.advance(9min);
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(advanceUntilLoggedOut(1min));
}

TEST_F(UIServiceTest, TokenModelAndSerialAreTrimmed)
{
    BaseUIService service(*auth, manager);
    const auto info = QCoro::waitFor(service.tokenInfo(tokenSlotData()));
    ASSERT_TRUE(info);
    const TokenInfo token = manager.getTokenInfo(slot);
    EXPECT_FALSE(info->model.empty());
    // The model is checked for blanks at both ends. For the serial only trailing blanks are cut,
    // so "ABC  " is expected as "ABC".
    EXPECT_EQ(info->model.find_last_not_of(" \t"), info->model.size() - 1);
    EXPECT_EQ(info->model.find_first_not_of(" \t"), 0u);
    EXPECT_EQ(info->serial, token.serialNumber.substr(0, token.serialNumber.find_last_not_of(" \t") + 1));

    SlotData missing;
    // A slot ID with no token makes tokenInfo answer empty instead of throwing.
    missing.slotID = 0xFFFF'FFF0;
    EXPECT_FALSE(QCoro::waitFor(service.tokenInfo(missing))) << "an unreadable token answers absent";
}

TEST_F(UIServiceTest, SlotsLanguageAndLogExportGoThroughTheirServices)
{
    BaseUIService service(*auth, manager);
    const auto slotList = QCoro::waitFor(service.loadSlots());
    EXPECT_TRUE(std::any_of(slotList.begin(), slotList.end(), [&](const SlotData& s) { return s.slotID == slot; }));

    std::string language;
    // The setter and the log actions are process-wide, so each is reset with an empty value
    // afterwards, before this test's captured locals go out of scope.
    UIBusinessService::registerLanguageSetter([&language](const std::string& code) { language = code; });
    service.setLanguage("ru");
    EXPECT_EQ(language, "ru");
    UIBusinessService::registerLanguageSetter({});

    std::vector<std::string> actions;
    LogExporting::registerActions({ [&] { actions.push_back("save"); }, [&] { actions.push_back("share"); },
        [&] { actions.push_back("reveal"); } });
    service.exportLogsSave();
    service.exportLogsShare();
    service.revealLogs();
    EXPECT_EQ(actions, (std::vector<std::string> { "save", "share", "reveal" }));
    LogExporting::registerActions({});
}

TEST(UIServiceFactoryTest, MakeGivesNewServicesSharedOne)
{
    // make yields a distinct service on each call, while shared always returns the same instance;
    // both use a ten-minute policy.
    const auto first = UIServiceFactory::make();
    const auto second = UIServiceFactory::make();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(&UIServiceFactory::shared(), &UIServiceFactory::shared());
    EXPECT_EQ(first->sessionPolicy().defaultMinutes, 10);
    EXPECT_EQ(UIServiceFactory::shared().sessionPolicy().minutes(true), 10);
}

} // namespace
} // namespace orvo::test
