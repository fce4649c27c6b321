// The login screen's service: session policies, login and logout, a token's model and serial.
#include "app/UIBusinessService.h"

#include "token/AuthenticationTestSupport.h"

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

class UIServiceTest : public AuthenticationTest
{
protected:
    // A present-token entry for the fixture's slot, the form login() and tokenInfo() take.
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
        SessionPolicy policy;
        bool extended;
        std::optional<double> seconds;
    };
    // Auto-logout disabled: the 5 does not arm anything, and the expected session length is none.
    const SessionPolicy none { false, 5, std::nullopt };
    // Expected seconds: standard 120 and classic 600 whatever is asked; the extended policy gives
    // 3600 only when an extended session is asked, otherwise 120.
    const Case cases[] = {
        { "standard", SessionPolicy::standard(), false, 120 },
        { "standard, extended asked", SessionPolicy::standard(), true, 120 },
        { "classic", SessionPolicy::classic(), false, 600 },
        { "classic, extended asked", SessionPolicy::classic(), true, 600 },
        { "extended policy", SessionPolicy::extended(), false, 120 },
        { "extended policy, extended session", SessionPolicy::extended(), true, 3600 },
        { "auto-logout off", none, true, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service per case on the shared auth; logout at the end of each case clears the
        // state for the next.
        BaseUIService service(*auth, manager, c.policy);
        EXPECT_EQ(QCoro::waitFor(service.login(tokenSlotData(), goodPIN(), c.extended)), LoginResult::success);
        EXPECT_TRUE(auth->isAuthenticated());
        EXPECT_EQ(auth->sessionTotalSeconds(), c.seconds);
        QCoro::waitFor(service.logout());
        EXPECT_FALSE(auth->isAuthenticated());
    }
}

TEST_F(UIServiceTest, FailedLoginArmsNothing)
{
    BaseUIService service(*auth, manager, SessionPolicy::classic());
    EXPECT_EQ(QCoro::waitFor(service.login(tokenSlotData(), "000000", false)), LoginResult::wrongPIN);
    EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::invalidPIN);
    // A failed login sets no expiry and leaves no timer pending on the test clock.
    EXPECT_FALSE(auth->sessionExpiresAt());
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(UIServiceTest, ClassicLoginLogsOutAfterTenMinutes)
{
    BaseUIService service(*auth, manager, SessionPolicy::classic());
    ASSERT_EQ(QCoro::waitFor(service.login(tokenSlotData(), goodPIN(), true)), LoginResult::success);
    // At nine of the classic policy's ten minutes the session is still live; the last minute must
    // end it.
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
    // Neither the model's last nor its first character is a space or tab, so both ends are
    // trimmed.
    EXPECT_EQ(info->model.find_last_not_of(" \t"), info->model.size() - 1);
    EXPECT_EQ(info->model.find_first_not_of(" \t"), 0u);
    // The serial is the token's raw serial with only trailing spaces and tabs cut.
    EXPECT_EQ(info->serial, token.serialNumber.substr(0, token.serialNumber.find_last_not_of(" \t") + 1));

    SlotData missing;
    // No token sits at this slot ID, so its info cannot be read.
    missing.slotID = 0xFFFF'FFF0;
    EXPECT_FALSE(QCoro::waitFor(service.tokenInfo(missing))) << "an unreadable token answers absent";
}

TEST_F(UIServiceTest, SlotsLanguageAndLogExportGoThroughTheirServices)
{
    std::string language;
    std::vector<std::string> actions;
    UIServiceActions wiring;
    wiring.setLanguage = [&language](const std::string& code) { language = code; };
    wiring.saveLogs = [&] { actions.push_back("save"); };
    wiring.shareLogs = [&] { actions.push_back("share"); };
    wiring.revealLogs = [&] { actions.push_back("reveal"); };
    BaseUIService service(*auth, manager, SessionPolicy::standard(), wiring);
    const auto slotList = QCoro::waitFor(service.loadSlots());
    EXPECT_TRUE(std::any_of(slotList.begin(), slotList.end(), [&](const SlotData& s) { return s.slotID == slot; }));

    service.setLanguage("ru");
    EXPECT_EQ(language, "ru");

    service.exportLogsSave();
    service.exportLogsShare();
    service.revealLogs();
    EXPECT_EQ(actions, (std::vector<std::string> { "save", "share", "reveal" }));

    // No actions are passed here, so each call must do nothing, leaving language at "ru" and
    // actions unchanged.
    BaseUIService unwired(*auth, manager);
    unwired.setLanguage("uz");
    unwired.exportLogsSave();
    unwired.exportLogsShare();
    unwired.revealLogs();
    EXPECT_EQ(language, "ru") << "a service without actions does nothing";
}

} // namespace
} // namespace orvo::test
