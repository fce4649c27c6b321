// The user's word for untrusted pages: asked once per origin to identify, every time to act, never for a
// page that left; a "Deny" kept like an "Allow"; nothing kept for opaque origins; a full queue is busy.
#include "server/common/OriginConsent.h"

#include "server/common/PageWorkBudget.h"
#include "support/ScriptedConsent.h"
#include "token/RequestPeer.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <gtest/gtest.h>
#include <memory>

using namespace orvo;
using orvo::test::ScriptedConsent;

namespace
{

ConsentAnswer run(QCoro::Task<ConsentAnswer> task)
{
    return QCoro::waitFor(std::move(task));
}

constexpr auto allowed = ConsentAnswer::allowed;
constexpr auto denied = ConsentAnswer::denied;
constexpr auto unanswered = ConsentAnswer::unanswered;
constexpr auto busy = ConsentAnswer::busy;

const SigningRequester page = SigningRequester::untrusted("https://shop.example");
const SigningRequester other = SigningRequester::untrusted("https://other.example");

// Holds every question open until the test answers it, as a person at the window would.
struct HeldPrompt : ConsentPrompt {
    struct Open {
        ConsentRequest request;
        std::shared_ptr<QPromise<ConsentAnswer>> answer;
    };
    std::vector<Open> open;
    std::vector<std::pair<std::string, ConsentAnswer>> settled;
    QCoro::Task<ConsentAnswer> askConsent(ConsentRequest request) override
    {
        auto promise = std::make_shared<QPromise<ConsentAnswer>>();
        promise->start();
        QFuture<ConsentAnswer> future = promise->future();
        open.push_back({ std::move(request), promise });
        co_await future;
        co_return future.result();
    }
    void settleOrigin(const std::string& origin, ConsentAnswer answer) override
    {
        settled.emplace_back(origin, answer);
    }
    void answer(std::size_t index, ConsentAnswer value)
    {
        open.at(index).answer->addResult(value);
        open.at(index).answer->finish();
    }
};

// Starts the tasks and lets them reach the prompt.
void spin()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(OriginConsent, IdentifyingDataOnceAllowedPerOriginInTheSession)
{
    ScriptedConsent prompt;
    OriginConsent consent(&prompt);
    // Trusted requesters are never asked.
    EXPECT_EQ(run(consent.mayIdentify(SigningRequester::local(), "/crypto/getCertInfo")), allowed);
    EXPECT_EQ(run(consent.mayIdentify({ true, "https://bank.example" }, "/crypto/getCertInfo")), allowed);
    EXPECT_TRUE(prompt.asked.empty());

    prompt.answers = { true };
    EXPECT_EQ(run(consent.mayIdentify(page, "/crypto/getTokenSN", "read your token serial numbers")), allowed);
    EXPECT_EQ(run(consent.mayIdentify(page, "/api/v1/tokens")), allowed) << "remembered";
    EXPECT_TRUE(consent.isAllowed(page.origin));
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked[0].kind, ConsentRequest::Kind::identify);
    EXPECT_EQ(prompt.asked[0].origin, "https://shop.example");
    EXPECT_EQ(prompt.asked[0].action, "/crypto/getTokenSN");
    EXPECT_EQ(prompt.asked[0].description, "read your token serial numbers");

    // Actions are never covered by an earlier Allow; each is asked on its own.
    prompt.answers = { true, true };
    EXPECT_EQ(run(consent.mayAct(page, "/api/v1/logout")), allowed);
    EXPECT_EQ(run(consent.mayAct(page, "/crypto/getVirtualCSR", "create a key and a certificate request")), allowed);
    EXPECT_EQ(prompt.asked.size(), 3u);
    EXPECT_EQ(prompt.asked[1].description, "/api/v1/logout") << "without words the dialog names the action";
    EXPECT_EQ(prompt.asked[2].description, "create a key and a certificate request");
    EXPECT_EQ(run(consent.mayAct(SigningRequester::local(), "/api/v1/logout")), allowed);
    EXPECT_EQ(prompt.asked.size(), 3u);
}

