// "signMSG" / "cryptoSign", "hashKey" and "hashKeySign": data signed into CMS by a virtual token
// that owns the chosen certificate (under its own PIN and lockout), else by the logged-in token
// after the signing PIN is resolved.
#pragma once

#include "server/common/ServerServices.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/SignPayloadOf.h"
#include "token/SigningPIN.h"
#include "usecase/SigningUseCase.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <type_traits>

namespace orvo
{

// A hashKey request with the SHA-256 of its `obj` (none without one), as the dispatcher reads it:
// the text is hashed and freed where the request is read.
struct HashKeyRequest {
    OrvoRequest request;
    std::optional<Bytes> digest;
};
HashKeyRequest readRequest(std::type_identity<HashKeyRequest>, OrvoRequest&& request);

class OrvoSigningCommands
{
public:
    explicit OrvoSigningCommands(const ServerServices& services);

    // Both signing names. Never throws: every failure is an error reply.
    QCoro::Task<OrvoResponse> signMSG(OrvoRequest request, SigningRequester requester);
    // The SHA-256 of `obj` in var1; withSign also signs those 32 bytes as signMSG signs (the same
    // certificate choice and PIN), never silently with whatever PFX is kept.
    QCoro::Task<OrvoResponse> hashKey(HashKeyRequest read, bool withSign, SigningRequester requester);

private:
    // What the signing use case decides on: the certificate named, the PIN and flags, the requester.
    static SigningRequest signingRequest(const OrvoRequest& request, bool detached, SigningRequester requester);
    static void logSigning(const OrvoRequest& request, bool detached);

    const ServerServices& services_;
};

} // namespace orvo
