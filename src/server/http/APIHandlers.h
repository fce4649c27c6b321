// The /api/v1 family: real HTTP status codes and APIError bodies.
#pragma once

#include "server/common/ServerServices.h"
#include "server/http/APIReplies.h"
#include "server/http/HTTPMessage.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class APIHandlers
{
public:
    explicit APIHandlers(ServerServices services);

    QCoro::Task<HTTPResponse> tokenList();
    HTTPResponse currentToken() const;
    QCoro::Task<HTTPResponse> slotList();
    // A trusted request logs in with its PIN (counted toward the refusal of request PINs); an
    // untrusted one has the user type the PIN in the dialog, which names the page.
    QCoro::Task<HTTPResponse> login(std::optional<LoginRequest> request, SigningRequester requester);
    QCoro::Task<HTTPResponse> logout();
    QCoro::Task<HTTPResponse> certificates();
    // Through SigningUseCase: its PIN step (the dialog, or a PIN a trusted request carries), its
    // certificate choice and its lease; sign and verify thus agree on the key.
    QCoro::Task<HTTPResponse> sign(std::optional<SignRequest> request, SigningRequester requester);
    QCoro::Task<HTTPResponse> verify(std::optional<VerifyRequest> request);
    // An attached CMS checked as the command protocol's verifyCMS checks it, with its verdicts:
    // a page on HTTP has the same check as one on the WebSocket or the extension.
    QCoro::Task<HTTPResponse> verifyCMS(std::optional<VerifyCMSRequest> request) const;

private:
    ServerServices services_;
};

} // namespace orvo
