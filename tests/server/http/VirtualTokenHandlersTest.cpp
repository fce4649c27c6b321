// The virtual-token endpoints and signMSG's virtual-token road, over the real virtual-token
// service and stores in a private folder; certificates come from the tests' CA.
#include "HandlerFixture.h"
#include "core/Conversions.h"
#include "l10n/MenuPINValidator.h"
#include "server/common/OriginConsent.h"
#include "server/http/Routes.h"
#include "signing/X509CertificateParser.h"
#include "support/ScriptedConsent.h"
#include "virtual/TestCA.h"

using namespace orvo;
using namespace orvo::test;
using nlohmann::json;

namespace
{

const std::string virtualPIN = "Strong*Pin1";
const std::string wrongVirtualPIN = "Wrong*Pin2";

bool contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class VirtualTokens : public HandlerTest
{
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        usesSecret(virtualPIN);
        usesSecret(wrongVirtualPIN);
    }

    // A pending request for a full subject; its container name and the certificate the CA
    // issues for it.
    std::pair<std::string, Bytes> requestAndIssue(const std::string& serialHex)
    {
        const Answer made = post("/crypto/getVirtualCSR", subject);
        EXPECT_EQ(made.body["status"], "success") << made.body.dump();
        return { made.body["var2"], ca.issue(*base64Data(made.body["var1"].get<std::string>()), serialHex) };
    }

    void expectError(const Answer& answer, std::int64_t code, const std::string& message)
    {
        EXPECT_EQ(answer.body["status"], "error") << answer.body.dump();
        EXPECT_EQ(answer.body["errorCode"], code) << answer.body.dump();
        EXPECT_EQ(answer.body["comments"], message);
    }

    const json subject = { { "commonName", "Virtual Person" }, { "street", "Amir Temur 1" }, { "locality", "Toshkent" },
        { "state", "Toshkent" }, { "country", "UZ" }, { "email", "v@bank.example" }, { "organisation", "Bank" },
        { "organisationUnit", "Retail" } };
    TestCA ca;
};

} // namespace

TEST_F(VirtualTokens, UntrustedPagesMakeNoRequestWithoutTheUser)
{
    ScriptedConsent prompt;
    OriginConsent consent(&prompt);
    services.consent = &consent;
    installRouteHandlers(*server, services);

    // The user denies once: nothing is made, however often the page asks, and the user is not
    // asked again in the session.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        expectError(post("/crypto/getVirtualCSR", subject, "https://evil.example"), 111, "Denied by the user");
    }
    EXPECT_TRUE(virtualStore->all().empty());
    ASSERT_EQ(prompt.asked.size(), 1u) << "a Deny is kept for the session";
    EXPECT_EQ(prompt.asked.front().origin, "https://evil.example");
    EXPECT_EQ(prompt.asked.front().kind, ConsentRequest::Kind::act);
    EXPECT_EQ(prompt.asked.front().action, "/crypto/getVirtualCSR");
    EXPECT_EQ(prompt.asked.front().description, "create a key and a certificate request");

    // Forgotten in the settings, then allowed once: one request, and the next one is asked again.
    consent.forgetAnswers();
    prompt.answers = { true };
    EXPECT_EQ(post("/crypto/getVirtualCSR", subject, "https://evil.example").body["status"], "success");
    EXPECT_EQ(virtualStore->all().size(), 1u);
    EXPECT_EQ(prompt.asked.size(), 2u);

    // A local program is not asked.
    EXPECT_EQ(post("/crypto/getVirtualCSR", subject).body["status"], "success");
    EXPECT_EQ(prompt.asked.size(), 2u);

    // Nobody to ask: refused, and not in the user's name.
    services.consent = nullptr;
    installRouteHandlers(*server, services);
    expectError(post("/crypto/getVirtualCSR", subject, "https://evil.example"), 111, "Not confirmed by the user");
    EXPECT_EQ(virtualStore->all().size(), 2u);
}

