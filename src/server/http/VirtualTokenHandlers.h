// The /crypto endpoints of virtual tokens: a request for a new one, the binding of its issued
// certificate with the token's PIN, and its deletion after the PIN.
#pragma once

#include "server/common/ServerServices.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPMessage.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <string>

namespace orvo
{

class VirtualTokenHandlers
{
public:
    explicit VirtualTokenHandlers(ServerServices services);

    QCoro::Task<HTTPResponse> virtualCSR(std::optional<CertificateSubject> subject);
    // A page the user has not trusted gives no PIN: the user types it in the dialog.
    QCoro::Task<HTTPResponse> certToDB(std::optional<CryptoCertToDBRequest> request, SigningRequester requester);
    QCoro::Task<HTTPResponse> deleteKey(std::optional<CryptoDeleteKeyRequest> request, SigningRequester requester);

private:
    // The PIN a request may use: its own when trusted, else the one typed in the dialog (none
    // when the dialog was cancelled or is not there).
    QCoro::Task<std::optional<std::string>> usablePIN(
        std::optional<std::string> requestPIN, SigningRequester requester);

    ServerServices services_;
};

} // namespace orvo
