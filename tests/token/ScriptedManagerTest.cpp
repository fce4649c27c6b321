// PKCS11Manager against the scripted module: module search, every refusal a module can answer,
// attribute-length games, and serialised calls.
#include "ScriptedModuleFixture.h"
#include "support/TempDir.h"
#include "token/SigningWithdrawal.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <iostream>
#include <thread>

using namespace orvo;
using namespace orvo::test;
using Kind = PKCS11Error::Kind;
using ::testing::ElementsAre;

namespace
{

// The files these tests make, removed when the process ends.
const TempDir& scratch()
{
    // A function-local static, so the folder is made on the first call only and every helper below
    // shares it.
    static const TempDir folder("orvo-scripted-modules");
    return folder;
}

// Returns a path to a file that exists but holds plain text, so loading it as a shared library
// fails rather than the file being missing.
std::string notAModule()
{
    const std::string path = (scratch() / "orvo-not-a-module.so").string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path) << "not an ELF file";
    return path;
}

// The scripted module under another name: a second image with a state of its own, answering OK.
std::string moduleCopy(const std::string& name)
{
    // Each name gives a separate file, so the loader maps a second image with its own static
    // state; a refusal scripted on the fixture's module does not reach the copy.
    const std::string path = (scratch() / name).string();
    // overwrite_existing lets a second run in the same scratch folder copy over the file left by
    // an earlier call.
    std::filesystem::copy_file(scriptedModulePath(), path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

// A shared library without C_GetFunctionList.
constexpr const char* libraryWithoutList = "/lib/x86_64-linux-gnu/libm.so.6";

// Builds a ModuleSearch from its three candidate sources in the order the manager tries them: the
// override path, then vendor paths, then OpenSC paths.
PKCS11Manager::ModuleSearch searchOf(
    std::optional<std::string> override, std::vector<std::string> vendor, std::vector<std::string> opensc)
{
    return { std::move(override), std::move(vendor), std::move(opensc) };
}

} // namespace

TEST_F(ScriptedModuleTest, LoadsOnceWithoutLockingCallbacks)
{
    // The fixture's shared manager is already loaded when the test starts, so these checks read
    // state from that first load.
    EXPECT_TRUE(manager().isInitialized());
    EXPECT_EQ(manager().driverMode(), PKCS11Manager::DriverMode::direct64bit);
    EXPECT_EQ(manager().loadedLibraryPath(), scriptedModulePath());
    // A null argument to C_Initialize means no locking callbacks were handed to the module, which
    // is why the manager must serialise its own calls.
    EXPECT_TRUE(script->initializeArgumentsNull);
    manager().initialize();
    // The calls log would hold a second C_Initialize if initialize() reloaded, so a count of zero
    // proves the second call returned early.
    EXPECT_EQ(script->count("C_Initialize"), 0) << "a second initialize() must do nothing";
    // Indices outside the range the manager maps give null instead of an entry, both below zero
    // and above the table.
    EXPECT_EQ(manager().getFunctionPointer(-1), nullptr);
    EXPECT_EQ(manager().getFunctionPointer(68), nullptr);
    EXPECT_NE(manager().getFunctionPointer(FunctionIndex::C_Login), nullptr);
    EXPECT_EQ(manager().getFunctionPointer(FunctionIndex::C_VerifyInit), nullptr); // left empty by the module
}

TEST_F(ScriptedModuleTest, ModuleSearchOrder)
{
    // Every candidate below that resolves to a real module points at one of these images, so each
    // case can say exactly which path loaded.
    const std::string scripted = scriptedModulePath();
    const std::string broken = notAModule();
    const std::string vendor = moduleCopy("orvo-vendor-copy.so");
    const std::string opensc = moduleCopy("orvo-opensc-copy.so");
    struct Case {
        const char* name;
        PKCS11Manager::ModuleSearch search;
        CK_RV initializeResult;
        std::optional<std::string> loaded; // absent: nothing loads
    };
    // Worked trace for "refused C_Initialize: the next candidate": the scripted override answers
    // CKR_GENERAL_ERROR, the search moves on, and the vendor copy, a separate image still
    // answering OK, is loaded. With the scripted module in every list, as in the later refused
    // case, all candidates refuse and nothing loads.
    const Case cases[] = {
        { "override first", searchOf(scripted, { "/nonexistent/a.so" }, {}), CKR_OK, scripted },
        { "missing override, third vendor path",
            searchOf("/nonexistent/o.so", { "/nonexistent/1", "/nonexistent/2", scripted }, {}), CKR_OK, scripted },
        { "unloadable vendor file, then OpenSC", searchOf(std::nullopt, { broken }, { scripted }), CKR_OK, scripted },
        { "vendor without C_GetFunctionList, then OpenSC", searchOf(std::nullopt, { libraryWithoutList }, { scripted }),
            CKR_OK, scripted },
        { "every vendor candidate before OpenSC",
            searchOf(std::nullopt, { broken, libraryWithoutList, vendor }, { opensc }), CKR_OK, vendor },
        { "every OpenSC candidate",
            searchOf(std::nullopt, { broken }, { libraryWithoutList, "/nonexistent/3", opensc }), CKR_OK, opensc },
        { "refused C_Initialize: the next candidate", searchOf(scripted, { vendor }, {}), CKR_GENERAL_ERROR, vendor },
        { "already initialised by another user", searchOf(scripted, {}, {}), CKR_CRYPTOKI_ALREADY_INITIALIZED,
            scripted },
        { "refused C_Initialize", searchOf(scripted, { scripted }, { scripted }), CKR_GENERAL_ERROR, std::nullopt },
        { "nothing found", searchOf(std::nullopt, { "/nonexistent/1" }, { "/nonexistent/2" }), CKR_OK, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the manager is built, because initialize() reaches C_Initialize through the
        // shared script state.
        script->initializeResult = c.initializeResult;
        // A fresh manager for each case, so a load from an earlier case cannot satisfy this one.
        PKCS11Manager local(c.search);
        if (c.loaded) {
            EXPECT_NO_THROW(local.initialize());
            EXPECT_TRUE(local.isInitialized());
            EXPECT_EQ(local.driverMode(), PKCS11Manager::DriverMode::direct64bit);
            EXPECT_EQ(local.loadedLibraryPath(), *c.loaded);
        } else {
            // Every way of finding nothing usable, refusals included, surfaces as libraryNotFound.
            expectPKCS11Error([&] { local.initialize(); }, Kind::libraryNotFound);
            EXPECT_FALSE(local.isInitialized());
            EXPECT_EQ(local.driverMode(), PKCS11Manager::DriverMode::none);
            // Entry 0 is asked for to show the function table was dropped after the failed load.
            EXPECT_EQ(local.getFunctionPointer(0), nullptr) << "no half-initialised module is kept";
        }
    }
}

TEST_F(ScriptedModuleTest, FunctionListRefusals)
{
    // One manager is reused across all four attempts, so each failed initialize() must leave it
    // able to try again.
    PKCS11Manager local(searchOf(scriptedModulePath(), {}, {}));
    // A refused C_GetFunctionList, a null list and a list missing C_Initialize are all treated as
    // a module that cannot be used.
    script->getFunctionListResult = CKR_DEVICE_MEMORY;
    expectPKCS11Error([&] { local.initialize(); }, Kind::libraryNotFound);
    script->getFunctionListResult = CKR_OK;
    script->functionListAbsent = true;
    expectPKCS11Error([&] { local.initialize(); }, Kind::libraryNotFound);
    script->functionListAbsent = false;
    script->missingEntries = { FunctionIndex::C_Initialize };
    expectPKCS11Error([&] { local.initialize(); }, Kind::libraryNotFound);
    // With the C_Initialize entry empty the manager stops before calling anything, so the log has
    // no C_Initialize.
    EXPECT_EQ(script->count("C_Initialize"), 0);
    script->missingEntries.clear();
    // Once the script is back to normal the same manager loads, proving none of the earlier
    // failures stuck.
    EXPECT_NO_THROW(local.initialize());
}

TEST_F(ScriptedModuleTest, DispatchBeforeInitializeAndAfterFinalize)
{
    PKCS11Manager local(searchOf(scriptedModulePath(), {}, {}));
    EXPECT_EQ(local.getFunctionPointer(0), nullptr);
    // Before initialize() the driver mode is none, and closing a session is a quiet no-op there
    // rather than an error.
    EXPECT_NO_THROW(local.closeSession(1)); // mode none: nothing to close
    // Every public operation that needs the module is listed, so each one is checked for the same
    // guard.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        { "getSlots", [&] { local.getSlots(); } },
        { "openSession", [&] { local.openSession(5); } },
        { "login", [&] { local.login(1, "1234"); } },
        { "verifyPIN", [&] { local.verifyPIN(1, "1234"); } },
        { "sessionState", [&] { local.sessionState(1); } },
        { "logout", [&] { local.logout(1); } },
        { "getTokenInfo", [&] { local.getTokenInfo(5); } },
        { "changePIN", [&] { local.changePIN(1, "a", "b"); } },
        { "findObjects", [&] { local.findObjects(1, {}); } },
        { "getObjectAttributes", [&] { local.getObjectAttributes(1, 1, { CKA_VALUE }); } },
        { "createObject", [&] { local.createObject(1, {}); } },
        { "destroyObject", [&] { local.destroyObject(1, 1); } },
        { "findDataObject", [&] { local.findDataObject(1, "x"); } },
        { "createDataObject", [&] { local.createDataObject(1, "x", {}, false, false); } },
    };
    auto expectNotInitialized = [&] {
        for (const auto& [name, call] : operations) {
            SCOPED_TRACE(name);
            // Each call must fail with Kind::unknown and this exact message before any module call
            // is attempted.
            EXPECT_EQ(expectPKCS11Error(call, Kind::unknown).message(), "Not initialized");
        }
    };
    expectNotInitialized();

    local.initialize();
    // The session is opened while loaded so it can be closed after finalize(), when the module is
    // gone.
    const CK_SESSION_HANDLE session = local.openSession(5);
    local.finalize();
    EXPECT_FALSE(local.isInitialized());
    // finalize() calls C_Finalize once and leaves the manager not initialised, so every operation
    // is guarded again.
    EXPECT_EQ(script->count("C_Finalize"), 1);
    expectNotInitialized();
    // Clearing the log makes the two zero counts below refer only to calls made after finalize().
    script->calls.clear();
    EXPECT_NO_THROW(local.closeSession(session));
    EXPECT_EQ(script->count("C_CloseSession"), 0) << "no call into an unloaded module";
    local.finalize(); // a second finalize does nothing
    EXPECT_EQ(script->count("C_Finalize"), 0);
}

TEST_F(ScriptedModuleTest, SlotLists)
{
    using Slots = std::vector<ScriptedSlot>;
    struct Case {
        const char* name;
        Slots slotList;
        bool onlyWhenAllAsked;
        std::vector<CK_SLOT_ID> expectedIDs;
        std::vector<bool> expectedPresent;
    };
    // Worked trace for the first two cases: with slots 1 and 3 holding tokens, only {1, 3} come
    // back; with no token anywhere, the manager falls back to all slots and returns {7, 8} marked
    // absent.
    const Case cases[] = {
        { "slots with tokens only", { { 1, CKF_TOKEN_PRESENT, "A" }, { 2, 0, "B" }, { 3, CKF_TOKEN_PRESENT, "C" } },
            false, { 1, 3 }, { true, true } },
        { "no token anywhere: all slots", { { 7, 0, "Empty 1" }, { 8, 0, "Empty 2" } }, false, { 7, 8 },
            { false, false } },
        { "module lists slots only when asked for all", { { 1, CKF_TOKEN_PRESENT, "A" }, { 2, 0, "B" } }, true,
            { 1, 2 }, { true, false } },
        { "a slot whose info fails is left out",
            { { 1, CKF_TOKEN_PRESENT, "A" }, { 2, CKF_TOKEN_PRESENT, "B", CKR_DEVICE_ERROR } }, false, { 1 },
            { true } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script->slotTable = c.slotList;
        script->slotsOnlyWhenAllAsked = c.onlyWhenAllAsked;
        const auto slotList = manager().getSlots();
        std::vector<CK_SLOT_ID> ids;
        std::vector<bool> present;
        for (const auto& slot : slotList) {
            ids.push_back(slot.slotID);
            present.push_back(slot.isTokenPresent);
            // These strings come from the module's slot info, so every returned slot must carry
            // them whatever the case.
            EXPECT_EQ(slot.manufacturerID, "Orvo Tests");
            EXPECT_EQ(slot.hardwareVersion, "1.0");
            EXPECT_EQ(slot.firmwareVersion, "0.3");
        }
        EXPECT_EQ(ids, c.expectedIDs);
        EXPECT_EQ(present, c.expectedPresent);
    }

    // An empty table gives noSlots, which keeps it apart from a refused C_GetSlotList, reported
    // below as sessionFailed with the module's code.
    script->slotTable.clear();
    expectPKCS11Error([] { manager().getSlots(); }, Kind::noSlots);
    script->slotListResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(expectPKCS11Error([] { manager().getSlots(); }, Kind::sessionFailed).code(), CKR_DEVICE_ERROR);
}

TEST_F(ScriptedModuleTest, MissingEntryPoints)
{
    struct Case {
        std::size_t index;
        std::function<void()> call;
        const char* message; // nullptr: the operation does nothing instead
    };
    // A missing C_GetSlotList gives a generic message rather than one naming the entry.
    const Case cases[] = {
        { FunctionIndex::C_GetSlotList, [] { manager().getSlots(); }, "Function list not available" },
        { FunctionIndex::C_GetSlotInfo, [] { manager().getSlots(); }, "C_GetSlotInfo not available" },
        { FunctionIndex::C_OpenSession, [] { manager().openSession(5); }, "C_OpenSession not available" },
        { FunctionIndex::C_Login, [] { manager().login(1, "1"); }, "C_Login not available" },
        { FunctionIndex::C_Logout, [] { manager().logout(1); }, "C_Logout not available" },
        { FunctionIndex::C_GetTokenInfo, [] { manager().getTokenInfo(5); }, "C_GetTokenInfo not available" },
        { FunctionIndex::C_GetSessionInfo, [] { manager().sessionState(1); }, "C_GetSessionInfo not available" },
        { FunctionIndex::C_Login, [] { manager().verifyPIN(1, "1"); }, "C_Login not available" },
        { FunctionIndex::C_SetPIN, [] { manager().changePIN(1, "1", "2"); }, "C_SetPIN not available" },
        { FunctionIndex::C_FindObjectsInit, [] { manager().findObjects(1, {}); }, "C_FindObjectsInit not available" },
        { FunctionIndex::C_FindObjects, [] { manager().findObjects(1, {}); }, "C_FindObjects not available" },
        { FunctionIndex::C_FindObjectsFinal, [] { manager().findObjects(1, {}); }, "C_FindObjectsFinal not available" },
        { FunctionIndex::C_GetAttributeValue, [] { manager().getObjectAttributes(1, 1, { CKA_VALUE }); },
            "C_GetAttributeValue not available" },
        { FunctionIndex::C_CreateObject, [] { manager().createObject(1, {}); }, "C_CreateObject not available" },
        { FunctionIndex::C_DestroyObject, [] { manager().destroyObject(1, 1); }, "C_DestroyObject not available" },
        { FunctionIndex::C_CloseSession, [] { manager().closeSession(1); }, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Replacing the whole set each time restores the entry emptied in the previous case.
        script->missingEntries = { c.index };
        applyScriptedEntries();
        if (c.message)
            EXPECT_EQ(expectPKCS11Error(c.call, Kind::unknown).message(), c.message);
        else
            EXPECT_NO_THROW(c.call());
    }
    // Even when only C_FindObjects or C_FindObjectsFinal is missing, C_FindObjectsInit is never
    // reached, so all three entries are checked before a search starts.
    EXPECT_EQ(script->count("C_FindObjectsInit"), 0) << "searches stop before the module when an entry is missing";
}

TEST_F(ScriptedModuleTest, SessionsAndLoginCodes)
{
    // Opening: flags and the device-error split.
    EXPECT_EQ(manager().openSession(5), 1u);
    // Sessions are opened read-write and serial whatever the caller wants.
    EXPECT_EQ(script->lastSessionFlags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // Only CKR_GENERAL_ERROR and CKR_DEVICE_ERROR become deviceError; other refusals become
    // sessionFailed. Both carry the module's code.
    const std::pair<CK_RV, Kind> openCases[]
        = { { CKR_GENERAL_ERROR, Kind::deviceError }, { CKR_DEVICE_ERROR, Kind::deviceError },
              { CKR_TOKEN_NOT_PRESENT, Kind::sessionFailed }, { CKR_SLOT_ID_INVALID, Kind::sessionFailed } };
    for (const auto& [code, kind] : openCases) {
        script->openSessionResult = code;
        EXPECT_EQ(expectPKCS11Error([] { manager().openSession(5); }, kind).code(), code);
    }

    struct Case {
        CK_RV code;
        bool succeeds;
    };
    // CKR_USER_ALREADY_LOGGED_IN counts as success, so a session on a token already logged in can
    // be used as is.
    const Case loginCases[] = { { CKR_OK, true }, { CKR_USER_ALREADY_LOGGED_IN, true }, { CKR_PIN_INCORRECT, false },
        { CKR_PIN_LOCKED, false }, { CKR_PIN_EXPIRED, false }, { CKR_GENERAL_ERROR, false } };
    for (const auto& c : loginCases) {
        SCOPED_TRACE(c.code);
        script->loginResult = c.code;
        if (c.succeeds)
            EXPECT_NO_THROW(manager().login(1, "1234"));
        else
            EXPECT_EQ(expectPKCS11Error([] { manager().login(1, "1234"); }, Kind::loginFailed).code(), c.code);
    }
    // Six cases give six calls, so a failed login is never retried, which could otherwise spend a
    // PIN attempt.
    EXPECT_EQ(script->count("C_Login"), 6) << "one C_Login per call, no retry";
    EXPECT_EQ(script->lastUserType, CKU_USER);

    // A PIN goes as its UTF-8 bytes and their count.
    script->loginResult = CKR_OK;
    manager().login(1, "пин1");
    // "пин1" is п, и, н as two UTF-8 bytes each (D0 BF, D0 B8, D0 BD), then '1': seven bytes, with
    // no terminator sent.
    EXPECT_EQ(script->lastPIN, (Bytes { 0xD0, 0xBF, 0xD0, 0xB8, 0xD0, 0xBD, '1' }));

    // CKR_USER_NOT_LOGGED_IN is accepted, so logging out twice is harmless; other codes throw
    // Kind::unknown with the code in hex, 0xb3 being CKR_SESSION_HANDLE_INVALID.
    const Case logoutCases[]
        = { { CKR_OK, true }, { CKR_USER_NOT_LOGGED_IN, true }, { CKR_SESSION_HANDLE_INVALID, false } };
    for (const auto& c : logoutCases) {
        script->logoutResult = c.code;
        if (c.succeeds)
            EXPECT_NO_THROW(manager().logout(1));
        else
            EXPECT_EQ(expectPKCS11Error([] { manager().logout(1); }, Kind::unknown).message(), "Logout failed: 0xb3");
    }

    const CK_RV pinChangeCodes[] = { CKR_PIN_INCORRECT, CKR_PIN_EXPIRED, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED };
    EXPECT_NO_THROW(manager().changePIN(1, "old", "néw"));
    EXPECT_EQ(script->lastOldPIN, (Bytes { 'o', 'l', 'd' }));
    // 'é' travels as its UTF-8 pair C3 A9, so the new PIN is four bytes for three characters.
    EXPECT_EQ(script->lastNewPIN, (Bytes { 'n', 0xC3, 0xA9, 'w' }));
    for (CK_RV code : pinChangeCodes) {
        script->setPINResult = code;
        // All PIN-change refusals share loginFailed with the login path and keep the module's
        // code.
        EXPECT_EQ(expectPKCS11Error([] { manager().changePIN(1, "a", "b"); }, Kind::loginFailed).code(), code);
    }

    // Closing: a refusal is an error.
    script->openSessionResult = CKR_OK;
    const CK_SESSION_HANDLE session = manager().openSession(5);
    script->closeSessionResult = CKR_DEVICE_REMOVED;
    EXPECT_EQ(
        expectPKCS11Error([&] { manager().closeSession(session); }, Kind::sessionFailed).code(), CKR_DEVICE_REMOVED);
}

// login() makes a session logged in; verifyPIN() must also see the token take the PIN. A token
// logged in already answers C_Login without looking at the PIN, so its login must end first.
TEST_F(ScriptedModuleTest, VerifyPINNeedsTheTokensVerdict)
{
    // How C_Logout behaves when verifyPIN() has to end a login that is already there: it answers
    // OK, it is refused, or the entry is missing.
    enum class Logout { works, refused, missing };
    struct Case {
        const char* name;
        bool loggedInBefore; // through another session
        Logout logout;
        std::deque<CK_RV> scriptedLogins;
        std::string pin;
        std::optional<CK_RV> error; // loginFailed code; absent: verified
        int logouts;
    };
    // Worked trace for "kept login, logout refused": another session logged in, so C_Login would
    // answer already logged in without checking the PIN; the one C_Logout attempt fails, the kept
    // login stays, and verifyPIN() reports CKR_USER_ALREADY_LOGGED_IN rather than success.
    const Case cases[] = {
        { "right PIN", false, Logout::works, {}, "1234", std::nullopt, 0 },
        { "wrong PIN", false, Logout::works, {}, "0000", CKR_PIN_INCORRECT, 0 },
        { "kept login ended, right PIN", true, Logout::works, {}, "1234", std::nullopt, 1 },
        { "kept login ended, wrong PIN", true, Logout::works, {}, "0000", CKR_PIN_INCORRECT, 1 },
        { "kept login, logout refused", true, Logout::refused, {}, "1234", CKR_USER_ALREADY_LOGGED_IN, 1 },
        { "kept login, no C_Logout", true, Logout::missing, {}, "0000", CKR_USER_ALREADY_LOGGED_IN, 0 },
        { "still logged in after the logout", false, Logout::works,
            { CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN }, "0000", CKR_USER_ALREADY_LOGGED_IN, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script each round, since the login state of one case would otherwise carry into
        // the next.
        script = resetScriptedModule();
        script->userPIN = "1234";
        // A login on this other session makes the whole token logged in, which is the state
        // verifyPIN() must undo.
        const CK_SESSION_HANDLE other = manager().openSession(5);
        if (c.loggedInBefore)
            manager().login(other, "1234");
        if (c.logout == Logout::refused)
            script->logoutResult = CKR_DEVICE_ERROR;
        if (c.logout == Logout::missing) {
            script->missingEntries = { FunctionIndex::C_Logout };
            applyScriptedEntries();
        }
        script->nextLoginResults = c.scriptedLogins;
        const CK_SESSION_HANDLE session = manager().openSession(5);
        // Clearing after both sessions are open makes the logout count cover only verifyPIN().
        script->calls.clear();

        if (c.error) {
            EXPECT_EQ(
                expectPKCS11Error([&] { manager().verifyPIN(session, c.pin); }, Kind::loginFailed).code(), *c.error);
        } else {
            EXPECT_NO_THROW(manager().verifyPIN(session, c.pin));
            // After a verified PIN the session is in user state, so verifyPIN() leaves it logged
            // in as login() would.
            EXPECT_EQ(manager().sessionState(session), CKS_RW_USER_FUNCTIONS);
        }
        EXPECT_EQ(script->count("C_Logout"), c.logouts);
        if (c.loggedInBefore && c.logout != Logout::works) {
            script->calls.clear();
            // When the kept login could not be ended, a plain login() still succeeds because
            // already logged in counts as success there.
            EXPECT_NO_THROW(manager().login(session, c.pin)) << "a plain login takes the kept one";
            EXPECT_EQ(script->count("C_Logout"), 0);
        }
    }
}

TEST_F(ScriptedModuleTest, TokenInfo)
{
    const TokenInfo token = manager().getTokenInfo(5);
    // The id is built from the slot number passed in, so slot 5 gives "token_5".
    EXPECT_EQ(token.id, "token_5");
    EXPECT_EQ(token.label, "Scripted Token");
    EXPECT_EQ(token.model, "Script");
    EXPECT_EQ(token.serialNumber, "0001");
    EXPECT_EQ(token.firmwareVersion, "2.10");
    script->tokenInfoResult = CKR_TOKEN_NOT_PRESENT;
    // A refused C_GetTokenInfo becomes sessionFailed with the module's code.
    EXPECT_EQ(expectPKCS11Error([] { manager().getTokenInfo(5); }, Kind::sessionFailed).code(), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(ScriptedModuleTest, FindObjects)
{
    // More matches than asked for: exactly maxObjects come back and the search is finalised.
    script->objectCount = 1500;
    const auto handles = manager().findObjects(1, {});
    // The default cap of 1024 is passed as the maximum of a single C_FindObjects, so the 476
    // matches beyond it are never fetched.
    EXPECT_EQ(handles.size(), 1024u);
    EXPECT_EQ(handles.front(), 1u);
    EXPECT_EQ(script->lastFindMax, 1024u);
    EXPECT_EQ(script->count("C_FindObjects"), 1) << "one C_FindObjects per search";
    EXPECT_EQ(script->count("C_FindObjectsFinal"), 1);
    // An empty filter goes to the module as an empty template, which matches every object.
    EXPECT_TRUE(script->lastTemplate.empty());

    EXPECT_EQ(manager().findObjects(1, { PKCS11Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE) }, 2).size(), 2u);
    ASSERT_EQ(script->lastTemplate.size(), 1u);
    // CKO_CERTIFICATE is 1, sent as a native 8-byte CK_ULONG, least significant byte first on this
    // platform.
    EXPECT_EQ(script->lastTemplate[0].value, (Bytes { 1, 0, 0, 0, 0, 0, 0, 0 }));

    struct Case {
        const char* name;
        CK_RV initResult, findResult, finalResult;
        CK_RV expected;
        int finals;
    };
    // A refused C_FindObjectsInit needs no C_FindObjectsFinal, but once the search has started,
    // Final is always called, even after C_FindObjects fails. The first error is the one reported.
    const Case cases[] = {
        { "init refused: no final", CKR_SESSION_HANDLE_INVALID, CKR_OK, CKR_OK, CKR_SESSION_HANDLE_INVALID, 0 },
        { "find refused: still finalised", CKR_OK, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR, 1 },
        { "final refused", CKR_OK, CKR_OK, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script->calls.clear();
        script->findInitResult = c.initResult;
        script->findResult = c.findResult;
        script->findFinalResult = c.finalResult;
        EXPECT_EQ(expectPKCS11Error([] { manager().findObjects(1, {}); }, Kind::sessionFailed).code(), c.expected);
        EXPECT_EQ(script->count("C_FindObjectsFinal"), c.finals);
    }
}

TEST_F(ScriptedModuleTest, AttributeReadsTakeOnlyWhatTheModuleWrote)
{
    // ScriptedAttribute holds the length reported on the first call, the length reported on the
    // second, and the bytes written.
    const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    const Bytes ten = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    struct Case {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        ScriptedAttribute script;
        std::optional<Bytes> expected;
    };
    // Worked trace for "second length beyond the buffer": the first call reports 4, so a 4-byte
    // buffer is offered; the second call claims 10, more than the buffer holds, so the value is
    // dropped rather than read past its end.
    const Case cases[] = {
        { "plain value", CKA_VALUE, { 10, 10, ten }, ten },
        { "first length 0 is absent even if deliverable", CKA_LABEL, { 0, 10, ten }, std::nullopt },
        { "longer than 65535 is absent", CKA_SUBJECT, { 70000, 70000, Bytes(70000, 7) }, std::nullopt },
        { "exactly 65535 is read", CKA_ISSUER, { 65535, 65535, Bytes(65535, 9) }, Bytes(65535, 9) },
        { "unavailable on the first call", CKA_SENSITIVE, { unavailable, unavailable, ten }, std::nullopt },
        { "unavailable on the second call", CKA_MODULUS, { 10, unavailable, ten }, std::nullopt },
        { "second length beyond the buffer", CKA_PUBLIC_EXPONENT, { 4, 10, ten }, std::nullopt },
        { "second length shorter: no stale bytes", CKA_ID, { 10, 3, Bytes { 0xAA, 0xBB, 0xCC } },
            Bytes { 0xAA, 0xBB, 0xCC } },
        { "second length 0", CKA_SERIAL_NUMBER, { 10, 0, {} }, std::nullopt },
    };
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (const auto& c : cases) {
        script->attributes[c.type] = c.script;
        types.push_back(c.type);
    }
    // A type the module has no entry for must be absent from the result, not present and empty.
    types.push_back(CKA_MODIFIABLE); // unknown to the module
    // The whole-call code is set to a per-attribute refusal to show that each attribute's own
    // length decides what is kept.
    script->getAttributeResult = CKR_ATTRIBUTE_SENSITIVE; // per-attribute answers count, not the code

    const PKCS11AttributeMap values = manager().getObjectAttributes(1, 2, types);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = values.find(c.type);
        if (c.expected) {
            ASSERT_NE(found, values.end());
            EXPECT_EQ(found->second, *c.expected);
        } else {
            EXPECT_EQ(found, values.end());
        }
    }
    EXPECT_EQ(values.count(CKA_MODIFIABLE), 0u);
    // All types are read together: one call for the lengths and one for the values, not two per
    // attribute.
    EXPECT_EQ(script->count("C_GetAttributeValue"), 2);
    // An empty list of types gives an empty map.
    EXPECT_TRUE(manager().getObjectAttributes(1, 2, {}).empty());

    // A call that fails as a whole writes nothing: the read is an error, never a value of zeros.
    struct Failure {
        const char* name;
        CK_RV first, second;
        std::optional<CK_RV> error; // absent: the per-attribute answers stand
    };
    const Failure failures[] = {
        { "token pulled out before the values", CKR_OK, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED },
        { "session gone before the values", CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID },
        { "object gone before the values", CKR_OK, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID },
        { "general error on the values", CKR_OK, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR },
        { "token pulled out before the lengths", CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED },
        { "a type unknown to the object", CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID, std::nullopt },
        { "a value too long for its buffer", CKR_OK, CKR_BUFFER_TOO_SMALL, std::nullopt },
    };
    // Only CKA_VALUE is known, so in the cases where per-attribute answers stand, CKA_ID is absent
    // and CKA_VALUE is read.
    script->attributes = { { CKA_VALUE, { 10, 10, ten } } };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // The first code scripts the length call and the second the value call, so each failure
        // can be placed before or after the lengths.
        script->getAttributeResult = f.first;
        script->secondAttributeResult = f.second;
        if (f.error) {
            EXPECT_EQ(expectPKCS11Error(
                          [] {
                              manager().getObjectAttributes(1, 2, { CKA_VALUE, CKA_ID });
                          },
                          Kind::attributeError)
                          .code(),
                *f.error);
        } else {
            const auto read = manager().getObjectAttributes(1, 2, { CKA_VALUE, CKA_ID });
            // CKR_ATTRIBUTE_TYPE_INVALID and CKR_BUFFER_TOO_SMALL are per-attribute outcomes, so
            // the readable value is still returned instead of an error.
            EXPECT_EQ(read, (PKCS11AttributeMap { { CKA_VALUE, ten } }));
        }
    }
}

TEST_F(ScriptedModuleTest, CreateAndDestroy)
{
    // 77 is the handle the scripted module hands back for any created object.
    EXPECT_EQ(
        manager().createObject(1, { PKCS11Attribute::text(CKA_LABEL, ""), PKCS11Attribute::boolean(CKA_TOKEN, true) }),
        77u);
    ASSERT_EQ(script->lastTemplate.size(), 2u);
    EXPECT_TRUE(script->lastTemplate[0].nullValue) << "an empty value goes as a null pointer";
    EXPECT_EQ(script->lastTemplate[0].length, 0u);
    // A boolean true is sent as a single byte 1.
    EXPECT_EQ(script->lastTemplate[1].value, Bytes { 1 });

    manager().createDataObject(1, "AFRL", { 9, 8 }, true, false);
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> sent;
    for (const auto& attribute : script->lastTemplate)
        sent.emplace_back(attribute.type, attribute.value);
    // The data-object template has a fixed order: class CKO_DATA as eight zero bytes, token, then
    // the two flags from the call (true and false here becoming private 1 and modifiable 0), then
    // label and value.
    EXPECT_THAT(sent,
        ElementsAre(std::pair { CKA_CLASS, Bytes(8, 0) }, std::pair { CKA_TOKEN, Bytes { 1 } },
            std::pair { CKA_PRIVATE, Bytes { 1 } }, std::pair { CKA_MODIFIABLE, Bytes { 0 } },
            std::pair { CKA_LABEL, Bytes { 'A', 'F', 'R', 'L' } }, std::pair { CKA_VALUE, Bytes { 9, 8 } }));

    // Refused creation and destruction both surface as sessionFailed with the module's code.
    script->createResult = CKR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(
        expectPKCS11Error([] { manager().createObject(1, {}); }, Kind::sessionFailed).code(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_NO_THROW(manager().destroyObject(1, 2));
    script->destroyResult = CKR_OBJECT_HANDLE_INVALID;
    EXPECT_EQ(expectPKCS11Error([] { manager().destroyObject(1, 2); }, Kind::sessionFailed).code(),
        CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ScriptedModuleTest, FindDataObject)
{
    // Objects are handed out from handle 1, so the first match gets this value.
    script->attributes[CKA_VALUE] = { 3, 3, { 1, 2, 3 } };
    const auto found = manager().findDataObject(1, "ECK1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 1u);
    EXPECT_EQ(found->second, (Bytes { 1, 2, 3 }));
    // The search asks for one object only, since the first match with a readable value is what is
    // returned.
    EXPECT_EQ(script->lastFindMax, 1u);

    script->attributes.clear(); // value unreadable
    // A match whose CKA_VALUE cannot be read gives no result instead of an empty value.
    EXPECT_FALSE(manager().findDataObject(1, "ECK1"));
    script->objectCount = 0; // nothing matches
    EXPECT_FALSE(manager().findDataObject(1, "ECK1"));
    // The search template is the class, then the label's bytes.
    ASSERT_EQ(script->lastTemplate.size(), 2u);
    EXPECT_EQ(script->lastTemplate[0].type, CKA_CLASS);
    EXPECT_EQ(script->lastTemplate[1].value, (Bytes { 'E', 'C', 'K', '1' }));
}

// The module is not thread-safe (no locking callbacks) and counts overlapping calls: every
// operation, from several threads at once, must reach it one call at a time.
TEST_F(ScriptedModuleTest, CallsIntoTheModuleNeverOverlap)
{
    // A delay inside every module call widens the window in which two unserialised calls would
    // overlap.
    script->callDelayMicroseconds = 200;
    script->attributes[CKA_VALUE] = { 3, 3, { 1, 2, 3 } };
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    // 8 threads of 10 rounds each run every operation, so any path that skips the manager's
    // serialisation shows up as an overlap.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                try {
                    manager().getSlots();
                    const auto session = manager().openSession(5);
                    manager().login(session, "1234");
                    manager().getTokenInfo(5);
                    for (const auto object : manager().findObjects(session, {}))
                        manager().getObjectAttributes(session, object, { CKA_CLASS, CKA_VALUE });
                    manager().findDataObject(session, "x");
                    manager().destroyObject(session, manager().createObject(session, {}));
                    manager().changePIN(session, "1234", "1234");
                    manager().logout(session);
                    manager().closeSession(session);
                } catch (const std::exception& error) {
                    ++failures;
                    ADD_FAILURE() << error.what();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(script->overlaps.load(), 0) << "calls were inside the module at once";
    // A peak of one shows calls never ran concurrently, and also that at least one call took
    // place.
    EXPECT_EQ(script->mostRunning.load(), 1);
}

// A page's withdrawal and the token's signature: withdrawn before the token is asked, it is never
// asked; asked first, the withdrawal comes too late and says so. From two threads at once, exactly
// one of them wins, every time.
TEST_F(ScriptedModuleTest, AWithdrawnRequestNeverReachesTheTokensSignature)
{
    const auto session = manager().openSession(5);
    // A single mechanism to try, so one signature means one C_SignInit.
    const std::vector<SignAttempt> attempts = { { CKM_SHA256_RSA_PKCS, { 1, 2, 3 }, "CKM_SHA256_RSA_PKCS" } };
    struct Case {
        const char* name;
        bool bound; // the request's withdrawal is bound to the signing thread
        bool withdrawnFirst;
        bool signs;
    };
    // With no withdrawal bound to the thread, an earlier withdraw() has no effect and signing goes
    // ahead.
    const Case cases[] = {
        { "withdrawn before", true, true, false },
        { "withdrawn after", true, false, true },
        { "no request bound", false, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script->calls.clear();
        const auto withdrawal = std::make_shared<SigningWithdrawal>();
        if (c.withdrawnFirst) {
            // withdraw() returns true only while the token has not yet been asked to sign.
            EXPECT_TRUE(withdrawal->withdraw()) << "nothing was signed yet";
        }
        // The Scope binds the withdrawal to this thread for sign() to check, and a null binding
        // means nothing is watched.
        const SigningWithdrawal::Scope watching(c.bound ? withdrawal : nullptr);
        bool signedIt = false;
        try {
            EXPECT_EQ(manager().sign(session, 9, attempts), script->signature);
            signedIt = true;
        } catch (const RequestWithdrawn&) {
        }
        EXPECT_EQ(signedIt, c.signs);
        EXPECT_EQ(script->count("C_SignInit"), c.signs ? 1 : 0);
        EXPECT_EQ(script->count("C_Sign"), c.signs ? 2 : 0); // its length, then the signature
        if (!c.withdrawnFirst && c.bound) {
            // Once the token has signed, withdraw() must return false, so a page is not told its
            // request was stopped.
            EXPECT_FALSE(withdrawal->withdraw()) << "too late: the token was asked";
        }
    }

    int withdrawnInTime = 0;
    // Each round races a withdraw() from another thread against sign(); the assertion below needs
    // exactly one winner, so a withdrawal cannot both succeed and let the signature through.
    for (int round = 0; round < 200; ++round) {
        const auto withdrawal = std::make_shared<SigningWithdrawal>();
        std::atomic<bool> go { false };
        bool inTime = false;
        std::thread page([&] {
            // Spinning on the flag starts the withdraw as close as possible to sign(), so both
            // orders happen across rounds.
            while (!go)
                std::this_thread::yield();
            inTime = withdrawal->withdraw();
        });
        bool signedIt = false;
        {
            const SigningWithdrawal::Scope watching(withdrawal);
            go = true;
            try {
                manager().sign(session, 9, attempts);
                signedIt = true;
            } catch (const RequestWithdrawn&) {
            }
            // Joined inside the Scope, so the withdrawal always lands while it is still bound to
            // the signing thread.
            page.join();
        }
        // Because inTime is only written by the page thread before the join, reading it here is
        // ordered after the write.
        ASSERT_NE(signedIt, inTime) << "round " << round << ": both or neither won";
        withdrawnInTime += inTime ? 1 : 0;
    }
    // The split between the two outcomes depends on scheduling, so it is printed rather than
    // asserted.
    std::cout << withdrawnInTime << " of 200 withdrawn in time\n";
    manager().closeSession(session);
}
