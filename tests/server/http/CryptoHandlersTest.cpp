// signMSG, HashKey and the token queries over the real server, a SoftHSM2 token and the real
// signing services; openssl judges every signature.
#include "HandlerFixture.h"
#include "core/Conversions.h"
#include "support/OpenSSLTool.h"

using namespace orvo;
using namespace orvo::test;
using nlohmann::json;

namespace
{

const std::string shop = "https://shop.example";

// Decodes a Base64 string from a reply into bytes. A string that fails to decode gives empty
// bytes, so the content comparison fails instead of the test stopping here; a value that is not a
// string throws from get.
Bytes fromBase64(const nlohmann::ordered_json& value)
{
    return base64Data(value.get<std::string>()).value_or(Bytes {});
}

// Copies the text byte for byte so it compares directly with the CMS content that openssl
// extracts.
Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Errors carry their code in result and errorCode, never 0 with status "error".
void expectError(const Answer& answer, std::int64_t code, const std::string& message)
{
    // An error still comes back as HTTP 200; only the body tells of the failure.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["status"], "error") << answer.body.dump();
    EXPECT_EQ(answer.body["errorCode"], code) << answer.body.dump();
    // result mirrors errorCode, so a page that reads either one sees the same code.
    EXPECT_EQ(answer.body["result"], code);
    EXPECT_EQ(answer.body["comments"], message);
}

// Counts the recorded manager calls whose text starts with "verify " (rfind at position 0 is a
// prefix test). Comparing the count before and after a request shows whether that request reached
// the token with a PIN.
int verifyCalls(RecordingManager& manager)
{
    const auto calls = manager.calls();
    return int(std::count_if(
        calls.begin(), calls.end(), [](const std::string& call) { return call.rfind("verify ", 0) == 0; }));
}

using SignMSG = HandlerTest;
using HashKey = HandlerTest;
using TokenQueries = HandlerTest;

} // namespace

// After login, a request with no origin and silent set signs through both signMSG and cryptoSign
// without any dialog.
TEST_F(SignMSG, TrustedCallerSignsSilentlyInTheLoginSession)
{
    login();
    const Answer one = post("/crypto/signMSG", { { "obj", "hello" }, { "silent", true } });
    ASSERT_EQ(one.body["status"], "success") << one.body.dump();
    EXPECT_EQ(one.body["tokenStatus"], "token present");
    EXPECT_EQ(opensslCMSContent(folder, fromBase64(one.body["signedMsg"])), bytesOf("hello"));
    ASSERT_EQ(one.body["certInfos"].size(), 1u);
    // The CMS carries the certificate the answer names.
    const std::string named = one.body["certInfos"][0]["subject"];
    // Cuts the CN value out of the subject the answer names. For "CN=Test User,O=X", cn is 3 and
    // the comma is at 12, so the substring is "Test User"; with no comma the length is huge and
    // substr runs to the end.
    const auto cn = named.find("CN=") + 3;
    const std::string commonName = named.substr(cn, named.find(',', cn) - cn);
    const std::string signer = opensslSignerSubject(folder, fromBase64(one.body["signedMsg"]));
    // openssl prints the subject as "CN = value," with spaces, so the search adds them and
    // requires a field after CN.
    EXPECT_NE(signer.find("CN = " + commonName + ","), std::string::npos) << signer << " / " << named;

    // cryptoSign signs each objArray item as its own attached CMS. Unlike signMSG, it leaves
    // certInfos null.
    const Answer two = post(
        "/crypto/cryptoSign", { { "objArray", { "first", "second" } }, { "silent", true }, { "detached", false } });
    ASSERT_EQ(two.body["status"], "success") << two.body.dump();
    ASSERT_EQ(two.body["signedMsgArray"].size(), 2u);
    EXPECT_TRUE(two.body["certInfos"].is_null());
    EXPECT_EQ(opensslCMSContent(folder, fromBase64(two.body["signedMsgArray"][0])), bytesOf("first"));
    EXPECT_EQ(opensslCMSContent(folder, fromBase64(two.body["signedMsgArray"][1])), bytesOf("second"));
    // Nothing asked the user: the request was trusted and silent.
    EXPECT_TRUE(prompt.asked.empty());
}

