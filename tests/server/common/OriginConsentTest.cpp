// The user's word for untrusted pages: asked once per origin to identify, every time to act, never for a
// page that left.
#include "server/common/OriginConsent.h"

#include "support/ScriptedConsent.h"
#include "token/RequestPeer.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>
#include <memory>

using namespace orvo;
using orvo::test::ScriptedConsent;

namespace
{


bool run(QCoro::Task<bool> task)
{
    return QCoro::waitFor(std::move(task));
}

const SigningRequester page = SigningRequester::untrusted("https://shop.example");
const SigningRequester other = SigningRequester::untrusted("https://other.example");

} // namespace

TEST(OriginConsent, IdentifyingDataOnceAllowedPerOriginInTheSession)
{
    ScriptedConsent prompt;
    OriginConsent consent(&prompt);
    // Trusted requesters are never asked.
    EXPECT_TRUE(run(consent.mayIdentify(SigningRequester::local(), "/crypto/getCertInfo")));
    EXPECT_TRUE(run(consent.mayIdentify({ true, "https://bank.example" }, "/crypto/getCertInfo")));
    EXPECT_TRUE(prompt.asked.empty());

    prompt.answers = { false, true };
    EXPECT_FALSE(run(consent.mayIdentify(page, "/crypto/getCertInfo"))) << "Deny";
    EXPECT_TRUE(run(consent.mayIdentify(page, "/crypto/getTokenSN"))) << "asked again after a Deny, then Allow";
    EXPECT_TRUE(run(consent.mayIdentify(page, "/api/v1/tokens"))) << "remembered";
    EXPECT_TRUE(consent.isAllowed(page.origin));
    ASSERT_EQ(prompt.asked.size(), 2u);
    EXPECT_EQ(prompt.asked[1].kind, ConsentRequest::Kind::identify);
    EXPECT_EQ(prompt.asked[1].origin, "https://shop.example");
    EXPECT_EQ(prompt.asked[1].action, "/crypto/getTokenSN");

    // Another origin is asked on its own; actions are never covered by an earlier Allow.
    EXPECT_FALSE(run(consent.mayIdentify(other, "/crypto/getCertInfo")));
    EXPECT_FALSE(run(consent.mayAct(page, "/api/v1/logout")));
    prompt.answers = { true };
    EXPECT_TRUE(run(consent.mayAct(page, "/api/v1/logout")));
    EXPECT_FALSE(run(consent.mayAct(page, "/api/v1/logout"))) << "each action asked on its own";
    EXPECT_EQ(prompt.asked.size(), 6u);
    EXPECT_TRUE(run(consent.mayAct(SigningRequester::local(), "/api/v1/logout")));
    EXPECT_EQ(prompt.asked.size(), 6u);
}

TEST(OriginConsent, NobodyToAskIsARefusal)
{
    OriginConsent consent;
    EXPECT_FALSE(run(consent.mayIdentify(page, "/crypto/getCertInfo")));
    EXPECT_FALSE(run(consent.mayAct(page, "/crypto/getVirtualCSR")));
    EXPECT_TRUE(run(consent.mayAct(SigningRequester::local(), "/crypto/getVirtualCSR")));
}

// Nobody reads the answer of a page that left: it is not asked, and an "Allow" given after it left
// neither lets it go on nor is remembered for its origin.
TEST(OriginConsent, APageThatLeftIsRefusedWithoutAsking)
{
    struct LeavesWhileAsked : ConsentPrompt {
        int asked = 0;
        QCoro::Task<bool> askConsent(ConsentRequest request) override
        {
            ++asked;
            EXPECT_TRUE(request.peer) << "the window hears when the page leaves";
            request.peer->markLeft();
            co_return true;
        }
    } prompt;
    OriginConsent consent(&prompt);
    SigningRequester leaving = page;
    leaving.peer = std::make_shared<RequestPeer>();
    EXPECT_FALSE(run(consent.mayIdentify(leaving, "/crypto/getTokenSN")));
    EXPECT_EQ(prompt.asked, 1);
    EXPECT_FALSE(consent.isAllowed(page.origin));
    EXPECT_FALSE(run(consent.mayAct(leaving, "/api/v1/logout")));
    EXPECT_EQ(prompt.asked, 1) << "asked after it left";
}
