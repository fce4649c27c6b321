// Signatures and PIN checks on one login, against the scripted module, whose private-key handles
// hold for one login only (as a real token's): a PIN check that logs the session out and in again
// between another request's key lookup and its C_SignInit would make that request fail.
#include "platform/BackgroundCall.h"
#include "token/AuthenticationSeams.h"
#include "token/ScriptedModuleFixture.h"
#include "usecase/SigningPINPolicy.h"

#include <QCoro/QCoroTask>

namespace orvo::test
{
namespace
{

using Outcome = SigningPINOutcome;
using namespace PKCS11Functions;

constexpr const char* leasePIN = "1234";
constexpr const char* otherPIN = "5678";
constexpr CK_SLOT_ID leaseSlot = 5;

// What a signature does on the token once its PIN step passed: finds its key, then signs with it.
CK_RV signOnToken(PKCS11Manager& manager, CK_SESSION_HANDLE session)
{
    const auto keys = manager.findObjects(session, { PKCS11Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY) }, 1);
    if (keys.empty())
        return CKR_KEY_HANDLE_INVALID;
    const auto module = manager.module();
    CK_MECHANISM mechanism { CKM_SHA256_RSA_PKCS, nullptr, 0 };
    const auto guard = PKCS11Module::lock();
    const CK_RV init = module->call(C_SignInit, session, &mechanism, keys.front()).code;
    if (init != CKR_OK)
        return init;
    CK_BYTE data[] = { 1, 2, 3 };
    CK_ULONG length = 0;
    module->call(C_Sign, session, data, CK_ULONG(sizeof data), nullptr, &length);
    std::vector<CK_BYTE> signature(length);
    return module->call(C_Sign, session, data, CK_ULONG(sizeof data), signature.data(), &length).code;
}

class ScriptedSigningLeaseTest : public ScriptedModuleTest
{
protected:
    void SetUp() override
    {
        ScriptedModuleTest::SetUp();
        script->userPIN = leasePIN;
        script->keysNeedLogin = true;
        script->objectCount = 1;
        auth = std::make_unique<AuthenticationService>(manager(), clock);
        policy = std::make_unique<SigningPINPolicy>(*auth);
        policy->setPINPrompt(&prompt);
    }

public:
    // The PIN step, then the signature inside the grant's lease; the token's answer to C_SignInit
    // and C_Sign, or the outcome of a PIN step that did not pass.
    QCoro::Task<std::variant<CK_RV, Outcome>> signRequest(bool silent, std::optional<std::string> pin)
    {
        auto granting = policy->authorizeSigning(silent, std::move(pin), SigningRequester::local());
        SigningGrant grant = co_await std::move(granting);
        if (grant.outcome != Outcome::proceed)
            co_return grant.outcome;
        PKCS11Manager* pkcs11 = &manager();
        const CK_SESSION_HANDLE session = grant.session;
        auto signing = backgroundCall([pkcs11, session] { return signOnToken(*pkcs11, session); });
        co_return co_await std::move(signing);
    }

    FakeClock clock;
    ScriptedPrompt prompt;
    std::unique_ptr<AuthenticationService> auth;
    std::unique_ptr<SigningPINPolicy> policy;
};

// The interleaving made certain: a key is found, then a dialog PIN check (which logs the session
// out and in) arrives before C_SignInit. It waits for the signature to end.
TEST_F(ScriptedSigningLeaseTest, APINCheckWaitsForASignatureThatFoundItsKey)
{
    QCoro::waitFor(auth->authenticate(leaseSlot, leasePIN));
    ASSERT_TRUE(auth->isAuthenticated());
    SigningGrant grant
        = QCoro::waitFor(policy->authorizeSigning(true, std::string(leasePIN), SigningRequester::local()));
    ASSERT_EQ(grant.outcome, Outcome::proceed);
    const auto keys = manager().findObjects(grant.session, { PKCS11Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY) }, 1);
    ASSERT_EQ(keys.size(), 1u);

    prompt.answers = { PINInputResult::success(leasePIN) };
    script->calls.clear();
    auto check = policy->requestAndVerifyPINForSigning(SigningRequester::untrusted("https://bank.example"));
    // The check runs as far as it may: it waits for the token.
    EXPECT_TRUE(waitUntil([&] { return auth->tokenWaiters() == 1 || script->count("C_Logout") > 0; }));
    EXPECT_EQ(auth->tokenWaiters(), 1u);
    EXPECT_EQ(script->count("C_Logout"), 0) << "no re-login while a signature holds the token";

    const auto module = manager().module();
    CK_MECHANISM mechanism { CKM_SHA256_RSA_PKCS, nullptr, 0 };
    EXPECT_EQ(module->call(C_SignInit, grant.session, &mechanism, keys.front()).code, CKR_OK);
    grant.lease.release();

    EXPECT_TRUE(QCoro::waitFor(std::move(check)).isSuccess());
    EXPECT_EQ(script->count("C_Logout"), 1) << "the check ran once the signature let go";
    const auto signInit = std::find(script->calls.begin(), script->calls.end(), "C_SignInit");
    const auto logout = std::find(script->calls.begin(), script->calls.end(), "C_Logout");
    EXPECT_LT(signInit, logout);
    EXPECT_EQ(script->staleKeyHandles, 0);
}

// Twenty requests at once, with C_SignInit slowed down: silent ones carrying the PIN, ones whose
// PIN the dialog asks (each a re-login), and one wrong PIN (which ends the login). Every request
// with the right PIN signs; no key handle is used after the login it was found in.
TEST_F(ScriptedSigningLeaseTest, ParallelPINCarryingRequestsAllSign)
{
    script->signInitDelayMicroseconds = 2000;
    script->pinTries = 100;
    struct Request {
        bool silent;
        std::string pin;
    };
    std::vector<Request> requests;
    for (int i = 0; i < 20; ++i) {
        if (i % 3 == 1) {
            requests.push_back({ false, {} });
            prompt.answers.push_back(PINInputResult::success(leasePIN));
        } else {
            requests.push_back({ true, leasePIN });
        }
    }
    requests[10] = { true, otherPIN };

    std::vector<std::optional<std::variant<CK_RV, Outcome>>> answers(requests.size());
    std::vector<QCoro::Task<>> running;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        running.push_back([](ScriptedSigningLeaseTest* test, Request request,
                              std::optional<std::variant<CK_RV, Outcome>>* answer) -> QCoro::Task<> {
            auto signing = test->signRequest(request.silent, request.pin);
            *answer = co_await std::move(signing);
        }(this, requests[i], &answers[i]));
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(answers.begin(), answers.end(), [](const auto& answer) { return answer.has_value(); });
    }));

    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        if (requests[i].pin == otherPIN)
            EXPECT_EQ(*answers[i], (std::variant<CK_RV, Outcome>(Outcome::wrongPIN)));
        else
            EXPECT_EQ(*answers[i], (std::variant<CK_RV, Outcome>(CK_RV(CKR_OK))));
    }
    EXPECT_EQ(script->staleKeyHandles, 0);
    EXPECT_GT(script->count("C_Logout"), 1) << "re-logins ran among the signatures";
    EXPECT_EQ(script->count("C_SignInit"), 19);
}

} // namespace
} // namespace orvo::test