// A request from the shop origin gets exactly one dialog whatever PIN it carries. A PIN in the
// request is neither used nor counted, and the outcome follows the dialog: cancel gives 111, a
// wrong typed PIN gives 110, and a right one signs.
TEST_F(SignMSG, UntrustedOriginAlwaysMeetsTheDialog)
{
    struct Case {
        const char* name;
        std::optional<std::string> requestPIN;
        PINInputResult dialog;
        std::optional<std::int64_t> errorCode; // none: signed
    };
    const Case cases[] = {
        { "right PIN in the request, dialog cancelled", userPIN, PINInputResult::cancelled(), 111 },
        { "wrong PIN in the request, right one typed", wrongPIN, PINInputResult::success(userPIN), std::nullopt },
        { "no PIN, wrong one typed", std::nullopt, PINInputResult::success(wrongPIN), 110 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own login, and the serial is read afresh because the failure
        // streak is kept per token serial.
        login();
        const std::string serial = auth->currentToken()->serialNumber;
        // Clearing the record and queueing a single answer makes the size-1 check count only this
        // request's dialog.
        prompt.asked.clear();
        prompt.answers = { c.dialog };
        json body = { { "obj", "from a page" }, { "silent", true } };
        if (c.requestPIN)
            body["pin"] = *c.requestPIN;
        const Answer answer = post("/crypto/signMSG", body, shop);
        ASSERT_EQ(prompt.asked.size(), 1u);
        EXPECT_EQ(prompt.asked[0].origin, shop);
        if (c.errorCode) {
            EXPECT_EQ(answer.body["errorCode"], *c.errorCode) << answer.body.dump();
            EXPECT_TRUE(answer.body["signedMsg"].is_null());
        } else {
            ASSERT_EQ(answer.body["status"], "success") << answer.body.dump();
            EXPECT_EQ(opensslCMSContent(folder, fromBase64(answer.body["signedMsg"])), bytesOf("from a page"));
        }
        // The page's PIN was never tried on the token.
        EXPECT_EQ(policy->requestPINFailureStreak(serial), 0);
    }
}

// While someone is logged in, a request that names a certificate has the token's certificates
// listed once: before the PIN step, where a name on no list is answered and the dialog names the
// key, and the signature keeps that choice when the PIN step leaves the same login. A request with
// the login's own PIN has no PIN step that reaches the token, and lists them once, as it signs.
TEST_F(SignMSG, ANamedCertificateIsListedOnce)
{
    // Measures how many certificate searches one plain listing costs, so each case can be checked
    // against that number.
    login();
    const std::vector<CertificateInfo> listed = tokenCertificates();
    ASSERT_FALSE(listed.empty());
    // The counter is reset right before the direct listing so that oneListing holds that listing's
    // searches alone.
    manager.certificateSearches = 0;
    QCoro::waitFor(certificates->getCertificates(*auth->currentSessionID(), auth->currentToken()->id));
    const int oneListing = manager.certificateSearches;
    ASSERT_GT(oneListing, 0);
    // asWithTheLoginsPIN means the same count the first case produced. oneListing means the count
    // of a single direct listing.
    enum class Searches { asWithTheLoginsPIN, oneListing };
    struct Case {
        const char* name;
        std::string thumbprint;
        bool silent;
        std::optional<std::string> pin;
        std::optional<PINInputResult> dialog; // none: the dialog must not be shown
        bool signs;
        Searches searches;
    };
    const Case cases[] = {
        { "the login's own PIN", listed.front().thumbprint, true, userPIN, std::nullopt, true,
            Searches::asWithTheLoginsPIN },
        { "the dialog's PIN", listed.front().thumbprint, false, std::nullopt, PINInputResult::success(userPIN), true,
            Searches::asWithTheLoginsPIN },
        { "a name on no list", std::string(40, 'A'), false, std::nullopt, std::nullopt, false, Searches::oneListing },
    };
    // Left at zero until the first case, "the login's own PIN", sets it. The dialog case must then
    // match it.
    int withTheLoginsPIN = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.asked.clear();
        prompt.answers.clear();
        if (c.dialog)
            prompt.answers = { *c.dialog };
        json body = { { "obj", "named" }, { "silent", c.silent }, { "cert_thumb", c.thumbprint } };
        if (c.pin)
            body["pin"] = *c.pin;
        manager.certificateSearches = 0;
        const Answer answer = post("/crypto/signMSG", body);
        EXPECT_EQ(answer.body["status"], c.signs ? "success" : "error") << answer.body.dump();
        EXPECT_EQ(prompt.asked.size(), c.dialog ? 1u : 0u);
        // The login has to survive every case; otherwise later search counts would include a fresh
        // login's listing.
        ASSERT_TRUE(auth->isAuthenticated());
        if (withTheLoginsPIN == 0)
            withTheLoginsPIN = manager.certificateSearches;
        EXPECT_EQ(manager.certificateSearches, c.searches == Searches::oneListing ? oneListing : withTheLoginsPIN);
    }
}