// A page that was told no does not ask again in the session, whatever it asks for; another origin
// is asked on its own; the settings screen forgets both answers.
TEST(OriginConsent, DenyIsKeptForTheSessionUntilForgotten)
{
    ScriptedConsent prompt;
    OriginConsent consent(&prompt);
    int changes = 0;
    QObject::connect(&consent, &OriginConsent::answersChanged, [&] { ++changes; });
    prompt.answers = { false };
    EXPECT_EQ(run(consent.mayIdentify(page, "/crypto/getCertInfo")), denied);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(run(consent.mayIdentify(page, "/crypto/getTokenSN")), denied);
        EXPECT_EQ(run(consent.mayAct(page, "/crypto/getVirtualCSR")), denied);
    }
    EXPECT_EQ(prompt.asked.size(), 1u) << "asked once";
    EXPECT_TRUE(consent.isDenied(page.origin));

    prompt.answers = { false };
    EXPECT_EQ(run(consent.mayAct(other, "/api/v1/logout")), denied);
    EXPECT_EQ(run(consent.mayIdentify(other, "/crypto/getTokenSN")), denied) << "a denied action is kept too";
    EXPECT_EQ(prompt.asked.size(), 2u);

    consent.forgetAnswers();
    EXPECT_FALSE(consent.isDenied(page.origin));
    prompt.answers = { true };
    EXPECT_EQ(run(consent.mayIdentify(page, "/crypto/getTokenSN")), allowed);
    EXPECT_EQ(prompt.asked.size(), 3u);
    consent.forgetAnswers();
    EXPECT_FALSE(consent.isAllowed(page.origin));
    EXPECT_EQ(changes, 5);
}

// The settings list what the session keeps and forget one origin's answer, the others' kept.
TEST(OriginConsent, OneOriginsAnswerIsForgottenAlone)
{
    ScriptedConsent prompt;
    OriginConsent consent(&prompt);
    const SigningRequester third = SigningRequester::untrusted("https://a-bank.example");
    prompt.answers = { false, true, true };
    EXPECT_EQ(run(consent.mayIdentify(page, "/crypto/getTokenSN")), denied);
    EXPECT_EQ(run(consent.mayIdentify(other, "/crypto/getTokenSN")), allowed);
    EXPECT_EQ(run(consent.mayAct(third, "/api/v1/logout")), allowed) << "an allowed action is not kept";
    using Kept = OriginConsent::KeptAnswer;
    EXPECT_EQ(consent.keptAnswers(), (std::vector<Kept> { { other.origin, true }, { page.origin, false } }));

    int changes = 0;
    QObject::connect(&consent, &OriginConsent::answersChanged, [&] { ++changes; });
    const struct {
        std::string origin;
        bool forgotten;
        std::vector<Kept> left;
    } cases[] = {
        { page.origin, true, { { other.origin, true } } },
        { page.origin, false, { { other.origin, true } } },
        { third.origin, false, { { other.origin, true } } },
        { other.origin, true, {} },
    };
    int expectedChanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(consent.forgetOrigin(c.origin), c.forgotten);
        expectedChanges += c.forgotten ? 1 : 0;
        EXPECT_EQ(changes, expectedChanges) << "only a change is announced";
        EXPECT_EQ(consent.keptAnswers(), c.left);
    }
    // Forgotten, the page is asked again.
    prompt.answers = { true };
    EXPECT_EQ(run(consent.mayIdentify(page, "/crypto/getTokenSN")), allowed);
    EXPECT_EQ(prompt.asked.size(), 4u);
}

// "null" (sandboxed frames, file: and data: pages) is no site: an "Allow" given to one opaque page
// lets no other read anything, and a "Deny" does not silence the next one.
TEST(OriginConsent, OpaqueOriginsAreAskedEveryTime)
{
    for (const char* origin : { "null", "file://", "data:text/html,x" }) {
        SCOPED_TRACE(origin);
        EXPECT_TRUE(OriginConsent::isOpaqueOrigin(origin));
        ScriptedConsent prompt;
        OriginConsent consent(&prompt);
        const SigningRequester opaque = SigningRequester::untrusted(origin);
        prompt.answers = { true, false, true };
        EXPECT_EQ(run(consent.mayIdentify(opaque, "/crypto/getTokenSN")), allowed);
        EXPECT_EQ(run(consent.mayIdentify(opaque, "/crypto/getTokenSN")), denied) << "asked again";
        EXPECT_EQ(run(consent.mayIdentify(opaque, "/crypto/getTokenSN")), allowed) << "asked after a Deny";
        EXPECT_EQ(run(consent.mayIdentify(opaque, "/crypto/getTokenSN")), denied) << "the script ran out: Deny";
        EXPECT_EQ(prompt.asked.size(), 4u);
        EXPECT_FALSE(consent.isAllowed(origin));
        EXPECT_FALSE(consent.isDenied(origin));
    }
    for (const char* origin : { "https://shop.example", "HTTP://127.0.0.1:7443" })
        EXPECT_FALSE(OriginConsent::isOpaqueOrigin(origin)) << origin;
}

