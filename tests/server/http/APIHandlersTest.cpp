// The /api/v1 family over the real server and a SoftHSM2 token: status codes, APIError bodies,
// the login with request PINs and the signing-PIN dialog.
#include "HandlerFixture.h"
#include "core/Conversions.h"
#include "support/OpenSSLTool.h"
#include "support/TestPKI.h"

using namespace orvo;
using namespace orvo::test;
using nlohmann::json;

namespace
{

using API = HandlerTest;

// Compares the whole serialised body rather than single members, so an APIError carrying any
// member besides code and message fails; the status is checked on its own, and the body is printed
// when it differs.
void expectAPIError(const Answer& answer, int status, const std::string& code, const std::string& message)
{
    EXPECT_EQ(answer.status, status) << answer.body.dump();
    EXPECT_EQ(answer.body.dump(), json({ { "code", code }, { "message", message } }).dump());
}

// Counts the calls recorded by the manager whose text starts with "login " or "verify ", so a
// caller can compare counts before and after a request to show the token was not asked.
int loginCalls(RecordingManager& manager)
{
    const auto calls = manager.calls();
    // rfind with position 0 only matches at the start of the string, which makes it a prefix test.
    return int(std::count_if(calls.begin(), calls.end(),
        [](const std::string& call) { return call.rfind("login ", 0) == 0 || call.rfind("verify ", 0) == 0; }));
}

} // namespace

