#include "server/common/OriginConsent.h"

#include "core/Log.h"
#include "token/RequestPeer.h"

#include <QPointer>

namespace orvo
{

OriginConsent::OriginConsent(ConsentPrompt* prompt, QObject* parent)
    : QObject(parent)
    , prompt_(prompt)
{
}

QCoro::Task<bool> OriginConsent::mayIdentify(SigningRequester requester, std::string action)
{
    if (requester.trusted || allowed_.contains(requester.origin))
        co_return true;
    QPointer<OriginConsent> self(this);
    auto asking = ask({ ConsentRequest::Kind::identify, requester.origin, std::move(action), requester.peer });
    const bool allowed = co_await std::move(asking);
    if (allowed && self)
        allowed_.insert(requester.origin);
    co_return allowed;
}

QCoro::Task<bool> OriginConsent::mayAct(SigningRequester requester, std::string action)
{
    if (requester.trusted)
        co_return true;
    auto asking = ask({ ConsentRequest::Kind::act, requester.origin, std::move(action), requester.peer });
    co_return co_await std::move(asking);
}

QCoro::Task<bool> OriginConsent::ask(ConsentRequest request)
{
    const std::shared_ptr<RequestPeer> peer = request.peer;
    const auto left = [&peer] { return peer && peer->hasLeft(); };
    if (left())
        co_return false;
    if (!prompt_ || waiting_ >= maxWaiting) {
        AppLogger::shared().error("Refused " + request.action + " from " + request.origin
            + (prompt_ ? ": too many questions wait for the user" : ": nobody to ask"));
        co_return false;
    }
    QPointer<OriginConsent> self(this);
    ++waiting_;
    const std::string origin = request.origin;
    const std::string action = request.action;
    bool allowed = false;
    try {
        auto asking = prompt_->askConsent(std::move(request));
        allowed = co_await std::move(asking);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Consent prompt failed: ") + error.what());
    }
    if (self)
        --waiting_;
    if (left()) {
        AppLogger::shared().info("Withdrew the question about " + action + " from " + origin + ": the page left");
        co_return false;
    }
    AppLogger::shared().info((allowed ? "User allowed " : "User denied ") + action + " from " + origin);
    co_return allowed;
}

} // namespace orvo
