// The login session against a SoftHSM2 token: login, logout, auto-logout, weak PINs, the kept
// PIN and the slot list of the login screen.
#include "AuthenticationTestSupport.h"
#include "support/TempDir.h"
#include "token/PCSCService.h"
#include "token/PKCS11Manager.h"
#include "token/PKCS11ModelBuilders.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

// Gives the position of the first `call` in `calls`, or calls.size() when it is absent, so a
// missing call sorts after every recorded one. For example, {"open 3", "logout 3"} and "close 3"
// give 2.
std::size_t indexOf(const std::vector<std::string>& calls, const std::string& call)
{
    return std::size_t(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST_F(AuthenticationTest, LoginPublishesTheSessionAndKeepsThePIN)
{
    int notified = 0;
    // The connection lives only as long as `context`, so the lambda stops running when the test
    // returns and never writes to `notified` after it is gone.
    QObject context;
    QObject::connect(
        auth.get(), &AuthenticationService::authenticationStateChanged, &context, [&notified] { ++notified; });
    login();

    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_FALSE(auth->isLoading());
    EXPECT_FALSE(auth->authenticationError());
    ASSERT_TRUE(auth->currentToken());
    EXPECT_EQ(auth->currentToken()->label, token().label());
    // The private data object can be found only through a session whose token is logged in, so
    // this checks the token itself and not just the service's own flags.
    EXPECT_TRUE(sessionIsLoggedIn());
    EXPECT_FALSE(auth->sessionExpiresAt()) << "a login alone arms no auto-logout";
    EXPECT_EQ(notified, 1);
}

TEST_F(AuthenticationTest, WrongPINFailsWithoutLeavingASession)
{
    // AuthenticationTest's login() only tries the PIN and asserts nothing, so a failed login
    // reaches the checks below.
    login("000000");
    EXPECT_FALSE(auth->isAuthenticated());
    ASSERT_TRUE(auth->authenticationError());
    EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::invalidPIN);
    EXPECT_FALSE(auth->currentSessionID());
    EXPECT_FALSE(auth->currentToken());
    const auto calls = manager.calls();
    ASSERT_GE(calls.size(), 2u);
    // Each call is recorded as "<verb> <handle>", and the first one is "open <handle>". substr(5)
    // drops "open ", so the last call must close the very session the failed login opened. The
    // ASSERT_GE above makes sure front() and back() both exist.
    EXPECT_EQ(calls.back(), "close " + calls.front().substr(5)) << "the strategy closes its failed session";
}

TEST_F(AuthenticationTest, LogoutLogsTheTokenOutBeforeClosingTheSession)
{
    login();
    const std::string session = std::to_string(*auth->currentSessionID());
    // Arms an auto-logout so that clock.pending() can show the logout cancelled it.
    auth->startSessionTimeout(5);
    // Clearing the calls here leaves only the logout's calls, which the exact comparison below
    // needs.
    manager.clearCalls();

    QCoro::waitFor(auth->logout());

    EXPECT_EQ(manager.calls(), (std::vector<std::string> { "logout " + session, "close " + session }));
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(auth->currentSessionID());
    EXPECT_FALSE(auth->currentToken());
    EXPECT_FALSE(auth->sessionExpiresAt());
    EXPECT_FALSE(auth->sessionTotalSeconds());
    EXPECT_EQ(clock.pending(), 0u) << "logout cancels the auto-logout";
}

TEST_F(AuthenticationTest, LogoutWithoutSessionStillClearsAndNotifies)
{
    // With no session, logout still has to emit the state change once and make no token call.
    int notified = 0;
    QObject context;
    QObject::connect(
        auth.get(), &AuthenticationService::authenticationStateChanged, &context, [&notified] { ++notified; });
    QCoro::waitFor(auth->logout());
    EXPECT_TRUE(manager.calls().empty());
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_EQ(notified, 1);
}

// A new login ends the earlier one first; otherwise the token, still logged in, would answer
// CKR_USER_ALREADY_LOGGED_IN and a wrong PIN would pass.
TEST_F(AuthenticationTest, NewLoginEndsTheEarlierOne)
{
    struct Case {
        const char* name;
        std::string secondPIN;
        bool succeeds;
    };
    const Case cases[] = { { "good PIN", goodPIN(), true }, { "wrong PIN", "999999", false } };
    // Each case ends with a logout, so the next case's first login starts with no session.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        login();
        ASSERT_TRUE(auth->isAuthenticated());
        // Armed so that the sessionExpiresAt() check after the second login shows this auto-logout
        // ended with the earlier session.
        auth->startSessionTimeout(5);
        const std::string first = std::to_string(*auth->currentSessionID());
        manager.clearCalls();

        login(c.secondPIN);

        const auto calls = manager.calls();
        const auto loggedOut = indexOf(calls, "logout " + first);
        const auto closed = indexOf(calls, "close " + first);
        // Finds the index of the first "open" call, which is calls.size() when there is none.
        // After clearCalls(), that first "open" can only come from the second login.
        const auto opened = std::size_t(std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.starts_with("open ");
        }) - calls.begin());
        // This check is needed because indexOf returns calls.size() for a missing call: without
        // it, a recorded logout and a missing close would still pass the next check.
        EXPECT_LT(closed, calls.size());
        EXPECT_LT(loggedOut, closed);
        EXPECT_LT(closed, opened) << "the old session goes before the new login";
        EXPECT_EQ(auth->isAuthenticated(), c.succeeds);
        EXPECT_EQ(auth->currentSessionID().has_value(), c.succeeds) << "no stale session after a failed login";
        EXPECT_EQ(auth->currentToken().has_value(), c.succeeds);
        EXPECT_FALSE(auth->sessionExpiresAt()) << "the earlier login's auto-logout ended with it";
        if (c.succeeds) {
            EXPECT_TRUE(sessionIsLoggedIn());
        } else {
            EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::invalidPIN);
        }
        QCoro::waitFor(auth->logout());
    }
}