// Walks one session from logged out through refused logins, a login, the certificate list and a
// repeated logout.
TEST_F(API, TokensSlotsLoginAndLogout)
{
    // Before any login the two token-bound routes fail differently: /token answers 404 and
    // /certificates answers 401, both with the NOT_AUTHENTICATED code.
    const Answer status = ask("GET", "/api/v1/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body["isAuthenticated"], false);
    EXPECT_EQ(status.body["tokenConnected"], false);
    expectAPIError(ask("GET", "/api/v1/token"), 404, "NOT_AUTHENTICATED", "No token currently authenticated");
    expectAPIError(ask("GET", "/api/v1/certificates"), 401, "NOT_AUTHENTICATED", "Please authenticate first");

    const Answer tokens = ask("GET", "/api/v1/tokens");
    ASSERT_EQ(tokens.status, 200);
    const Answer slotList = ask("GET", "/api/v1/slots");
    ASSERT_EQ(slotList.status, 200);
    // found accumulates with ||, so one entry for the configured slot with a token present is
    // enough.
    bool found = false;
    for (const auto& entry : slotList.body["slots"])
        found = found || (entry["slotID"] == slot && entry["isTokenPresent"] == true);
    EXPECT_TRUE(found) << slotList.body.dump();
    found = false;
    for (const auto& entry : tokens.body["tokens"])
        found = found || (entry["label"] == token().label() && entry["slotID"] == slot && entry["id"] == tokenID());
    EXPECT_TRUE(found) << tokens.body.dump();
    // SoftHSM2's spare slot holds an uninitialised token: a slot with a token present, but no token a
    // user has, so the token list leaves it out.
    EXPECT_EQ(tokens.body["tokens"].size(), 1u) << tokens.body.dump();
    // At least one other slot must report a token present: the uninitialised token that the tokens
    // list above leaves out.
    bool spare = false;
    for (const auto& entry : slotList.body["slots"])
        spare = spare || (entry["slotID"] != slot && entry["isTokenPresent"] == true);
    EXPECT_TRUE(spare) << slotList.body.dump();

    const json wrong = { { "slotID", slot }, { "pin", wrongPIN } };
    expectAPIError(post("/api/v1/login", wrong), 401, "AUTH_FAILED", "Invalid PIN code");
    // A slotID sent as a JSON string fails decoding, so the answer is 400 INVALID_REQUEST before
    // any PIN is tried, not 401.
    expectAPIError(ask("POST", "/api/v1/login", R"({"slotID":"1","pin":"x"})"), 400, "INVALID_REQUEST",
        "Invalid login request body");

    const Answer login = post("/api/v1/login", { { "slotID", slot }, { "pin", userPIN } });
    ASSERT_EQ(login.status, 200) << login.body.dump();
    EXPECT_EQ(login.body["success"], true);
    EXPECT_EQ(login.body["token"]["label"], token().label());
    EXPECT_EQ(login.body["message"], "Authentication successful");
    // The token route now reports the same serial number that the login answer carried.
    EXPECT_EQ(ask("GET", "/api/v1/token").body["serialNumber"], login.body["token"]["serialNumber"]);
    const Answer listed = ask("GET", "/api/v1/certificates");
    ASSERT_EQ(listed.status, 200);
    // The token must hold at least two certificates so that the second can be made active below;
    // only the first is checked for validity.
    EXPECT_GE(listed.body["certificates"].size(), 2u);
    EXPECT_EQ(listed.body["certificates"][0]["isValid"], true);
    // Which can sign and which is active, so that a page can offer the right ones.
    for (const auto& entry : listed.body["certificates"]) {
        EXPECT_EQ(entry["hasPrivateKey"], true) << entry.dump();
        EXPECT_EQ(entry["isActive"], false) << entry.dump();
    }
    // Marks the second certificate active through the fixture's store, without a request; the list
    // must then flag exactly that thumbprint and no other entry.
    const auto second = listed.body["certificates"][1];
    active->setActive(second["serialNumber"], second["thumbprint"], false);
    const Answer chosen = ask("GET", "/api/v1/certificates");
    for (const auto& entry : chosen.body["certificates"])
        EXPECT_EQ(entry["isActive"], entry["thumbprint"] == second["thumbprint"]) << entry.dump();

    // Logging out twice gives the same 200 answer both times: a logout with nobody logged in is
    // not an error.
    for (int i = 0; i < 2; ++i) {
        const Answer logout = ask("POST", "/api/v1/logout");
        EXPECT_EQ(logout.status, 200);
        EXPECT_EQ(logout.body.dump(), R"({"success":true,"message":"Logged out successfully"})");
    }
    EXPECT_FALSE(auth->isAuthenticated());
}

// Sends requestPINFailureLimit wrong PINs in a row from request bodies, each answered 401
// AUTH_FAILED, with no dialog in between.
TEST_F(API, RequestPINsAtLoginCountTowardTheRefusal)
{
    for (int i = 0; i < SigningPINPolicy::requestPINFailureLimit; ++i)
        expectAPIError(
            post("/api/v1/login", { { "slotID", slot }, { "pin", wrongPIN } }), 401, "AUTH_FAILED", "Invalid PIN code");
    // The right PIN is not tried: the answer says request PINs are paused and how the pause ends,
    // never that the PIN is wrong; the token is not asked.
    const int before = loginCalls(manager);
    // Once the limit is reached even the correct PIN gets 423 PIN_PAUSED with the shared pause
    // message, and the unchanged count from loginCalls shows that the PIN never reached the token.
    expectAPIError(post("/api/v1/login", { { "slotID", slot }, { "pin", userPIN } }), 423, "PIN_PAUSED",
        std::string(requestPINPauseMessage));
    EXPECT_EQ(loginCalls(manager), before);
    EXPECT_FALSE(auth->isAuthenticated());

    // The PIN typed in the dialog lifts the refusal.
    prompt.answers = { PINInputResult::success(userPIN) };
    // The dialog route answers its result as the text "true", not a JSON boolean; after a PIN
    // accepted there, the request PIN logs in again.
    ASSERT_EQ(ask("POST", "/auth/request").body["result"], "true");
    EXPECT_EQ(post("/api/v1/login", { { "slotID", slot }, { "pin", userPIN } }).status, 200);
}

// The mechanism is an allow-list decided before the dialog: a refused one asks nothing, an allowed
// one signs with the hash it names and is answered with it; raw RSA signs only a DigestInfo.
TEST_F(API, SignMechanisms)
{
    // Every sign request below needs a logged-in token, so login comes first.
    login();
    const std::string page = "https://shop.example";
    const std::string text = "api data";
    const Bytes textBytes(text.begin(), text.end());
    // clang-format off
    Bytes info { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };
    // clang-format on
    const Bytes digest = SigningService::sha256Hash(textBytes);
    // info becomes the fixed byte prefix with the 32-byte SHA-256 of the text appended; the raw
    // cases send and sign this whole buffer.
    info.insert(info.end(), digest.begin(), digest.end());

    // A refused request: its body, an optional origin (nullopt for a caller without one), and the
    // status and error code it must get.
    struct Refusal {
        const char* name;
        std::optional<std::string> origin;
        std::string body;
        int status;
        const char* code;
    };
    const Refusal refusals[] = {
        { "a name not listed", std::nullopt, R"({"data":"QQ==","mechanism":"foo"})", 400, "INVALID_REQUEST" },
        { "a mechanism that is not a text", std::nullopt, R"({"data":"QQ==","mechanism":5})", 400, "INVALID_REQUEST" },
        { "SHA-1 for a page", page, R"({"data":"QQ==","mechanism":"SHA1withRSA"})", 403, "FORBIDDEN" },
        { "raw for an untrusted page", page, R"({"data":")" + base64String(info) + R"(","mechanism":"RSA_PKCS"})", 403,
            "FORBIDDEN" },
        { "raw over bytes that are no DigestInfo", std::nullopt, R"({"data":"QQ==","mechanism":"RSA_PKCS"})", 400,
            "INVALID_DATA" },
    };
    // asked is cleared before each case so a dialog left by an earlier case cannot count, and a
    // PIN answer is queued so a dialog could proceed; the empty asked list then shows none was
    // shown.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        prompt.asked.clear();
        prompt.answers = { PINInputResult::success(userPIN) };
        const Answer answer = ask("POST", "/api/v1/sign", c.body, c.origin);
        EXPECT_EQ(answer.status, c.status) << answer.body.dump();
        EXPECT_EQ(answer.body["code"], c.code);
        EXPECT_TRUE(prompt.asked.empty()) << "a refused mechanism showed the dialog";
    }
    // Drops any answer no refusal used, so a leftover cannot feed the signing loop below.
    prompt.answers.clear();

    // What openssl makes of a signature with each certificate's key; true when one accepts it.
    const auto verifiedBy = [&](const Bytes& signature, const std::vector<std::string>& check) {
        folder.write("data.bin", textBytes);
        folder.write("info.bin", info);
        folder.write("data.sig", signature);
        for (const auto& certificate : tokenCertificates()) {
            folder.write("cert.der", *base64Data(*certificate.rawDataBase64));
            runOpenSSL(
                { "x509", "-inform", "DER", "-in", "cert.der", "-pubkey", "-noout", "-out", "pub.pem" }, folder.path());
            if (runProcess(check, { .workDir = folder.path() }).exitCode == 0)
                return true;
        }
        return false;
    };
    struct Signed {
        const char* mechanism;
        Bytes data;
        std::vector<std::string> check;
    };
    // Each mechanism with the bytes sent and the openssl command that must accept the result: dgst
    // hashes data.bin itself, while pkeyutl checks the signature against info.bin exactly as
    // given.
    const Signed signatures[] = {
        { "SHA384withRSA", textBytes,
            { "/usr/bin/openssl", "dgst", "-sha384", "-verify", "pub.pem", "-signature", "data.sig", "data.bin" } },
        { "SHA512withRSA", textBytes,
            { "/usr/bin/openssl", "dgst", "-sha512", "-verify", "pub.pem", "-signature", "data.sig", "data.bin" } },
        // The raw signature is PKCS#1 v1.5 over the DigestInfo itself, not over a hash of it.
        { "RSA_PKCS", info,
            { "/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-in", "info.bin", "-sigfile",
                "data.sig" } },
    };
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.mechanism);
        prompt.answers = { PINInputResult::success(userPIN) };
        // No origin is passed, so these requests come as from a local program, the only caller for
        // which RSA_PKCS is allowed.
        const Answer answer = post("/api/v1/sign", { { "data", base64String(c.data) }, { "mechanism", c.mechanism } });
        ASSERT_EQ(answer.status, 200) << answer.body.dump();
        // The answer names the mechanism it signed with, echoing the one requested.
        EXPECT_EQ(answer.body["algorithm"], c.mechanism);
        EXPECT_TRUE(verifiedBy(*base64Data(answer.body["signature"].get<std::string>()), c.check));
    }
}