TEST_F(VirtualTokens, RequestsAndTheirBinding)
{
    expectError(post("/crypto/getVirtualCSR", json::object()), 100,
        "The mandatory field 'CommonString' does not have a value.");
    expectError(post("/crypto/getVirtualCSR", { { "commonName", 5 } }), 100, "Invalid request body");
    const Answer first = post("/crypto/getVirtualCSR", subject);
    ASSERT_EQ(first.body["status"], "success") << first.body.dump();
    EXPECT_EQ(first.body["comments"], "Запрос успешно сгенерирован.");
    EXPECT_EQ(first.body["macaddresses"], nlohmann::ordered_json::array({ "0A1B2C3D4E5F" }));
    const auto [container, certificate] = requestAndIssue("5A01");
    EXPECT_NE(container, first.body["var2"]);
    EXPECT_EQ(container.size(), 16u);

    const std::string issued = base64String(certificate);
    struct Case {
        const char* name;
        json body;
        std::int64_t code;
        std::string message;
    };
    const Case cases[] = {
        { "no container", { { "obj", issued }, { "pin", virtualPIN } }, 100, "Missing container name" },
        { "not Base64", { { "container", container }, { "obj", "**" }, { "pin", virtualPIN } }, 100,
            "Invalid or missing certificate" },
        { "unknown container", { { "container", "nosuchcontainer1" }, { "obj", issued }, { "pin", virtualPIN } }, 404,
            "No pending virtual key for container nosuchcontainer1. Call getVirtualCSR first." },
        { "no PIN", { { "container", container }, { "obj", issued } }, 100,
            *MenuPINValidator::validate("", std::nullopt) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(post("/crypto/certToDB", c.body), c.code, c.message);
    }
    // Base64 that is no certificate for the request is refused by the service, as the request's fault.
    const Answer notCertificate
        = post("/crypto/certToDB", { { "container", container }, { "obj", "QUJD" }, { "pin", virtualPIN } });
    EXPECT_EQ(notCertificate.body["errorCode"], 100) << notCertificate.body.dump();
    EXPECT_EQ(notCertificate.body["comments"], "The CA returned an invalid certificate.");
    // A page the user did not trust: its PIN is not used, and the dialog asks to store the
    // certificate with the virtual token, never to sign.
    prompt.answers = { PINInputResult::cancelled() };
    prompt.asked.clear();
    expectError(post("/crypto/certToDB", { { "container", container }, { "obj", issued }, { "pin", virtualPIN } },
                    "https://shop.example"),
        111, "Authentication cancelled or failed");
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked.front().purpose, PINRequestContext::Purpose::certificateImport);
    EXPECT_EQ(prompt.asked.front().key.store, PINKeyDescription::Store::virtualToken);
    const Answer bound
        = post("/crypto/certToDB", { { "container", container }, { "obj", issued }, { "pin", virtualPIN } });
    EXPECT_EQ(bound.body["status"], "success") << bound.body.dump();
    EXPECT_EQ(bound.body["comments"], "Certificate inserted.");
    ASSERT_TRUE(virtualStore->findByCertSN("5A01"));
}

