// The token made for an inserted vendor card.
#include "extension/Token.h"

#include "extension/CertificateBlob.h"
#include "extension/SmartToken.h"
#include "extension/TokenSession.h"

#include <openssl/evp.h>

namespace tarvik
{

std::shared_ptr<Token> Token::create(std::shared_ptr<tk::TKSmartCard> smartCard, std::optional<Bytes> AID,
    tk::TKSmartCardTokenDriver* driver, ExtensionContext context, tk::TKError* error)
{
    Bytes certData;
    // Fails with ObjectNotFound before any token exists, both when the context has no service
    // client and when the service reports no certificates.
    if (!context.xpc || !context.xpc->PKCS_ReadCertificate(certData)) {
        tk::setError(error, tk::TKErrorCodeObjectNotFound);
        return nullptr;
    }
    // Private can be named only inside Token, so tokens are built through create. make_shared also
    // lets createSession call shared_from_this later.
    auto token = std::make_shared<Token>(
        Private {}, std::move(smartCard), std::move(AID), driver, std::move(context), std::move(certData));
    std::vector<std::shared_ptr<tk::TKTokenKeychainItem>> items;
    // Items are parsed only for a present, valid card. Otherwise the token is returned with empty
    // keychain contents.
    if (token->smartCard() && token->smartCard()->valid() && token->ParseCertDataToItems(items) == 0) {
        tk::setError(error, tk::TKErrorCodeObjectNotFound);
        return nullptr;
    }
    token->keychainContents().fillWithItems(std::move(items));
    return token;
}

Token::Token(Private, std::shared_ptr<tk::TKSmartCard> smartCard, std::optional<Bytes> AID,
    tk::TKSmartCardTokenDriver* driver, ExtensionContext context, Bytes certData)
    : tk::TKSmartCardToken(std::move(smartCard), std::move(AID), instanceIDFor(certData), driver)
    , context_(std::move(context))
    , certData_(std::move(certData))
{
}

std::string Token::instanceIDFor(const Bytes& certData)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string id = instanceIDPrefix;
    // If digesting fails, the ID is the bare prefix. Otherwise a colon follows, then the first 16
    // digest bytes as lowercase hex, 32 characters.
    if (EVP_Digest(certData.data(), certData.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return id;
    static constexpr char hex[] = "0123456789abcdef";
    id += ':';
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        // Each byte gives two characters, high nibble first: 0x3A becomes "3a".
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 0x0F];
    }
    return id;
}

std::int32_t Token::ParseCertDataToItems(std::vector<std::shared_ptr<tk::TKTokenKeychainItem>>& items) const
{
    std::int32_t keys = 0;
    const auto pieces = splitCertificateBlob(certData_);
    // Piece i gets tag 0x20 + i and key ID 16 + i. So the third piece (i = 2) is tag 0x22 with key
    // 18, even when earlier pieces were skipped.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // A piece that is no certificate still holds its place: the service's key i stays key i.
        tk::ObjectID certificateID = Bytes { static_cast<std::uint8_t>(firstCertificateTag + i) };
        auto certificate = tk::Certificate::createWithData(pieces[i]);
        if (!certificate)
            continue;
        // The key is made while the certificate is still intact. The certificate is moved into its
        // own item only afterwards.
        auto key = SmartToken::create(*certificate, firstKeyID + static_cast<std::int64_t>(i), certificateID, false);
        if (!key)
            continue;
        key->setCanSign(true);
        key->setSuitableForLogin(true);
        // This is the constraint that TokenSession::beginAuthForOperation answers with a
        // SmartPINAuth.
        key->setConstraints({ { tk::TKTokenOperationSignData, "PIN" } });
        items.push_back(std::make_shared<tk::TKTokenKeychainCertificate>(std::move(*certificate), certificateID));
        items.push_back(std::move(key));
        ++keys;
    }
    return keys;
}

std::shared_ptr<tk::TKSmartCardTokenSession> Token::createSession(tk::TKError*)
{
    // Each call makes a new session sharing this token. shared_from_this needs the token to be
    // owned by a shared_ptr, as create ensures.
    return std::make_shared<TokenSession>(shared_from_this());
}

} // namespace tarvik
