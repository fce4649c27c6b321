// A client's session on a token.
#include "extension/TokenSession.h"

#include "extension/SmartPINAuth.h"
#include "extension/SmartToken.h"
#include "extension/Token.h"

namespace tarvik
{

using tk::SecKeyAlgorithm;

// The base is initialised first from a copy of token. Only then is token moved into token_, so
// both point at the same Token.
TokenSession::TokenSession(std::shared_ptr<Token> token)
    : tk::TKSmartCardTokenSession(token)
    , token_(std::move(token))
{
}

std::shared_ptr<tk::TKTokenSmartCardPINAuthOperation> TokenSession::beginAuthForOperation(
    tk::TKTokenOperation, const std::string& constraint, tk::TKError* error)
{
    // Both constraints get the same kind of operation. Creating it resets this session to
    // notAuthenticated until finishWithError succeeds. shared_from_this requires the session to be
    // owned by a shared_ptr, as Token::createSession ensures.
    if (constraint == "PIN" || constraint == "PINAlways")
        return std::make_shared<SmartPINAuth>(shared_from_this());
    const auto& context = token_->context();
    if (context.logError)
        context.logError("attempt to evaluate unsupported constraint " + constraint);
    // Any other constraint, an empty one included, is refused with BadParameter. Without a bundle,
    // the untranslated key itself becomes the description.
    tk::setError(error, tk::TKErrorCodeBadParameter,
        context.bundle ? context.bundle->localizedString("WRONG_CONSTR") : std::string("WRONG_CONSTR"));
    return nullptr;
}

std::shared_ptr<SmartToken> TokenSession::keyFor(const tk::ObjectID& keyObjectID) const
{
    // Null both for an unknown ID and for an item that is not a SmartToken.
    return std::dynamic_pointer_cast<SmartToken>(token_->keychainContents().keyForObjectID(keyObjectID));
}

std::shared_ptr<SmartToken> TokenSession::usableKey(const tk::ObjectID& keyObjectID, tk::TKError* error) const
{
    // The key is looked up before the login is checked. So an unknown key reports ObjectNotFound
    // even on a session that is not logged in.
    auto key = keyFor(keyObjectID);
    if (!key) {
        tk::setError(error, tk::TKErrorCodeObjectNotFound);
        return nullptr;
    }
    if (authState() != authenticated) {
        tk::setError(error, tk::TKErrorCodeAuthenticationNeeded, authenticationRequiredText);
        return nullptr;
    }
    return key;
}

bool TokenSession::supportsOperation(
    tk::TKTokenOperation operation, const tk::ObjectID& keyObjectID, const tk::TKTokenKeyAlgorithm& algorithm)
{
    // Answers from the key alone: no login is needed to ask.
    auto key = keyFor(keyObjectID);
    if (!key)
        return false;
    const bool rsa = key->keyType() == tk::KeyType::RSA;
    const bool ec = key->keyType() == tk::KeyType::ECSECPrimeRandom;
    switch (operation) {
    case tk::TKTokenOperationSignData:
        if (!key->canSign())
            return false;
        // RSA signing is offered only for a raw request whose algorithm also admits a raw PKCS#1
        // v1.5 digest signature.
        if (rsa)
            return algorithm.isAlgorithm(SecKeyAlgorithm::RSASignatureRaw)
                && algorithm.supportsAlgorithm(SecKeyAlgorithm::RSASignatureDigestPKCS1v15Raw);
        // The EC key size must match the digest: a P-384 key asked for ECDSA with SHA-256 gets
        // false.
        if (ec && key->keySizeInBits() == 256)
            return algorithm.isAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA256);
        if (ec && key->keySizeInBits() == 384)
            return algorithm.isAlgorithm(SecKeyAlgorithm::ECDSASignatureDigestX962SHA384);
        return false;
    case tk::TKTokenOperationDecryptData:
        return key->canDecrypt() && rsa && algorithm.isAlgorithm(SecKeyAlgorithm::RSAEncryptionRaw);
    case tk::TKTokenOperationPerformKeyExchange:
        return key->canPerformKeyExchange() && ec
            && (algorithm.isAlgorithm(SecKeyAlgorithm::ECDHKeyExchangeStandard)
                || algorithm.isAlgorithm(SecKeyAlgorithm::ECDHKeyExchangeCofactor));
    default:
        return false;
    }
}