// After requestPINFailureLimit wrong request PINs, the token's serial is marked as refusing
// request PINs.
TEST_F(SignMSG, WrongRequestPINsStopAtThree)
{
    login();
    const std::string serial = auth->currentToken()->serialNumber;
    for (int i = 0; i < SigningPINPolicy::requestPINFailureLimit; ++i)
        expectError(
            post("/crypto/signMSG", { { "obj", "x" }, { "silent", true }, { "pin", wrongPIN } }), 110, "Wrong PIN");
    EXPECT_TRUE(policy->requestPINsRefused(serial));

    // The right PIN is not tried, and never answered as wrong: the pause has its own code and text.
    const int before = verifyCalls(manager);
    expectError(post("/crypto/signMSG", { { "obj", "x" }, { "silent", true }, { "pin", userPIN } }), 112,
        std::string(requestPINPauseMessage));
    EXPECT_EQ(verifyCalls(manager), before);

    // A PIN the user types in the dialog lifts the refusal.
    prompt.answers = { PINInputResult::success(userPIN) };
    EXPECT_EQ(post("/crypto/signMSG", { { "obj", "x" } }).body["status"], "success");
    EXPECT_EQ(
        post("/crypto/signMSG", { { "obj", "x" }, { "silent", true }, { "pin", userPIN } }).body["status"], "success");
}

