// The seam between the token layer and the window that asks the user for a signing PIN.
#pragma once

#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <memory>
#include <string>

namespace orvo
{

// The dialog's answer. The dialog gives only `success` or `cancelled`; `wrongPIN` is for callers
// whose own check of the PIN failed.
struct PINInputResult {
    enum class Kind { success, cancelled, wrongPIN };

    Kind kind = Kind::cancelled;
    std::string pin; // the text as typed; empty unless success

    static PINInputResult success(std::string pin) { return { Kind::success, std::move(pin) }; }
    static PINInputResult cancelled() { return { Kind::cancelled, {} }; }
    static PINInputResult wrongPIN() { return { Kind::wrongPIN, {} }; }
    bool operator==(const PINInputResult&) const = default;
};

// Who asks for the PIN. A request from an origin the user has not trusted names that origin in
// the dialog, so the user knows which page wants a signature.
struct PINRequestContext {
    // What the PIN unlocks, so that the dialog tells the user what they agree to.
    enum class Purpose { signing, certificateImport };

    std::string origin; // empty for the agent itself or a local program
    Purpose purpose = Purpose::signing;
    // The connection the request came by: the dialog closes, or is never shown, once it ends.
    std::shared_ptr<RequestPeer> peer;

    static PINRequestContext of(const SigningRequester& requester, Purpose purpose = Purpose::signing)
    {
        return { requester.origin, purpose, requester.peer };
    }
};

class PINPrompt
{
public:
    virtual ~PINPrompt() = default;
    // Answers exactly once per call; a request made while another is open waits its turn. A
    // request whose peer leaves is answered `cancelled`.
    virtual QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) = 0;
};

} // namespace orvo
