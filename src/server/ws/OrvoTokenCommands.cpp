/*
 * Answers the token and certificate queries and the CMS check from the shared services. Each
 * command first checks that the service it needs is there, and answers its own error when it is
 * not. Exceptions from the token module become moduleError or certificateListFailed replies, so no
 * exception leaves a command. getCertInfo lists the logged-in token's certificates under a busy
 * mark on the session, then adds the kept PFX files, which are read off the main thread. Each PFX
 * file whose thumbprint already appears among the token's certificates is left out.
 */
#include "server/ws/OrvoTokenCommands.h"

#include "core/Log.h"
#include "core/Thumbprint.h"
#include "platform/BackgroundCall.h"
#include "server/ws/SignPayloadOf.h"
#include "server/ws/WebSocketErrors.h"
#include "signing/CMSVerifier.h"
#include "signing/CertificateService.h"
#include "token/PKCS11Error.h"
#include "token/TokenDirectory.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace orvo
{

namespace
{

} // namespace

namespace
{

// The answer of a token query when no token directory is there.
OrvoResponse noTokenDirectory()
{
    OrvoResponse response = OrvoResponse::success();
    // The response is built as a success first, because failCommand rewrites an existing response.
    failCommand(response, WebSocketFailure::managerUnavailable);
    return response;
}

} // namespace

OrvoTokenCommands::OrvoTokenCommands(const ServerServices& services)
    : services_(services)
{
}

QCoro::Task<OrvoResponse> OrvoTokenCommands::getTokenStatus()
{
    TokenDirectory* directory = services_.tokens;
    if (!directory)
        co_return noTokenDirectory();
    OrvoResponse response = OrvoResponse::success();
    try {
        // An uninitialised token in a spare slot is no token the user inserted.
        auto listing = directory->listTokens();
        const std::vector<TokenInfo> tokens = co_await std::move(listing);
        // An empty listing is reported as a status text, not as an error. Hardware addresses are
        // added only when the listing succeeded.
        response.tokenStatus = tokens.empty() ? "token not present" : "token present";
        response.macaddresses = services_.macAddressList();
    } catch (const std::exception& error) {
        failCommand(response, WebSocketFailure::moduleError, { tokenFailureText(error) });
    }
    co_return response;
}

QCoro::Task<OrvoResponse> OrvoTokenCommands::getTokenSN()
{
    TokenDirectory* directory = services_.tokens;
    if (!directory)
        co_return noTokenDirectory();
    OrvoResponse response = OrvoResponse::success();
    std::optional<TokenInfo> first;
    try {
        auto reading = directory->firstToken();
        first = co_await std::move(reading);
    } catch (const std::exception& error) {
        failCommand(response, WebSocketFailure::moduleError, { tokenFailureText(error) });
        co_return response;
    }
    // A module that answers but finds no token is tokenNotFound, kept apart from the moduleError
    // above.
    if (!first) {
        failCommand(response, WebSocketFailure::tokenNotFound);
        co_return response;
    }
    response.macaddresses = services_.macAddressList();
    response.var1 = first->serialNumber;
    response.var2 = "Tarvik";
    co_return response;
}

QCoro::Task<OrvoResponse> OrvoTokenCommands::getCertInfo()
{
    OrvoResponse response = OrvoResponse::success();
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth || !services_.certificates) {
        failCommand(response, WebSocketFailure::certificateServiceMissing);
        co_return response;
    }
    if (!auth->isAuthenticated() || !auth->currentSessionID()) {
        // Nobody can log in without a token: with none there, that is what the page hears.
        std::optional<std::string> absent;
        if (services_.tokens) {
            auto looking = services_.tokens->absence();
            absent = co_await std::move(looking);
        }
        if (absent && absent->empty())
            failCommand(response, WebSocketFailure::tokenNotFound);
        else if (absent)
            failCommand(response, WebSocketFailure::tokenUnreachable, { *absent });
        else
            failCommand(response, WebSocketFailure::notLoggedInForCertificates);
        co_return response;
    }
    const std::optional<TokenInfo> token = auth->currentToken();
    const std::optional<std::string> serial = token ? std::optional(token->serialNumber) : std::nullopt;
    std::vector<CertificateInfo> certificates;
    // The scope lives until the coroutine returns, so the session stays marked busy through the
    // token listing and the PFX scan alike.
    const auto busy = services_.busy(*auth->currentSessionID());
    try {
        auto listing = services_.certificates->getCertificates(
            *auth->currentSessionID(), token ? token->id : std::string("token"));
        certificates = co_await std::move(listing);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("getCertInfo error: ") + error.what());
        failCommand(response, WebSocketFailure::certificateListFailed, { tokenFailureText(error) });
        co_return response;
    }
    std::vector<OrvoCertInfo> infos;
    std::set<std::string> listed;
    for (const CertificateInfo& certificate : certificates) {
        infos.push_back(OrvoCertInfo::from(certificate, serial));
        // Thumbprints are normalized before comparing, so the same certificate written in a
        // different case or spacing on the token and in a PFX file is listed once.
        listed.insert(normalizedThumbprint(certificate.thumbprint));
    }
    // Opening each kept file derives its keys: off the main thread. A file imported onto the token
    // is also kept to sign with: its certificate is listed once, as the token's.
    auto kept = backgroundCall([this] { return localPFXCertificates(); });
    for (OrvoCertInfo& info : co_await std::move(kept)) {
        if (!listed.contains(normalizedThumbprint(info.thumbprint.value_or(""))))
            infos.push_back(std::move(info));
    }
    response.certInfos = std::move(infos);
    response.macaddresses = services_.macAddressList();
    // Reached only with a logged-in session, so the status is fixed.
    response.tokenStatus = "token present";
    co_return response;
}

