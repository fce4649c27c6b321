// Sessions: which operations keys offer, the PIN operation, signing through the service, and every
// error a session hands back.
#include "ExtensionFixture.h"

#include <functional>

namespace tarvik::test
{
namespace
{

using Answer = FakeVendorService::Answer;
using tk::SecKeyAlgorithm;
using tk::TKTokenKeyAlgorithm;

// Copies the bytes unchanged into a string, so a PASSWD block can be compared with text.
std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class TokenSessionTest : public ExtensionTest
{
protected:
    // Keys 16 RSA-2048, 17 P-256, 18 P-384, 19 P-521.
    std::shared_ptr<Token> fourKeyToken(std::chrono::milliseconds timeout = answered)
    {
        // The four joined certificates replace the served ones. Private keys are added here only
        // for 18 and 19.
        serveTwoCertificates();
        service.setCertificates(
            joinWithSeparator({ sharedIdentity(KeySpec::rsa2048).certificate, sharedIdentity(KeySpec::p256).certificate,
                sharedIdentity(KeySpec::p384).certificate, sharedIdentity(KeySpec::p521).certificate }));
        service.setKey(18, sharedIdentity(KeySpec::p384).key);
        service.setKey(19, sharedIdentity(KeySpec::p521).key);
        return createToken(nullptr, timeout);
    }

    // Follows the key's certificateID to its certificate object; the key must exist, since the
    // result is dereferenced unchecked.
    Bytes certificateOf(const Token& token, std::int64_t keyID)
    {
        auto key = std::dynamic_pointer_cast<SmartToken>(token.keychainContents().keyForObjectID(keyID));
        return token.keychainContents().certificateForObjectID(key->certificateID())->data();
    }
};

// The service's mechanism number for each algorithm: 1, 64, 6 and 67 for the RSA signatures shown,
// 0 for everything else, EC included.
TEST(TokenSessionAlgorithms, MapToTheServicesMechanismNumbers)
{
    struct Case {
        SecKeyAlgorithm algorithm;
        std::uint32_t number;
    } cases[] = {
        { SecKeyAlgorithm::RSASignatureDigestPKCS1v15Raw, 1 },
        { SecKeyAlgorithm::RSASignatureRaw, 1 },
        { SecKeyAlgorithm::RSASignatureDigestPKCS1v15SHA256, 64 },
        { SecKeyAlgorithm::RSASignatureMessagePKCS1v15SHA256, 64 },
        { SecKeyAlgorithm::RSASignatureMessagePKCS1v15SHA1, 6 },
        { SecKeyAlgorithm::RSASignatureDigestPKCS1v15SHA1, 6 },
        { SecKeyAlgorithm::RSASignatureMessagePSSSHA256, 67 },
        { SecKeyAlgorithm::RSASignatureDigestPSSSHA256, 67 },
        { SecKeyAlgorithm::RSASignatureDigestPKCS1v15SHA384, 0 },
        { SecKeyAlgorithm::RSAEncryptionRaw, 0 },
        { SecKeyAlgorithm::ECDSASignatureDigestX962SHA256, 0 },
        { SecKeyAlgorithm::ECDSASignatureDigestX962SHA384, 0 },
        { SecKeyAlgorithm::ECDHKeyExchangeStandard, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.algorithm));
        // Adding RSASignatureRaw to the list of supported algorithms must not change the number.
        EXPECT_EQ(TokenSession::getAlgoID(TKTokenKeyAlgorithm(c.algorithm)), c.number);
        // Only the requested algorithm counts, not what it could be turned into.
        EXPECT_EQ(
            TokenSession::getAlgoID(TKTokenKeyAlgorithm(c.algorithm, { SecKeyAlgorithm::RSASignatureRaw })), c.number);
    }
}

// Each case sets the key's decrypt and key-exchange marks, then asks supportsOperation. The marks
// carry over between cases, so every case sets them again. Each curve signs only with its own hash
// (P-256 with SHA-256, P-384 with SHA-384), and P-521 never signs.
TEST_F(TokenSessionTest, KeysOfferOnlyWhatTheirTypeAndMarksAllow)
{
    auto token = fourKeyToken();
    ASSERT_TRUE(token);
    auto session = openSession(token);
    const std::vector<SecKeyAlgorithm> viaRaw { SecKeyAlgorithm::RSASignatureDigestPKCS1v15Raw };
    struct Case {
        const char* name;
        std::int64_t key;
        tk::TKTokenOperation operation;
        TKTokenKeyAlgorithm algorithm;
        bool expected;
        bool markKey = false; // marks the key for decryption and key exchange first
    } cases[] = {
        { "RSA raw, reachable as PKCS#1", 16, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw, viaRaw), true },
        { "RSA raw alone", 16, tk::TKTokenOperationSignData, TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw),
            false },
        { "RSA SHA-256 message", 16, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureMessagePKCS1v15SHA256, viaRaw), false },
        { "P-256 with SHA-256", 17, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA256), true },
        { "P-256 with SHA-384", 17, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA384), false },
        { "P-384 with SHA-384", 18, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA384), true },
        { "P-384 with SHA-256", 18, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA256), false },
        { "P-521", 19, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA256), false },
        { "RSA decryption, key not marked", 16, tk::TKTokenOperationDecryptData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::RSAEncryptionRaw), false },
        { "EC key exchange, key not marked", 17, tk::TKTokenOperationPerformKeyExchange,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDHKeyExchangeStandard), false },
        { "RSA decryption, key marked", 16, tk::TKTokenOperationDecryptData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::RSAEncryptionRaw), true, true },
        { "EC cofactor key exchange, key marked", 17, tk::TKTokenOperationPerformKeyExchange,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDHKeyExchangeCofactor), true, true },
        { "EC decryption, key marked", 17, tk::TKTokenOperationDecryptData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::RSAEncryptionRaw), false, true },
        { "reading data", 16, tk::TKTokenOperationReadData, TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw),
            false },
        { "a key the token does not hold", 99, tk::TKTokenOperationSignData,
            TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw, viaRaw), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = token->keychainContents().keyForObjectID(c.key);
        // Key 99 is not found, so there is nothing to mark.
        if (key) {
            key->setCanDecrypt(c.markKey);
            key->setCanPerformKeyExchange(c.markKey);
        }
        EXPECT_EQ(session->supportsOperation(c.operation, c.key, c.algorithm), c.expected);
    }
    // Only the token's ReadCert reached the service: answering supportsOperation sends no command.
    EXPECT_TRUE(service.receivedNames() == std::vector<std::string> { "ReadCert" });
}

