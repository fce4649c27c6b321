// The native actions against a SoftHSM2 token and a real login: every action, its replies and its
// error codes.
#include "server/ws/NativeActionHandler.h"

#include "core/Conversions.h"
#include "core/JSONBounds.h"
#include "server/common/OriginConsent.h"
#include "server/ws/WebSocketRouter.h"
#include "support/ScriptedConsent.h"
#include "support/TestMain.h"
#include "token/AuthenticationTestSupport.h"
#include "token/TokenDirectory.h"

#include <QCoreApplication>
#include <regex>

namespace orvo::test
{
namespace
{

// The real manager, with a slot list of the test's choosing where SoftHSM2 cannot give one.
class SlotScriptManager : public RecordingManager
{
public:
    // Three switches script the slot list, checked in this order: a set failure is thrown before
    // the other two are looked at, and an extra empty slot is added even when noSlots is set, so a
    // test clears extraEmptySlotFirst before it sets noSlots.
    std::vector<SlotData> getSlots() override
    {
        if (slotFailure)
            throw *slotFailure;
        if (extraEmptySlotFirst) {
            auto real = RecordingManager::getSlots();
            // The extra slot has id 4242, the description "Empty reader" and its last field false;
            // ListsTokensAndSlots expects exactly these as slot 0, ahead of the real SoftHSM2
            // slots.
            real.insert(real.begin(), SlotData { "slot_4242", 4242, "Empty reader", "Orvo", 0, "", "", false });
            return real;
        }
        if (noSlots)
            return {};
        return RecordingManager::getSlots();
    }

    // Thrown as it is by every getSlots call while it is set, whatever the other two switches say.
    std::optional<PKCS11Error> slotFailure;
    bool extraEmptySlotFirst = false;
    bool noSlots = false;
};

// Stands in for the certificate source: it notes which session and token each call named, then
// fails or returns the list the test chose.
class ListedCertificates : public NativeCertificateSource
{
public:
    QCoro::Task<std::vector<CertificateInfo>> certificates(std::uint64_t sessionID, std::string tokenID) override
    {
        // Recorded before the failure is thrown, so a failing call is counted in asked too.
        asked.emplace_back(sessionID, tokenID);
        if (failure)
            throw std::runtime_error(*failure);
        co_return listed;
    }
    // Returned whole and unfiltered; the handler decides which entries count as valid.
    std::vector<CertificateInfo> listed;
    std::optional<std::string> failure;
    std::vector<std::pair<std::uint64_t, std::string>> asked;
};

// Stands in for the token signer; records what it was handed.
class RecordingSigner : public NativeSigner
{
public:
    QCoro::Task<std::vector<std::uint8_t>> signCMS(std::uint64_t sessionID, TokenInfo token,
        std::vector<std::uint8_t> data, std::shared_ptr<SigningWithdrawal>) override
    {
        // Recorded before a failure is thrown, so a failing signature still shows up in calls.
        calls.push_back({ sessionID, token.id, data });
        if (failure)
            throw std::runtime_error(*failure);
        if (echoes)
            co_return data;
        // Fixed bytes; the "signed" case expects exactly these back, written in Base64.
        co_return std::vector<std::uint8_t> { 0x30, 0x03, 0x02, 0x01, 0x01 };
    }
    struct Call {
        std::uint64_t sessionID;
        std::string tokenID;
        std::vector<std::uint8_t> data;
    };
    std::vector<Call> calls;
    std::optional<std::string> failure;
    // The "signature" is the data itself, as large as it.
    bool echoes = false;
};

// Each test gets a real SoftHSM2 manager and directory, a real authentication service on a fake
// clock, and a signing PIN policy whose dialog is the scripted prompt; handler() builds a
// NativeActionHandler over whichever of these the test wants.
class NativeActionTest : public ::testing::Test
{
protected:
    // The slot must be found before auth is built, because login() passes it to authenticate.
    void SetUp() override
    {
        manager.initialize();
        for (const auto& candidate : manager.getSlots()) {
            // Keeps the slot whose token label matches the test token; the last match wins, and
            // slot stays 0 when nothing matches.
            if (candidate.isTokenPresent && manager.getTokenInfo(candidate.slotID).label == token().label())
                slot = candidate.slotID;
        }
        auth = std::make_unique<AuthenticationService>(manager, clock);
        policy = std::make_unique<SigningPINPolicy>(*auth);
        // Every dialog the policy shows goes to the scripted prompt, so a test picks its answers
        // and reads back what was asked.
        policy->setPINPrompt(&prompt);
    }

    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }
    // Blocks until the authentication coroutine finishes, so the next request sees the login.
    void login() { QCoro::waitFor(auth->authenticate(slot, token().userPin())); }