std::vector<OrvoCertInfo> OrvoTokenCommands::localPFXCertificates() const
{
    std::vector<OrvoCertInfo> infos;
    // With no certificate service the list is empty, not an error; getCertInfo has already checked
    // it anyway.
    if (!services_.certificates)
        return infos;
    for (const CertificateInfo& certificate : services_.certificates->getCertificatesFromLocalPFXStorage("local_pfx"))
        infos.push_back(OrvoCertInfo::from(certificate, std::string("LocalPFX")));
    return infos;
}

CMSToVerify readRequest(std::type_identity<CMSToVerify>, OrvoRequest&& request)
{
    CMSToVerify read;
    read.given = isGiven(request.obj);
    // strictBase64Data yields nothing for text that is not Base64; verifyCMS then answers
    // malformed.
    if (read.given)
        read.message = strictBase64Data(*request.obj);
    read.detail = request.detail.value_or(false);
    read.digestGiven = request.digest.has_value();
    // A digest that is given but does not decode is kept apart from no digest at all, so it can be
    // refused.
    if (read.digestGiven)
        read.digest = strictBase64Data(*request.digest);
    return read;
}

QCoro::Task<std::string> OrvoTokenCommands::verifyCMS(CMSToVerify read) const
{
    // The bare True/False stays the default answer; "detail" tells an altered signature from an
    // intact one whose signer no trusted root vouches for.
    const bool detail = read.detail;
    // Only a trusted verdict counts as valid; with detail, an untrusted but intact signature reads
    // {"valid":false,"verdict":...} with its own verdict name.
    const auto answer = [detail](CMSVerdict verdict) -> std::string {
        const bool valid = verdict == CMSVerdict::trusted;
        if (!detail)
            return valid ? "True" : "False";
        return nlohmann::json { { "valid", valid }, { "verdict", std::string(verdictName(verdict)) } }.dump();
    };
    const CMSVerifier* verifier = services_.cmsVerifier;
    // A missing verifier is answered as a malformed message, never as an error reply.
    if (!read.given || !verifier || !read.message || (read.digestGiven && !read.digest))
        co_return answer(CMSVerdict::malformed);
    // Loading the trusted roots reads files.
    auto checking = backgroundCall([verifier, message = std::move(*read.message), digest = std::move(read.digest)] {
        return verifier->check(message, digest);
    });
    co_return answer(co_await std::move(checking));
}

OrvoResponse OrvoTokenCommands::clearToken()
{
    // Refused for every caller; no token is opened.
    return commandFailure(WebSocketFailure::clearTokenRefused);
}

} // namespace orvo