TEST_F(TokenSessionTest, OnlyPINConstraintsStartAPINOperation)
{
    serveTwoCertificates();
    auto token = createToken();
    ASSERT_TRUE(token);
    // An empty table gives back the key itself, as the last case expects "WRONG_CONSTR".
    const auto english = std::make_shared<const Bundle>(Bundle::main("en"));
    const auto russian = std::make_shared<const Bundle>(Bundle::main("ru"));
    const auto untranslated = std::make_shared<const Bundle>(Bundle::Table {}, "en");
    struct Case {
        std::string constraint;
        tk::TKTokenOperation operation;
        std::shared_ptr<const Bundle> texts;
        std::optional<std::string> refusal; // the error's description, when refused
    } cases[] = {
        { "PIN", tk::TKTokenOperationSignData, english, std::nullopt },
        { "PINAlways", tk::TKTokenOperationNone, english, std::nullopt },
        { "PINAlways", tk::TKTokenOperationDecryptData, english, std::nullopt },
        { "Biometry", tk::TKTokenOperationSignData, english, english->localizedString("WRONG_CONSTR") },
        { "pin", tk::TKTokenOperationSignData, russian, "Токен не поддерживает этот способ проверки подлинности." },
        { "", tk::TKTokenOperationSignData, untranslated, "WRONG_CONSTR" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("constraint '" + c.constraint + "'");
        // The texts are assigned before this case's token is created.
        bundle = c.texts;
        auto session = openSession(createToken());
        // The records are counted first, so that a refusal adds exactly one record and an
        // acceptance adds none.
        const auto logged = logRecords().size();
        tk::TKError error;
        auto operation = session->beginAuthForOperation(c.operation, c.constraint, &error);
        if (!c.refusal) {
            ASSERT_TRUE(operation);
            auto pinOperation = std::dynamic_pointer_cast<SmartPINAuth>(operation);
            ASSERT_TRUE(pinOperation);
            EXPECT_EQ(pinOperation->session(), session);
            EXPECT_EQ(pinOperation->pinFormat().minPINLength, 8);
            EXPECT_EQ(pinOperation->pinFormat().maxPINLength, 64);
            EXPECT_EQ(pinOperation->pinFormat().PINBlockByteLength, 64);
            EXPECT_EQ(logRecords().size(), logged);
            continue;
        }
        EXPECT_FALSE(operation);
        EXPECT_EQ(error.code, tk::TKErrorCodeBadParameter);
        EXPECT_EQ(error.localizedDescription, c.refusal);
        auto records = logRecords();
        ASSERT_EQ(records.size(), logged + 1);
        EXPECT_EQ(records.back(), "attempt to evaluate unsupported constraint " + c.constraint);
    }
    // Proves the English case means something: the main bundle really translates WRONG_CONSTR,
    // unlike the empty table.
    EXPECT_NE(english->localizedString("WRONG_CONSTR"), "WRONG_CONSTR");
}

// The block is the PIN's UTF-8 bytes cut to its length in UTF-16 units, which is what the vendor
// service reads: a PIN outside ASCII loses its tail.
TEST_F(TokenSessionTest, ThePINReachesTheServiceAsABlockOfItsUTF16Length)
{
    serveTwoCertificates();
    // 0xFF can never appear in UTF-8. The table expects all eight block bytes to be 0xFF.
    const std::string invalid = "1234567\xFF";
    struct Case {
        const char* name;
        std::string entered;
        std::string block; // what "PASSWD" carries
        std::string servicePIN; // the block the service accepts
        Answer answer;
        bool accepted;
    } cases[] = {
        { "eight digits", "12345678", "12345678", "12345678", Answer::normal, true },
        { "Cyrillic letters: eight units, the first eight bytes", "пароль12", "паро", "паро", Answer::normal, true },
        { "letters outside the BMP count two units each", "pin\xF0\x9F\x94\x91\xF0\x9F\x94\x91xx",
            "pin\xF0\x9F\x94\x91\xF0\x9F", "pin\xF0\x9F\x94\x91\xF0\x9F", Answer::normal, true },
        { "not UTF-8: all 0xFF", invalid, std::string(8, '\xFF'), std::string(8, '\xFF'), Answer::normal, true },
        { "a wrong PIN", "87654321", "87654321", "12345678", Answer::normal, false },
        { "no answer", "12345678", "12345678", "12345678", Answer::silent, false },
    };
    // Trace for "pin" plus two 4-byte emoji plus "xx": 3 + 2 + 2 + 2 = 9 UTF-16 units, so of its
    // 13 bytes the first 9 are sent, ending inside the second emoji.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setPIN(c.servicePIN);
        // LOGIN answers normally while the token is created; the case's answer is set only
        // afterwards, just before the session opens.
        service.setAnswer("LOGIN", Answer::normal);
        // A silent service gets the fixture's silent timeout instead of the usual one.
        auto token = createToken(nullptr, c.answer == Answer::silent ? silent : answered);
        ASSERT_TRUE(token);
        service.setAnswer("LOGIN", c.answer);
        auto session = openSession(token);
        auto operation = session->beginAuthForOperation(tk::TKTokenOperationSignData, "PIN", nullptr);
        operation->setPIN(c.entered);
        tk::TKError error;
        EXPECT_EQ(operation->finishWithError(&error), c.accepted);

        auto received = service.received();
        ASSERT_EQ(received.back().command, "LOGIN");
        EXPECT_EQ(text(std::get<Bytes>(received.back().dictionary.at("PASSWD"))), c.block);
        const auto& card = session->smartCard();
        // The session's authState and the card's sensitive flag follow the login's outcome, and
        // only a success sets the card's context to true.
        EXPECT_EQ(session->authState(), c.accepted ? TokenSession::authenticated : TokenSession::notAuthenticated);
        EXPECT_EQ(card->sensitive(), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(std::any_cast<bool>(card->context()));
        } else {
            // A refused or unanswered login gives AuthenticationFailed with no description.
            EXPECT_EQ(error.code, tk::TKErrorCodeAuthenticationFailed);
            EXPECT_FALSE(error.localizedDescription);
        }
    }
    // No log record may contain the fixture's PIN text.
    for (const auto& record : logRecords())
        EXPECT_EQ(record.find(pin), std::string::npos);
}