// Requests of an origin that arrive while its question is open wait for that one answer instead
// of raising windows of their own; a Deny settles the origin's questions still waiting unseen.
TEST(OriginConsent, OneAnswerSettlesEveryWaitingRequestOfTheOrigin)
{
    for (const ConsentAnswer given : { allowed, denied }) {
        HeldPrompt prompt;
        OriginConsent consent(&prompt);
        auto first = consent.mayIdentify(page, "/crypto/getTokenSN");
        auto second = consent.mayIdentify(page, "/crypto/getCertInfo");
        auto third = consent.mayIdentify(page, "/api/v1/tokens");
        auto stranger = consent.mayIdentify(other, "/crypto/getTokenSN");
        spin();
        ASSERT_EQ(prompt.open.size(), 2u) << "one window per origin";
        prompt.answer(0, given);
        EXPECT_EQ(run(std::move(first)), given);
        EXPECT_EQ(run(std::move(second)), given);
        EXPECT_EQ(run(std::move(third)), given);
        EXPECT_EQ(prompt.open.size(), 2u);
        if (given == denied) {
            ASSERT_EQ(prompt.settled.size(), 1u);
            EXPECT_EQ(prompt.settled[0].first, page.origin);
        }
        prompt.answer(1, allowed);
        EXPECT_EQ(run(std::move(stranger)), allowed);
    }

    // A question nobody answered (its page left) is not the answer of the others: they ask.
    HeldPrompt prompt;
    OriginConsent consent(&prompt);
    auto leaving = consent.mayIdentify(page, "/crypto/getTokenSN");
    auto staying = consent.mayIdentify(page, "/crypto/getTokenSN");
    spin();
    ASSERT_EQ(prompt.open.size(), 1u);
    prompt.answer(0, unanswered);
    EXPECT_EQ(run(std::move(leaving)), unanswered);
    spin();
    ASSERT_EQ(prompt.open.size(), 2u);
    prompt.answer(1, allowed);
    EXPECT_EQ(run(std::move(staying)), allowed);
}

// Past its share of the questions that may wait at once, a page is told the agent is busy: not
// asked, and never answered in the user's name. A site's subdomains share its share; another site
// still finds room, a newcomer its least past the full pool, and nobody past the spare room.
TEST(OriginConsent, AFullShareIsBusyNotDenied)
{
    constexpr FairShare shares = OriginConsent::waitingShares;
    static_assert(shares.pool == 16 && shares.most == 4 && shares.least == 2 && shares.spare == 16,
        "the steps below fill the pool and the spare room with these shares");
    static_assert(
        shares.pool + shares.spare == PageWorkBudget::Limits {}.pageRequests + PageWorkBudget::Limits {}.spareRequests,
        "as many questions may wait as requests may");
    const struct {
        const char* origin;
        std::size_t asks;
        std::size_t asked; // the rest are busy
    } steps[] = {
        { "https://shop.example", shares.most + 1, shares.most },
        { "https://online.shop.example", 1, 0 },
        { "https://other.example", shares.most + 1, shares.most },
        { "https://third.example", shares.most, shares.most },
        { "https://fourth.example", shares.most, shares.most },
        { "https://bank.example", shares.least + 1, shares.least },
        { "https://a.test", shares.least, shares.least },
        { "https://b.test", shares.least, shares.least },
        { "https://c.test", shares.least, shares.least },
        { "https://e.test", shares.least, shares.least },
        { "https://f.test", shares.least, shares.least },
        { "https://g.test", shares.least, shares.least },
        { "https://h.test", shares.least + 1, shares.least },
        { "https://d.test", 1, 0 },
    };
    HeldPrompt prompt;
    OriginConsent consent(&prompt);
    std::vector<QCoro::Task<ConsentAnswer>> waiting;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.origin);
        const SigningRequester requester = SigningRequester::untrusted(step.origin);
        const std::size_t before = prompt.open.size();
        for (std::size_t i = 0; i < step.asks; ++i)
            waiting.push_back(consent.mayAct(requester, "/api/v1/logout"));
        spin();
        EXPECT_EQ(prompt.open.size() - before, step.asked);
        for (std::size_t i = step.asked; i < step.asks; ++i) {
            QCoro::Task<ConsentAnswer> refused = std::move(waiting.back());
            waiting.pop_back();
            EXPECT_EQ(run(std::move(refused)), busy);
        }
        EXPECT_FALSE(consent.isDenied(step.origin));
    }
    EXPECT_EQ(prompt.open.size(), shares.pool + shares.spare);
    EXPECT_EQ(run(consent.mayIdentify(other, "/crypto/getTokenSN")), busy) << "identifying takes the same share";
    EXPECT_EQ(consentRefusalMessage(busy), OriginConsent::busyMessage);
    EXPECT_NE(consentRefusalMessage(busy).find("Busy"), std::string_view::npos);
    for (std::size_t i = 0; i < prompt.open.size(); ++i)
        prompt.answer(i, allowed);
    for (auto& task : waiting)
        EXPECT_EQ(run(std::move(task)), allowed);
    auto again = consent.mayAct(page, "/api/v1/logout");
    spin();
    EXPECT_EQ(prompt.open.size(), shares.pool + shares.spare + 1) << "asked again once there is room";
    prompt.answer(prompt.open.size() - 1, allowed);
    EXPECT_EQ(run(std::move(again)), allowed);
}

