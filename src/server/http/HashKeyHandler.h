// /crypto/HashKey: data (Base64 or text) signed into attached CMS with the token's first
// certificate, once that certificate is shown to carry the INN or PINFL the request names.
#pragma once

#include "core/Models.h"
#include "server/common/ServerServices.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPErrors.h"
#include "server/http/HTTPMessage.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// What a HashKey answer says, before it takes one of its two shapes.
struct HashKeyOutcome {
    std::int64_t code = 0; // 0 on success
    std::string message = "success";
    std::optional<std::string> signedData;
    std::optional<std::vector<std::string>> signedDataArray;

    static HashKeyOutcome failure(std::int64_t code, std::string message)
    {
        return { code, std::move(message), {}, {} };
    }
    static HashKeyOutcome failure(HTTPFailure kind, std::initializer_list<std::string_view> details = {})
    {
        return failure(cryptoErrorCode(kind), httpErrorText(kind, details));
    }
    // The plain shape (Status/Message/...) or, when `formatted`, the signing envelope.
    HTTPResponse toResponse(bool formatted) const;
};

// A piece of data as signed: its Base64 decoding when it is exact Base64, else its text in the
// code page.
Bytes hashKeyData(const std::string& text, std::optional<std::int64_t> codepage);

// Why the first certificate may not sign for the person the request names; none when it may.
// The INN and PINFL are compared with whole subject fields, never found inside other text.
std::optional<HashKeyOutcome> identityMismatch(const CertificateInfo& certificate, const CryptoHashKeyRequest& request);

class HashKeyHandler
{
public:
    explicit HashKeyHandler(ServerServices services);

    // `signLogin`: sign in the login session instead of asking for the PIN and opening a session
    // of its own. HTTP 200; never throws.
    QCoro::Task<HTTPResponse> handle(
        std::optional<CryptoHashKeyRequest> decoded, bool signLogin, SigningRequester requester);

private:
    ServerServices services_;
};

} // namespace orvo
