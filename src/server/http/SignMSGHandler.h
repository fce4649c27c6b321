// /crypto/signMSG and /crypto/cryptoSign: a text (or several) signed into CMS, by a virtual token
// when one owns the chosen certificate, else by the logged-in token.
#pragma once

#include "core/Models.h"
#include "server/http/ActiveCertificate.h"
#include "server/http/CryptoReplies.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPMessage.h"
#include "server/http/HandlerServices.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

// A JSON request, else a form read as one; nothing when the body gives neither.
std::optional<CryptoSignRequest> decodeSignRequestBody(const std::optional<std::string>& body);

// Thumbprints and serial numbers as compared: every ":" removed, upper-cased.
std::string normalizedIdentifier(std::string_view text);

// The certificate a request signs with, from the token's list in its order: by thumbprint, else
// serial number, else the PINFL in the subject, else the active signing certificate (`isActive`,
// empty when none is stored), else the first. A rule that applies and finds nothing gives none.
std::optional<CertificateInfo> chooseSigningCertificate(const std::vector<CertificateInfo>& certificates,
    const CryptoSignRequest& request, const ActiveCertificateTest& isActive);

class SignMSGHandler
{
public:
    explicit SignMSGHandler(HandlerServices services);

    // HTTP 200 with the outcome in the body; never throws.
    QCoro::Task<HTTPResponse> handle(std::optional<std::string> body, SigningRequester requester);

private:
    QCoro::Task<CryptoSignResponse> respond(CryptoSignRequest request, SigningRequester requester);
    // The answer of a virtual token that owns the certificate, or none to go on with the token.
    QCoro::Task<std::optional<CryptoSignResponse>> signWithVirtualToken(
        const CryptoSignRequest& request, const std::string& firstText, const SigningRequester& requester);
    QCoro::Task<CryptoSignResponse> signWithToken(CryptoSignRequest request, SigningRequester requester);

    HandlerServices services_;
};

} // namespace orvo