    // The arguments fill the handler's slots positionally: authentication, directory, certificate
    // source, signer, policy. withManager removes the directory, not the manager, and the signer
    // follows the fixture's withSigner field.
    NativeActionHandler handler(bool withAuth = true, bool withManager = true)
    {
        return NativeActionHandler({ withAuth ? auth.get() : nullptr, withManager ? &directory : nullptr, &certificates,
            withSigner ? &signer : nullptr, policy.get() });
    }

    // The reply's JSON with every timestamp written as <time>.
    std::string reply(NativeActionHandler& actions, const std::string& message,
        SigningRequester requester = SigningRequester::local())
    {
        // A message that does not decode fails the expectation and yields an empty text, so the
        // caller's comparison fails as well.
        auto request = WebSocketRequest::decode(message);
        EXPECT_TRUE(request) << message;
        if (!request)
            return {};
        const std::string encoded = QCoro::waitFor(actions.processRequest(*request, requester, 0)).encode();
        // Each quoted UTC timestamp, such as "2024-01-02T03:04:05Z", becomes "<time>", so replies
        // compare exactly whenever they are made.
        return std::regex_replace(encoded, std::regex(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")"), R"("<time>")");
    }

    // Declared before directory, which is built from it; members are built in declaration order.
    SlotScriptManager manager;
    TokenDirectory directory { manager };
    FakeClock clock;
    ScriptedPrompt prompt;
    ListedCertificates certificates;
    RecordingSigner signer;
    // Read by handler(), so clearing it takes effect in the next handler only.
    bool withSigner = true;
    CK_SLOT_ID slot = 0;
    std::unique_ptr<AuthenticationService> auth;
    std::unique_ptr<SigningPINPolicy> policy;
};

struct ReplyCase {
    const char* name;
    std::string message;
    std::string reply;
};

// Runs each case under its name, so a failure points at the case and the loop goes on to the
// others.
void expectReplies(const std::vector<ReplyCase>& cases, const std::function<std::string(const std::string&)>& run)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.message), c.reply);
    }
}

// A reply carries a requestID only when the request had one, and any events value other than a
// list of texts is answered as "all".
TEST_F(NativeActionTest, AnswersTheFixedActions)
{
    auto actions = handler();
    expectReplies(
        {
            { "ping without an identifier", R"({"action":"ping"})",
                R"({"type":"pong","data":{"timestamp":"<time>"}})" },
            { "ping echoes the identifier", R"({"action":"ping","requestID":"p1"})",
                R"({"requestID":"p1","type":"pong","data":{"timestamp":"<time>"}})" },
            { "subscribe without params", R"({"action":"subscribe"})",
                R"({"type":"subscribed","data":{"events":"all"}})" },
            { "subscribe to two events", R"({"action":"subscribe","params":{"events":["token_connected","error"]}})",
                R"({"type":"subscribed","data":{"events":"token_connected,error"}})" },
            { "subscribe with a number in the list", R"({"action":"subscribe","params":{"events":["a",5]}})",
                R"({"type":"subscribed","data":{"events":"all"}})" },
            { "subscribe with a text, not a list", R"({"action":"subscribe","params":{"events":"a"}})",
                R"({"type":"subscribed","data":{"events":"all"}})" },
            { "unsubscribe", R"({"action":"unsubscribe","requestID":"u"})",
                R"({"requestID":"u","type":"unsubscribed","data":{"message":"Unsubscribed from events"}})" },
            { "action names are case-sensitive", R"({"action":"Ping","requestID":"c"})",
                R"({"requestID":"c","type":"error","data":{"code":"UNKNOWN_ACTION","message":"Unknown action: Ping"}})" },
            { "empty action", R"({"action":""})",
                R"({"type":"error","data":{"code":"UNKNOWN_ACTION","message":"Unknown action: "}})" },
        },
        [&](const std::string& message) { return reply(actions, message); });
}

