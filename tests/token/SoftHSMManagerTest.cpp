// PKCS11Manager and the login strategy against a real PKCS#11 module (SoftHSM2).
#include "SoftHSMFixture.h"
#include "token/LoginStrategy.h"

using namespace orvo;
using namespace orvo::test;
using Kind = PKCS11Error::Kind;

namespace
{

// Closes its session at scope end, so that every test leaves the token logged out.
class Session
{
public:
    // The session is opened in the initializer so the const handle is set for the object's whole
    // life; if openSession throws, the object never exists and its destructor does not run.
    explicit Session(CK_SLOT_ID slot)
        : handle(PKCS11Manager::shared().openSession(slot))
    {
    }
    ~Session()
    {
        // Errors from closeSession are dropped because destructors are noexcept by default: an
        // escaping exception would call std::terminate and end every remaining test.
        try {
            PKCS11Manager::shared().closeSession(handle);
        } catch (const std::exception&) {
        }
    }
    const CK_SESSION_HANDLE handle;
};

// Runs the call and returns the PKCS11Error it throws, so tests can check kind() and code(); other
// exception types propagate. If nothing is thrown, the test is marked failed and a placeholder
// error of the unknown kind is returned so the caller can still read it.
PKCS11Error caught(const std::function<void()>& call)
{
    try {
        call();
    } catch (const PKCS11Error& error) {
        return error;
    }
    ADD_FAILURE() << "no PKCS11Error thrown";
    return PKCS11Error::unknown("<none thrown>");
}

// Reads the state straight from the module through the C_GetSessionInfo pointer, independent of
// the manager's own sessionState wrapper, so the tests see what the token itself reports.
CK_STATE sessionState(CK_SESSION_HANDLE session)
{
    auto& manager = PKCS11Manager::shared();
    auto getSessionInfo = reinterpret_cast<CK_C_GetSessionInfo>(
        manager.getFunctionPointer(static_cast<std::int64_t>(FunctionIndex::C_GetSessionInfo)));
    CK_SESSION_INFO info {};
    // The raw call runs while the manager's module lock is held, so it cannot interleave with
    // calls made through the manager.
    auto guard = manager.lockModule();
    // EXPECT rather than ASSERT: on failure the zero-initialised info is kept and a state of zero
    // is returned.
    EXPECT_EQ(getSessionInfo(session, &info), CKR_OK);
    return info.state;
}

// Uses a one-attribute template on CKA_CLASS; which objects come back depends on whether the
// session is logged in.
std::vector<CK_OBJECT_HANDLE> objectsOfClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
{
    return PKCS11Manager::shared().findObjects(session, { PKCS11Attribute::ulong(CKA_CLASS, objectClass) });
}

} // namespace

TEST_F(SoftHSMTest, SlotsAndTokenDescription)
{
    EXPECT_EQ(manager().driverMode(), PKCS11Manager::DriverMode::direct64bit);
    EXPECT_EQ(manager().loadedLibraryPath(), SoftHSMToken::modulePath());
    const auto slotList = manager().getSlots();
    ASSERT_FALSE(slotList.empty());
    const auto ours
        = std::find_if(slotList.begin(), slotList.end(), [&](const SlotData& s) { return s.slotID == slot; });
    ASSERT_NE(ours, slotList.end());
    // Ids are built from the numeric slot ID: slot 3 gives "slot_3" and "token_3", and displayName
    // puts "[3] " before the description.
    EXPECT_EQ(ours->id, "slot_" + std::to_string(slot));
    EXPECT_TRUE(ours->isTokenPresent);
    EXPECT_FALSE(ours->description.empty());
    EXPECT_EQ(ours->displayName(), "[" + std::to_string(slot) + "] " + ours->description);

    const TokenInfo info = manager().getTokenInfo(slot);
    EXPECT_EQ(info.id, "token_" + std::to_string(slot));
    EXPECT_EQ(info.label, token().label());
    EXPECT_EQ(info.manufacturer, "SoftHSM project");
    EXPECT_EQ(info.model, "SoftHSM v2");
    EXPECT_FALSE(info.serialNumber.empty());
    // PKCS#11 pads the serial field with spaces, so no space at all means the manager trimmed it.
    EXPECT_EQ(info.serialNumber.find(' '), std::string::npos);
    EXPECT_EQ(info.tokenState, TokenInfo::TokenState::connected);

    // A slot ID that does not exist is reported as sessionFailed.
    EXPECT_EQ(caught([] { manager().getTokenInfo(987654); }).kind(), Kind::sessionFailed);
}

