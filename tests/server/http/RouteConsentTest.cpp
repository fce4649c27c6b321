// Which routes ask the user before a page they did not trust reads identifying data or acts, what
// they ask, and what a "Deny" answers in each family; the routes that do not ask never show it.
#include "HandlerFixture.h"
#include "server/common/OriginConsent.h"
#include "support/ScriptedConsent.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <map>
#include <set>
#include <string_view>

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

// What each route of the table needs of a page the user has not trusted, by its path: the user's
// word to identify them or to act, or nothing. A route of the table missing here, or one here
// missing from the table, fails by name.
const std::map<std::string_view, std::optional<ConsentRequest::Kind>> askedOfAPage = {
    { "/auth/status", std::nullopt },
    { "/auth/request", std::nullopt },
    { "/crypto/signMSG", std::nullopt },
    { "/crypto/verifyCMS", std::nullopt },
    { "/crypto/pfxToToken", ConsentRequest::Kind::act },
    { "/crypto/getCertificate", ConsentRequest::Kind::act },
    { "/crypto/getVirtualCSR", ConsentRequest::Kind::act },
    { "/crypto/certToDB", std::nullopt },
    { "/crypto/deleteKey", std::nullopt },
    { "/crypto/HashKey", std::nullopt },
    { "/crypto/getTokenStatus", ConsentRequest::Kind::identify },
    { "/crypto/getTokenSN", ConsentRequest::Kind::identify },
    { "/crypto/getCertInfo", ConsentRequest::Kind::identify },
    { "/crypto/getCertAndTokenSN", ConsentRequest::Kind::identify },
    { "/crypto/certificates", ConsentRequest::Kind::identify },
    { "/crypto/status", std::nullopt },
    { "/crypto/getVersion", std::nullopt },
    { "/api/v1/status", std::nullopt },
    { "/api/v1/tokens", ConsentRequest::Kind::identify },
    { "/api/v1/token", ConsentRequest::Kind::identify },
    { "/api/v1/slots", ConsentRequest::Kind::identify },
    { "/api/v1/login", std::nullopt },
    { "/api/v1/logout", ConsentRequest::Kind::act },
    { "/api/v1/certificates", ConsentRequest::Kind::identify },
    { "/api/v1/sign", std::nullopt },
    { "/api/v1/verify", std::nullopt },
    { "/api/v1/verifyCMS", std::nullopt },
};

} // namespace