// A kept PKCS#12 file chosen in the agent signs raw RSA as a token does: the DigestInfo itself, never
// a hash of it, and under the same allow-list (a DigestInfo only, a trusted requester only).
TEST_F(API, RawSignatureWithAKeptFile)
{
    // A freshly issued identity is stored as a PKCS#12 file with its password and made active by
    // thumbprint with an empty serial number, so the signing below uses this kept file.
    login();
    TestPKI pki;
    const TestPKI::Identity kept = pki.issue("Kept Signer");
    const std::string thumbprint = SigningService::thumbprintOf(kept.certificateDER);
    storage->storePFX(pki.pkcs12(kept, "kept-Pass1"), "kept-Pass1", thumbprint, "kept");
    active->setActive("", thumbprint, false);
    const std::string text = "kept data";
    const Bytes textBytes(text.begin(), text.end());
    // clang-format off
    Bytes info { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };
    // clang-format on
    const Bytes digest = SigningService::sha256Hash(textBytes);
    info.insert(info.end(), digest.begin(), digest.end());

    // A null code marks the one case that must sign; the others give the status and error code of
    // the refusal.
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        Bytes data;
        int status;
        const char* code; // none: signed
    };
    const Case cases[] = {
        { "a DigestInfo, for a local program", std::nullopt, info, 200, nullptr },
        { "a DigestInfo, for an untrusted page", "https://shop.example", info, 403, "FORBIDDEN" },
        { "the bytes themselves", std::nullopt, textBytes, 400, "INVALID_DATA" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.answers = { PINInputResult::success(userPIN) };
        const Answer answer = ask("POST", "/api/v1/sign",
            json({ { "data", base64String(c.data) }, { "mechanism", "RSA_PKCS" } }).dump(), c.origin);
        ASSERT_EQ(answer.status, c.status) << answer.body.dump();
        // Refusals stop after their code is checked; only the signed case reaches the openssl
        // checks.
        if (c.code) {
            EXPECT_EQ(answer.body["code"], c.code);
            continue;
        }
        EXPECT_EQ(answer.body["algorithm"], "RSA_PKCS");
        folder.write("kept.sig", *base64Data(answer.body["signature"].get<std::string>()));
        folder.write("kept-info.bin", info);
        folder.write("kept-data.bin", textBytes);
        // The kept certificate is read from its file in openssl's default format, unlike the token
        // certificates, which are written as DER and read with -inform DER.
        runOpenSSL(
            { "x509", "-in", kept.certificate.string(), "-pubkey", "-noout", "-out", "kept-pub.pem" }, folder.path());
        // PKCS#1 v1.5 over the DigestInfo as given: the SHA-256 signature of the text it names.
        EXPECT_EQ(runProcess({ "/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", "kept-pub.pem", "-in",
                                 "kept-info.bin", "-sigfile", "kept.sig" },
                      { .workDir = folder.path() })
                      .exitCode,
            0);
        // The same signature also verifies as an ordinary SHA-256 signature of the text, which
        // holds only if the key signed the DigestInfo as given and did not hash it again.
        EXPECT_EQ(runProcess({ "/usr/bin/openssl", "dgst", "-sha256", "-verify", "kept-pub.pem", "-signature",
                                 "kept.sig", "kept-data.bin" },
                      { .workDir = folder.path() })
                      .exitCode,
            0);
    }
}