TEST_F(VirtualTokens, SignFirstWhenTheyOwnTheCertificateThenDelete)
{
    const auto [container, certificate] = requestAndIssue("5A02");
    ASSERT_EQ(post("/crypto/certToDB",
                  { { "container", container }, { "obj", base64String(certificate) }, { "pin", virtualPIN } })
                  .body["status"],
        "success");
    const std::string thumbprint = X509CertificateParser::parse(certificate, "virtual").thumbprint;

    // The token is logged in too: the virtual token still signs, since it owns the certificate.
    login();
    const Answer one = post("/crypto/signMSG",
        { { "obj", "virtual data" }, { "cert_sn", "5A02" }, { "pin", virtualPIN }, { "silent", true } });
    ASSERT_EQ(one.body["status"], "success") << one.body.dump();
    EXPECT_EQ(one.body["certInfos"][0]["thumbprint"], thumbprint);
    const Bytes cms = *base64Data(one.body["signedMsg"].get<std::string>());
    EXPECT_TRUE(contains(cms, certificate));
    EXPECT_TRUE(contains(cms, Bytes { 'v', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'd', 'a', 't', 'a' }));

    const Answer two = post("/crypto/signMSG",
        { { "objArray", { "first", "second" } }, { "cert_thumb", thumbprint }, { "pin", virtualPIN },
            { "silent", true } });
    ASSERT_EQ(two.body["status"], "success") << two.body.dump();
    ASSERT_EQ(two.body["signedMsgArray"].size(), 2u);
    EXPECT_TRUE(two.body["certInfos"].is_null());
    for (const auto& [signature, text] : { std::pair { two.body["signedMsgArray"][0], "first" },
             std::pair { two.body["signedMsgArray"][1], "second" } }) {
        const Bytes each = *base64Data(signature.get<std::string>());
        EXPECT_TRUE(contains(each, certificate));
        EXPECT_TRUE(contains(each, Bytes(text, text + std::strlen(text))));
    }

    struct Case {
        const char* name;
        json body;
        std::optional<std::string> origin;
        std::deque<PINInputResult> dialog;
        std::int64_t code;
        const char* said = nullptr;
        bool lockShown = false; // the dialog opened to say the lock, with nothing to type
    };
    // Shorter than the token's PIN can be: refused in the wrong PIN's row, and never counted.
    const char* tooShort = "The PIN must have at least 6 characters; it was not tried on the token.";
    const Case refusals[] = {
        { "silent without a PIN", { { "obj", "x" }, { "cert_sn", "5A02" }, { "silent", true } }, std::nullopt, {},
            100 },
        { "wrong PIN", { { "obj", "x" }, { "cert_sn", "5A02" }, { "pin", wrongVirtualPIN }, { "silent", true } },
            std::nullopt, {}, 110 },
        { "a PIN too short", { { "obj", "x" }, { "cert_sn", "5A02" }, { "pin", "Ab-1" }, { "silent", true } },
            std::nullopt, {}, 110, tooShort },
        // An untrusted page's PIN is not used: the dialog asks, and here it is cancelled.
        { "untrusted page", { { "obj", "x" }, { "cert_sn", "5A02" }, { "pin", virtualPIN }, { "silent", true } },
            "https://shop.example", { PINInputResult::cancelled() }, 111 },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        prompt.answers = c.dialog;
        const Answer answer = post("/crypto/signMSG", c.body, c.origin);
        EXPECT_EQ(answer.body["status"], "error") << answer.body.dump();
        EXPECT_EQ(answer.body["errorCode"], c.code);
        if (c.said) {
            EXPECT_EQ(answer.body["comments"], c.said);
        }
        EXPECT_TRUE(prompt.answers.empty());
    }

    // A token the lockout holds, and one that a page deletes after the user's PIN.
    for (const char* serial : { "5A04", "5A05" }) {
        const auto [pending, issued] = requestAndIssue(serial);
        ASSERT_EQ(post("/crypto/certToDB",
                      { { "container", pending }, { "obj", base64String(issued) }, { "pin", virtualPIN } })
                      .body["status"],
            "success");
    }
    for (int i = 0; i < VirtualBlockStore::maxAttempts; ++i)
        lockout->registerWrongPin("5A04");
    const std::string locked = "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min.";
    const std::string page = "https://shop.example";
    const Case deletions[] = {
        { "no serial number", { { "pin", virtualPIN } }, std::nullopt, {}, 100 },
        { "unknown serial number", { { "cert_sn", "99" }, { "pin", virtualPIN } }, std::nullopt, {}, 404 },
        { "no PIN", { { "cert_sn", "5A02" } }, std::nullopt, {}, 100 },
        { "wrong PIN", { { "cert_sn", "5A02" }, { "pin", wrongVirtualPIN }, { "post_address", "ignored" } },
            std::nullopt, {}, 110 },
        { "a PIN too short", { { "cert_sn", "5A02" }, { "pin", "Ab-1" } }, std::nullopt, {}, 110, tooShort },
        { "untrusted page, dialog cancelled", { { "cert_sn", "5A02" }, { "pin", virtualPIN } }, "https://shop.example",
            { PINInputResult::cancelled() }, 111 },
        // A page the user did not trust learns whether the serial is a virtual token's, and whether
        // it is locked, only from what follows the dialog, which says the lock with nothing to type.
        { "untrusted page, unknown serial, dialog cancelled", { { "cert_sn", "99" } }, page,
            { PINInputResult::cancelled() }, 111 },
        { "untrusted page, unknown serial, PIN typed", { { "cert_sn", "99" } }, page,
            { PINInputResult::success(virtualPIN) }, 404 },
        { "untrusted page, locked", { { "cert_sn", "5A04" }, { "pin", virtualPIN } }, page,
            { PINInputResult::cancelled() }, 112, locked.c_str(), true },
        { "untrusted page, locked, the window's own answer", { { "cert_sn", "5A04" } }, page,
            { PINInputResult::pinLocked() }, 112, locked.c_str(), true },
        { "untrusted page, PIN typed", { { "cert_sn", "5A05" }, { "pin", wrongVirtualPIN } }, page,
            { PINInputResult::success(virtualPIN) }, 0, "Certificate deleted." },
        // A local program hears the lock at once, with or without a PIN, and sees no dialog.
        { "locked", { { "cert_sn", "5A04" }, { "pin", virtualPIN } }, std::nullopt, {}, 112, locked.c_str() },
        { "locked, no PIN", { { "cert_sn", "5A04" } }, std::nullopt, {}, 112, locked.c_str() },
    };
    for (const auto& c : deletions) {
        SCOPED_TRACE(c.name);
        prompt.answers = c.dialog;
        prompt.asked.clear();
        const VirtualBlockInfo lockBefore = lockout->info("5A04");
        const Answer answer = post("/crypto/deleteKey", c.body, c.origin);
        EXPECT_EQ(answer.body["status"], c.code == 0 ? "success" : "error") << answer.body.dump();
        EXPECT_EQ(answer.body["errorCode"], c.code);
        if (c.said) {
            EXPECT_EQ(answer.body["comments"], c.said);
        }
        EXPECT_EQ(lockout->info("5A04"), lockBefore) << "no try counted";
        // The page's step is the dialog, whatever the serial names; a local program has none.
        ASSERT_EQ(prompt.asked.size(), c.origin ? 1u : 0u);
        if (!c.origin)
            continue;
        const PINRequestContext& asked = prompt.asked.front();
        EXPECT_EQ(asked.origin, page);
        EXPECT_EQ(asked.purpose, PINRequestContext::Purpose::virtualTokenDeletion);
        EXPECT_EQ(asked.key.store, PINKeyDescription::Store::virtualToken);
        ASSERT_EQ(asked.foundBeforePIN.has_value(), c.lockShown);
        if (c.lockShown) {
            EXPECT_EQ(asked.foundBeforePIN->kind, PINCheck::Kind::locked);
            EXPECT_EQ(asked.foundBeforePIN->lockedMinutes, 15);
            EXPECT_FALSE(asked.check) << "nothing to type, nothing judged";
            EXPECT_NE(asked.key.holder.find("Virtual Person"), std::string::npos) << asked.key.holder;
        }
    }
    EXPECT_FALSE(virtualStore->findByCertSN("5A05"));
    EXPECT_TRUE(virtualStore->findByCertSN("5A04"));
    EXPECT_EQ(lockout->info("5A02").wrongAttempts, 2) << "the two wrong PINs, not the short ones";
    expectError(post("/crypto/deleteKey", { { "cert_sn", "99" } }), 404, "No virtual token with cert_sn 99");
    // Chosen as the active certificate in the certificate list: pages see it until it is deleted,
    // and then the choice is gone for them as for the windows.
    active->setActive("5A02", thumbprint, false);
    const Answer chosen = ask("GET", "/crypto/getCertInfo");
    ASSERT_EQ(chosen.body["status"], "success") << chosen.body.dump();
    const Answer deleted = post("/crypto/deleteKey", { { "cert_sn", "5A02" }, { "pin", virtualPIN } });
    EXPECT_EQ(deleted.body["status"], "success") << deleted.body.dump();
    EXPECT_EQ(deleted.body["comments"], "Certificate deleted.");
    EXPECT_FALSE(virtualStore->findByCertSN("5A02"));
    EXPECT_EQ(active->current(), std::nullopt);
    expectError(ask("GET", "/crypto/getCertInfo"), 107, "Token not present");
    EXPECT_EQ(post("/crypto/deleteKey", { { "cert_sn", "5A02" }, { "pin", virtualPIN } }).body["errorCode"], 404);
}

