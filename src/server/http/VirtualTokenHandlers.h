// The /crypto endpoints of virtual tokens: a request for a new one, the binding of its issued
// certificate with the token's PIN, and its deletion after the PIN.
#pragma once

#include "server/common/ServerServices.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPMessage.h"
#include "store/VirtualBlockStore.h"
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
    // The PIN a certificate's binding may use: the request's own when trusted, else the one typed
    // in the dialog, which asks for the virtual token's PIN to store the certificate (none when
    // the dialog was cancelled or is not there).
    QCoro::Task<std::optional<std::string>> usablePIN(
        std::optional<std::string> requestPIN, SigningRequester requester);
    // What a page the user did not trust hears of a deletion only after the user's step: the PIN
    // typed in the dialog, which names the token the serial finds (none when it was closed); or the
    // token's lock, which the dialog says instead of asking for a PIN.
    struct DeletionStep {
        std::optional<std::string> pin;
        std::optional<VirtualBlockInfo> lock;
    };
    QCoro::Task<DeletionStep> askToDelete(std::string certSN, SigningRequester requester);

    ServerServices services_;
};

} // namespace orvo