// For a request with a page origin the login is not completed with the request PIN: the dialog is
// shown, and cancelling it gives 401 AUTH_FAILED "Authentication cancelled".
TEST_F(API, UntrustedLoginAsksTheUser)
{
    const std::string page = "https://bank.example";
    prompt.answers = { PINInputResult::cancelled() };
    expectAPIError(post("/api/v1/login", { { "slotID", slot }, { "pin", userPIN } }, page), 401, "AUTH_FAILED",
        "Authentication cancelled");
    EXPECT_FALSE(auth->isAuthenticated());

    // The page's PIN is ignored; the typed one logs in.
    prompt.asked.clear();
    prompt.answers = { PINInputResult::success(userPIN) };
    // The body carries wrongPIN yet the login succeeds, because the PIN typed in the dialog is
    // used; exactly one dialog was shown, for this page's origin.
    const Answer login = post("/api/v1/login", { { "slotID", slot }, { "pin", wrongPIN } }, page);
    EXPECT_EQ(login.status, 200) << login.body.dump();
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked[0].origin, page);
}

TEST_F(API, SignAndVerify)
{
    login();
    const std::string data = base64String(std::string_view("api data"));
    prompt.answers = { PINInputResult::success(userPIN) };
    // With no mechanism and no keyID, the request is signed as SHA256withRSA.
    const Answer signature = post("/api/v1/sign", { { "data", data } });
    ASSERT_EQ(signature.status, 200) << signature.body.dump();
    EXPECT_EQ(signature.body["algorithm"], "SHA256withRSA");
    // A raw RSA PKCS#1 v1.5 SHA-256 signature by one of the token's keys.
    folder.write("data.bin", Bytes { 'a', 'p', 'i', ' ', 'd', 'a', 't', 'a' });
    // The certificate whose key made the signature, if any.
    const auto signerOf = [&](const json& answer) -> std::optional<CertificateInfo> {
        folder.write("data.sig", *base64Data(answer["signature"].get<std::string>()));
        for (const auto& certificate : tokenCertificates()) {
            folder.write("cert.der", *base64Data(*certificate.rawDataBase64));
            runOpenSSL(
                { "x509", "-inform", "DER", "-in", "cert.der", "-pubkey", "-noout", "-out", "pub.pem" }, folder.path());
            if (runProcess({ "/usr/bin/openssl", "dgst", "-sha256", "-verify", "pub.pem", "-signature", "data.sig",
                               "data.bin" },
                    { .workDir = folder.path() })
                    .exitCode
                == 0)
                return certificate;
        }
        return std::nullopt;
    };
    const std::optional<CertificateInfo> signer = signerOf(signature.body);
    ASSERT_TRUE(signer);
    // A keyID names the certificate whose key signs.
    prompt.answers = { PINInputResult::success(userPIN) };
    // keyID takes the certificate's thumbprint; the signature must then verify with that same
    // certificate's key.
    const Answer named = post("/api/v1/sign", { { "data", data }, { "keyID", signer->thumbprint } });
    ASSERT_EQ(named.status, 200) << named.body.dump();
    const std::optional<CertificateInfo> namedSigner = signerOf(named.body);
    ASSERT_TRUE(namedSigner);
    EXPECT_EQ(namedSigner->thumbprint, signer->thumbprint);

    const Answer valid = post("/api/v1/verify", { { "data", data }, { "signature", signature.body["signature"] } });
    EXPECT_EQ(valid.status, 200);
    EXPECT_EQ(valid.body.dump(), R"({"valid":true})");
    // The same signature over other data verifies as false inside a normal body, not as an error.
    const Answer invalid = post("/api/v1/verify",
        { { "data", base64String(std::string_view("other")) }, { "signature", signature.body["signature"] } });
    EXPECT_EQ(invalid.body.dump(), R"({"valid":false})");

    // Each case is a path, an optional body (nullopt sends none), the dialog answers to queue, and
    // the exact APIError expected.
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> body;
        std::deque<PINInputResult> dialog;
        int status;
        const char* code;
        const char* message;
    };
    // The cases run in order and depend on it: the wrong PIN typed in the dialog ends the session,
    // which is what the last verify case's 500 relies on.
    const Case cases[] = {
        // Refused, never signed by the default key in its stead.
        { "sign with a keyID naming no certificate", "/api/v1/sign", R"({"data":"QQ==","keyID":"nope"})", {}, 404,
            "CERT_NOT_FOUND", "No certificate with this keyID" },
        { "sign without a body", "/api/v1/sign", std::nullopt, {}, 400, "INVALID_REQUEST",
            "Invalid sign request body" },
        // The dialog comes before the data is looked at.
        { "sign data that is not Base64", "/api/v1/sign", R"({"data":"a b"})", { PINInputResult::success(userPIN) },
            400, "INVALID_DATA", "Data must be base64 encoded" },
        { "sign, dialog cancelled", "/api/v1/sign", R"({"data":"QQ=="})", { PINInputResult::cancelled() }, 401,
            "AUTH_CANCELLED", "Authentication cancelled or failed" },
        { "sign, wrong PIN typed", "/api/v1/sign", R"({"data":"QQ=="})", { PINInputResult::success(wrongPIN) }, 401,
            "WRONG_PIN", "Wrong PIN" },
        { "verify without a signature", "/api/v1/verify", R"({"data":"QQ=="})", {}, 400, "INVALID_REQUEST",
            "Invalid verify request body" },
        { "verify with a mechanism not listed", "/api/v1/verify",
            R"({"data":"QQ==","signature":"QQ==","mechanism":"MD5withRSA"})", {}, 400, "INVALID_REQUEST",
            "Unknown mechanism" },
        { "verify, logged out by the wrong PIN", "/api/v1/verify", R"({"data":"QQ==","signature":"QQ=="})", {}, 500,
            "SERVICE_UNAVAILABLE", "Verification service not available" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.answers = c.dialog;
        expectAPIError(ask("POST", c.path, c.body), c.status, c.code, c.message);
        // Each queued dialog answer must have been used, so the cases that expect a dialog show it
        // once per answer given.
        EXPECT_TRUE(prompt.answers.empty());
    }
}