// Each case signs with the given key and algorithm, verifies the result against that key's
// certificate, and checks that SIGN carried KID, the AID mechanism number and the data unchanged.
TEST_F(TokenSessionTest, SignaturesVerifyWithTheCertificatesKey)
{
    auto token = fourKeyToken();
    ASSERT_TRUE(token);
    auto session = openSession(token);
    authenticate(*session);
    const Bytes message { 'p', 'a', 'y', ' ', '1', '0', '0' };
    // 48 bytes, the size of a SHA-384 digest; its contents are arbitrary.
    const Bytes digest384(48, 0x5A);
    struct Case {
        const char* name;
        std::int64_t key;
        SecKeyAlgorithm algorithm;
        Bytes data;
        // 0 for the EC keys, the same number getAlgoID gives ECDSA.
        std::int64_t aid;
        SignatureCheck check;
    } cases[] = {
        { "RSA raw over a DigestInfo", 16, SecKeyAlgorithm::RSASignatureRaw, sha256DigestInfo(message), 1,
            SignatureCheck::pkcs1DigestInfo },
        { "RSA PKCS#1 raw", 16, SecKeyAlgorithm::RSASignatureDigestPKCS1v15Raw, sha256DigestInfo(message), 1,
            SignatureCheck::pkcs1DigestInfo },
        { "RSA SHA-256", 16, SecKeyAlgorithm::RSASignatureMessagePKCS1v15SHA256, message, 64,
            SignatureCheck::pkcs1SHA256 },
        { "RSA SHA-1", 16, SecKeyAlgorithm::RSASignatureMessagePKCS1v15SHA1, message, 6, SignatureCheck::pkcs1SHA1 },
        { "RSA PSS SHA-256", 16, SecKeyAlgorithm::RSASignatureMessagePSSSHA256, message, 67,
            SignatureCheck::pssSHA256 },
        { "P-256", 17, SecKeyAlgorithm::ECDSASignatureDigestX962SHA256, sha256(message), 0,
            SignatureCheck::ecdsaDigest },
        { "P-384", 18, SecKeyAlgorithm::ECDSASignatureDigestX962SHA384, digest384, 0, SignatureCheck::ecdsaDigest },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk::TKError error;
        auto signature = session->signData(c.data, c.key, TKTokenKeyAlgorithm(c.algorithm), &error);
        ASSERT_TRUE(signature) << error.code;
        EXPECT_TRUE(verifyWithCertificate(certificateOf(*token, c.key), c.check, c.data, *signature));
        const auto sent = service.received().back();
        EXPECT_EQ(sent.command, "SIGN");
        EXPECT_EQ(sent.dictionary.at("KID"), DictionaryValue(c.key));
        EXPECT_EQ(sent.dictionary.at("AID"), DictionaryValue(c.aid));
        EXPECT_EQ(sent.dictionary.at("SIGNDATA"), DictionaryValue(c.data));
        EXPECT_EQ(session->authState(), TokenSession::authenticated);
    }
}

