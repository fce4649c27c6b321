// PKCS11Manager in PKCS#15 mode over the fake OpenSC card library: the choice of the mode, slots,
// sessions, the user PIN, logout, the certificate and key objects and their handles, signatures,
// and how card errors reach the token layer and the login.
#include "FakeOpenSCSupport.h"
#include "core/Log.h"
#include "support/BuildLocations.h"
#include "token/LoginStrategy.h"

#include <atomic>
#include <map>
#include <thread>

namespace orvo::test
{
namespace
{

using ErrorKind = PKCS11Error::Kind;

// The lines live in a function-local static so that keepLine, a plain function usable as the log's
// test sink, and logged share them. The test that uses them clears them per case.
std::vector<std::string>& logLines()
{
    static std::vector<std::string> lines;
    return lines;
}

// Stores each log line whole, so logged can match it exactly.
void keepLine(std::string_view line)
{
    logLines().emplace_back(line);
}

// Only a whole-line match counts; a line that merely contains the text is not enough.
bool logged(const std::string& line)
{
    return std::find(logLines().begin(), logLines().end(), line) != logLines().end();
}

// Copies the bytes into a string one for one, so text attributes such as labels compare as
// strings.
std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

using PKCS15Direct = FakeOpenSCTest;

// Each case rebuilds the fake and the module search. A candidate that is not a module is passed
// over, a module that loads wins, and a missing or refused card library ends in libraryNotFound,
// with the real reason only in the log.
TEST_F(PKCS15Direct, ChosenAfterEveryModuleCandidate)
{
    struct Case {
        const char* name;
        std::function<void(PKCS11Manager::ModuleSearch&, FakeOpenSCState&)> prepare;
        std::optional<DriverMode> mode; // none: libraryNotFound
        std::string logLine;
    };
    const std::vector<Case> cases = {
        { "only the card library", [](auto&, auto&) {}, DriverMode::pkcs15Direct,
            "✅ Using PKCS#15 direct mode via libopensc" },
        { "a file that is no module first", [](auto& search, auto&) { search.vendorPaths = { "/etc/passwd" }; },
            DriverMode::pkcs15Direct, "✅ Using PKCS#15 direct mode via libopensc" },
        { "a module that loads", [](auto& search, auto&) { search.overridePath = ORVO_SCRIPTED_MODULE_PATH; },
            DriverMode::direct64bit, std::string("✅ Using configured PKCS#11 module: ") + ORVO_SCRIPTED_MODULE_PATH },
        { "no card library", [](auto& search, auto&) { search.openscLibraryPaths = { "/nonexistent/libopensc.so.8" }; },
            std::nullopt, "⚠️ PKCS#15 direct mode failed: libopensc not available" },
        { "a release of unknown layout", [](auto&, auto& library) { library.version = "0.24.0"; }, std::nullopt,
            "⚠️ PKCS#15 direct mode failed: Unsupported OpenSC version: 0.24.0" },
        { "the context refused", [](auto&, auto& library) { library.establishStatus = -1101; }, std::nullopt,
            "⚠️ PKCS#15 direct mode failed: Failed to create OpenSC context: -1101" },
    };
    // The sink collects log lines for the checks below and is removed after the loop, so later
    // tests don't write into the static list.
    Log::setTestSink(keepLine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logLines().clear();
        fake = resetFakeOpenSC();
        fake->readers = fixtureReaders();
        auto search = librarySearch();
        c.prepare(search, *fake);
        PKCS11Manager chosen(search);
        if (c.mode) {
            chosen.initialize();
            EXPECT_EQ(chosen.driverMode(), *c.mode);
            // A card context stays open only in PKCS#15 mode; when a module is chosen, no card
            // context is left.
            EXPECT_EQ(fake->liveContexts, *c.mode == DriverMode::pkcs15Direct ? 1 : 0);
        } else {
            // Every card-library failure reaches the caller as the same libraryNotFound error;
            // only the log line tells them apart.
            EXPECT_EQ(expectPKCS11Error([&] { chosen.initialize(); }, ErrorKind::libraryNotFound).what(),
                std::string("PKCS#11 library not found. Please install the Tarvik driver."));
            EXPECT_FALSE(chosen.isInitialized());
            EXPECT_EQ(fake->liveContexts, 0);
        }
        EXPECT_TRUE(logged(c.logLine));
        // finalize runs after both outcomes, including a failed initialize.
        chosen.finalize();
    }
    Log::setTestSink(nullptr);
}

TEST_F(PKCS15Direct, SlotsAreReaders)
{
    struct Expected {
        std::string description;
        bool hasCard;
    };
    const std::vector<Expected> expected = {
        { "Empty Reader", false },
        { "Card Reader", true },
        { "Unknown Reader 2", true },
    };
    // Slots are the readers in order, and each slot ID is the reader's index.
    const auto slotList = manager().getSlots();
    ASSERT_EQ(slotList.size(), expected.size());
    for (std::size_t i = 0; i < slotList.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slotList[i].id, "slot_" + std::to_string(i));
        EXPECT_EQ(slotList[i].slotID, i);
        EXPECT_EQ(slotList[i].description, expected[i].description);
        EXPECT_EQ(slotList[i].manufacturerID, "OpenSC");
        // Every slot is a removable hardware slot; CKF_TOKEN_PRESENT is added only where the
        // reader holds a card.
        EXPECT_EQ(
            slotList[i].flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (expected[i].hasCard ? CKF_TOKEN_PRESENT : 0));
        EXPECT_EQ(slotList[i].isTokenPresent, expected[i].hasCard);
        // A reader has no version to report, so both versions read "N/A".
        EXPECT_EQ(slotList[i].hardwareVersion, "N/A");
        EXPECT_EQ(slotList[i].firmwareVersion, "N/A");
    }
    fake->readers[1].card.reset();
    EXPECT_FALSE(manager().getSlots()[1].isTokenPresent) << "card presence is asked at every listing";
}

TEST_F(PKCS15Direct, NoReadersNoSlots)
{
    // With no readers, the slot list is empty rather than an error, but asking for a token still
    // fails.
    fake->readers.clear();
    EXPECT_TRUE(manager().getSlots().empty());
    EXPECT_EQ(expectPKCS11Error([&] { manager().getTokenInfo(0); }, ErrorKind::unknown).message(),
        "No smart card readers found");
}

TEST_F(PKCS15Direct, TokenIsLoggedInOnlyOnceItsPINWasVerified)
{
    // The names are the card's token information; a card that leaves one out has it empty, and the
    // serial keeps a long one's last 16 characters, as OpenSC's own module does.
    struct Names {
        std::string label, manufacturer, model, serial;
    };
    // Reader 2's card reports no label or manufacturer, so those come back empty. Slot 1's serial
    // is exactly 16 characters.
    const std::map<CK_SLOT_ID, Names> names = {
        { 1, { "Holder One", "Card Maker", "PKCS#15", "000058bd002c19b5" } },
        { 2, { "", "", "PKCS#15 emulated", "0102" } },
    };
    // Checks one slot's token against its expected names. The id carries "pkcs15" and the slot
    // number, and being logged in goes with user type user.
    const auto check = [&](CK_SLOT_ID slot, bool loggedIn) {
        const TokenInfo token = manager().getTokenInfo(slot);
        EXPECT_EQ(token.id, "token_pkcs15_" + std::to_string(slot));
        EXPECT_EQ(token.label, names.at(slot).label);
        EXPECT_EQ(token.manufacturer, names.at(slot).manufacturer);
        EXPECT_EQ(token.model, names.at(slot).model);
        EXPECT_EQ(token.serialNumber, names.at(slot).serial);
        EXPECT_EQ(token.firmwareVersion, "N/A");
        EXPECT_EQ(token.tokenState, TokenInfo::TokenState::connected);
        EXPECT_EQ(token.isLoggedIn, loggedIn);
        EXPECT_EQ(token.userType, loggedIn ? TokenInfo::UserType::user : TokenInfo::UserType::unknown);
    };
    check(1, false);
    // Opening a session does not log in: the token and the session stay public until a PIN is
    // verified.
    const CK_SESSION_HANDLE session = manager().openSession(1);
    check(1, false);
    EXPECT_EQ(manager().sessionState(session), CKS_RO_PUBLIC_SESSION);
    manager().login(session, "1234");
    check(1, true);
    // The verified PIN belongs to slot 1's card only, so slot 2 stays logged out.
    check(2, false);
    EXPECT_EQ(manager().sessionState(session), CKS_RO_USER_FUNCTIONS);
    // logout returns both the token and the session to the public state.
    manager().logout(session);
    check(1, false);
    EXPECT_EQ(manager().sessionState(session), CKS_RO_PUBLIC_SESSION);

    // Reader 0 holds no card, so getting the token info fails with OpenSC's text carried as an
    // unknown error.
    EXPECT_EQ(expectPKCS11Error([&] { manager().getTokenInfo(0); }, ErrorKind::unknown).message(),
        "No card present in reader");
    // 1 << 32 is one past the largest 32-bit reader index. It is refused as an invalid slot
    // instead of being cut down to reader 0, which would have given the no-card error.
    EXPECT_EQ(expectPKCS11Error([&] { manager().getTokenInfo(1ull << 32); }, ErrorKind::sessionFailed).code(),
        CKR_SLOT_ID_INVALID);
    manager().closeSession(session);
}

// A card pulled out and put back between two listings lost its verified PIN: the sessions of its
// connection end, and the next session connects afresh.
TEST_F(PKCS15Direct, ACardThatChangedEndsItsSessions)
{
    const CK_SESSION_HANDLE session = manager().openSession(1);
    manager().login(session, "1234");
    // A listing in which nothing changed leaves the logged-in session as it was.
    manager().getSlots();
    EXPECT_EQ(manager().sessionState(session), CKS_RO_USER_FUNCTIONS) << "nothing changed yet";
    // The card in reader 1 is flagged as changed. The next listing still sees a card present, but
    // it ends every session on that connection and disconnects the card.
    cardIn(1).changed = true;
    EXPECT_TRUE(manager().getSlots()[1].isTokenPresent);
    EXPECT_EQ(expectPKCS11Error([&] { manager().sessionState(session); }, ErrorKind::sessionFailed).code(),
        CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(fake->liveCards, 0);
    // A new session connects afresh and starts public.
    const CK_SESSION_HANDLE again = manager().openSession(1);
    EXPECT_EQ(manager().sessionState(again), CKS_RO_PUBLIC_SESSION);
    manager().closeSession(again);
    // Closing the ended handle is refused as well, not ignored.
    EXPECT_EQ(expectPKCS11Error([&] { manager().closeSession(session); }, ErrorKind::sessionFailed).code(),
        CKR_SESSION_HANDLE_INVALID);
}

TEST_F(PKCS15Direct, OpenSessionFailures)
{
    struct Case {
        const char* name;
        CK_SLOT_ID slot;
        std::function<void(FakeOpenSCState&)> prepare;
        ErrorKind kind;
        std::string message; // of unknown
        CK_RV code; // of sessionFailed
    };
    const std::vector<Case> cases = {
        { "reader without a card", 0, [](auto&) {}, ErrorKind::unknown, "No card present in reader", 0 },
        { "no such reader", 3, [](auto&) {}, ErrorKind::unknown, "No smart card readers found", 0 },
        { "no reader index", 1ull << 32, [](auto&) {}, ErrorKind::sessionFailed, "", CKR_SLOT_ID_INVALID },
        { "connection refused", 1, [](auto& f) { f.connectStatus = -1105; }, ErrorKind::unknown,
            "Failed to connect to card: -1105", 0 },
        { "no PKCS#15 structure", 1, [](auto& f) { f.bindStatus = -1201; }, ErrorKind::unknown,
            "Failed to bind PKCS#15: -1201", 0 },
    };
    // The fake is not reset between cases, so the statuses a prepare step sets are put back to 0
    // at the end of each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(*fake);
        // Card errors come back as unknown errors carrying OpenSC's text, except an index that
        // does not fit a reader, which gives an invalid-slot code.
        const PKCS11Error error = expectPKCS11Error([&] { manager().openSession(c.slot); }, c.kind);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.code(), c.code);
        // A failed bind still releases the card it connected.
        EXPECT_EQ(fake->liveCards, 0) << "no card stays connected without a session";
        fake->connectStatus = fake->bindStatus = 0;
    }
}