TEST_F(SoftHSMTest, SessionsLoginAndLogout)
{
    {
        Session session(slot);
        // A fresh session from the manager is read-write and not logged in.
        EXPECT_EQ(sessionState(session.handle), CKS_RW_PUBLIC_SESSION);
        // A wrong PIN is a loginFailed that keeps the module's return value as its code.
        const PKCS11Error wrong = caught([&] { manager().login(session.handle, "000000"); });
        EXPECT_EQ(wrong.kind(), Kind::loginFailed);
        EXPECT_EQ(wrong.code(), CKR_PIN_INCORRECT);

        manager().login(session.handle, token().userPin());
        EXPECT_EQ(sessionState(session.handle), CKS_RW_USER_FUNCTIONS);
        {
            // A PIN check on another session ends the kept login first, so the token judges it.
            Session other(slot);
            EXPECT_EQ(caught([&] { manager().verifyPIN(other.handle, "000000"); }).code(), CKR_PIN_INCORRECT);
            // The failed check on the other session left the first one public, which shows the
            // login was dropped before the PIN went to the token.
            EXPECT_EQ(sessionState(session.handle), CKS_RW_PUBLIC_SESSION);
            manager().verifyPIN(other.handle, token().userPin());
            // A correct verifyPIN restores the logged-in state, read here through the manager
            // rather than the raw call.
            EXPECT_EQ(manager().sessionState(session.handle), CKS_RW_USER_FUNCTIONS);
        }
        manager().logout(session.handle);
        EXPECT_EQ(sessionState(session.handle), CKS_RW_PUBLIC_SESSION);
        EXPECT_NO_THROW(manager().logout(session.handle)) << "not logged in counts as success";
    }
    // The temporary closes its session at the end of this statement, leaving a handle that is
    // known to be closed.
    const CK_SESSION_HANDLE closed = Session(slot).handle;
    const PKCS11Error invalid = caught([&] { manager().closeSession(closed); });
    EXPECT_EQ(invalid.kind(), Kind::sessionFailed);
    EXPECT_EQ(invalid.code(), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(caught([] { manager().openSession(987654); }).code(), CKR_SLOT_ID_INVALID);
}

TEST_F(SoftHSMTest, ChangePIN)
{
    // The PIN is changed and then changed back within the test, because the token is shared by
    // every test in the process.
    const std::string original = token().userPin();
    const std::string changed = "пин-2468"; // non-ASCII: sent as UTF-8 bytes
    {
        Session session(slot);
        manager().login(session.handle, original);
        // A wrong old PIN gives the same error as a failed login.
        const PKCS11Error wrongOld = caught([&] { manager().changePIN(session.handle, "999999", changed); });
        EXPECT_EQ(wrongOld.kind(), Kind::loginFailed);
        EXPECT_EQ(wrongOld.code(), CKR_PIN_INCORRECT);
        manager().changePIN(session.handle, original, changed);
        manager().logout(session.handle);
        EXPECT_EQ(caught([&] { manager().login(session.handle, original); }).code(), CKR_PIN_INCORRECT);
        manager().login(session.handle, changed);
        manager().changePIN(session.handle, changed, original);
        manager().logout(session.handle);
    }
    // A new session after the block confirms that the original PIN was restored.
    Session session(slot);
    EXPECT_NO_THROW(manager().login(session.handle, original));
    manager().logout(session.handle);
}

TEST_F(SoftHSMTest, FindObjectsAndReadAttributes)
{
    const SoftHSMKeyPair& pair = softHSMKeyPair();
    Session session(slot);

    // Private objects show only after login.
    EXPECT_TRUE(objectsOfClass(session.handle, CKO_PRIVATE_KEY).empty());
    manager().login(session.handle, token().userPin());
    const auto privateKeys = objectsOfClass(session.handle, CKO_PRIVATE_KEY);
    ASSERT_EQ(privateKeys.size(), 1u);
    // An empty template matches every object the logged-in session can see.
    EXPECT_EQ(manager().findObjects(session.handle, {}).size(), 5u); // 3 of the pair, 2 data objects

    const auto certificates = objectsOfClass(session.handle, CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    const auto certificate
        = manager().getObjectAttributes(session.handle, certificates[0], { CKA_VALUE, CKA_ID, CKA_LABEL, CKA_CLASS });
    EXPECT_EQ(certificate.at(CKA_VALUE), pair.certificateDER);
    // The id 0x01 matches the "01" that the test main gave addRSAKeyPair.
    EXPECT_EQ(certificate.at(CKA_ID), Bytes { 0x01 });
    EXPECT_EQ(certificate.at(CKA_LABEL), Bytes(pair.label.begin(), pair.label.end()));
    // CKA_CLASS comes back as the raw bytes of a CK_ULONG, so it is compared with
    // PKCS11Attribute::ulong's own encoding and needs no width or byte order spelled out.
    EXPECT_EQ(certificate.at(CKA_CLASS), PKCS11Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE).value);

    // A sensitive value is left out; the public parts are read.
    const auto key = manager().getObjectAttributes(
        session.handle, privateKeys[0], { CKA_VALUE, CKA_MODULUS, CKA_KEY_TYPE, CKA_SIGN, CKA_ID });
    // The sensitive CKA_VALUE is missing from the map, not present and empty.
    EXPECT_EQ(key.count(CKA_VALUE), 0u);
    // A modulus of 256 bytes is a 2048-bit RSA key.
    EXPECT_EQ(key.at(CKA_MODULUS).size(), 256u);
    EXPECT_EQ(key.at(CKA_KEY_TYPE), PKCS11Attribute::ulong(CKA_KEY_TYPE, CKK_RSA).value);
    // CK_BBOOL attributes are read back as a single byte.
    EXPECT_EQ(key.at(CKA_SIGN), Bytes { CK_TRUE });

    // Searches by template: the id finds the three objects of the pair, maxObjects caps them.
    EXPECT_EQ(manager().findObjects(session.handle, { { CKA_ID, { 0x01 } } }).size(), 3u);
    EXPECT_EQ(manager().findObjects(session.handle, { { CKA_ID, { 0x01 } } }, 2).size(), 2u);
    // A template that matches nothing returns an empty list, not an error.
    EXPECT_TRUE(manager().findObjects(session.handle, { { CKA_ID, { 0x77 } } }).empty());
    manager().logout(session.handle);
}

TEST_F(SoftHSMTest, DataObjects)
{
    Session session(slot);
    // findDataObject returns an optional pair of object handle and value; the public object is
    // found without logging in.
    const auto stored = manager().findDataObject(session.handle, publicDataLabel);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->second, publicDataValue());
    // Before login, the private object is as absent as a label that does not exist.
    EXPECT_FALSE(manager().findDataObject(session.handle, privateDataLabel)) << "private before login";
    EXPECT_FALSE(manager().findDataObject(session.handle, "no such label"));

    manager().login(session.handle, token().userPin());
    const auto hidden = manager().findDataObject(session.handle, privateDataLabel);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->second, (Bytes { 0x50, 0x52, 0x56 }));

    // Three thousand bytes of 0x5A check that a longer value comes back whole.
    const Bytes value(3000, 0x5A);
    // The attributes read below show that these arguments create a token object that is private
    // and modifiable.
    manager().createDataObject(session.handle, "ECK-new", value, true, true);
    const auto created = manager().findDataObject(session.handle, "ECK-new");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->second, value);
    const auto flags = manager().getObjectAttributes(
        session.handle, created->first, { CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL });
    EXPECT_EQ(flags.at(CKA_TOKEN), Bytes { CK_TRUE });
    EXPECT_EQ(flags.at(CKA_PRIVATE), Bytes { CK_TRUE });
    EXPECT_EQ(flags.at(CKA_MODIFIABLE), Bytes { CK_TRUE });

    manager().destroyObject(session.handle, created->first);
    EXPECT_FALSE(manager().findDataObject(session.handle, "ECK-new"));
    // Destroying a handle that was already destroyed fails as sessionFailed.
    EXPECT_EQ(caught([&] { manager().destroyObject(session.handle, created->first); }).kind(), Kind::sessionFailed);

    // A session object from a generic template, with an empty CKA_APPLICATION.
    const CK_OBJECT_HANDLE object = manager().createObject(session.handle,
        { PKCS11Attribute::ulong(CKA_CLASS, CKO_DATA), PKCS11Attribute::boolean(CKA_TOKEN, false),
            PKCS11Attribute::text(CKA_LABEL, "session data"), { CKA_APPLICATION, {} }, { CKA_VALUE, { 7 } } });
    // Reading the value back shows the module accepted the template, including its zero-length
    // attribute.
    EXPECT_EQ(manager().getObjectAttributes(session.handle, object, { CKA_VALUE }).at(CKA_VALUE), Bytes { 7 });
    manager().destroyObject(session.handle, object);

    // Creating a private object needs the login.
    manager().logout(session.handle);
    const PKCS11Error refused = caught([&] { manager().createDataObject(session.handle, "x", { 1 }, true, false); });
    // The refusal is reported as sessionFailed, not loginFailed, with CKR_USER_NOT_LOGGED_IN as
    // its code.
    EXPECT_EQ(refused.kind(), Kind::sessionFailed);
    EXPECT_EQ(refused.code(), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SoftHSMTest, LoginStrategyEndToEnd)
{
    TarvikLoginStrategy strategy;
    const AuthenticationResult good = strategy.authenticate({ slot, token().userPin() });
    // The message is built only when the assertion fails, so good.error is dereferenced only in
    // that case.
    ASSERT_TRUE(good.success) << good.error->errorDescription();
    ASSERT_TRUE(good.sessionID);
    ASSERT_TRUE(good.token);
    EXPECT_EQ(good.token->label, token().label());
    EXPECT_EQ(sessionState(*good.sessionID), CKS_RW_USER_FUNCTIONS) << "the login session stays open and logged in";
    // A successful login hands its session to the caller, so the test logs it out and closes it to
    // leave the token logged out.
    manager().logout(*good.sessionID);
    manager().closeSession(*good.sessionID);

    struct Case {
        CK_SLOT_ID slot;
        std::string pin;
        AuthenticationError::Kind kind;
        std::string description;
    };
    const Case cases[] = {
        { slot, "000000", AuthenticationError::Kind::invalidPIN, "Invalid PIN code" },
        // Under SoftHSM2's shortest PIN: never presented.
        { slot, "", AuthenticationError::Kind::pinOutsideBounds,
            "The PIN must have 4 to 255 characters; it was not tried on the token." },
        { 987654, token().userPin(), AuthenticationError::Kind::sessionError,
            "Session error: The token is not connected. Connect it, log in and try again." },
    };
    // SoftHSM2 numbers sessions upwards: the failed logins' sessions lie between these two.
    const CK_SESSION_HANDLE first = Session(slot).handle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const AuthenticationResult result = strategy.authenticate({ c.slot, c.pin });
        EXPECT_FALSE(result.success);
        // A failed attempt hands out no session.
        EXPECT_FALSE(result.sessionID);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind(), c.kind);
        EXPECT_EQ(result.error->errorDescription(), c.description);
    }
    const CK_SESSION_HANDLE last = Session(slot).handle;
    // Both handles come from temporaries that are closed at once; the check confirms handles
    // ascend, so the range below covers the failed attempts' sessions.
    ASSERT_GT(last, first);
    auto getSessionInfo = reinterpret_cast<CK_C_GetSessionInfo>(
        manager().getFunctionPointer(static_cast<std::int64_t>(FunctionIndex::C_GetSessionInfo)));
    // Every handle from first to last inclusive must be invalid: with first 5 and last 9, the
    // handles 6 to 8 opened by the failed attempts must all have been closed.
    for (CK_SESSION_HANDLE handle = first; handle <= last; ++handle) {
        CK_SESSION_INFO info {};
        auto guard = manager().lockModule();
        EXPECT_EQ(getSessionInfo(handle, &info), CKR_SESSION_HANDLE_INVALID) << "session " << handle << " left open";
    }
}
