#include "token/TimedPINPrompt.h"

#include "token/RequestPeer.h"

namespace orvo
{

QCoro::Task<PINInputResult> TimedPINPrompt::requestPIN(PINRequestContext context)
{
    // The request's own peer: the deadline ends this request, never the connection's others.
    const RequestPeer::DialogDeadline deadline(context.peer, after_);
    auto asking = inner_->requestPIN(std::move(context));
    co_return co_await std::move(asking);
}

} // namespace orvo
