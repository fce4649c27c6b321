// The /api/v1 family over the real server and a SoftHSM2 token: status codes, APIError bodies,
// the login with request PINs and the signing-PIN dialog.
#include "HandlerFixture.h"
#include "core/Conversions.h"
#include "support/OpenSSLTool.h"

using namespace orvo;
using namespace orvo::test;
using nlohmann::json;

namespace
{

using API = HandlerTest;

void expectAPIError(const Answer& answer, int status, const std::string& code, const std::string& message)
{
    EXPECT_EQ(answer.status, status) << answer.body.dump();
    EXPECT_EQ(answer.body.dump(), json({ { "code", code }, { "message", message } }).dump());
}

int loginCalls(RecordingManager& manager)
{
    const auto calls = manager.calls();
    return int(std::count_if(calls.begin(), calls.end(),
        [](const std::string& call) { return call.rfind("login ", 0) == 0 || call.rfind("verify ", 0) == 0; }));
}

} // namespace

TEST_F(API, TokensSlotsLoginAndLogout)
{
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
    bool found = false;
    for (const auto& entry : slotList.body["slots"])
        found = found || (entry["slotID"] == slot && entry["isTokenPresent"] == true);
    EXPECT_TRUE(found) << slotList.body.dump();
    found = false;
    for (const auto& entry : tokens.body["tokens"])
        found = found || (entry["label"] == token().label() && entry["slotID"] == slot && entry["id"] == tokenID());
    EXPECT_TRUE(found) << tokens.body.dump();

    const json wrong = { { "slotID", slot }, { "pin", wrongPIN } };
    expectAPIError(post("/api/v1/login", wrong), 401, "AUTH_FAILED", "Invalid PIN code");
    expectAPIError(ask("POST", "/api/v1/login", R"({"slotID":"1","pin":"x"})"), 400, "INVALID_REQUEST",
        "Invalid login request body");

    const Answer login = post("/api/v1/login", { { "slotID", slot }, { "pin", userPIN } });
    ASSERT_EQ(login.status, 200) << login.body.dump();
    EXPECT_EQ(login.body["success"], true);
    EXPECT_EQ(login.body["token"]["label"], token().label());
    EXPECT_EQ(login.body["message"], "Authentication successful");
    EXPECT_EQ(ask("GET", "/api/v1/token").body["serialNumber"], login.body["token"]["serialNumber"]);
    const Answer listed = ask("GET", "/api/v1/certificates");
    ASSERT_EQ(listed.status, 200);
    EXPECT_GE(listed.body["certificates"].size(), 2u);
    EXPECT_EQ(listed.body["certificates"][0]["isValid"], true);
    // Which can sign and which is active, so that a page can offer the right ones.
    for (const auto& entry : listed.body["certificates"]) {
        EXPECT_EQ(entry["hasPrivateKey"], true) << entry.dump();
        EXPECT_EQ(entry["isActive"], false) << entry.dump();
    }
    const auto second = listed.body["certificates"][1];
    active->setActive(second["serialNumber"], second["thumbprint"], false);
    const Answer chosen = ask("GET", "/api/v1/certificates");
    for (const auto& entry : chosen.body["certificates"])
        EXPECT_EQ(entry["isActive"], entry["thumbprint"] == second["thumbprint"]) << entry.dump();

    for (int i = 0; i < 2; ++i) {
        const Answer logout = ask("POST", "/api/v1/logout");
        EXPECT_EQ(logout.status, 200);
        EXPECT_EQ(logout.body.dump(), R"({"success":true,"message":"Logged out successfully"})");
    }
    EXPECT_FALSE(auth->isAuthenticated());
}

TEST_F(API, RequestPINsAtLoginCountTowardTheRefusal)
{
    for (int i = 0; i < SigningPINPolicy::requestPINFailureLimit; ++i)
        expectAPIError(
            post("/api/v1/login", { { "slotID", slot }, { "pin", wrongPIN } }), 401, "AUTH_FAILED", "Invalid PIN code");
    // The right PIN is answered as a wrong one, and the token is not asked.
    const int before = loginCalls(manager);
    expectAPIError(
        post("/api/v1/login", { { "slotID", slot }, { "pin", userPIN } }), 401, "AUTH_FAILED", "Invalid PIN code");
    EXPECT_EQ(loginCalls(manager), before);
    EXPECT_FALSE(auth->isAuthenticated());

    // The PIN typed in the dialog lifts the refusal.
    prompt.answers = { PINInputResult::success(userPIN) };
    ASSERT_EQ(ask("POST", "/auth/request").body["result"], "true");
    EXPECT_EQ(post("/api/v1/login", { { "slotID", slot }, { "pin", userPIN } }).status, 200);
}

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
    const Answer signature = post("/api/v1/sign", { { "data", data }, { "keyID", "ignored" } });
    ASSERT_EQ(signature.status, 200) << signature.body.dump();
    EXPECT_EQ(signature.body["algorithm"], "SHA256withRSA");
    // A raw RSA PKCS#1 v1.5 SHA-256 signature by one of the token's keys.
    folder.write("data.bin", Bytes { 'a', 'p', 'i', ' ', 'd', 'a', 't', 'a' });
    folder.write("data.sig", *base64Data(signature.body["signature"].get<std::string>()));
    bool verified = false;
    for (const auto& certificate : tokenCertificates()) {
        folder.write("cert.der", *base64Data(*certificate.rawDataBase64));
        runOpenSSL(
            { "x509", "-inform", "DER", "-in", "cert.der", "-pubkey", "-noout", "-out", "pub.pem" }, folder.path());
        verified = verified
            || runProcess({ "/usr/bin/openssl", "dgst", "-sha256", "-verify", "pub.pem", "-signature", "data.sig",
                              "data.bin" },
                   { .workDir = folder.path() })
                    .exitCode
                == 0;
    }
    EXPECT_TRUE(verified);

    const Answer valid = post("/api/v1/verify", { { "data", data }, { "signature", signature.body["signature"] } });
    EXPECT_EQ(valid.status, 200);
    EXPECT_EQ(valid.body.dump(), R"({"valid":true})");
    const Answer invalid = post("/api/v1/verify",
        { { "data", base64String(std::string_view("other")) }, { "signature", signature.body["signature"] } });
    EXPECT_EQ(invalid.body.dump(), R"({"valid":false})");

    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> body;
        std::deque<PINInputResult> dialog;
        int status;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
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
        { "verify, logged out by the wrong PIN", "/api/v1/verify", R"({"data":"QQ==","signature":"QQ=="})", {}, 500,
            "SERVICE_UNAVAILABLE", "Verification service not available" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.answers = c.dialog;
        expectAPIError(ask("POST", c.path, c.body), c.status, c.code, c.message);
        EXPECT_TRUE(prompt.answers.empty());
    }
}