TEST_F(NativeActionTest, StatusFollowsTheLogin)
{
    // Having no authentication service and having one with nobody logged in must give the same
    // logged-out status.
    auto withoutAuth = handler(false);
    const std::string loggedOut = R"({"type":"status","data":{"isAuthenticated":"false","service":"OrvoTokenManager",)"
                                  R"("timestamp":"<time>","tokenConnected":"false","version":"1.0.0"}})";
    EXPECT_EQ(reply(withoutAuth, R"({"action":"status"})"), loggedOut);
    auto actions = handler();
    EXPECT_EQ(reply(actions, R"({"action":"status"})"), loggedOut);
    login();
    ASSERT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(reply(actions, R"({"action":"status","requestID":"s"})"),
        R"({"requestID":"s","type":"status","data":{"isAuthenticated":"true","service":"OrvoTokenManager",)"
        R"("timestamp":"<time>","tokenConnected":"true","version":"1.0.0"}})");
}

// A page learns the login state from the status only once the user allowed it to identify them;
// before, the status says nobody is logged in. A local program is always told.
TEST_F(NativeActionTest, StatusTellsAPageTheLoginOnlyOnceAllowedToIdentify)
{
    auto actions = handler();
    // The router is used here because it applies the origin consent that processRequest alone does
    // not see.
    WebSocketRouter router(actions, nullptr);
    ScriptedConsent asking;
    asking.answers = { true };
    OriginConsent consent(&asking);
    router.setConsent(&consent);
    const std::string page = "https://shop.example";
    // The only question the user is asked in this test: the scripted true makes the page allowed
    // to identify.
    ASSERT_EQ(
        QCoro::waitFor(consent.mayIdentify(SigningRequester::untrusted(page), "getTokens")), ConsentAnswer::allowed);
    login();
    ASSERT_TRUE(auth->isAuthenticated());
    QObject transport;
    const struct {
        const char* name;
        SigningRequester requester;
        bool told;
    } cases[] = {
        { "a local program", SigningRequester::local(), true },
        { "a page the user allowed", SigningRequester::untrusted(page), true },
        { "a page never asked about", SigningRequester::untrusted("https://other.example"), false },
        { "an opaque page", SigningRequester::untrusted("null"), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = R"({"action":"status","requestID":"s"})";
        // The QPointer is built from the QObject that lives through the whole loop, so it stays
        // valid for every route call.
        const auto answer = QCoro::waitFor(router.route(message, c.requester, QPointer<QObject>(&transport)));
        const std::string told = c.told ? "true" : "false";
        EXPECT_NE(answer.text.find(R"("isAuthenticated":")" + told + "\""), std::string::npos) << answer.text;
        EXPECT_NE(answer.text.find(R"("tokenConnected":")" + told + "\""), std::string::npos) << answer.text;
    }
    // Only the mayIdentify call above asked; no status request asks the user, not even for the
    // pages that are not told.
    EXPECT_EQ(asking.asked.size(), 1u) << "the status asked the user";
}

