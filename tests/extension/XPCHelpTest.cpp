// The vendor service client: each command's outcome for every kind of answer, the wait, and one
// connection shared by many callers.
#include "ExtensionFixture.h"

#include <cstring>
#include <thread>

namespace tarvik::test
{
namespace
{

using Answer = FakeVendorService::Answer;

class XPCHelpTest : public ExtensionTest
{
protected:
    // Runs before every test, so ReadCert has a list to return and key 16 has a certificate to
    // sign with.
    void SetUp() override { serveTwoCertificates(); }
};

TEST_F(XPCHelpTest, EachCommandsOutcomeFollowsTheAnswer)
{
    // What the output buffer must hold after the call: the untouched sentinel, the served list, a
    // valid signature, or nothing.
    enum class Out { unchanged, certificates, signature, empty };
    struct Case {
        const char* command;
        Answer answer;
        bool expected;
        Out out;
        // Defaults to the fixture's PIN; only the wrong-PIN case overrides it.
        const char* passwd = pin;
    } cases[] = {
        { "ReadCert", Answer::normal, true, Out::certificates },
        { "ReadCert", Answer::falseStatus, false, Out::unchanged },
        { "ReadCert", Answer::missingStatus, false, Out::unchanged },
        { "ReadCert", Answer::missingData, false, Out::unchanged },
        { "ReadCert", Answer::silent, false, Out::unchanged },
        { "LOGIN", Answer::normal, true, Out::unchanged },
        { "LOGIN", Answer::normal, false, Out::unchanged, "87654321" },
        { "LOGIN", Answer::falseStatus, false, Out::unchanged },
        { "LOGIN", Answer::missingStatus, false, Out::unchanged },
        // No answer is no proof of the PIN.
        { "LOGIN", Answer::silent, false, Out::unchanged },
        { "SIGN", Answer::normal, true, Out::signature },
        { "SIGN", Answer::falseStatus, false, Out::unchanged },
        { "SIGN", Answer::missingStatus, false, Out::unchanged },
        { "SIGN", Answer::missingData, true, Out::empty },
        { "SIGN", Answer::silent, false, Out::unchanged },
    };
    const Bytes message { 'd', 'a', 't', 'a' };
    const Bytes sentinel { 0xEE };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " answer " + std::to_string(int(c.answer)) + " PIN " + c.passwd);
        // All answers return to normal first so one case's failure mode does not reach the next.
        // The case's own answer is set only after the login that SIGN needs.
        service.setAnswer("ReadCert", Answer::normal);
        service.setAnswer("LOGIN", Answer::normal);
        service.setAnswer("SIGN", Answer::normal);
        auto xpc = client(c.answer == Answer::silent ? silent : answered);
        if (std::string(c.command) == "SIGN") {
            // SIGN is only tried after a login, done while LOGIN still answers normally.
            ASSERT_TRUE(xpc->PKCS_LoginWithPasswd(Bytes(pin, pin + 8)));
        }
        service.setAnswer(c.command, c.answer);

        // The one-byte sentinel 0xEE proves that a failing call wrote nothing.
        Bytes out = sentinel;
        bool result = false;
        if (std::string(c.command) == "ReadCert")
            result = xpc->PKCS_ReadCertificate(out);
        else if (std::string(c.command) == "LOGIN")
            result = xpc->PKCS_LoginWithPasswd(Bytes(c.passwd, c.passwd + std::strlen(c.passwd)));
        else
            result = xpc->PKCS_SignWithID(16, 0x40, message, out);

        EXPECT_EQ(result, c.expected);
        switch (c.out) {
        case Out::unchanged:
            EXPECT_EQ(out, sentinel);
            break;
        case Out::certificates:
            EXPECT_EQ(out,
                joinWithSeparator(
                    { sharedIdentity(KeySpec::rsa2048).certificate, sharedIdentity(KeySpec::p256).certificate }));
            break;
        case Out::signature:
            EXPECT_TRUE(verifyWithCertificate(
                sharedIdentity(KeySpec::rsa2048).certificate, SignatureCheck::pkcs1SHA256, message, out));
            break;
        case Out::empty:
            EXPECT_TRUE(out.empty());
            break;
        }
    }
}

TEST_F(XPCHelpTest, AnEmptyCertificateBlobIsAFailure)
{
    // ReadCert answers normally here, but an empty list still counts as failure and leaves out
    // untouched.
    service.setCertificates({});
    Bytes out { 0xEE };
    EXPECT_FALSE(client()->PKCS_ReadCertificate(out));
    EXPECT_EQ(out, Bytes { 0xEE });
}

