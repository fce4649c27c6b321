// /crypto questions about the token and its certificates, the PFX import onto the token and the
// check of a signature with a token key.
#pragma once

#include "core/Models.h"
#include "server/common/ServerServices.h"
#include "server/http/CryptoReplies.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPMessage.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

// The pfxToToken answer to a failed import.
CryptoPfxToTokenResponse pfxImportFailure(const std::exception& error, const std::string& tokenSerialNumber);

class TokenQueryHandlers
{
public:
    explicit TokenQueryHandlers(ServerServices services);

    QCoro::Task<HTTPResponse> certificates();
    QCoro::Task<HTTPResponse> pfxToToken(std::optional<CryptoPfxToTokenRequest> request);
    QCoro::Task<HTTPResponse> tokenStatus(std::optional<CryptoTokenStatusRequest> request);
    QCoro::Task<HTTPResponse> tokenSerialNumber(std::optional<CryptoGetTokenSNRequest> request);
    QCoro::Task<HTTPResponse> certificateInfo(bool includeTokenSN);
    QCoro::Task<HTTPResponse> verify(std::optional<CryptoVerifyRequest> request);

private:
    ServerServices services_;
};

} // namespace orvo
