// The request shapes of the signing use case beyond the certificate choice: a signature by the
// session's own key (the native protocol) and a request in the login as it stands, over a
// SoftHSM2 login. The key signer is a stand-in that records what it was handed.
#include "usecase/SigningUseCase.h"

#include "SigningPINPolicyFixture.h"
#include "support/EventLoop.h"

namespace orvo::test
{
namespace
{

using Kind = SigningResult::Kind;

// The one answer the recording signer gives for every item, so each expected signature in a
// successful case is a copy of it.
const Bytes madeCMS { 0x30, 0x03, 0x02, 0x01, 0x01 };

// Stands in for the session-key signer. Each call is logged before the failure is checked, so a
// failing call still counts. With `failure` set, the call rethrows that error instead of returning
// madeCMS.
class RecordingKeySigner : public SessionKeySigner
{
public:
    QCoro::Task<std::vector<std::uint8_t>> signCMS(std::uint64_t sessionID, TokenInfo token,
        std::vector<std::uint8_t> data, std::shared_ptr<SigningWithdrawal>) override
    {
        // Logged first so the failure cases can count exactly one call.
        calls.push_back({ sessionID, token.id, data });
        if (failure)
            std::rethrow_exception(failure);
        co_return madeCMS;
    }
    struct Call {
        std::uint64_t sessionID;
        std::string tokenID;
        Bytes data;
    };
    // The calls in the order the use case made them; each case clears it before signing.
    std::vector<Call> calls;
    // Null means success. It stays set from one sign call to the next, so each failure case
    // overwrites it.
    std::exception_ptr failure;
};

class SigningUseCaseTest : public SigningPINPolicyTest
{
protected:
    // Signs the fixture's items with the session's own key, with the virtual token turned off.
    // Auth and the PIN policy come from the fixture, and withSigner false leaves sessionKeySigner
    // null. The call blocks in QCoro::waitFor until the use case finishes.
    SigningResult sign(bool useLogin, bool withSigner)
    {
        SigningRequest request;
        request.items = items;
        request.source = CertificateSource::sessionKey;
        request.useLogin = useLogin;
        request.tryVirtualToken = false;
        SigningServices services;
        services.auth = auth.get();
        services.pinPolicy = policy.get();
        services.sessionKeySigner = withSigner ? &signer : nullptr;
        SigningUseCase useCase(services);
        return QCoro::waitFor(useCase.sign(std::move(request)));
    }

    // Two items of different lengths, so the order check can tell them apart.
    const std::vector<Bytes> items { { 1, 2, 3 }, { 4 } };
    RecordingKeySigner signer;
};

TEST_F(SigningUseCaseTest, TheSessionsKeySignsAfterThePINStepOrInTheLoginAsItStands)
{
    struct Case {
        const char* name;
        bool loggedIn;
        bool useLogin;
        bool withSigner;
        std::optional<PINInputResult> dialog; // absent: the dialog must not be shown
        Kind expected;
    };
    const auto typed = PINInputResult::success(goodPIN());
    const Case cases[] = {
        { "the login as it stands: no dialog", true, true, true, std::nullopt, Kind::signedAll },
        { "the login as it stands, nobody logged in", false, true, true, std::nullopt, Kind::notLoggedIn },
        { "a PIN step: the dialog asks", true, false, true, typed, Kind::signedAll },
        { "a PIN step cancelled", true, false, true, PINInputResult::cancelled(), Kind::cancelled },
        { "a PIN step with a wrong PIN", true, false, true, PINInputResult::success("000000"), Kind::wrongPIN },
        { "no signer: no PIN is asked for", true, false, false, std::nullopt, Kind::signerUnavailable },
        { "no signer, the login as it stands", true, true, false, std::nullopt, Kind::signerUnavailable },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The login state carries over between cases, so a case logs in or out only when the
        // current state differs from the one it needs.
        if (c.loggedIn && !auth->isAuthenticated())
            login();
        if (!c.loggedIn && auth->isAuthenticated())
            QCoro::waitFor(auth->logout());
        // Reset so the dialog count checked below covers this case alone; at most one answer is
        // queued.
        prompt.asked.clear();
        prompt.answers.clear();
        if (c.dialog)
            prompt.answers.push_back(*c.dialog);
        signer.calls.clear();

        const SigningResult result = sign(c.useLogin, c.withSigner);

        EXPECT_EQ(result.kind, c.expected) << result.message;
        // Exactly one dialog when an answer was queued, none otherwise. In the no-signer cases
        // this shows the missing signer is found before any PIN is asked.
        EXPECT_EQ(prompt.asked.size(), c.dialog ? 1u : 0u);
        const bool signs = c.expected == Kind::signedAll;
        // An ASSERT, so the loop below never indexes past the recorded calls. For example,
        // signedAll with the two items gives two calls and signatures {madeCMS, madeCMS}; any
        // other kind gives no calls and no signatures.
        ASSERT_EQ(signer.calls.size(), signs ? items.size() : 0u);
        EXPECT_EQ(result.signatures, signs ? std::vector<Bytes>(items.size(), madeCMS) : std::vector<Bytes> {});
        for (std::size_t i = 0; signs && i < items.size(); ++i) {
            EXPECT_EQ(signer.calls[i].data, items[i]) << "in the request's order";
            // The session and token are read after signing and must be the ones the use case
            // handed the signer.
            EXPECT_EQ(signer.calls[i].sessionID, *auth->currentSessionID());
            EXPECT_EQ(signer.calls[i].tokenID, auth->currentToken()->id);
        }
    }
}

// A failing token is said as what the user can do, in words; a session the token dropped as no
// login, which ends the login; any other failure with its own text.
TEST_F(SigningUseCaseTest, SignerFailuresKeepTheirKind)
{
    struct Case {
        const char* name;
        std::exception_ptr failure;
        Kind expected;
        std::string message;
        bool endsLogin = false;
    };
    const Case cases[] = {
        { "token pulled out", std::make_exception_ptr(PKCS11Error::signatureFailed(CKR_DEVICE_REMOVED)),
            Kind::notLoggedIn, "The token is not connected. Connect it, log in and try again.", true },
        { "session gone", std::make_exception_ptr(PKCS11Error::signatureFailed(CKR_SESSION_HANDLE_INVALID)),
            Kind::notLoggedIn, "The token session has ended. Log in to the token again and try again.", true },
        { "token did not answer", std::make_exception_ptr(PKCS11Error::signatureFailed(CKR_DEVICE_ERROR)),
            Kind::tokenError, "The token did not answer. Reconnect it, log in and try again." },
        { "mechanism refused, its number kept from the text",
            std::make_exception_ptr(PKCS11Error::signatureFailed(CKR_MECHANISM_INVALID)), Kind::signingFailed,
            "The token refused to sign." },
        { "key refused", std::make_exception_ptr(std::runtime_error("Signing failed: key not found")),
            Kind::signingFailed, "Signing failed: key not found" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs in again only when the previous case ended the login.
        if (!auth->isAuthenticated())
            login();
        signer.calls.clear();
        signer.failure = c.failure;
        const SigningResult result = sign(true, true);
        EXPECT_EQ(result.kind, c.expected);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.signatures.empty());
        // One call although there are two items: the use case stops at the first failure.
        EXPECT_EQ(signer.calls.size(), 1u) << "nothing is signed after a failure";
        // The end of the login runs once the signature lets go of the token.
        EXPECT_TRUE(waitUntil([&] { return auth->isAuthenticated() != c.endsLogin; }));
    }
}

} // namespace
} // namespace orvo::test
