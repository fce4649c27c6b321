// Which routes ask the user before a page they did not trust reads identifying data or acts, what
// they ask, and what a "Deny" answers in each family; the routes that do not ask never show it.
#include "HandlerFixture.h"
#include "server/common/OriginConsent.h"
#include "support/ScriptedConsent.h"

using namespace orvo;
using namespace orvo::test;

namespace
{

const std::string page = "https://shop.example";

class RouteConsent : public HandlerTest
{
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        services.consent = &consent;
        installRouteHandlers(*server, services);
    }

    ScriptedConsent prompt; // "Deny" to every question
    OriginConsent consent { &prompt };
};

} // namespace

TEST_F(RouteConsent, UntrustedPagesAreAskedFirstAndDenied)
{
    using Kind = ConsentRequest::Kind;
    struct Case {
        const char* method;
        const char* path;
        Kind kind;
        const char* action;
    };
    const Case cases[] = {
        { "GET", "/crypto/certificates", Kind::identify, "/crypto/certificates" },
        { "POST", "/crypto/pfxToToken", Kind::act, "/crypto/pfxToToken" },
        { "GET", "/crypto/getTokenStatus", Kind::identify, "/crypto/getTokenStatus" },
        { "POST", "/crypto/getTokenSN", Kind::identify, "/crypto/getTokenSN" },
        // An alias asks in its route's name.
        { "GET", "/crypto/getSerialNumber", Kind::identify, "/crypto/getTokenSN" },
        { "GET", "/crypto/getCertInfo", Kind::identify, "/crypto/getCertInfo" },
        { "POST", "/crypto/getCertAndTokenSN", Kind::identify, "/crypto/getCertAndTokenSN" },
        { "POST", "/crypto/getVirtualCSR", Kind::act, "/crypto/getVirtualCSR" },
        { "POST", "/crypto/getCertificate", Kind::act, "/crypto/getCertificate" },
        { "GET", "/api/v1/tokens", Kind::identify, "/api/v1/tokens" },
        { "GET", "/api/v1/token", Kind::identify, "/api/v1/token" },
        { "GET", "/api/v1/slots", Kind::identify, "/api/v1/slots" },
        { "POST", "/api/v1/logout", Kind::act, "/api/v1/logout" },
        { "GET", "/api/v1/certificates", Kind::identify, "/api/v1/certificates" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const std::size_t before = prompt.asked.size();
        const Answer answer = ask(c.method, c.path, "{}", page);
        ASSERT_EQ(prompt.asked.size(), before + 1);
        EXPECT_EQ(prompt.asked.back().kind, c.kind);
        EXPECT_EQ(prompt.asked.back().action, c.action);
        EXPECT_EQ(prompt.asked.back().origin, page);
        if (std::string_view(c.path).starts_with("/api/")) {
            EXPECT_EQ(answer.status, 403);
            EXPECT_EQ(answer.body.dump(), R"({"code":"FORBIDDEN","message":"Denied by the user"})");
        } else {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body["status"], "error");
            EXPECT_EQ(answer.body["errorCode"], 111);
            EXPECT_EQ(answer.body["comments"], "Denied by the user");
        }
    }

    // Routes that read nothing of the user answer the page without asking.
    for (const char* path : { "/crypto/getVersion", "/crypto/status", "/api/v1/status", "/auth/status" }) {
        SCOPED_TRACE(path);
        const std::size_t before = prompt.asked.size();
        EXPECT_EQ(ask("GET", path, std::nullopt, page).status, 200);
        EXPECT_EQ(prompt.asked.size(), before);
    }
}