// Each case sets the login state and dialog queue, sends the raw body with a content type, and
// expects one code and message. The order of cases shows which check wins, for example co-signing
// with nobody logged in still gets 501.
TEST_F(SignMSG, ErrorLadder)
{
    struct Case {
        const char* name;
        bool loggedIn;
        std::optional<std::string> body;
        std::deque<PINInputResult> dialog;
        std::int64_t code;
        const char* message;
    };
    const Case cases[] = {
        { "co-signing, before anything else", false, R"({"obj":"x","cms":true})", {}, 501,
            "Co-signing existing CMS/PKCS#7 is not supported. Please use cms=false to create new CMS signature." },
        { "no body", true, std::nullopt, {}, 400, "Invalid request body" },
        { "not a request", true, "abc", {}, 400, "Invalid request body" },
        // Typed as on the WebSocket: a flag that is not a boolean is refused, never read as false.
        { "a flag that is a number", true, R"({"obj":"x","detached":1})", {}, 400, "Invalid request body" },
        { "a flag that is a word", true, R"({"obj":"x","detached":"yes"})", {}, 400, "Invalid request body" },
        { "a code page that is a text", true, R"({"obj":"x","codepage":"1251"})", {}, 400, "Invalid request body" },
        { "silent, nobody logged in", false, R"({"obj":"x","silent":true})", {}, -1, "not logged in" },
        { "dialog cancelled", true, R"({"obj":"x"})", { PINInputResult::cancelled() }, 111,
            "Authentication cancelled or failed" },
        { "serial number not on the token", true, R"({"obj":"x","silent":true,"cert_sn":"99"})", {}, 404,
            "Certificate not found" },
        // The PIN is resolved before the data is looked at.
        { "nothing to sign", true, R"({"obj":""})", { PINInputResult::success(userPIN) }, 400, "No data to sign" },
        { "form without text", true, "silent=true&other=1", {}, 400, "No data to sign" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that expects a login logs in only when none is active; the next line logs out for
        // the cases that expect no login.
        if (c.loggedIn && !auth->isAuthenticated())
            login();
        if (!c.loggedIn && auth->isAuthenticated())
            QCoro::waitFor(auth->logout());
        prompt.answers = c.dialog;
        // A body counts as a form when it has '=' and does not start with '{'. So
        // "silent=true&other=1" is sent as a form, while "abc", the JSON bodies (none holds '=')
        // and the missing body go as JSON.
        const bool form = c.body && c.body->find('=') != std::string::npos && c.body->front() != '{';
        expectError(ask("POST", "/crypto/signMSG", c.body, std::nullopt,
                        form ? "application/x-www-form-urlencoded" : "application/json"),
            c.code, c.message);
        // Every queued dialog answer must have been taken. For "nothing to sign", this shows the
        // PIN dialog ran before the empty data was refused.
        EXPECT_TRUE(prompt.answers.empty());
    }
}

// A form signs what its escapes stand for, small or large (read where it lies), a bad escape is
// refused as a broken JSON body is, and its PIN and password stay out of the endpoint log (which
// the fixture reads as it ends).
TEST_F(SignMSG, FormBodiesSignWhatTheirEscapesSay)
{
    // The PIN and password are registered as secrets for the end-of-test log check. Each body
    // carries a PIN and silent, so no dialog is expected.
    login();
    const std::string pin = userPIN;
    const std::string password = "Form-pass-77";
    usesSecret(pin);
    usesSecret(password);
    // A 300,000-byte value exercises the large-body path. Its escapes sit at the end, after the
    // bulk.
    const std::string large(300'000, 'z');
    const struct {
        const char* name;
        std::string body;
        std::string signs; // empty: refused
    } cases[] = {
        { "small", "obj=caf%C3%A9+au+lait%21&silent=true&pin=" + pin + "&password=" + password,
            "caf\xC3\xA9 au lait!" },
        { "large", "password=" + password + "&obj=" + large + "%2B%3D+&silent=true&pin=" + pin, large + "+= " },
        { "a bad escape", "obj=caf%E9&silent=true&pin=" + pin, "" },
        { "a large one with a bad escape", "obj=" + large + "%&silent=true&pin=" + pin, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = ask("POST", "/crypto/signMSG", c.body, std::nullopt, "application/x-www-form-urlencoded");
        if (c.signs.empty()) {
            expectError(answer, 400, "Invalid request body");
            continue;
        }
        // The dump is cut to 300 characters so a failure with the large body does not flood the
        // output.
        ASSERT_EQ(answer.body["status"], "success") << answer.body.dump().substr(0, 300);
        EXPECT_EQ(opensslCMSContent(folder, fromBase64(answer.body["signedMsg"])), bytesOf(c.signs));
    }
    EXPECT_TRUE(prompt.asked.empty());
}

// HashKey checks the caller's INN or PINFL against the first certificate only. It answers in its
// own Status/Message format unless only_formated_response asks for the envelope.
TEST_F(HashKey, ChecksThePersonThenSignsAttachedAndClosesItsSession)
{
    login();
    const auto list = tokenCertificates();
    ASSERT_EQ(list.size(), 2u);
    const CertificateInfo& first = list.front();
    const CertificateInfo& second = list.back();
    const std::string firstINN = *first.extractUzINN();
    const std::string secondINN = *second.extractUzINN();

    // The call record is cleared so the open/close pairing below sees only this request.
    manager.clearCalls();
    prompt.answers = { PINInputResult::success(userPIN) };
    // "abcd" is exact Base64: its three bytes are signed.
    const Answer signed_ = post("/crypto/HashKey", { { "inn", firstINN }, { "obj", "abcd" } });
    ASSERT_EQ(signed_.body["Status"], 0) << signed_.body.dump();
    EXPECT_EQ(opensslCMSContent(folder, fromBase64(signed_.body["SignedData"])), Bytes({ 0x69, 0xB7, 0x1D }));
    EXPECT_NE(opensslSignerSubject(folder, fromBase64(signed_.body["SignedData"])).find(firstINN), std::string::npos);
    // It signs in the login's session, under the PIN step's lease; a session opened for the request
    // would be closed again.
    const auto calls = manager.calls();
    // Each "open X" call must have a matching "close X"; substr(5) drops the "open " prefix to get
    // X.
    for (const auto& call : calls) {
        if (call.rfind("open ", 0) == 0) {
            EXPECT_NE(std::find(calls.begin(), calls.end(), "close " + call.substr(5)), calls.end()) << call;
        }
    }
    EXPECT_TRUE(auth->isAuthenticated());

    struct Case {
        const char* name;
        json body;
        PINInputResult dialog;
        std::string answer;
    };
    // Each case sends one body with one dialog answer and expects the exact reply text.
    const Case cases[] = {
        { "only the first certificate counts", { { "inn", secondINN }, { "obj", "x" } },
            PINInputResult::success(userPIN),
            R"({"Status":102,"Message":"INN does not match to selected certificate"})" },
        { "a PINFL the first certificate does not carry",
            { { "pinfl", first.extractUzPINFL() ? "99999999999999" : pinflOfFirst }, { "obj", "x" } },
            PINInputResult::success(userPIN),
            R"({"Status":102,"Message":"PINFL does not match to selected certificate"})" },
        { "neither number", { { "obj", "x" } }, PINInputResult::success(userPIN),
            R"({"Status":105,"Message":"INN and PINFL is null"})" },
        { "PIN window cancelled", { { "inn", firstINN }, { "obj", "x" } }, PINInputResult::cancelled(),
            R"({"Status":111,"Message":"Authentication cancelled or failed"})" },
        { "nothing to sign", { { "inn", firstINN } }, PINInputResult::success(userPIN),
            R"({"Status":100,"Message":"Data to sign is empty"})" },
        // The data is told of before the numbers that name its signer.
        { "nothing to sign, neither number", json::object(), PINInputResult::success(userPIN),
            R"({"Status":100,"Message":"Data to sign is empty"})" },
        { "formatted, wrong PIN", { { "inn", firstINN }, { "obj", "x" }, { "only_formated_response", true } },
            PINInputResult::success(wrongPIN),
            R"({"result":110,"status":"error","errorCode":110,"comments":"Wrong PIN","version":null,"signedMsg":null,)"
            R"("signedMsgArray":null,"tokenStatus":"error","macaddresses":null,"certInfos":null,"var1":null,)"
            R"("var2":null,"var3":null})" },
    };
    // A case that ended the login (the wrong PIN) gets a fresh one before the next case. The loop
    // body calls login() again only when needed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!auth->isAuthenticated())
            login();
        prompt.answers = { c.dialog };
        // Whole dumps are compared, so key order and which keys appear both count.
        EXPECT_EQ(post("/crypto/HashKey", c.body).body.dump(), nlohmann::ordered_json::parse(c.answer).dump());
    }

    // The wrong PIN ended the login.
    login();
    prompt.answers = { PINInputResult::success(userPIN) };
    // With objArray present, obj is ignored. "YWJj" is valid Base64 and is signed as its decoded
    // bytes ("abc"); "a text" is not, so its own bytes are signed.
    json both = { { "inn", firstINN }, { "obj", "ignored" }, { "objArray", { "YWJj", "a text" } },
        { "only_formated_response", true } };
    // PINFL is added only when the first certificate carries one, so both numbers match it.
    if (const auto pinfl = first.extractUzPINFL())
        both["pinfl"] = *pinfl;
    const Answer several = post("/crypto/HashKey", both);
    ASSERT_EQ(several.body["status"], "success") << several.body.dump();
    EXPECT_EQ(opensslCMSContent(folder, fromBase64(several.body["signedMsgArray"][0])), bytesOf("abc"));
    EXPECT_EQ(opensslCMSContent(folder, fromBase64(several.body["signedMsgArray"][1])), bytesOf("a text"));

    QCoro::waitFor(auth->logout());
    // Without a login, even a body that is not JSON gets the "not logged in" answer, so the login
    // check comes before parsing.
    EXPECT_EQ(ask("POST", "/crypto/HashKey", "not json").body.dump(), R"({"Status":100,"Message":"not logged in"})");
}

TEST_F(TokenQueries, ImportedPFXIsListedAndQueried)
{
    const FileIdentity person = makeFileIdentity(folder, "/CN=Imported Person", "pfx-Secret-7");
    usesSecret(person.password);
    // Importing before login is refused with 401.
    expectError(post("/crypto/pfxToToken", { { "obj", base64String(person.pfx) } }), 401,
        "Not authenticated. Please login first.");
    login();
    const std::string serial = auth->currentToken()->serialNumber;

    struct Case {
        const char* name;
        json body;
        std::string message;
    };
    // Each refusal uses errorCode 1, tells its cause only in comments, and still returns the token
    // serial in var1. The "Token" case shows the token_type check is case-sensitive.
    const Case refusals[] = {
        { "another token's serial", { { "obj", base64String(person.pfx) }, { "token_sn", serial + "X" } },
            "Пожалуйста вставьте правильный токен - серийный номер не совпадает" },
        { "token type in another letter case", { { "obj", base64String(person.pfx) }, { "token_type", "Token" } },
            "Unsupported token type: Token" },
        { "wrong password", { { "obj", base64String(person.pfx) }, { "password", "not-it" } }, "Ошибочный пароль PFX" },
        { "not Base64", { { "obj", "%%%" } }, "Ошибка декодирования PFX файла: Invalid base64 PFX data" },
        { "certificates already there", { { "obj", base64String(person.pfx) }, { "status", 1 } }, "check cert" },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const Answer answer = post("/crypto/pfxToToken", c.body);
        expectError(answer, 1, c.message);
        EXPECT_EQ(answer.body["var1"], serial);
    }

    // Import with the right password and the token's own serial.
    const Answer imported = post("/crypto/pfxToToken",
        { { "obj", base64String(person.pfx) }, { "password", person.password }, { "token_sn", serial } });
    ASSERT_EQ(imported.body["status"], "success") << imported.body.dump();
    EXPECT_EQ(imported.body["comments"], "Сертификат успешно импортирован в токен.");

    const Answer listed = ask("GET", "/crypto/certificates");
    ASSERT_EQ(listed.body["status"], "success") << listed.body.dump();
    std::string importedSerial;
    // The imported record is found by thumbprint, and its serial number feeds the status queries
    // below.
    for (const auto& record : listed.body["certInfos"]) {
        if (record["thumbprint"] == person.thumbprint)
            importedSerial = record["serialNumber"];
    }
    ASSERT_FALSE(importedSerial.empty()) << listed.body.dump();
    EXPECT_EQ(listed.body["certInfos"].size(), 3u);

    // getTokenStatus is keyed by cert_sn: the imported serial is present and "00" is not. A GET
    // with no body is refused with 100, not the 400 used elsewhere.
    EXPECT_EQ(post("/crypto/getTokenStatus", { { "cert_sn", importedSerial } }).body["tokenStatus"], "token present");
    EXPECT_EQ(post("/crypto/getTokenStatus", { { "cert_sn", "00" } }).body["tokenStatus"], "token not present");
    expectError(ask("GET", "/crypto/getTokenStatus"), 100, "Invalid request body");

    const Answer sn = post("/crypto/getTokenSN", json::object());
    EXPECT_EQ(sn.body.dump(),
        R"({"result":0,"status":"success","errorCode":0,"macaddresses":["0A1B2C3D4E5F"],"var1":")" + serial
            + R"(","var2":"1"})");
    // With status 1, getSerialNumber answers "check cert" as an error. var3 holds three entries,
    // as many as the certificates listed above.
    const Answer check = post("/crypto/getSerialNumber", { { "status", 1 } });
    expectError(check, 1, "check cert");
    EXPECT_EQ(check.body["var3"].size(), 3u);

    // After logout, the certificate is no longer present, and the serial and list queries are
    // refused with 401.
    QCoro::waitFor(auth->logout());
    EXPECT_EQ(
        post("/crypto/getTokenStatus", { { "cert_sn", importedSerial } }).body["tokenStatus"], "token not present");
    expectError(post("/crypto/getTokenSN", json::object()), 401, "Not authenticated");
    expectError(ask("POST", "/crypto/certificates"), 401, "Not authenticated");
}

