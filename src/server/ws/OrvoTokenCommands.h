// The commands that read the token and the certificate stores without changing them:
// "getTokenStatus", "getTokenSN", "getCertInfo" / "getCertAndTokenSN", "verifyCMS", and the
// fixed refusal of "clearToken".
#pragma once

#include "server/common/ServerServices.h"
#include "server/ws/OrvoMessages.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace orvo
{

// What verifyCMS checks, as the dispatcher reads it from the request: whether `obj` was given, its
// bytes (none when not strict Base64) and whether the answer is told in detail.
struct CMSToVerify {
    bool given = false;
    std::optional<Bytes> message;
    bool detail = false;
    // A detached CMS's content, as its digest the requester computed (`digest`); a text that is
    // not Base64 leaves it given and unread.
    bool digestGiven = false;
    std::optional<Bytes> digest;
};
CMSToVerify readRequest(std::type_identity<CMSToVerify>, OrvoRequest&& request);

class OrvoTokenCommands
{
public:
    explicit OrvoTokenCommands(const ServerServices& services);

    // "token present" when a slot holds a token; 102 when the module or its slots cannot be read.
    QCoro::Task<OrvoResponse> getTokenStatus();
    // The first token's serial in var1; needs no login.
    QCoro::Task<OrvoResponse> getTokenSN();
    // The logged-in token's certificates, then those of the kept PKCS#12 files ("LocalPFX").
    QCoro::Task<OrvoResponse> getCertInfo();
    // The certificates of the kept PKCS#12 files that their own password opens. Blocking.
    std::vector<OrvoCertInfo> localPFXCertificates() const;
    // The bare text "True" or "False".
    QCoro::Task<std::string> verifyCMS(CMSToVerify read) const;
    static OrvoResponse clearToken();

private:
    const ServerServices& services_;
};

} // namespace orvo