TEST_F(TokenSessionTest, EveryFailureHasItsCode)
{
    enum class Action { beginAuth, finishPIN, sign, decrypt, keyExchange };
    // The description expected wherever a sign, decrypt or key exchange needs authentication
    // first.
    const std::optional<std::string> required = authenticationRequiredText;
    struct Case {
        const char* name;
        bool authenticated;
        std::function<void(FakeVendorService&)> answers;
        Action action;
        std::int64_t key;
        int code;
        std::optional<std::string> description;
        std::vector<std::string> sent;
        bool silentService = false;
    } cases[] = {
        { "a new session signs", false, {}, Action::sign, 16, tk::TKErrorCodeAuthenticationNeeded, required, {} },
        { "an unknown key signs", true, {}, Action::sign, 99, tk::TKErrorCodeObjectNotFound, {}, {} },
        { "SIGN refused", true, [](auto& s) { s.setAnswer("SIGN", Answer::falseStatus); }, Action::sign, 16,
            tk::TKErrorCodeObjectNotFound, {}, { "SIGN" } },
        { "SIGN without status", true, [](auto& s) { s.setAnswer("SIGN", Answer::missingStatus); }, Action::sign, 16,
            tk::TKErrorCodeObjectNotFound, {}, { "SIGN" } },
        { "SIGN without a signature", true, [](auto& s) { s.setAnswer("SIGN", Answer::missingData); }, Action::sign, 16,
            tk::TKErrorCodeAuthenticationNeeded, required, { "SIGN" } },
        { "SIGN unanswered", true, [](auto& s) { s.setAnswer("SIGN", Answer::silent); }, Action::sign, 16,
            tk::TKErrorCodeObjectNotFound, {}, { "SIGN" }, true },
        { "LOGIN refused", false, [](auto& s) { s.setAnswer("LOGIN", Answer::falseStatus); }, Action::finishPIN, 0,
            tk::TKErrorCodeAuthenticationFailed, {}, { "LOGIN" } },
        { "LOGIN unanswered", false, [](auto& s) { s.setAnswer("LOGIN", Answer::silent); }, Action::finishPIN, 0,
            tk::TKErrorCodeAuthenticationFailed, {}, { "LOGIN" }, true },
        { "an unsupported constraint", false, {}, Action::beginAuth, 0, tk::TKErrorCodeBadParameter,
            Bundle::main("en").localizedString("WRONG_CONSTR"), {} },
        { "an unknown key decrypts", true, {}, Action::decrypt, 99, tk::TKErrorCodeObjectNotFound, {}, {} },
        { "a new session decrypts", false, {}, Action::decrypt, 16, tk::TKErrorCodeAuthenticationNeeded, required, {} },
        // There is no decrypt command; the cipher text is never sent to be signed.
        { "an authenticated session decrypts", true, {}, Action::decrypt, 16, tk::TKErrorCodeBadParameter, {}, {} },
        { "key exchange", true, {}, Action::keyExchange, 17, tk::TKErrorCodeAuthenticationNeeded, required, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both answers are reset each round, because an earlier case's lambda leaves the service
        // changed.
        service.setAnswer("LOGIN", Answer::normal);
        service.setAnswer("SIGN", Answer::normal);
        serveTwoCertificates();
        auto token = createToken(nullptr, c.silentService ? silent : answered);
        ASSERT_TRUE(token);
        auto session = openSession(token);
        if (c.authenticated)
            authenticate(*session);
        // The case's answers are set after authenticate, so a refusing LOGIN affects only the
        // action under test.
        if (c.answers)
            c.answers(service);
        // Commands sent up to here are counted, so only those the action itself sent are compared
        // with c.sent.
        const auto before = service.received().size();

        tk::TKError error;
        bool failed = false;
        // Used only by the sign action. Decrypt and key exchange build their own algorithms.
        const TKTokenKeyAlgorithm algorithm(SecKeyAlgorithm::RSASignatureRaw);
        switch (c.action) {
        case Action::beginAuth:
            failed = !session->beginAuthForOperation(tk::TKTokenOperationSignData, "Password", &error);
            break;
        case Action::finishPIN: {
            auto operation = session->beginAuthForOperation(tk::TKTokenOperationSignData, "PIN", &error);
            operation->setPIN(pin);
            failed = !operation->finishWithError(&error);
            break;
        }
        case Action::sign:
            failed = !session->signData({ 1, 2, 3 }, c.key, algorithm, &error);
            break;
        case Action::decrypt:
            failed = !session->decryptData(
                { 1, 2, 3 }, c.key, TKTokenKeyAlgorithm(SecKeyAlgorithm::RSAEncryptionRaw), &error);
            break;
        case Action::keyExchange:
            failed = !session->performKeyExchange(
                { 4 }, c.key, TKTokenKeyAlgorithm(SecKeyAlgorithm::ECDHKeyExchangeStandard), {}, &error);
            break;
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(error.domain, "TKErrorDomain");
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.localizedDescription, c.description);
        auto received = service.receivedNames();
        EXPECT_EQ(std::vector<std::string>(received.begin() + std::ptrdiff_t(before), received.end()), c.sent);
        // A failed signature does not withdraw the authentication.
        if (c.action == Action::sign || c.action == Action::decrypt) {
            EXPECT_EQ(
                session->authState(), c.authenticated ? TokenSession::authenticated : TokenSession::notAuthenticated);
        }
    }
    // Without an error out-parameter, a failure is still a failure.
    auto session = openSession(createToken());
    EXPECT_FALSE(
        session->signData({ 1 }, std::int64_t(16), TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw), nullptr));
}