TEST_F(PKCS15Direct, SessionsShareTheCardConnection)
{
    const CK_SESSION_HANDLE first = manager().openSession(1);
    const CK_SESSION_HANDLE second = manager().openSession(1);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    // Two sessions on one slot share one card connection, so sc_connect_card is counted once.
    EXPECT_EQ(fake->count("sc_connect_card"), 1);
    manager().verifyPIN(first, "1234");
    // verifyPIN through the first session marks the second session as logged in too.
    EXPECT_EQ(manager().sessionState(second), CKS_RO_USER_FUNCTIONS) << "the login is the card's";

    manager().closeSession(first);
    // The connection lives as long as any session on it does: closing the first session keeps the
    // card, and closing the last one disconnects it.
    EXPECT_EQ(fake->liveCards, 1) << "the second session still uses the card";
    EXPECT_EQ(manager().sessionState(second), CKS_RO_USER_FUNCTIONS);
    manager().closeSession(second);
    EXPECT_EQ(fake->liveCards, 0) << "the last session takes the card with it";
    // A closed handle is refused on a second close.
    EXPECT_EQ(expectPKCS11Error([&] { manager().closeSession(second); }, ErrorKind::sessionFailed).code(),
        CKR_SESSION_HANDLE_INVALID);

    // A fresh connection starts without a verified PIN, whatever the card kept.
    const CK_SESSION_HANDLE again = manager().openSession(1);
    // The reopened connection starts public even though the card earlier had a verified PIN.
    EXPECT_EQ(manager().sessionState(again), CKS_RO_PUBLIC_SESSION);
    EXPECT_FALSE(manager().getTokenInfo(1).isLoggedIn);

    // Moving the one connection to another reader ends the sessions on the first.
    const CK_SESSION_HANDLE elsewhere = manager().openSession(2);
    // Only one card connection exists at a time. Opening reader 2 disconnects reader 1 and ends
    // its session, leaving one card live.
    EXPECT_EQ(expectPKCS11Error([&] { manager().sessionState(again); }, ErrorKind::sessionFailed).code(),
        CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(fake->liveCards, 1);
    EXPECT_EQ(expectPKCS11Error([&] { manager().closeSession(again); }, ErrorKind::sessionFailed).code(),
        CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(fake->liveCards, 1) << "closing an ended session leaves the live card alone";
    manager().closeSession(elsewhere);
}

TEST_F(PKCS15Direct, UnknownAndEndedSessionsAreRefused)
{
    const CK_SESSION_HANDLE ended = manager().openSession(1);
    const CK_SESSION_HANDLE live = manager().openSession(2);
    // Every call that takes a session handle is tried on each bad handle.
    const std::vector<std::pair<const char*, std::function<void(CK_SESSION_HANDLE)>>> calls = {
        { "sessionState", [&](CK_SESSION_HANDLE s) { manager().sessionState(s); } },
        { "login", [&](CK_SESSION_HANDLE s) { manager().login(s, "1234"); } },
        { "verifyPIN", [&](CK_SESSION_HANDLE s) { manager().verifyPIN(s, "1234"); } },
        { "logout", [&](CK_SESSION_HANDLE s) { manager().logout(s); } },
        { "findObjects", [&](CK_SESSION_HANDLE s) { manager().findObjects(s, {}); } },
        { "getObjectAttributes", [&](CK_SESSION_HANDLE s) { manager().getObjectAttributes(s, 1, { CKA_VALUE }); } },
    };
    // Handle 0, the never-issued 999, and a session ended when the connection moved to reader 2
    // are all refused with CKR_SESSION_HANDLE_INVALID.
    for (const CK_SESSION_HANDLE handle : { CK_SESSION_HANDLE { 0 }, CK_SESSION_HANDLE { 999 }, ended }) {
        for (const auto& entry : calls) {
            SCOPED_TRACE(std::string(entry.first) + " on " + std::to_string(handle));
            EXPECT_EQ(expectPKCS11Error([&] { entry.second(handle); }, ErrorKind::sessionFailed).code(),
                CKR_SESSION_HANDLE_INVALID);
        }
    }
    EXPECT_EQ(fake->count("sc_pkcs15_verify_pin"), 0) << "no PIN reached a card";
    manager().closeSession(live);
}

TEST_F(PKCS15Direct, PINChecksUseTheUserPIN)
{
    // The fixture card's third PIN object is the one labelled "User PIN", and it takes "1234".
    const std::vector<FakePIN> soPukUser = fixtureReaders()[1].card->pins;
    struct Case {
        const char* name;
        std::vector<FakePIN> pins;
        std::function<void(FakeOpenSCState&)> prepare;
        std::string pin;
        std::optional<CK_RV> loginCode; // none: accepted
        std::string unknownMessage; // when the failure is no PIN verdict
        std::string presentedTo; // the PIN object given the PIN; empty: the card was not asked
    };
    // With no tries left this PIN is blocked, so the card answers with a locked status.
    FakePIN blocked { "User PIN", "1234" };
    blocked.triesLeft = 0;
    // A biometric authentication object has no PIN value and must be passed over.
    FakePIN biometric { "Finger", "" };
    biometric.authType = fakeAuthTypeBiometric;
    // The user PIN is picked by kind, not by position. The SO PIN and PUK are never presented, so
    // the SO PIN's value is simply wrong. A global PIN beats a local one listed first, and the
    // biometric object is skipped. An empty PIN is refused before the card is asked. With no user
    // PIN at all, the login fails as object not found.
    const std::vector<Case> cases = {
        { "right PIN", soPukUser, {}, "1234", std::nullopt, "", "User PIN" },
        { "wrong PIN", soPukUser, {}, "0000", CKR_PIN_INCORRECT, "", "User PIN" },
        { "the SO PIN's value", soPukUser, {}, "87654321", CKR_PIN_INCORRECT, "", "User PIN" },
        { "blocked PIN", { soPukUser[0], blocked }, {}, "1234", CKR_PIN_LOCKED, "", "User PIN" },
        { "other card status", soPukUser, [](auto& f) { f.verifyStatus = -1211; }, "1234",
            static_cast<CK_RV>(std::int64_t { -1211 }), "", "User PIN" },
        { "empty PIN", soPukUser, {}, "", CKR_PIN_LEN_RANGE, "", "" },
        { "a global PIN before a local one",
            { { "Local PIN", "1111", fakePINInitialized | fakePINLocal }, { "Global PIN", "2222" } }, {}, "2222",
            std::nullopt, "", "Global PIN" },
        { "a biometric object is no PIN", { biometric, soPukUser[2] }, {}, "1234", std::nullopt, "", "User PIN" },
        { "only SO PIN and PUK", { soPukUser[0], soPukUser[1] }, {}, "1234", std::nullopt, "PKCS#15 object not found",
            "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, because the last status and the presented label would otherwise carry
        // over.
        fake->verifyStatus = 0;
        fake->lastPINLabel.clear();
        cardIn(1).pins = c.pins;
        if (c.prepare)
            c.prepare(*fake);
        const CK_SESSION_HANDLE session = manager().openSession(1);
        // Accepted means that neither a PIN code nor an unknown message is expected.
        const bool accepted = !c.loginCode && c.unknownMessage.empty();
        if (accepted) {
            EXPECT_NO_THROW(manager().verifyPIN(session, c.pin));
        } else if (c.loginCode) {
            // A card status without a name comes back as the CK_RV with the same bits, so -1211
            // arrives as 2^64 − 1211.
            EXPECT_EQ(expectPKCS11Error([&] { manager().verifyPIN(session, c.pin); }, ErrorKind::loginFailed).code(),
                *c.loginCode);
        } else {
            // The no-user-PIN case goes through login and surfaces as unknown, with the card
            // layer's text.
            EXPECT_EQ(expectPKCS11Error([&] { manager().login(session, c.pin); }, ErrorKind::unknown).message(),
                c.unknownMessage);
        }
        // An empty presentedTo means that no PIN object was given the PIN.
        EXPECT_EQ(fake->lastPINLabel, c.presentedTo);
        EXPECT_EQ(manager().sessionState(session), accepted ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
        // Only an accepted PIN marks the token as logged in; every refusal leaves the session
        // public.
        EXPECT_EQ(manager().getTokenInfo(1).isLoggedIn, accepted);
        manager().closeSession(session);
    }

    // The PIN reaches the card as its UTF-8 bytes.
    cardIn(1).pins = { { "User PIN", "пин" } };
    const CK_SESSION_HANDLE session = manager().openSession(1);
    manager().verifyPIN(session, "пин");
    EXPECT_EQ(fake->lastPIN, (FakeBytes { 0xD0, 0xBF, 0xD0, 0xB8, 0xD0, 0xBD }));
    manager().closeSession(session);
}

TEST_F(PKCS15Direct, LoginStrategyTellsCardErrorsApart)
{
    using AuthKind = AuthenticationError::Kind;
    struct Case {
        const char* name;
        CK_SLOT_ID slot;
        std::string pin;
        std::function<void(FakeOpenSCState&)> prepare;
        std::optional<AuthKind> kind; // none: success
        std::string description;
    };
    const std::vector<Case> cases = {
        { "right PIN", 1, "1234", {}, std::nullopt, "" },
        { "wrong PIN", 1, "0000", {}, AuthKind::invalidPIN, "" },
        { "blocked PIN", 1, "1234", [](auto& f) { f.readers[1].card->pins[2].triesLeft = 0; }, AuthKind::pinLocked,
            "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it." },
        { "no card", 0, "1234", {}, AuthKind::sessionError, "Unknown error: No card present in reader" },
    };
    // The strategy drives the fixture's manager through a whole login: session, PIN and token
    // info.
    TarvikLoginStrategy strategy(manager());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Readers are restored per case, because the blocked case changes the third PIN object of
        // reader 1.
        fake->readers = fixtureReaders();
        if (c.prepare)
            c.prepare(*fake);
        const AuthenticationResult result = strategy.authenticate({ c.slot, c.pin });
        EXPECT_EQ(result.success, !c.kind);
        if (c.kind) {
            ASSERT_TRUE(result.error);
            // A blocked card PIN becomes pinLocked, and an absent card becomes a session error
            // wrapping the unknown card text.
            EXPECT_EQ(result.error->kind(), *c.kind);
            if (!c.description.empty()) {
                EXPECT_EQ(result.error->message(), c.description);
            }
            // A failed login closes the session it opened, so no card stays connected.
            EXPECT_EQ(fake->liveCards, 0) << "the failed login's session is closed";
        } else {
            // On success, the strategy hands over the open session, which the caller must close.
            ASSERT_TRUE(result.token && result.sessionID);
            EXPECT_TRUE(result.token->isLoggedIn);
            manager().closeSession(*result.sessionID);
        }
    }
}

TEST_F(PKCS15Direct, LogoutEndsTheVerifiedState)
{
    struct Case {
        const char* name;
        int logoutStatus;
        int resetStatus;
        const char* ending; // the call that ended the card's verified state
        bool sessionSurvives;
        bool handlesSurvive;
    };
    // Logout tries sc_logout first, falls back to sc_reset when that fails, and disconnects only
    // when both fail.
    const std::vector<Case> cases = {
        { "the card logs out", 0, 0, "sc_logout", true, true },
        { "no logout, so a reset", -1408, 0, "sc_reset", true, false },
        { "no logout and no reset, so a disconnect", -1408, -1105, "sc_disconnect_card", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cardIn(1).logoutStatus = c.logoutStatus;
        cardIn(1).resetStatus = c.resetStatus;
        const CK_SESSION_HANDLE session = manager().openSession(1);
        manager().login(session, "1234");
        const CK_OBJECT_HANDLE handle = manager().findObjects(session, {}).at(0);
        // The login must have left a PIN verified on the card before logout is tried.
        ASSERT_EQ(cardIn(1).verifiedPIN, 2);
        // The call log is cleared so the counts below see only the logout's calls.
        fake->calls.clear();

        manager().logout(session);
        EXPECT_EQ(fake->count("sc_pkcs15_pincache_clear"), 1) << "OpenSC forgets the PIN it cached";
        EXPECT_EQ(fake->count(c.ending), 1);
        // After sc_logout or sc_reset, the card's verified PIN is gone but the connection and the
        // session remain, now public.
        if (c.sessionSurvives) {
            EXPECT_EQ(cardIn(1).verifiedPIN, -1);
            EXPECT_EQ(manager().sessionState(session), CKS_RO_PUBLIC_SESSION);
            EXPECT_FALSE(manager().getTokenInfo(1).isLoggedIn);
            // A logout keeps the PKCS#15 binding and its object handles. A reset brings a new
            // binding, so the old handle is unknown while a fresh search answers.
            if (c.handlesSurvive) {
                EXPECT_FALSE(manager().getObjectAttributes(session, handle, { CKA_VALUE }).empty());
            } else {
                expectPKCS11Error(
                    [&] { manager().getObjectAttributes(session, handle, { CKA_VALUE }); }, ErrorKind::objectNotFound);
                EXPECT_EQ(manager().findObjects(session, {}).size(), 2u) << "the new binding answers";
            }
            manager().closeSession(session);
        } else {
            // The disconnect takes the card with it and ends every session on it.
            EXPECT_EQ(fake->liveCards, 0);
            EXPECT_EQ(expectPKCS11Error([&] { manager().sessionState(session); }, ErrorKind::sessionFailed).code(),
                CKR_SESSION_HANDLE_INVALID);
            EXPECT_FALSE(manager().getTokenInfo(1).isLoggedIn);
        }
    }

    fake->readers = fixtureReaders();
    const CK_SESSION_HANDLE session = manager().openSession(1);
    EXPECT_NO_THROW(manager().logout(session)) << "logging out without a login succeeds";
    manager().closeSession(session);
}

TEST_F(PKCS15Direct, ObjectSearchHonoursTheTemplate)
{
    const CK_SESSION_HANDLE session = manager().openSession(1);
    // A search with an empty template finds every object, here the card's two certificates, in a
    // fixed order: signing, then encryption.
    const auto all = manager().findObjects(session, {});
    ASSERT_EQ(all.size(), 2u);
    const CK_OBJECT_HANDLE signing = all[0];
    const CK_OBJECT_HANDLE encryption = all[1];
    EXPECT_NE(signing, 0u);
    EXPECT_NE(encryption, 0u);

    using A = PKCS11Attribute;
    const FakeBytes encryptionDER = der(0xA2, 60);
    struct Case {
        const char* name;
        PKCS11Template search;
        std::vector<CK_OBJECT_HANDLE> found;
    };
    // Every attribute in the template must match. Labels compare exactly, so "Signing " with a
    // trailing blank finds nothing. CKA_PRIVATE false finds only the public signing certificate.
    // CKA_VALUE compares the whole DER. An attribute that no certificate carries matches none.
    const std::vector<Case> cases = {
        { "certificates", { A::ulong(CKA_CLASS, CKO_CERTIFICATE) }, { signing, encryption } },
        { "data objects", { A::ulong(CKA_CLASS, CKO_DATA) }, {} },
        { "private keys", { A::ulong(CKA_CLASS, CKO_PRIVATE_KEY) }, {} },
        { "by label", { A::ulong(CKA_CLASS, CKO_CERTIFICATE), A::text(CKA_LABEL, "Encryption") }, { encryption } },
        { "a label of none", { A::text(CKA_LABEL, "Signing ") }, {} },
        { "by id", { { CKA_ID, Bytes { 0x01 } } }, { signing } },
        { "X.509 certificates", { A::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509) }, { signing, encryption } },
        { "token objects", { A::boolean(CKA_TOKEN, true) }, { signing, encryption } },
        { "public objects", { A::boolean(CKA_PRIVATE, false) }, { signing } },
        { "by value", { { CKA_VALUE, Bytes(encryptionDER.begin(), encryptionDER.end()) } }, { encryption } },
        { "an attribute no certificate has", { { CKA_MODULUS, Bytes { 1 } } }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager().findObjects(session, c.search), c.found);
    }
    // The third argument caps the number of handles returned.
    EXPECT_EQ(manager().findObjects(session, {}, 1), (std::vector<CK_OBJECT_HANDLE> { signing }));
    EXPECT_EQ(manager().findObjects(session, {}), all) << "an object keeps its handle within its binding";
    EXPECT_FALSE(manager().findDataObject(session, "Signing")) << "a certificate is no data object";
    EXPECT_EQ(fake->liveCertificates, 0) << "every certificate read for a search is freed";
    manager().closeSession(session);
}

TEST_F(PKCS15Direct, CertificateAttributes)
{
    const CK_SESSION_HANDLE session = manager().openSession(1);
    const auto handles = manager().findObjects(session, {});
    ASSERT_EQ(handles.size(), 2u);
    const std::vector<CK_ATTRIBUTE_TYPE> asked
        = { CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_MODULUS };

    // ulong attributes use the eight-byte encoding, booleans a single CK_TRUE byte, the label and
    // id the card's own bytes, and the value the certificate's DER.
    const auto encryption = manager().getObjectAttributes(session, handles[1], asked);
    EXPECT_EQ(encryption.at(CKA_CLASS), PKCS11Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE).value);
    EXPECT_EQ(encryption.at(CKA_CERTIFICATE_TYPE), PKCS11Attribute::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).value);
    EXPECT_EQ(encryption.at(CKA_TOKEN), Bytes { CK_TRUE });
    EXPECT_EQ(encryption.at(CKA_PRIVATE), Bytes { CK_TRUE });
    EXPECT_EQ(text(encryption.at(CKA_LABEL)), "Encryption");
    EXPECT_EQ(encryption.at(CKA_ID), (Bytes { 0x02, 0x02 }));
    const FakeBytes encryptionDER = der(0xA2, 60);
    EXPECT_EQ(encryption.at(CKA_VALUE), Bytes(encryptionDER.begin(), encryptionDER.end()));
    // An attribute the object lacks is left out of the map, not returned empty.
    EXPECT_FALSE(encryption.count(CKA_MODULUS));
    EXPECT_EQ(fake->lastPrivateObject, 1) << "a private certificate is read as one";

    const auto signing = manager().getObjectAttributes(session, handles[0], { CKA_VALUE, CKA_LABEL });
    EXPECT_EQ(signing.size(), 2u) << "only what was asked";
    EXPECT_EQ(text(signing.at(CKA_LABEL)), "Signing");
    EXPECT_EQ(fake->lastPrivateObject, 0);
    EXPECT_EQ(fake->liveCertificates, 0);
    manager().closeSession(session);
}

TEST_F(PKCS15Direct, CertificateHandlesBelongToTheirBinding)
{
    CK_SESSION_HANDLE session = manager().openSession(1);
    // A handle from the first binding, kept after its session was closed.
    const CK_OBJECT_HANDLE earlier = manager().findObjects(session, {}).at(0);
    manager().closeSession(session);
    session = manager().openSession(1);
    const auto current = manager().findObjects(session, {});
    EXPECT_EQ(std::find(current.begin(), current.end(), earlier), current.end())
        << "handles are never reused across bindings";

    const CK_SESSION_HANDLE other = manager().openSession(2);
    // A handle from reader 2's card, whose binding is gone once its session closes and reader 1 is
    // connected again.
    const CK_OBJECT_HANDLE otherCard = manager().findObjects(other, {}).at(0);
    manager().closeSession(other);
    session = manager().openSession(1);

    // Zero, a never-issued number, a handle from an older binding and one from another card are
    // all unknown to the current binding.
    for (const CK_OBJECT_HANDLE handle : { CK_OBJECT_HANDLE { 0 }, CK_OBJECT_HANDLE { 123456 }, earlier, otherCard }) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(expectPKCS11Error(
                      [&] { manager().getObjectAttributes(session, handle, { CKA_VALUE }); }, ErrorKind::objectNotFound)
                      .what(),
            std::string("Object not found on token"));
    }
    EXPECT_EQ(fake->count("sc_pkcs15_read_certificate"), 0) << "no made-up object reached the library";
    manager().closeSession(session);
}