// A virtual token's kept PKCS#12 signs only through the token, under its PIN: not through the
// hardware token's login by any road that reaches the kept files, whether the token's row is
// there or was lost (a kill between the file's write and the row's binding, a delete racing a
// signature) while the file stayed.
TEST_F(VirtualTokens, AKeptFileSignsOnlyThroughItsOwnToken)
{
    const auto [container, certificate] = requestAndIssue("5A03");
    ASSERT_EQ(post("/crypto/certToDB",
                  { { "container", container }, { "obj", base64String(certificate) }, { "pin", virtualPIN } })
                  .body["status"],
        "success");
    const std::string thumbprint = X509CertificateParser::parse(certificate, "virtual").thumbprint;
    ASSERT_TRUE(storage->getPFX(thumbprint));
    login();
    const auto session = auth->currentSessionID();
    ASSERT_TRUE(session);

    struct State {
        const char* name;
        bool rowLost;
    };
    for (const State state : { State { "bound", false }, State { "row lost", true } }) {
        SCOPED_TRACE(state.name);
        if (state.rowLost) {
            // What a crash or the race left: the file without the row that bound it.
            ASSERT_TRUE(virtualStore->deleteByCertSN("5A03"));
            ASSERT_TRUE(storage->getPFX(thumbprint));
        }
        for (const json& named : { json { { "cert_thumb", thumbprint } }, json { { "cert_sn", "5A03" } } }) {
            SCOPED_TRACE(named.dump());
            json body = named;
            body["obj"] = "no PIN given";
            body["silent"] = true;
            const Answer answer = post("/crypto/signMSG", body);
            EXPECT_EQ(answer.body["status"], "error") << answer.body.dump();
            EXPECT_NE(answer.body["errorCode"], 0);
        }
        // The REST road, with the certificate chosen as a kept file in the certificate list.
        active->setActive("5A03", thumbprint, false);
        const Answer raw = post("/api/v1/sign", { { "data", base64String(Bytes { 'r', 'a', 'w' }) } });
        if (raw.status == 200) {
            EXPECT_FALSE(contains(*base64Data(raw.body["signature"].get<std::string>()), certificate))
                << raw.body.dump();
        }
        active->clear();
        // The native sign action's signer: a CMS by the login's own key, never the kept file's.
        const Bytes cms = signer->signWithCMS(*session, Bytes { 'n', 'a', 't', 'i', 'v', 'e' }, std::nullopt, false);
        EXPECT_FALSE(contains(cms, certificate));
    }
}