TEST_F(AuthenticationTest, WeakDefaultPINRequiresAChange)
{
    struct Case {
        std::string pin;
        bool weak;
    };
    const Case cases[] = { { "583920", true }, { "4719305826", true }, { "Strong*1", false } };
    // Changes the PIN through a session of its own, opened on the manager directly. The old PIN
    // has to be the token's current one, or the login throws.
    auto changePIN = [this](const std::string& from, const std::string& to) {
        const auto session = manager.openSession(slot);
        manager.login(session, from);
        manager.changePIN(session, from, to);
        manager.logout(session);
        manager.closeSession(session);
    };
    // `current` always holds the token's actual PIN. It is updated only after a change succeeds,
    // so the next change and the restore start from the right old PIN.
    std::string current = goodPIN();
    // The token is shared by every test of the process: it gets its own PIN back, however this ends.
    struct RestorePIN {
        std::function<void()> restore;
        ~RestorePIN() { restore(); }
    } restorePIN { [&] {
        if (current != goodPIN())
            changePIN(current, goodPIN());
    } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        changePIN(current, c.pin);
        current = c.pin;

        // The PIN must be weak for the first two cases and not for "Strong*1". After logout the
        // flag must be clear again.
        login(c.pin);
        ASSERT_TRUE(auth->isAuthenticated());
        EXPECT_EQ(auth->requiresPINChange(), c.weak);
        QCoro::waitFor(auth->logout());
        EXPECT_FALSE(auth->requiresPINChange());
    }
    // The string has a trailing space, so this checks that the set matches exact strings only.
    EXPECT_FALSE(AuthenticationService::defaultPINs().contains("583920 "));
    EXPECT_EQ(AuthenticationService::defaultPINs().size(), 7u);
}