TEST_F(TokenQueries, VerificationUsesTheNamedCertificate)
{
    const FileIdentity person = makeFileIdentity(folder, "/CN=Verifying Person", "pfx-Secret-8");
    usesSecret(person.password);
    login();
    ASSERT_EQ(post("/crypto/pfxToToken", { { "obj", base64String(person.pfx) }, { "password", person.password } })
                  .body["status"],
        "success");
    folder.write("data.bin", bytesOf("signed by the person"));
    // openssl makes a plain SHA-256 signature with the imported person's private key, not a CMS.
    runOpenSSL({ "dgst", "-sha256", "-sign", person.keyPEM, "-out", (folder / "data.sig").string(),
                   (folder / "data.bin").string() },
        folder.path());
    const std::string data = base64String(bytesOf("signed by the person"));
    const std::string signature = base64String(folder.read("data.sig"));
    // The last token certificate that is not the person's is kept as the wrong key for
    // verification.
    std::string otherThumbprint;
    for (const auto& certificate : tokenCertificates()) {
        if (certificate.thumbprint != person.thumbprint)
            otherThumbprint = certificate.thumbprint;
    }

    struct Case {
        const char* name;
        std::string certThumb;
        std::string signature;
        bool valid;
    };
    const Case cases[] = {
        { "the person's certificate", person.thumbprint, signature, true },
        { "the same, written with colons in lower case", "", signature, true },
        { "another certificate of the token", otherThumbprint, signature, false },
        { "a changed signature", person.thumbprint, base64String(bytesOf("not a signature")), false },
    };
    // Each case is a copy, so an empty certThumb can be filled in.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (c.certThumb.empty()) {
            // Rebuilds the thumbprint as colon-separated lower case: "A1B2C3" becomes "a1:b2:c3".
            for (std::size_t i = 0; i < person.thumbprint.size(); i += 2)
                c.certThumb += (i ? ":" : "") + person.thumbprint.substr(i, 2);
            std::transform(c.certThumb.begin(), c.certThumb.end(), c.certThumb.begin(), ::tolower);
        }
        const Answer answer = post(
            "/crypto/verifyCMS", { { "obj", data }, { "signature", c.signature }, { "cert_thumb", c.certThumb } });
        // verifyCMS answers success even for a bad signature; the verdict is only in "valid".
        EXPECT_EQ(answer.body["status"], "success") << answer.body.dump();
        EXPECT_EQ(answer.body["valid"], c.valid);
    }
    // Without a name, the active certificate's key checks the signature.
    active->setActive("", person.thumbprint, false);
    EXPECT_EQ(post("/crypto/verifyCMS", { { "obj", data }, { "signature", signature } }).body["valid"], true);
    active->setActive("", otherThumbprint, false);
    EXPECT_EQ(post("/crypto/verifyCMS", { { "obj", data }, { "signature", signature } }).body["valid"], false);

    // A newline inside the Base64 signature is refused with 400 rather than skipped.
    expectError(post("/crypto/verifySIG",
                    { { "obj", data }, { "signature", signature.substr(0, 8) + "\n" + signature.substr(8) } }),
        400, "Data and signature must be base64 encoded");
    expectError(post("/crypto/verifyCMS", { { "obj", data } }), 400, "Invalid request body");
    QCoro::waitFor(auth->logout());
    // After logout, verification answers 500 "Service unavailable".
    expectError(post("/crypto/verifyCMS", { { "obj", data }, { "signature", signature } }), 500, "Service unavailable");
}

