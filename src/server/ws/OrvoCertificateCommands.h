// "getCertificate" (a certificate by serial number, from the kept PKCS#12 files, then the
// logged-in token) and "importCert" (a PKCS#12 file written onto the token the page names).
#pragma once

#include "server/common/ServerServices.h"
#include "server/ws/OrvoMessages.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>

namespace orvo
{

class OrvoCertificateCommands
{
public:
    explicit OrvoCertificateCommands(const ServerServices& services);

    QCoro::Task<OrvoResponse> getCertificate(OrvoRequest request);
    // Adds the file's objects; nothing else on the token is removed. A `token_sn` that is not the
    // target token's serial is refused 101. The PIN dialog asks when nobody is logged in, and
    // always for a page the user has not trusted.
    QCoro::Task<OrvoResponse> importCert(OrvoRequest request, SigningRequester requester);

private:
    const ServerServices& services_;
};

} // namespace orvo