TEST_F(TokenSessionTest, ANewPINOperationWithdrawsTheSessionsAuthentication)
{
    serveTwoCertificates();
    auto token = createToken();
    auto session = openSession(token);
    authenticate(*session);
    // Starting a PINAlways operation drops the session's authentication at once, before any PIN is
    // given.
    auto operation = session->beginAuthForOperation(tk::TKTokenOperationSignData, "PINAlways", nullptr);
    EXPECT_EQ(session->authState(), TokenSession::notAuthenticated);
    tk::TKError error;
    EXPECT_FALSE(
        session->signData({ 1 }, std::int64_t(16), TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw), &error));
    EXPECT_EQ(error.code, tk::TKErrorCodeAuthenticationNeeded);
    operation->setPIN(pin);
    EXPECT_TRUE(operation->finishWithError(nullptr));
    // Once the PIN is in, signing works again. The raw RSA signature is given a DigestInfo to
    // sign.
    EXPECT_TRUE(session->signData(
        sha256DigestInfo({ 1 }), std::int64_t(16), TKTokenKeyAlgorithm(SecKeyAlgorithm::RSASignatureRaw), nullptr));
    // Another session on the same token has its own state.
    EXPECT_EQ(openSession(token)->authState(), TokenSession::notAuthenticated);
}

} // namespace
} // namespace tarvik::test