// A header's name is not case-sensitive: a page writing "origin:" is that page, never a local
// program. An empty Origin names no site: the opaque origin "null", asked every time.
TEST_F(RouteConsent, OriginHeadersInAnyCaseAndEmptyOnesAreAsked)
{
    const struct {
        const char* name;
        const char* header;
        std::string value;
        std::string asked;
        int requests; // each asks: a "Deny" is kept for a site, never for "null"
    } cases[] = {
        { "lower case", "origin", "https://evil.example", "https://evil.example", 1 },
        { "upper case", "ORIGIN", "https://evil.example", "https://evil.example", 1 },
        { "empty", "Origin", "", "null", 2 },
        { "empty, lower case", "origin", "", "null", 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        originHeader = c.header;
        for (int time = 0; time < c.requests; ++time) {
            const std::size_t before = prompt.asked.size();
            const Answer answer = ask("POST", "/api/v1/logout", "{}", c.value);
            ASSERT_EQ(prompt.asked.size(), before + 1) << "asked again: " << time;
            EXPECT_EQ(prompt.asked.back().origin, c.asked);
            EXPECT_EQ(answer.status, 403);
        }
        consent.forgetAnswers();
    }
}

// Every route of the table, by its path and its alias: a page is asked first in the route's name
// with the words of its row, and a "Deny" answers in the route's family; a route that asks nothing
// runs its handler without a question.
TEST_F(RouteConsent, UntrustedPagesAreAskedFirstAndDenied)
{
    std::set<std::string_view> listed;
    for (const RouteDescription& row : routeDescriptions()) {
        const std::string_view route = row.entry.name;
        const auto expected = askedOfAPage.find(route);
        if (expected == askedOfAPage.end()) {
            ADD_FAILURE() << "the table's route " << route << " has no expectation in this test";
            continue;
        }
        listed.insert(route);
        const std::optional<ConsentRequest::Kind> asks = expected->second;
        std::vector<std::string_view> paths { route };
        if (!row.entry.alias.empty())
            paths.push_back(row.entry.alias);
        for (const std::string_view path : paths) {
            const char* method = row.post ? "POST" : "GET";
            SCOPED_TRACE(std::string(method) + " " + std::string(path));
            consent.forgetAnswers(); // each "Deny" is kept for the page
            const std::size_t before = prompt.asked.size();
            const Answer answer
                = ask(method, std::string(path), row.post ? std::optional<std::string>("{}") : std::nullopt, page);
            if (!asks) {
                EXPECT_EQ(prompt.asked.size(), before);
                EXPECT_EQ(answer.body.dump().find("Denied by the user"), std::string::npos) << answer.body.dump();
                continue;
            }
            ASSERT_EQ(prompt.asked.size(), before + 1);
            EXPECT_EQ(prompt.asked.back().kind, *asks);
            // An alias asks in its route's name.
            EXPECT_EQ(prompt.asked.back().action, route);
            EXPECT_EQ(prompt.asked.back().description, row.entry.words);
            EXPECT_EQ(prompt.asked.back().origin, page);
            if (path.starts_with("/api/")) {
                EXPECT_EQ(answer.status, 403);
                EXPECT_EQ(answer.body.dump(), R"({"code":"FORBIDDEN","message":"Denied by the user"})");
            } else {
                EXPECT_EQ(answer.status, 200);
                EXPECT_EQ(answer.body["status"], "error");
                EXPECT_EQ(answer.body["errorCode"], 111);
                EXPECT_EQ(answer.body["comments"], "Denied by the user");
            }
        }
    }
    for (const auto& [route, asks] : askedOfAPage) {
        if (!listed.contains(route))
            ADD_FAILURE() << "the route " << route << " expected here is not in the table";
    }
}

// The user's answers as a page meets them over a socket: an opaque page ("null") is asked each
// time however it was answered before, a "Deny" is kept for the origin until the user forgets it,
// and a full question queue is answered 429, busy, never in the user's name.
TEST_F(RouteConsent, AnswersKeptPerSiteNeverForOpaquePagesAndBusyIsNotDenial)
{
    const auto serialRead = [&](const std::string& origin) { return ask("POST", "/crypto/getTokenSN", "{}", origin); };
    struct Case {
        const char* name;
        std::string origin;
        std::vector<bool> answers; // the user's, in order; empty: not asked
        int errorCode; // 0: the handler ran
        const char* comments;
    };
    const Case cases[] = {
        { "opaque page allowed", "null", { true }, 0, "" },
        { "another opaque page is still asked, and denied", "null", { false }, 111, "Denied by the user" },
        { "an opaque page denied before is asked again", "null", { true }, 0, "" },
        { "a site denied", page, { false }, 111, "Denied by the user" },
        { "the same site again: not asked", page, {}, 111, "Denied by the user" },
    };
    consent.forgetAnswers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.answers = c.answers;
        const std::size_t before = prompt.asked.size();
        const Answer answer = serialRead(c.origin);
        EXPECT_EQ(prompt.asked.size(), before + c.answers.size());
        EXPECT_EQ(answer.status, 200);
        if (c.errorCode == 0) {
            EXPECT_NE(answer.body["errorCode"], 111) << answer.body.dump();
        } else {
            EXPECT_EQ(answer.body["errorCode"], c.errorCode) << answer.body.dump();
            EXPECT_EQ(answer.body["comments"], c.comments);
        }
    }
    EXPECT_FALSE(consent.isAllowed("null"));
    EXPECT_TRUE(consent.isDenied(page));
    EXPECT_EQ(prompt.asked.front().description, "read your token serial numbers");

    // Forgotten in the settings: asked again.
    consent.forgetAnswers();
    prompt.answers = { true };
    EXPECT_NE(serialRead(page).body["errorCode"], 111);

    // Questions of its site (from a subdomain) already fill its share: busy, and the origin is not
    // marked denied.
    struct Waiting : ConsentPrompt {
        std::vector<std::shared_ptr<QPromise<ConsentAnswer>>> open;
        QCoro::Task<ConsentAnswer> askConsent(ConsentRequest) override
        {
            auto promise = std::make_shared<QPromise<ConsentAnswer>>();
            promise->start();
            QFuture<ConsentAnswer> answer = promise->future();
            open.push_back(promise);
            co_await answer;
            co_return answer.result();
        }
    } waiting;
    consent.setPrompt(&waiting);
    std::vector<QCoro::Task<ConsentAnswer>> held;
    for (std::size_t i = 0; i < OriginConsent::waitingShares.most; ++i)
        held.push_back(consent.mayAct(SigningRequester::untrusted("https://online.third.example"), "/api/v1/logout"));
    const Answer busy = ask("POST", "/crypto/getVirtualCSR", R"({"commonName":"x"})", "https://third.example");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body.dump(),
        R"({"code":"BUSY","message":"Busy: too many requests wait for the user's answer; try again later"})");
    EXPECT_FALSE(consent.isDenied("https://third.example"));
    for (const auto& question : waiting.open) {
        question->addResult(ConsentAnswer::unanswered);
        question->finish();
    }
    for (auto& task : held)
        EXPECT_EQ(QCoro::waitFor(std::move(task)), ConsentAnswer::unanswered);
    consent.setPrompt(&prompt);
}

// The status routes tell a page whether the user is logged in only once the user allowed the page
// to identify them; before, they answer as if nobody were. A local program is always told.
TEST_F(RouteConsent, StatusRoutesTellTheLoginStateOnlyToThoseAllowedToIdentify)
{
    login();
    const auto toldLoggedIn = [&](const std::string& path, const std::optional<std::string>& origin) {
        const Answer answer = ask("GET", path, std::nullopt, origin);
        EXPECT_EQ(answer.status, 200) << path << " " << answer.body.dump();
        if (path == "/auth/status")
            return answer.body["result"] == "true";
        EXPECT_EQ(answer.body["isAuthenticated"], answer.body["tokenConnected"]) << answer.body.dump();
        return answer.body["isAuthenticated"] == true;
    };
    const std::string other = "https://other.example";
    prompt.answers = { true };
    ASSERT_EQ(ask("POST", "/crypto/getTokenSN", "{}", page).body["status"], "success");
    const struct {
        const char* name;
        std::optional<std::string> origin;
        bool told;
    } cases[] = {
        { "a local program", std::nullopt, true },
        { "a page the user allowed", page, true },
        { "a page never asked about", other, false },
        { "an opaque page", "null", false },
    };
    for (const auto& c : cases) {
        for (const char* path : { "/api/v1/status", "/crypto/status", "/auth/status" }) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            EXPECT_EQ(toldLoggedIn(path, c.origin), c.told);
        }
    }
    EXPECT_EQ(prompt.asked.size(), 1u) << "a status route asked the user";
}