// The card's RSA keys are found as private keys and sign the DigestInfo, padded by the library,
// only once the agent verified the PIN; a refusal says what it means for the login.
TEST_F(PKCS15Direct, KeysSignOnceThePINWasVerified)
{
    using A = PKCS11Attribute;
    // Keys are set on the card before the session opens, so the binding lists them.
    cardIn(1).keys = { { "Signing key", { 0x01 } } };
    CK_SESSION_HANDLE session = manager().openSession(1);
    const auto keys = manager().findObjects(session, { A::ulong(CKA_CLASS, CKO_PRIVATE_KEY) });
    ASSERT_EQ(keys.size(), 1u);
    const CK_OBJECT_HANDLE key = keys[0];
    EXPECT_EQ(
        manager().findObjects(session, { A::ulong(CKA_CLASS, CKO_PRIVATE_KEY), { CKA_ID, Bytes { 0x01 } } }), keys);
    // The key is found by class, by class together with its id, and by CKA_SIGN true.
    EXPECT_EQ(manager().findObjects(session, { A::boolean(CKA_SIGN, true) }), keys);
    // Adding a key leaves the certificate search unchanged.
    EXPECT_EQ(manager().findObjects(session, { A::ulong(CKA_CLASS, CKO_CERTIFICATE) }).size(), 2u);
    const auto values
        = manager().getObjectAttributes(session, key, { CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_VALUE });
    EXPECT_EQ(values.at(CKA_KEY_TYPE), A::ulong(CKA_KEY_TYPE, CKK_RSA).value);
    EXPECT_EQ(text(values.at(CKA_LABEL)), "Signing key");
    EXPECT_EQ(values.at(CKA_ID), Bytes { 0x01 });
    EXPECT_FALSE(values.count(CKA_VALUE)) << "a key gives no value";

    const Bytes digestInfo { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01 };
    // The attempts are offered in order, and here only the bare RSA attempt over a ready
    // DigestInfo is usable.
    const std::vector<SignAttempt> attempts = { { CKM_SHA256_RSA_PKCS, Bytes { 'd', 'a', 't', 'a' }, "hash and sign" },
        { CKM_RSA_PKCS, digestInfo, "bare" } };
    // Before login, signing is refused as not logged in.
    EXPECT_EQ(expectPKCS11Error([&] { manager().sign(session, key, attempts); }, ErrorKind::signatureFailed).code(),
        CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(fake->count("sc_pkcs15_compute_signature"), 0) << "OpenSC's PIN cache is never asked to sign";

    manager().login(session, "1234");
    // After login, the bare attempt is used: the result is the reversed DigestInfo, and the card
    // received the DigestInfo unchanged.
    EXPECT_EQ(manager().sign(session, key, attempts), Bytes(digestInfo.rbegin(), digestInfo.rend()));
    EXPECT_EQ(fake->lastSignFlags, 0x102u) << "PKCS#1 padding over a DigestInfo, no hash added";
    EXPECT_EQ(fake->lastSignInput, FakeBytes(digestInfo.begin(), digestInfo.end()));
    // With only the hash-and-sign attempt, nothing is usable, so the mechanism is reported
    // invalid.
    EXPECT_EQ(
        expectPKCS11Error([&] { manager().sign(session, key, { attempts[0] }); }, ErrorKind::signatureFailed).code(),
        CKR_MECHANISM_INVALID);
    const CK_OBJECT_HANDLE certificate = manager().findObjects(session, { A::ulong(CKA_CLASS, CKO_CERTIFICATE) })[0];
    // A certificate handle is not a key.
    EXPECT_EQ(
        expectPKCS11Error([&] { manager().sign(session, certificate, attempts); }, ErrorKind::signatureFailed).code(),
        CKR_KEY_HANDLE_INVALID);
    manager().closeSession(session);

    struct Case {
        const char* name;
        int status;
        CK_RV code;
        bool endsConnection;
    };
    // Each card status maps to a PKCS#11 code. A pulled card, a reset by another program and a
    // lost PIN verification end the connection, while a plain card error leaves the logged-in
    // session standing.
    const std::vector<Case> cases = {
        { "the card pulled", -1105, CKR_DEVICE_REMOVED, true },
        { "the card reset by another program", -1106, CKR_USER_NOT_LOGGED_IN, true },
        { "the PIN no longer verified", -1211, CKR_USER_NOT_LOGGED_IN, true },
        { "a card error", -1200, CKR_FUNCTION_FAILED, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is cleared before each setup so that the login and the search succeed, and it
        // is set only before the sign call.
        fake->signStatus = 0;
        session = manager().openSession(1);
        manager().login(session, "1234");
        const CK_OBJECT_HANDLE current = manager().findObjects(session, { A::ulong(CKA_CLASS, CKO_PRIVATE_KEY) }).at(0);
        fake->signStatus = c.status;
        const PKCS11Error error
            = expectPKCS11Error([&] { manager().sign(session, current, attempts); }, ErrorKind::signatureFailed);
        EXPECT_EQ(error.code(), c.code);
        // The text shown to the user carries no hex code.
        EXPECT_EQ(error.publicText().find("0x"), std::string::npos) << error.publicText();
        if (c.endsConnection) {
            EXPECT_EQ(fake->liveCards, 0);
            EXPECT_EQ(expectPKCS11Error([&] { manager().sessionState(session); }, ErrorKind::sessionFailed).code(),
                CKR_SESSION_HANDLE_INVALID);
        } else {
            EXPECT_EQ(manager().sessionState(session), CKS_RO_USER_FUNCTIONS);
            manager().closeSession(session);
        }
    }
}

TEST_F(PKCS15Direct, CertificateReadFailures)
{
    struct Case {
        const char* name;
        std::function<void(FakeOpenSCState&, FakeCard&)> prepare;
        std::optional<std::string> error; // of unknown; none: read
        bool valuePresent;
    };
    // A refused read, or a read that returns no certificate, gives an unknown error with OpenSC's
    // status (0 in the second case). A value of up to 65535 bytes is returned, while 65536 bytes
    // leaves CKA_VALUE out without failing the label.
    const std::vector<Case> cases = {
        { "read refused", [](auto& f, auto&) { f.readStatus = -1201; }, "OpenSC error: -1201", false },
        { "no certificate answered", [](auto& f, auto&) { f.readWithoutCertificate = true; }, "OpenSC error: 0",
            false },
        { "65535 bytes", [](auto&, auto& card) { card.certificates[0].der = der(0xB1, 65535); }, std::nullopt, true },
        { "65536 bytes", [](auto&, auto& card) { card.certificates[0].der = der(0xB1, 65536); }, std::nullopt, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Readers and read statuses are restored per case, because the cases change the
        // certificate and the fake's flags.
        fake->readers = fixtureReaders();
        fake->readStatus = 0;
        fake->readWithoutCertificate = false;
        c.prepare(*fake, cardIn(1));
        const CK_SESSION_HANDLE session = manager().openSession(1);
        const CK_OBJECT_HANDLE handle = manager().findObjects(session, {}).at(0);
        if (c.error) {
            EXPECT_EQ(expectPKCS11Error(
                          [&] { manager().getObjectAttributes(session, handle, { CKA_VALUE }); }, ErrorKind::unknown)
                          .message(),
                *c.error);
        } else {
            const auto values = manager().getObjectAttributes(session, handle, { CKA_VALUE, CKA_LABEL });
            EXPECT_EQ(values.count(CKA_VALUE), c.valuePresent ? 1u : 0u);
            EXPECT_EQ(values.count(CKA_LABEL), 1u);
        }
        EXPECT_EQ(fake->liveCertificates, 0) << "freed on every path";
        manager().closeSession(session);
    }

    fake->readers = fixtureReaders();
    // A refused object listing makes the search empty rather than an error.
    fake->objectsStatus = -1407;
    const CK_SESSION_HANDLE session = manager().openSession(1);
    EXPECT_TRUE(manager().findObjects(session, {}).empty()) << "a refused listing finds nothing";
    manager().closeSession(session);
}

TEST_F(PKCS15Direct, WritingIsRefused)
{
    const CK_SESSION_HANDLE session = manager().openSession(1);
    // Every write is refused as an unknown error naming the operation.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        { [&] { manager().changePIN(session, "1234", "5678"); }, "PIN change not available in PKCS#15 mode" },
        { [&] { manager().createObject(session, {}); }, "Object creation not available in PKCS#15 mode" },
        { [&] { manager().createDataObject(session, "AFRL", Bytes { 1 }, true, false); },
            "Object creation not available in PKCS#15 mode" },
        { [&] { manager().destroyObject(session, 1); }, "Object destruction not available in PKCS#15 mode" },
    };
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(expectPKCS11Error(call, ErrorKind::unknown).message(), message);
    }
    manager().closeSession(session);
}

TEST_F(PKCS15Direct, FinalizeReleasesEverything)
{
    const CK_SESSION_HANDLE session = manager().openSession(1);
    manager().login(session, "1234");
    // finalize with a logged-in session releases both the context and the card.
    manager().finalize();
    EXPECT_EQ(fake->liveContexts, 0);
    EXPECT_EQ(fake->liveCards, 0);
    // After finalize, calls fail as not initialized.
    EXPECT_EQ(expectPKCS11Error([&] { manager().getSlots(); }, ErrorKind::unknown).message(), "Not initialized");
    // Closing a handle from before finalize is not an error.
    EXPECT_NO_THROW(manager().closeSession(session));

    // Initializing again chooses PKCS#15 mode and lists the readers, but sessions from before stay
    // invalid.
    manager().initialize();
    EXPECT_EQ(manager().driverMode(), DriverMode::pkcs15Direct);
    EXPECT_EQ(manager().getSlots().size(), 3u);
    EXPECT_EQ(expectPKCS11Error([&] { manager().sessionState(session); }, ErrorKind::sessionFailed).code(),
        CKR_SESSION_HANDLE_INVALID);
}

TEST_F(PKCS15Direct, CallsFromSeveralThreadsDoNotOverlap)
{
    const CK_SESSION_HANDLE session = manager().openSession(1);
    // A delay on each fake call widens the window in which two calls could overlap.
    fake->callDelayMicroseconds = 20;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    // Three threads search, read and list slots while a fourth logs in and out on the same
    // session.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    for (CK_OBJECT_HANDLE handle : manager().findObjects(session, {}))
                        manager().getObjectAttributes(session, handle, { CKA_VALUE });
                    manager().getSlots();
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            try {
                manager().login(session, "1234");
                manager().logout(session);
            } catch (const std::exception&) {
                ++failures;
            }
        }
    });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The fake counts calls that run at the same time; zero shows that the manager never lets two
    // of its card library calls overlap.
    EXPECT_EQ(fake->overlaps.load(), 0);
    // The delay is cleared so that the closing call runs without it.
    fake->callDelayMicroseconds = 0;
    manager().closeSession(session);
}

} // namespace
} // namespace orvo::test