// A message past the bounds of a request's values is refused in its own protocol, naming them, as
// it is read: before any row asks the user, small or large (read off the main thread).
TEST_F(NativeActionTest, MessagesPastTheBoundsAreRefusedAsTheyAreRead)
{
    auto actions = handler();
    WebSocketRouter router(actions, nullptr);
    ScriptedConsent asking;
    OriginConsent consent(&asking);
    router.setConsent(&consent);
    // Builds a list of count empty texts, for example strings(2) gives ["",""].
    const auto strings = [](std::size_t count) {
        std::string list = "[";
        for (std::size_t i = 0; i < count; ++i)
            list += i == 0 ? R"("")" : R"(,"")";
        return list + "]";
    };
    // Arrays inside each other, as many as given.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The refusal cases sit one step past these bounds: with the five values the comment names,
    // strings(most - 4) gives most + 1 values; object and params are two levels, so nested(deepest
    // - 1) reaches deepest + 1.
    const std::size_t most = requestJSONBounds.values;
    const std::size_t deepest = requestJSONBounds.depth;
    const std::string native = R"({"requestID":"r","type":"error","data":{"code":"INVALID_REQUEST","message":")"
        + std::string(jsonBoundsText) + R"("}})";
    // The last case sits exactly on both bounds: 5 + (most - deepest - 3) strings + (deepest - 2)
    // arrays is most values, and 2 + (deepest - 2) levels is deepest.
    const struct {
        const char* name;
        std::string message;
        std::string protocol; // empty: within the bounds, answered by its row
    } cases[] = {
        // The object, action, requestID, params and the list are five values besides the list's.
        { "a native action's params, one value too many",
            R"({"action":"getTokens","requestID":"r","params":{"a":)" + strings(most - 4) + "}}", "NATIVE" },
        { "the same, large", R"({"action":"getTokens","requestID":"r","params":{"a":)" + strings(30'000) + "}}",
            "NATIVE" },
        { "nested one level too deep",
            R"({"action":"getTokens","requestID":"r","params":{"a":)" + nested(deepest - 1) + "}}", "NATIVE" },
        { "a command's list", R"({"function":"signMSG","objArray":)" + strings(most) + "}", "ORVO" },
        // Neither a function nor an action: the router would answer it as a command, and so is it
        // refused, whatever request id it carries.
        { "no function, no action", R"({"requestID":"r","params":{"a":)" + strings(most) + "}}", "ORVO" },
        { "the same, large", R"({"requestID":"r","params":{"a":)" + strings(30'000) + "}}", "ORVO" },
        { "a list", strings(most + 1), "ORVO" },
        { "an action and a function", R"({"function":"x","action":"getTokens","a":)" + strings(most) + "}", "ORVO" },
        { "as many values and as deep as a request may",
            R"({"action":"getTokens","requestID":"r","params":{"a":)" + strings(most - deepest - 3) + R"(,"b":)"
                + nested(deepest - 2) + "}}",
            "" },
    };
    QObject transport;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no recorded questions and one allowing answer, so only the case
        // within bounds can use it.
        asking.asked.clear();
        asking.answers = { true };
        std::string message = c.message;
        const auto answer
            = QCoro::waitFor(router.route(message, SigningRequester::untrusted("https://shop.example"), &transport));
        if (c.protocol.empty()) {
            EXPECT_NE(answer.text.find(R"("type":"tokens")"), std::string::npos) << answer.text;
            // The case within bounds reaches getTokens for an untrusted page, which asks the user
            // once before listing.
            EXPECT_EQ(asking.asked.size(), 1u);
            continue;
        }
        EXPECT_EQ(answer.protocol, c.protocol);
        EXPECT_EQ(answer.path, "/?");
        // A refusal comes before any row runs, so the user must never have been asked.
        EXPECT_TRUE(asking.asked.empty()) << "the user was asked";
        if (c.protocol == "NATIVE") {
            EXPECT_EQ(answer.text, native);
        } else {
            // The command protocol answers with errorCode and comments fields instead of the
            // native error object.
            const auto reply = nlohmann::json::parse(answer.text);
            EXPECT_EQ(reply["errorCode"], 108) << answer.text;
            EXPECT_EQ(reply["comments"], jsonBoundsText) << answer.text;
        }
    }
}

TEST_F(NativeActionTest, ListsTokensAndSlots)
{
    const TokenInfo info = manager.getTokenInfo(slot);
    auto actions = handler();
    // SoftHSM2 shows the test's token and one free, uninitialised token after it: that one is no
    // token a user has, and is not listed.
    const auto tokens = nlohmann::json::parse(reply(actions, R"({"action":"getTokens","requestID":"t"})"));
    EXPECT_EQ(tokens["requestID"], "t");
    EXPECT_EQ(tokens["type"], "tokens");
    // Counts in these replies are JSON texts, not numbers.
    EXPECT_EQ(tokens["data"]["count"], "1");
    // The list is JSON text a page can parse, each entry with its fields as texts.
    const auto listed = nlohmann::json::parse(tokens["data"]["tokens"].get<std::string>());
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0],
        (nlohmann::json { { "id", info.id }, { "label", info.label }, { "manufacturer", info.manufacturer },
            { "serialNumber", info.serialNumber }, { "slotID", std::to_string(slot) } }));

    // From here the manager puts an empty reader ahead of the real slots; this changes slot
    // indexes but not slot identifiers.
    manager.extraEmptySlotFirst = true;
    const std::string slotsReply = reply(actions, R"({"action":"getSlots"})");
    // Count 3: the scripted empty reader, the test token's slot, and the uninitialised SoftHSM2
    // slot that getTokens leaves out.
    EXPECT_TRUE(slotsReply.starts_with(R"({"type":"slots","data":{"count":"3","slot_0_desc":"Empty reader",)"
                                       R"("slot_0_hasToken":"false","slot_0_id":"4242","slot_1_desc":"SoftHSM slot)"))
        << slotsReply;
    EXPECT_NE(
        slotsReply.find(R"("slot_1_hasToken":"true","slot_1_id":")" + std::to_string(slot) + "\""), std::string::npos);
    // An empty slot is skipped: the token keeps its own slot identifier.
    const auto afterEmpty = nlohmann::json::parse(reply(actions, R"({"action":"getTokens"})"));
    EXPECT_EQ(afterEmpty["data"]["count"], "1");
    const auto afterEmptyList = nlohmann::json::parse(afterEmpty["data"]["tokens"].get<std::string>());
    ASSERT_EQ(afterEmptyList.size(), 1u) << afterEmpty.dump();
    EXPECT_EQ(afterEmptyList[0], listed[0]);

    manager.extraEmptySlotFirst = false;
    // extraEmptySlotFirst is cleared first, since getSlots checks it before noSlots.
    manager.noSlots = true;
    expectReplies(
        {
            { "no reader: tokens", R"({"action":"getTokens"})",
                R"({"type":"tokens","data":{"count":"0","tokens":"[]"}})" },
            { "no reader: slots", R"({"action":"getSlots"})", R"({"type":"slots","data":{"count":"0"}})" },
        },
        [&](const std::string& message) { return reply(actions, message); });

    // noSlots stays set, but getSlots throws this failure before it looks at noSlots.
    manager.slotFailure = PKCS11Error::deviceError(CKR_DEVICE_ERROR);
    // In words, without the module's number (which the debug log keeps).
    const std::string description = manager.slotFailure->publicText();
    // The public text must not carry the module's hexadecimal return code.
    ASSERT_EQ(description.find("0x"), std::string::npos) << description;
    auto withoutManager = handler(true, false);
    // The handler with the directory reaches the failing manager and reports a PKCS11_ERROR.
    expectReplies(
        {
            { "failing module: tokens", R"({"action":"getTokens","requestID":"f"})",
                R"({"requestID":"f","type":"error","data":{"code":"PKCS11_ERROR","message":")" + description
                    + R"("}})" },
            { "failing module: slots", R"({"action":"getSlots"})",
                R"({"type":"error","data":{"code":"PKCS11_ERROR","message":")" + description + R"("}})" },
        },
        [&](const std::string& message) { return reply(actions, message); });
    // Without the directory the manager is never asked, so the set failure does not show and the
    // reply is SERVICE_UNAVAILABLE.
    expectReplies(
        {
            { "no manager: tokens", R"({"action":"getTokens"})",
                R"({"type":"error","data":{"code":"SERVICE_UNAVAILABLE","message":"PKCS#11 manager not available"}})" },
            { "no manager: slots", R"({"action":"getSlots"})",
                R"({"type":"error","data":{"code":"SERVICE_UNAVAILABLE","message":"PKCS#11 manager not available"}})" },
        },
        [&](const std::string& message) { return reply(withoutManager, message); });
}

TEST_F(NativeActionTest, ListsCertificatesOfTheLogin)
{
    auto actions = handler();
    const std::string request = R"({"action":"getCertificates","requestID":"c"})";
    const std::string notAuthenticated
        = R"({"requestID":"c","type":"error","data":{"code":"NOT_AUTHENTICATED","message":"Please authenticate first"}})";
    // A token is present, but nobody is logged in.
    EXPECT_EQ(reply(actions, request), notAuthenticated);
    auto withoutAuth = handler(false);
    EXPECT_EQ(reply(withoutAuth, request), notAuthenticated);

    login();
    CertificateInfo valid;
    valid.id = "cert-1";
    valid.subject = "CN=Valid";
    valid.issuer = "CN=Issuer";
    valid.validFrom = wholeSeconds(Clock::now() - std::chrono::hours(24));
    valid.validTo = wholeSeconds(Clock::now() + std::chrono::hours(24));
    CertificateInfo expired = valid;
    expired.id = "cert-2";
    expired.subject = "CN=Expired";
    // Expired an hour ago while validFrom is still 24 hours back, so only validTo decides the
    // false validity below.
    expired.validTo = wholeSeconds(Clock::now() - std::chrono::hours(1));
    certificates.listed = { valid, expired };
    EXPECT_EQ(reply(actions, request),
        R"({"requestID":"c","type":"certificates","data":{"cert_0_id":"cert-1","cert_0_issuer":"CN=Issuer",)"
        R"("cert_0_subject":"CN=Valid","cert_0_valid":"true","cert_1_id":"cert-2","cert_1_issuer":"CN=Issuer",)"
        R"("cert_1_subject":"CN=Expired","cert_1_valid":"false","count":"2"}})");
    // One call only: the two logged-out requests above never reached the source.
    ASSERT_EQ(certificates.asked.size(), 1u);
    EXPECT_EQ(certificates.asked[0].first, *auth->currentSessionID());
    EXPECT_EQ(certificates.asked[0].second, auth->currentToken()->id);

    certificates.failure = "Certificate not found";
    EXPECT_EQ(reply(actions, request),
        R"({"requestID":"c","type":"error","data":{"code":"CERT_ERROR","message":"Certificate not found"}})");
    // With no certificate source, the reply is a CERT_ERROR even though the user is logged in.
    NativeActionHandler withoutSource({ auth.get(), &directory, nullptr, nullptr });
    EXPECT_EQ(reply(withoutSource, request),
        R"({"requestID":"c","type":"error","data":{"code":"CERT_ERROR","message":"Certificate service not available"}})");
}

TEST_F(NativeActionTest, SignsOnlyForALoginWithBase64DataAndThePIN)
{
    const auto error = [](const std::string& code, const std::string& message) {
        return R"({"requestID":"s","type":"error","data":{"code":")" + code + R"(","message":")" + message + R"("}})";
    };
    const std::string invalidData = error("INVALID_DATA", "Data must be base64 encoded");
    const std::string notAuthenticated = error("NOT_AUTHENTICATED", "Please authenticate first");
    const std::string origin = "https://shop.example";
    const std::string goodPIN = token().userPin();

    // The cases run in order over one authentication service; the loop logs in or out before each
    // case to match loggedIn.
    struct Case {
        const char* name;
        bool loggedIn;
        std::string params;
        std::optional<PINInputResult> dialog; // absent: the dialog must not be shown
        std::string reply;
        // The first case sends the number 5 while logged out and gets NOT_AUTHENTICATED, so the
        // login is checked before the data is validated; every invalid-data case expects no
        // dialog.
        bool signs = false;
    } cases[] = {
        { "logged out, before the data is looked at", false, R"({"data":5})", std::nullopt, notAuthenticated },
        { "logged out with good data", false, R"({"data":"AQID"})", std::nullopt, notAuthenticated },
        { "no params", true, "null", std::nullopt, invalidData },
        { "no data", true, R"({"other":"AQID"})", std::nullopt, invalidData },
        { "a number", true, R"({"data":5})", std::nullopt, invalidData },
        { "not Base64", true, R"({"data":"not base64!"})", std::nullopt, invalidData },
        { "missing padding", true, R"({"data":"AQI"})", std::nullopt, invalidData },
        { "white space", true, R"({"data":"AQ ID"})", std::nullopt, invalidData },
        { "cancelled in the dialog", true, R"({"data":"AQID"})", PINInputResult::cancelled(),
            error("AUTH_CANCELLED", "Signing cancelled by user") },
        { "wrong PIN in the dialog", true, R"({"data":"AQID"})", PINInputResult::success("000000"),
            error("WRONG_PIN", "Wrong PIN") },
        { "signed", true, R"({"data":"AQID"})", PINInputResult::success(goodPIN),
            R"({"requestID":"s","type":"signed","data":{"signature":"MAMCAQE="}})", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logging in only when needed keeps the session that earlier cases opened.
        if (c.loggedIn && !auth->isAuthenticated())
            login();
        if (!c.loggedIn && auth->isAuthenticated())
            QCoro::waitFor(auth->logout());
        prompt.asked.clear();
        prompt.answers.clear();
        // Only cases that expect the dialog get an answer; a case that asks for a dialog it should
        // not show fails the count check below.
        if (c.dialog)
            prompt.answers.push_back(*c.dialog);
        signer.calls.clear();
        auto actions = handler();
        EXPECT_EQ(reply(actions, R"({"action":"sign","requestID":"s","params":)" + c.params + "}",
                      SigningRequester::untrusted(origin)),
            c.reply);
        // ASSERT, so the checks below never index an empty list of dialog requests.
        ASSERT_EQ(prompt.asked.size(), c.dialog ? 1u : 0u);
        if (c.dialog) {
            EXPECT_EQ(prompt.asked[0].origin, origin);
        }
        ASSERT_EQ(signer.calls.size(), c.signs ? 1u : 0u);
        if (c.signs) {
            // The Base64 "AQID" must arrive at the signer decoded, as the bytes 1, 2, 3.
            EXPECT_EQ(signer.calls[0].data, (std::vector<std::uint8_t> { 1, 2, 3 }));
            EXPECT_EQ(signer.calls[0].sessionID, *auth->currentSessionID());
            EXPECT_EQ(signer.calls[0].tokenID, auth->currentToken()->id);
        }
    }

    // Large data (decoded, and its signature written, off the main thread) arrives whole.
    {
        // 98305 bytes is 32768 groups of three plus one byte, so the Base64 text is 32769 times
        // four, 131076 characters, ending in padding.
        std::vector<std::uint8_t> large(96 * 1024 + 1);
        for (std::size_t i = 0; i < large.size(); ++i)
            large[i] = std::uint8_t(i * 7 + i / 251);
        const std::string text = base64String(large);
        prompt.answers = { PINInputResult::success(goodPIN) };
        signer.calls.clear();
        // With echoes set the signature is the data itself, so the reply must carry the same
        // 131076 characters back.
        signer.echoes = true;
        auto actions = handler();
        EXPECT_EQ(reply(actions, R"({"action":"sign","requestID":"s","params":{"data":")" + text + R"("}})"),
            R"({"requestID":"s","type":"signed","data":{"signature":")" + text + R"("}})");
        ASSERT_EQ(signer.calls.size(), 1u);
        EXPECT_EQ(signer.calls[0].data, large);
        signer.echoes = false;
        // Dropping the last character leaves 131075 characters, not a multiple of four, and the
        // text is refused as invalid data.
        const std::string cut = text.substr(0, text.size() - 1);
        EXPECT_EQ(
            reply(actions, R"({"action":"sign","requestID":"s","params":{"data":")" + cut + R"("}})"), invalidData);
    }

    // A signer failure and a build without one are errors, never a reply of type "signed".
    prompt.answers = { PINInputResult::success(goodPIN) };
    // Set again before the next request: the signer throws after the PIN dialog is answered with
    // the good PIN, and the reply is SIGN_ERROR with the signer's message.
    signer.failure = "Signing failed: key not found";
    auto actions = handler();
    EXPECT_EQ(reply(actions, R"({"action":"sign","requestID":"s","params":{"data":"AQID"}})"),
        error("SIGN_ERROR", "Signing failed: key not found"));
    // The failure stays set, but the next handler gets no signer at all, so the failure is never
    // reached.
    withSigner = false;
    auto unsigned_ = handler();
    prompt.asked.clear();
    EXPECT_EQ(reply(unsigned_, R"({"action":"sign","requestID":"s","params":{"data":"AQID"}})"),
        error("SIGN_ERROR", "Signing is not available"));
    // Without a signer the refusal comes before the PIN dialog.
    EXPECT_TRUE(prompt.asked.empty());
}

// The login the extension carries: a trusted requester's PIN on the slot it names, anyone else's
// PIN typed in the agent's window (a page's own PIN dropped), params typed strictly; and the logout.
TEST_F(NativeActionTest, LogsInWithATrustedPINOrThePINWindowAndLogsOut)
{
    auto actions = handler();
    const std::string slotText = std::to_string(slot);
    const std::string loggedIn = R"({"requestID":"l","type":"loggedIn","data":{"isAuthenticated":"true","label":")"
        + token().label() + R"(","slotID":")" + slotText + R"("}})";
    const auto login
        = [&](const std::string& params) { return R"({"action":"login","requestID":"l","params":)" + params + "}"; };
    // The local requester is trusted: its own PIN is used on the slot it names, and no window
    // opens.
    EXPECT_EQ(
        reply(actions, login(R"({"slotID":")" + slotText + R"(","pin":")" + token().userPin() + R"("})")), loggedIn);
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_EQ(reply(actions, R"({"action":"logout","requestID":"o"})"),
        R"({"requestID":"o","type":"loggedOut","data":{"isAuthenticated":"false"}})");
    EXPECT_FALSE(auth->isAuthenticated());

    // A page the user has not trusted: its PIN is not tried; the window asks, and names the page.
    const SigningRequester page { false, "https://shop.example", {} };
    // The PIN comes from the window, not from the request, so the page's "not-tried" is never
    // used.
    prompt.typed = { token().userPin() };
    // The page names slot "0", yet the reply names the test token's slot and label.
    EXPECT_EQ(reply(actions, login(R"({"slotID":"0","pin":"not-tried"})"), page), loggedIn);
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked.front().origin, "https://shop.example");
    EXPECT_EQ(prompt.asked.front().purpose, PINRequestContext::Purpose::login);
    QCoro::waitFor(auth->logout());
    // The next window is answered as cancelled, and the login stays off.
    EXPECT_EQ(reply(actions, login("{}"), page),
        R"({"requestID":"l","type":"error","data":{"code":"AUTH_CANCELLED","message":"Login cancelled by user"}})");
    EXPECT_FALSE(auth->isAuthenticated());

    const std::string invalid
        = R"({"type":"error","data":{"code":"INVALID_REQUEST","message":"Invalid message format"}})";
    // Refused before any login: a number slotID, a negative, an empty text, one past the largest
    // 32-bit unsigned value, a number PIN, and no slotID. These replies carry no requestID.
    for (const char* params :
        { R"({"slotID":1,"pin":"1"})", R"({"slotID":"-1","pin":"1"})", R"({"slotID":"","pin":"1"})",
            R"({"slotID":"4294967296","pin":"1"})", R"({"slotID":"1","pin":1})", R"({"pin":"1"})" }) {
        SCOPED_TRACE(params);
        EXPECT_EQ(reply(actions, login(params)), invalid);
    }
    // A wrong PIN from the trusted requester is reported as WRONG_PIN and leaves nobody logged in.
    EXPECT_EQ(reply(actions, login(R"({"slotID":")" + slotText + R"(","pin":"Wrong-pin-1"})")),
        R"({"requestID":"l","type":"error","data":{"code":"WRONG_PIN","message":"Wrong PIN"}})");
    EXPECT_FALSE(auth->isAuthenticated());
}

} // namespace

// Runs on the core application with a default SoftHSM2 token, the one the fixture finds by label
// and logs into with its user PIN.
const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .softHSM = TestMainOptions::Token {},
});

} // namespace orvo::test