// Minutes at or below zero arm one minute, and large values stop at maximumSessionMinutes. For
// example, 10 minutes gives 600 seconds, expiring at now + 600 s.
TEST_F(AuthenticationTest, SessionTimeoutArmsAtLeastOneMinute)
{
    struct Case {
        int minutes;
        double seconds;
    };
    const Case cases[] = { { 0, 60 }, { -5, 60 }, { 1, 60 }, { 10, 600 }, { 60, 3600 },
        { 1'000'000, AuthenticationService::maximumSessionMinutes * 60.0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        auth->startSessionTimeout(c.minutes);
        EXPECT_EQ(auth->sessionTotalSeconds(), c.seconds);
        // The clock never moves in this test, so the expiry must equal now plus the total exactly.
        EXPECT_EQ(auth->sessionExpiresAt(), clock.now() + std::chrono::seconds(std::int64_t(c.seconds)));
        // Over six calls, a kept earlier timer would leave two or more entries pending.
        EXPECT_EQ(clock.pending(), 1u) << "a new time-out replaces the pending one";
    }
}

TEST_F(AuthenticationTest, AutoLogoutFiresAfterTheArmedMinutes)
{
    login();
    auth->startSessionTimeout(5);
    // FakeClock's Handle removes its entry when it is destroyed, so this only passes if the
    // service drops the five-minute timer.
    auth->startSessionTimeout(2); // only the second stays pending
    const std::string session = std::to_string(*auth->currentSessionID());

    // Two minutes is 120 s. At 119 s the entry is not yet due, because advance() fires only
    // entries with `at` <= now. The next second reaches 120 s and fires it.
    clock.advance(119s);
    EXPECT_TRUE(auth->isAuthenticated());
    // The fired logout finishes asynchronously. advanceUntilLoggedOut waits for the state change
    // that reports it, and returns false if that never comes.
    ASSERT_TRUE(advanceUntilLoggedOut(1s));
    EXPECT_FALSE(auth->currentSessionID());
    const auto calls = manager.calls();
    EXPECT_LT(indexOf(calls, "logout " + session), indexOf(calls, "close " + session));
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(AuthenticationTest, SlotListForTheLoginScreen)
{
    const auto slotList = QCoro::waitFor(auth->getAvailableSlots());
    const auto found
        = std::find_if(slotList.begin(), slotList.end(), [&](const SlotData& s) { return s.slotID == slot; });
    ASSERT_NE(found, slotList.end());
    EXPECT_TRUE(found->isTokenPresent);
    EXPECT_FALSE(auth->isAuthenticated()) << "listing slots changes no login state";
    // SoftHSM2 always shows a spare slot with an uninitialised token: it has no PIN to log in with.
    bool spareSeen = false;
    for (const SlotData& present : manager.getSlots()) {
        // Skips empty slots and tokens that isUserToken accepts. What is left are spare tokens,
        // and none of these may appear in the login list.
        if (!present.isTokenPresent || isUserToken(manager.getTokenInfo(present.slotID)))
            continue;
        spareSeen = true;
        EXPECT_TRUE(std::none_of(
            slotList.begin(), slotList.end(), [&](const SlotData& s) { return s.slotID == present.slotID; }))
            << "spare slot " << present.slotID << " offered for login";
    }
    // Makes sure the loop above actually checked a spare slot, rather than passing on an empty
    // set.
    EXPECT_TRUE(spareSeen) << "the fixture's module shows no spare slot";
}

// QCoro 0.8's waitFor never returns when the task throws: catch inside a coroutine.
QCoro::Task<std::pair<int, std::string>> slotListingError(AuthenticationService& auth)
{
    // Turns the outcome into a pair: (code, message) for AuthServiceError, (-1, text) for any
    // other std::exception, and (0, "") when the listing succeeds.
    try {
        auto listing = auth.getAvailableSlots();
        co_await std::move(listing);
    } catch (const AuthServiceError& error) {
        co_return std::pair(error.code(), std::string(error.what()));
    } catch (const std::exception& error) {
        co_return std::pair(-1, std::string(error.what()));
    }
    co_return std::pair(0, std::string());
}

// Flags of the token in a slot; none: its record cannot be read.
using TokenFlags = std::map<std::uint64_t, std::optional<std::uint64_t>>;

// A manager whose slot listing answers from the test: a list, or an error.
class ListingManager : public PKCS11Manager
{
public:
    // The module path leads nowhere, and initialize() does nothing, so no real module is loaded.
    // Every answer comes from `answer_` and `tokenFlags`.
    explicit ListingManager(std::function<std::vector<SlotData>()> answer)
        : PKCS11Manager(ModuleSearch { "/nonexistent/module.so", {}, {} })
        , answer_(std::move(answer))
    {
    }
    void initialize() override { }
    std::vector<SlotData> getSlots() override { return answer_(); }
    // Slots not named in `tokenFlags` hold an initialised token; a missing value is a token whose
    // record cannot be read.
    TokenInfo getTokenInfo(CK_SLOT_ID slotID) override
    {
        // A slot absent from the map gives CKF_TOKEN_INITIALIZED. A slot mapped to nullopt throws
        // a device error. A slot mapped to a value gives exactly those flags, so the value 0 means
        // an uninitialised token.
        const auto found = tokenFlags.find(slotID);
        if (found == tokenFlags.end())
            return TokenInfo { .slotID = slotID, .flags = CKF_TOKEN_INITIALIZED };
        if (!found->second)
            throw PKCS11Error::deviceError(CKR_DEVICE_ERROR);
        return TokenInfo { .slotID = slotID, .flags = *found->second };
    }
    TokenFlags tokenFlags;

private:
    std::function<std::vector<SlotData>()> answer_;
};

// Slot 3 carries PIN flags but not CKF_TOKEN_INITIALIZED, so it is dropped. Slot 4 is not in the
// map, so it counts as initialised. Slot 2 has no token, yet it is kept. When nothing is left, the
// listing fails with code 404.
TEST(AuthenticationSlotList, OnlySlotsALoginCanUseAreOffered)
{
    const auto slotAt = [](std::uint64_t id, bool present) {
        return SlotData { .id = "slot_" + std::to_string(id), .slotID = id, .isTokenPresent = present };
    };
    struct Case {
        const char* name;
        std::vector<SlotData> present;
        TokenFlags tokenFlags;
        std::vector<std::uint64_t> offered; // empty: the listing fails as "no tokens"
    };
    const Case cases[] = {
        { "an initialised token is offered", { slotAt(0, true) }, {}, { 0 } },
        { "a spare uninitialised token beside a real one is not", { slotAt(0, true), slotAt(1, true) },
            { { 1, CKF_USER_PIN_COUNT_LOW } }, { 0 } },
        { "other flags do not make a token initialised", { slotAt(3, true), slotAt(4, true) },
            { { 3, CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY } }, { 4 } },
        { "an empty reader stays, as before", { slotAt(2, false), slotAt(5, true) }, {}, { 2, 5 } },
        { "an unreadable token stays, its login says why", { slotAt(6, true) }, { { 6, std::nullopt } }, { 6 } },
        { "only a spare token: no tokens", { slotAt(1, true) }, { { 1, 0 } }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `c` refers to an element of `cases`, which outlives the manager, so capturing it by
        // reference is sound.
        ListingManager manager([&c] { return c.present; });
        manager.tokenFlags = c.tokenFlags;
        FakeClock clock;
        AuthenticationService auth(manager, clock);
        if (c.offered.empty()) {
            EXPECT_EQ(QCoro::waitFor(slotListingError(auth)).first, 404);
            continue;
        }
        const auto listed = QCoro::waitFor(auth.getAvailableSlots());
        std::vector<std::uint64_t> ids;
        for (const SlotData& slot : listed)
            ids.push_back(slot.slotID);
        EXPECT_EQ(ids, c.offered);
    }
}

// "AuthService <code>: <text>", "PKCS11Error <kind>" or "other: <text>", as the caller sees it.
QCoro::Task<std::string> slotListingFailure(AuthenticationService& auth)
{
    // Handlers are tried in order and the first match wins, so this order decides the label a
    // failure gets when its type fits more than one handler.
    try {
        auto listing = auth.getAvailableSlots();
        co_await std::move(listing);
    } catch (const AuthServiceError& error) {
        co_return "AuthService " + std::to_string(error.code()) + ": " + error.what();
    } catch (const PKCS11Error& error) {
        co_return "PKCS11Error " + std::to_string(int(error.kind()));
    } catch (const std::exception& error) {
        co_return std::string("other: ") + error.what();
    }
    co_return "listed";
}

TEST(AuthenticationSlotErrors, ListingFailuresAsTheLoginScreenSeesThem)
{
    struct Case {
        const char* name;
        std::function<std::vector<SlotData>()> answer;
        std::string expected;
        bool pcscService = true; // a PC/SC socket is there
    };
    // Builds an answer that throws its own copy of `error` each time the listing is asked.
    const auto throwing = [](auto error) { return [error]() -> std::vector<SlotData> { throw error; }; };
    // Without the socket the service is stopped or missing, as this machine has it: the text says which.
    const std::string noService = std::string("AuthService 404: ")
        + PCSCService::unreachableText(std::filesystem::exists(PCSCService::daemonPath) ? PCSCService::State::stopped
                                                                                        : PCSCService::State::missing);
    // With the socket present, the first four failures are reworded and the rest pass through.
    // Without it, every failure and every empty list becomes the service text, while a non-empty
    // list still lists.
    const Case cases[] = {
        { "empty list", [] { return std::vector<SlotData> {}; },
            "AuthService 404: No tokens found. Please ensure your Tarvik token is connected." },
        { "no tokens", throwing(PKCS11Error::noTokens()),
            "AuthService 404: No tokens found. Please connect your Tarvik token and click 'Refresh Tokens'." },
        { "no library", throwing(PKCS11Error::libraryNotFound()),
            "AuthService 404: PKCS#11 library not found.\n\nPlease install Harvane TarvikPro driver for Linux:\n"
            "1. Download from Harvane website\n2. Install the driver package\n3. Restart the application\n\n"
            "Alternatively, OpenSC is installed but may need configuration." },
        { "no slots is passed on unchanged", throwing(PKCS11Error::noSlots()),
            "PKCS11Error " + std::to_string(int(PKCS11Error::Kind::noSlots)) },
        { "other errors are passed on unchanged", throwing(std::runtime_error("reader gone")), "other: reader gone" },
        { "a list", [] { return std::vector<SlotData>(1); }, "listed" },
        // Without the PC/SC service a driver fails to start or lists nothing: no token can be
        // reached, and the service is what to mend.
        { "a driver failing without PC/SC", throwing(PKCS11Error::initializationFailed(0x5)), noService, false },
        { "another failure without PC/SC", throwing(std::runtime_error("reader gone")), noService, false },
        { "no tokens without PC/SC", throwing(PKCS11Error::noTokens()), noService, false },
        { "an empty list without PC/SC", [] { return std::vector<SlotData> {}; }, noService, false },
        { "a list without PC/SC", [] { return std::vector<SlotData>(1); }, "listed", false },
    };
    // The service's socket: a bound one, or a name with nothing there.
    TempDir folder("orvo-pcsc");
    // Binding creates the socket file. Each case then points PCSCLITE_CSOCK_NAME either at it or
    // at a name in the same folder with nothing there.
    const auto socketPath = folder / "pcscd.comm";
    const int service = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes keeps the last byte zero from the `{}` initialisation, so
    // sun_path stays terminated even when the path is long.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(service, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Kept so the variable can be put back as it was after the loop.
    const char* before = std::getenv("PCSCLITE_CSOCK_NAME");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PCSCLITE_CSOCK_NAME", (c.pcscService ? socketPath : folder / "missing.comm").c_str(), 1);
        // Checks the setup first: reachable() has to follow the variable before the listing texts
        // can be trusted.
        EXPECT_EQ(PCSCService::reachable(), c.pcscService);
        ListingManager manager(c.answer);
        FakeClock clock;
        AuthenticationService auth(manager, clock);
        EXPECT_EQ(QCoro::waitFor(slotListingFailure(auth)), c.expected);
        EXPECT_FALSE(auth.isAuthenticated());
    }
    if (saved)
        ::setenv("PCSCLITE_CSOCK_NAME", saved->c_str(), 1);
    else
        ::unsetenv("PCSCLITE_CSOCK_NAME");
    ::close(service);
}

// The service's three states, from its socket and its program: running (the socket is there,
// whether or not the program is), stopped (installed, no socket), missing (neither).
TEST(PCSCServiceState, FromTheSocketAndTheProgram)
{
    TempDir folder("orvo-pcsc-state");
    const auto socketPath = folder / "pcscd.comm";
    const int service = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(service, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A script with owner_all permissions, so the owner can execute it. This is the "installed"
    // program of the cases below.
    const auto program = folder / "pcscd";
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // A file that is not a program does not count as the service installed.
    const auto notProgram = folder / "pcscd.txt";
    std::ofstream(notProgram) << "text";
    // Read-only with no execute bit, which the case list expects to count as missing.
    std::filesystem::permissions(notProgram, std::filesystem::perms::owner_read);
    const char* before = std::getenv("PCSCLITE_CSOCK_NAME");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    using PCSCService::State;
    const struct {
        const char* name;
        bool socket;
        std::filesystem::path daemon;
        State expected;
    } cases[] = {
        { "socket and program", true, program, State::running },
        { "socket, no program", true, folder / "absent", State::running },
        { "program, no socket", false, program, State::stopped },
        { "nothing", false, folder / "absent", State::missing },
        { "a file that is not a program", false, notProgram, State::missing },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PCSCLITE_CSOCK_NAME", (c.socket ? socketPath : folder / "missing.comm").c_str(), 1);
        // state() takes the program's path, so each case chooses its own program while the socket
        // comes from the environment.
        const State state = PCSCService::state(c.daemon);
        EXPECT_EQ(state, c.expected);
        // Running says nothing (no token is a state of the window); the others say what to do.
        const char* said = PCSCService::unreachableText(state);
        switch (state) {
        case State::running:
            EXPECT_EQ(said, nullptr);
            break;
        case State::stopped:
            ASSERT_TRUE(said);
            EXPECT_NE(std::string_view(said).find("systemctl enable --now pcscd.socket"), std::string_view::npos);
            break;
        case State::missing:
            ASSERT_TRUE(said);
            EXPECT_NE(std::string_view(said).find("apt install pcscd"), std::string_view::npos);
            break;
        }
    }
    if (saved)
        ::setenv("PCSCLITE_CSOCK_NAME", saved->c_str(), 1);
    else
        ::unsetenv("PCSCLITE_CSOCK_NAME");
    ::close(service);
}

// A real manager whose module does not exist. Listing must still come back as code 404 and not as
// a raw PKCS11Error.
TEST(AuthenticationSlotErrors, NoModuleBecomesAnAuthServiceError)
{
    PKCS11Manager manager(PKCS11Manager::ModuleSearch { "/nonexistent/module.so", {}, {} });
    FakeClock clock;
    AuthenticationService auth(manager, clock);
    const auto [code, text] = QCoro::waitFor(slotListingError(auth));
    EXPECT_EQ(code, 404) << text;
    // Either text passes, since both are ones the listing test above expects: one for an empty
    // list and one for a missing library.
    const bool known = text == "No tokens found. Please ensure your Tarvik token is connected."
        || text.starts_with("PKCS#11 library not found.\n\nPlease install");
    EXPECT_TRUE(known) << text;
}

} // namespace
} // namespace orvo::test