TEST_F(TokenQueries, ActiveCertificateInfo)
{
    const FileIdentity virtualPerson = makeFileIdentity(folder, "/CN=Virtual Person", "unused");
    const std::string virtualCertificate = base64String(virtualPerson.certificateDER);
    // A virtual container is inserted as pending and then bound to the certificate with serial
    // "7A". This is what lets it be answered without a login further down.
    ASSERT_TRUE(virtualStore->insertPending(
        "container0000001", "Virtual Person", "", "csr", { 1, 2, 3 }, "2025-01-01", "manual"));
    ASSERT_TRUE(
        virtualStore->bindCert("container0000001", virtualCertificate, "7A", virtualPerson.thumbprint, "verifier"));

    login();
    const auto list = tokenCertificates();
    const CertificateInfo& chosen = list.back();
    // Before any certificate is made active, getCertInfo answers 107 even with a login.
    expectError(ask("GET", "/crypto/getCertInfo"), 107, "Token not present");

    // The active certificate is named by serial number only; the record must still carry its
    // thumbprint, subject and raw Base64.
    active->setActive(chosen.serialNumber, "", false);
    const Answer info = ask("POST", "/crypto/getCertInfo");
    ASSERT_EQ(info.body["status"], "success") << info.body.dump();
    ASSERT_EQ(info.body["certInfos"].size(), 1u);
    const auto& record = info.body["certInfos"][0];
    EXPECT_EQ(record["tokenSN"], auth->currentToken()->serialNumber);
    EXPECT_EQ(record["serialnumber"], chosen.serialNumber);
    EXPECT_EQ(record["thumbprint"], chosen.thumbprint);
    EXPECT_EQ(record["subject"], chosen.subject);
    EXPECT_EQ(record["pubCert"], *chosen.rawDataBase64);
    EXPECT_EQ(info.body["macaddresses"], json::array({ "0A1B2C3D4E5F" }));
    // getCertAndTokenSN gives the same record with subject and pubCert left null.
    const Answer withSN = ask("GET", "/crypto/getCertAndTokenSN");
    EXPECT_TRUE(withSN.body["certInfos"][0]["subject"].is_null());
    EXPECT_TRUE(withSN.body["certInfos"][0]["pubCert"].is_null());

    // Without a login, a virtual token's active certificate is still answered.
    QCoro::waitFor(auth->logout());
    // The third argument marks the active certificate as virtual, and the answer then gives
    // "Virtual" as tokenSN.
    active->setActive("7A", virtualPerson.thumbprint, true);
    const Answer virtualInfo = ask("GET", "/crypto/getCertInfo");
    ASSERT_EQ(virtualInfo.body["status"], "success") << virtualInfo.body.dump();
    EXPECT_EQ(virtualInfo.body["certInfos"][0]["tokenSN"], "Virtual");
    EXPECT_EQ(virtualInfo.body["certInfos"][0]["thumbprint"], virtualPerson.thumbprint);

    // A non-virtual active certificate with nobody logged in is again "Token not present".
    active->setActive(chosen.serialNumber, chosen.thumbprint, false);
    expectError(ask("GET", "/crypto/getCertInfo"), 107, "Token not present");
}