std::uint32_t TokenSession::getAlgoID(const tk::TKTokenKeyAlgorithm& algorithm)
{
    struct Row {
        SecKeyAlgorithm first, second;
        std::uint32_t number;
    };
    static constexpr Row rows[] = {
        { SecKeyAlgorithm::RSASignatureDigestPKCS1v15Raw, SecKeyAlgorithm::RSASignatureRaw, 0x01 }, // CKM_RSA_PKCS
        { SecKeyAlgorithm::RSASignatureDigestPKCS1v15SHA256, SecKeyAlgorithm::RSASignatureMessagePKCS1v15SHA256,
            0x40 }, // CKM_SHA256_RSA_PKCS
        { SecKeyAlgorithm::RSASignatureMessagePKCS1v15SHA1, SecKeyAlgorithm::RSASignatureDigestPKCS1v15SHA1,
            0x06 }, // CKM_SHA1_RSA_PKCS
        { SecKeyAlgorithm::RSASignatureMessagePSSSHA256, SecKeyAlgorithm::RSASignatureDigestPSSSHA256,
            0x43 }, // CKM_SHA256_RSA_PKCS_PSS
    };
    // Rows are tried in order, and either algorithm of a row matches. PSS with SHA-256 yields
    // 0x43, and anything unlisted yields 0.
    for (const auto& row : rows) {
        if (algorithm.isAlgorithm(row.first) || algorithm.isAlgorithm(row.second))
            return row.number;
    }
    return 0;
}

std::optional<Bytes> TokenSession::signData(const Bytes& dataToSign, const tk::ObjectID& keyObjectID,
    const tk::TKTokenKeyAlgorithm& algorithm, tk::TKError* error)
{
    // An unknown key or a missing login ends here, with usableKey's error already set.
    auto key = usableKey(keyObjectID, error);
    if (!key)
        return std::nullopt;
    // The key's ID is cut to one byte. An algorithm getAlgoID does not know is sent as 0.
    Bytes signature;
    // A refusal, and a service that never answered, both end here.
    if (!token_->xpcShare()->PKCS_SignWithID(key->keyID(), getAlgoID(algorithm), dataToSign, signature)) {
        tk::setError(error, tk::TKErrorCodeObjectNotFound);
        return std::nullopt;
    }
    // A true status without a SIGNATURE entry leaves the signature empty, which is reported as
    // needing authentication.
    if (signature.empty()) {
        tk::setError(error, tk::TKErrorCodeAuthenticationNeeded, authenticationRequiredText);
        return std::nullopt;
    }
    return signature;
}

std::optional<Bytes> TokenSession::decryptData(
    const Bytes&, const tk::ObjectID& keyObjectID, const tk::TKTokenKeyAlgorithm&, tk::TKError* error)
{
    // Key and login are checked first, so callers get the same ObjectNotFound or
    // AuthenticationNeeded as for signing before the final BadParameter.
    auto key = usableKey(keyObjectID, error);
    if (!key)
        return std::nullopt;
    // The service has no decrypt command, and sending the cipher text as SIGN would have the key
    // sign data a third party chose.
    tk::setError(error, tk::TKErrorCodeBadParameter);
    return std::nullopt;
}

std::optional<Bytes> TokenSession::performKeyExchange(const Bytes&, const tk::ObjectID&, const tk::TKTokenKeyAlgorithm&,
    const tk::TKTokenKeyExchangeParameters&, tk::TKError* error)
{
    // Every key exchange is refused with AuthenticationNeeded, whatever the key or the login
    // state.
    tk::setError(error, tk::TKErrorCodeAuthenticationNeeded, authenticationRequiredText);
    return std::nullopt;
}

} // namespace tarvik
