// The status item hears of every login change through the notification centre.
#include "app/StatusBarManager.h"

#include "token/AuthenticationService.h"
#include "token/TokenMonitorService.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

TEST(StatusBarManager, FollowsTheLoginState)
{
    class NoKeychain : public KeychainService
    {
    };
    // The module path does not exist, so no token can really be logged into.
    PKCS11Manager manager(PKCS11Manager::ModuleSearch { "/nonexistent/module.so", {}, {} });
    NoKeychain keychain;
    AuthenticationService auth(manager, keychain, SessionClock::system());
    // Read by the monitor's slot callback, so each refresh reports the plug state set for the
    // case.
    bool tokenPlugged = false;
    TokenMonitorService monitor([&tokenPlugged] {
        SlotData slot;
        slot.isTokenPresent = tokenPlugged;
        return std::vector<SlotData> { slot };
    });

    StatusBarManager status;
    status.setup(&auth, &monitor);
    QSignalSpy spy(&status, &StatusBarManager::authenticationStateChanged);

    struct Case {
        bool plugged;
        StatusBarManager::Icon icon;
    };
    for (const Case c :
        { Case { false, StatusBarManager::Icon::noToken }, Case { true, StatusBarManager::Icon::tokenPresent } }) {
        tokenPlugged = c.plugged;
        QCoro::waitFor(monitor.refreshTokens());
        QCoro::waitFor(monitor.refreshTokens());
        const int before = spy.count();
        // Logout is announced once per call, with false, even when no one was logged in.
        QCoro::waitFor(auth.logout());
        ASSERT_EQ(spy.count(), before + 1);
        EXPECT_FALSE(spy.last().at(0).toBool());
        // The icon follows the monitor's token state.
        EXPECT_EQ(status.icon(), c.icon);
    }

    QCoro::waitFor(auth.authenticate(0, "123456")); // no module: a failed login is announced too
    EXPECT_FALSE(spy.last().at(0).toBool());
}

} // namespace
} // namespace orvo::test
