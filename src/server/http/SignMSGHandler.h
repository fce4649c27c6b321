// /crypto/signMSG and /crypto/cryptoSign: a text (or several) signed into CMS, by a virtual token
// when one owns the chosen certificate, else by the logged-in token. The request is decided by the
// signing use case; the handler only decodes and encodes.
#pragma once

#include "core/Models.h"
#include "server/common/ServerServices.h"
#include "server/http/CryptoReplies.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPMessage.h"
#include "token/SigningPIN.h"
#include "usecase/SigningUseCase.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace orvo
{

// A JSON request, else a form read as one; nothing when the body gives neither.
std::optional<CryptoSignRequest> decodeSignRequestBody(const std::optional<std::string>& body);

// A request and, when it came in a large JSON body, the body its long texts were left in.
struct ReadSignRequest {
    std::optional<CryptoSignRequest> request;
    std::shared_ptr<const BodyTexts> body;
};
// What the dispatcher reads a body into for the handler.
ReadSignRequest readRequest(std::type_identity<ReadSignRequest>, std::optional<std::string>&& body);

// The answer to a signing request: the signatures, or the error code and text of the outcome.
CryptoSignResponse encodeSignResult(const SigningResult& result, const CryptoSignRequest& request);
// The same with each signature's text made by `text` from its index.
CryptoSignResponse signResponse(
    const SigningResult& result, const CryptoSignRequest& request, const std::function<std::string(std::size_t)>& text);
// The whole answer, encoded, with each signature's Base64 written straight into it (for signatures of
// megabytes: they are not made texts of their own and then copied).
HTTPResponse encodedSignAnswer(const SigningResult& result, const CryptoSignRequest& request);

class SignMSGHandler
{
public:
    explicit SignMSGHandler(ServerServices services);

    // HTTP 200 with the outcome in the body; never throws.
    QCoro::Task<HTTPResponse> handle(ReadSignRequest read, SigningRequester requester);

private:
    ServerServices services_;
};

} // namespace orvo
