// A PIN prompt whose dialogs end when nobody answers them in time: a page cannot hold the queue,
// nor its place among the requests waiting, for as long as its tab stays open.
#pragma once

#include "token/PINPrompt.h"

#include <chrono>

namespace orvo
{

class TimedPINPrompt : public PINPrompt
{
public:
    // `inner` answers; a request with a peer (its own, as every transport gives) that waits past
    // `after` for its answer is ended as one whose peer left, and its peer is marked timed out
    // (RequestPeer::markTimedOut), which its transport answers. Zero: never.
    TimedPINPrompt(PINPrompt* inner, std::chrono::milliseconds after)
        : inner_(inner)
        , after_(after)
    {
    }
    void setTimeout(std::chrono::milliseconds after) { after_ = after; }
    QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) override;

private:
    PINPrompt* inner_;
    std::chrono::milliseconds after_;
};

} // namespace orvo
