#include "server/ws/OrvoProtocolHandler.h"

#include "core/Log.h"
#include "token/BackgroundCall.h"

namespace orvo
{

namespace
{

constexpr std::string_view fallbackVersion = "1.0.0";

} // namespace

OrvoProtocolHandler::OrvoProtocolHandler(ServerServices services)
    : services_(std::move(services))
    , tokenCommands_(services_)
    , signingCommands_(services_)
    , certificateCommands_(services_)
{
}

std::string OrvoProtocolHandler::invalidRequestReply()
{
    return OrvoResponse::error(rawValue(OrvoErrorCode::invalidRequest), "Invalid request format").encode();
}

OrvoResponse OrvoProtocolHandler::getVersion() const
{
    OrvoResponse response = OrvoResponse::success();
    response.version = services_.version.empty() ? std::string(fallbackVersion) : services_.version;
    return response;
}

QCoro::Task<std::string> OrvoProtocolHandler::processRequest(std::string message, SigningRequester requester)
{
    // A large message is read off the main thread, so other clients are answered meanwhile.
    const bool large = message.size() >= largeMessage;
    std::optional<OrvoRequest> request;
    if (large) {
        auto decoding = backgroundCall([message = std::move(message)] { return OrvoRequest::decode(message); });
        request = co_await std::move(decoding);
    } else {
        request = OrvoRequest::decode(message);
    }
    if (!request) {
        AppLogger::shared().error("Failed to parse request");
        co_return invalidRequestReply();
    }
    if (!request->function) {
        AppLogger::shared().error("No function specified in request");
        co_return OrvoResponse::error(rawValue(OrvoErrorCode::invalidRequest), "No function specified").encode();
    }
    AppLogger::shared().info("Processing function: " + *request->function);
    const OrvoFunction function = orvoFunctionFromName(*request->function);
    auto answering = dispatch(function, std::move(*request), std::move(requester), large);
    co_return co_await std::move(answering);
}

QCoro::Task<std::string> OrvoProtocolHandler::dispatch(
    OrvoFunction function, OrvoRequest request, SigningRequester requester, bool large)
{
    switch (function) {
    case OrvoFunction::getVersion:
    case OrvoFunction::unknown:
        co_return getVersion().encode();
    case OrvoFunction::getTokenStatus: {
        auto task = tokenCommands_.getTokenStatus();
        co_return (co_await std::move(task)).encode();
    }
    case OrvoFunction::getTokenSN: {
        auto task = tokenCommands_.getTokenSN();
        co_return (co_await std::move(task)).encode();
    }
    case OrvoFunction::clearToken:
        co_return OrvoTokenCommands::clearToken().encode();
    case OrvoFunction::getCertInfo:
    case OrvoFunction::getCertAndTokenSN: {
        auto task = tokenCommands_.getCertInfo();
        co_return (co_await std::move(task)).encode();
    }
    case OrvoFunction::getCertificate: {
        auto task = certificateCommands_.getCertificate(std::move(request));
        co_return (co_await std::move(task)).encode();
    }
    case OrvoFunction::importCert: {
        auto task = certificateCommands_.importCert(std::move(request), std::move(requester));
        co_return (co_await std::move(task)).encode();
    }
    case OrvoFunction::signMSG:
    case OrvoFunction::cryptoSign: {
        auto task = signingCommands_.signMSG(std::move(request), std::move(requester));
        OrvoResponse response = co_await std::move(task);
        if (!large)
            co_return response.encode();
        auto encoding = backgroundCall([response = std::move(response)] { return response.encode(); });
        co_return co_await std::move(encoding);
    }
    case OrvoFunction::verifyCMS: {
        auto task = tokenCommands_.verifyCMS(std::move(request));
        co_return co_await std::move(task);
    }
    case OrvoFunction::hashKey:
    case OrvoFunction::hashKeySign: {
        auto task
            = signingCommands_.hashKey(std::move(request), function == OrvoFunction::hashKeySign, std::move(requester));
        co_return (co_await std::move(task)).encode();
    }
    }
    co_return getVersion().encode();
}

} // namespace orvo