TEST(OriginConsent, NobodyToAskIsNoAnswer)
{
    OriginConsent consent;
    EXPECT_EQ(run(consent.mayIdentify(page, "/crypto/getCertInfo")), unanswered);
    EXPECT_EQ(run(consent.mayAct(page, "/crypto/getVirtualCSR")), unanswered);
    EXPECT_FALSE(consent.isDenied(page.origin));
    EXPECT_EQ(run(consent.mayAct(SigningRequester::local(), "/crypto/getVirtualCSR")), allowed);
}

// Nobody reads the answer of a page that left: it is not asked, and an "Allow" given after it left
// neither lets it go on nor is remembered for its origin.
TEST(OriginConsent, APageThatLeftIsRefusedWithoutAsking)
{
    struct LeavesWhileAsked : ConsentPrompt {
        int asked = 0;
        QCoro::Task<ConsentAnswer> askConsent(ConsentRequest request) override
        {
            ++asked;
            EXPECT_TRUE(request.peer) << "the window hears when the page leaves";
            request.peer->markLeft();
            co_return ConsentAnswer::allowed;
        }
    } prompt;
    OriginConsent consent(&prompt);
    SigningRequester leaving = page;
    leaving.peer = std::make_shared<RequestPeer>();
    EXPECT_EQ(run(consent.mayIdentify(leaving, "/crypto/getTokenSN")), unanswered);
    EXPECT_EQ(prompt.asked, 1);
    EXPECT_FALSE(consent.isAllowed(page.origin));
    EXPECT_EQ(run(consent.mayAct(leaving, "/api/v1/logout")), unanswered);
    EXPECT_EQ(prompt.asked, 1) << "asked after it left";
}

// A question nobody answers ends after the time-out: its window is withdrawn as for a page that
// left, its request's peer says the time ran out (its transport answers so), and nothing is kept.
TEST(OriginConsent, AQuestionNobodyAnswersEndsAfterTheTimeOut)
{
    // The window nobody answers: as the real one, it ends once its request's peer leaves.
    struct Unanswered : ConsentPrompt {
        int asked = 0;
        QCoro::Task<ConsentAnswer> askConsent(ConsentRequest request) override
        {
            ++asked;
            auto promise = std::make_shared<QPromise<ConsentAnswer>>();
            promise->start();
            QFuture<ConsentAnswer> future = promise->future();
            QObject::connect(request.peer.get(), &RequestPeer::left, [promise] {
                promise->addResult(ConsentAnswer::unanswered);
                promise->finish();
            });
            co_await future;
            co_return future.result();
        }
    } prompt;
    OriginConsent consent(&prompt);
    consent.setDialogTimeout(std::chrono::milliseconds(100));
    for (const bool identify : { true, false }) {
        SCOPED_TRACE(identify ? "identify" : "act");
        SigningRequester requester = page;
        requester.peer = std::make_shared<RequestPeer>();
        auto asking = identify ? consent.mayIdentify(requester, "/crypto/getTokenSN")
                               : consent.mayAct(requester, "/api/v1/logout");
        EXPECT_EQ(run(std::move(asking)), unanswered);
        EXPECT_TRUE(requester.peer->timedOut());
        EXPECT_FALSE(consent.isAllowed(page.origin) || consent.isDenied(page.origin));
    }
    EXPECT_EQ(prompt.asked, 2);
}