TEST_F(XPCHelpTest, RequestsCarryTheServicesKeysAndTypes)
{
    auto xpc = client();
    Bytes certificates, signature;
    ASSERT_TRUE(xpc->PKCS_ReadCertificate(certificates));
    ASSERT_TRUE(xpc->PKCS_LoginWithPasswd(Bytes(pin, pin + 8)));
    const Bytes digest = sha256({ 'x' });
    // Signs with key 17, the P-256 certificate, passing a precomputed SHA-256 digest, so the
    // result is checked as ECDSA over that digest.
    ASSERT_TRUE(xpc->PKCS_SignWithID(17, 0, digest, signature));

    auto received = service.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].command, "ReadCert");
    EXPECT_TRUE(received[0].dictionary.empty());
    EXPECT_EQ(received[1].command, "LOGIN");
    // Every value travels under the service's own keys: the PIN as bytes, and IDs as 64-bit
    // integers.
    EXPECT_EQ(received[1].dictionary, (Dictionary { { "PASSWD", Bytes(pin, pin + 8) } }));
    EXPECT_EQ(received[2].command, "SIGN");
    EXPECT_EQ(received[2].dictionary,
        (Dictionary { { "KID", std::int64_t(17) }, { "AID", std::int64_t(0) }, { "SIGNDATA", digest } }));
    EXPECT_TRUE(verifyWithCertificate(
        sharedIdentity(KeySpec::p256).certificate, SignatureCheck::ecdsaDigest, digest, signature));
    // Ids are distinct, so that replies can be told apart.
    EXPECT_NE(received[0].id, received[1].id);
    EXPECT_NE(received[1].id, received[2].id);
}

TEST_F(XPCHelpTest, WaitsThirtySecondsForTheSharedServiceByDefault)
{
    // A default-constructed client and the shared one both wait 30 seconds. shared() returns the
    // same instance on each call.
    EXPECT_EQ(XPCHelp().replyTimeout(), std::chrono::seconds(30));
    auto shared = XPCHelp::shared();
    EXPECT_EQ(shared, XPCHelp::shared());
    EXPECT_EQ(shared->replyTimeout(), std::chrono::seconds(30));
    EXPECT_EQ(shared->endpoint().socketPath(),
        std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "TarvikSmartToken/TarvikSmartTokenService.sock");
}

TEST_F(XPCHelpTest, WithoutAServiceEveryCommandFails)
{
    // With the service stopped, every command fails and out keeps its sentinel.
    service.stop();
    auto xpc = client();
    Bytes out { 0xEE };
    EXPECT_FALSE(xpc->PKCS_ReadCertificate(out));
    EXPECT_FALSE(xpc->PKCS_LoginWithPasswd(Bytes(pin, pin + 8)));
    EXPECT_FALSE(xpc->PKCS_SignWithID(16, 1, { 1 }, out));
    EXPECT_EQ(out, Bytes { 0xEE });
}

TEST_F(XPCHelpTest, ALateReplyIsNeverTakenForALaterCommand)
{
    // A 300 ms wait makes the late LOGIN reply arrive after the caller has given up.
    auto xpc = client(std::chrono::milliseconds(300));
    // The service accepts the PIN, but only after the caller stopped waiting.
    service.setAnswer("LOGIN", Answer::late);
    EXPECT_FALSE(xpc->PKCS_LoginWithPasswd(Bytes(pin, pin + 8)));

    Bytes certificates;
    // ReadCert must get its own reply, not the late LOGIN acceptance still in flight.
    EXPECT_TRUE(xpc->PKCS_ReadCertificate(certificates));
    EXPECT_FALSE(certificates.empty());
    service.setAnswer("LOGIN", Answer::falseStatus);
    // Had the late acceptance been taken for this command, the login would succeed despite
    // falseStatus. receivedNames also shows only three commands reached the service.
    EXPECT_FALSE(xpc->PKCS_LoginWithPasswd(Bytes(pin, pin + 8)));
    EXPECT_EQ(service.receivedNames(), (std::vector<std::string> { "LOGIN", "ReadCert", "LOGIN" }));
}

TEST_F(XPCHelpTest, CallersOnManyThreadsTakeTurnsOnTheOneConnection)
{
    auto xpc = client();
    ASSERT_TRUE(xpc->PKCS_LoginWithPasswd(Bytes(pin, pin + 8)));
    // Gives a second command time to arrive while the first awaits its reply.
    service.setReplyDelay(std::chrono::milliseconds(15));
    constexpr int threads = 4, rounds = 3;
    std::atomic<int> verified { 0 };
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        // t is copied into each thread; verified is atomic because all four threads increment it.
        callers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                std::string text = "caller " + std::to_string(t) + " round " + std::to_string(r);
                Bytes message(text.begin(), text.end()), signature;
                if (xpc->PKCS_SignWithID(16, 0x40, message, signature)
                    && verifyWithCertificate(
                        sharedIdentity(KeySpec::rsa2048).certificate, SignatureCheck::pkcs1SHA256, message, signature))
                    ++verified;
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    // Four threads times three rounds gives 12 verified signatures. sawOverlap shows the service
    // never had two commands in progress at once.
    EXPECT_EQ(verified, threads * rounds);
    EXPECT_FALSE(service.sawOverlap());
}

TEST_F(XPCHelpTest, ARestartedServiceIsReachedAgain)
{
    auto xpc = client();
    Bytes certificates;
    ASSERT_TRUE(xpc->PKCS_ReadCertificate(certificates));
    service.stop();

    // A new service on the same endpoint with a different list. Getting {0x30, 0x00} back proves
    // the client reconnected to it, not to a stale connection.
    FakeVendorService restarted(endpoint());
    restarted.setCertificates({ 0x30, 0x00 });
    Bytes again;
    EXPECT_TRUE(xpc->PKCS_ReadCertificate(again));
    EXPECT_EQ(again, (Bytes { 0x30, 0x00 }));
}

} // namespace
} // namespace tarvik::test
