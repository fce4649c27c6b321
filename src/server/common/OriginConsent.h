// Asks the user before a page of an origin they did not trust acts or reads who they are.
#pragma once

#include "server/common/Consent.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>
#include <set>
#include <string>

namespace orvo
{

// What a page asks the user to let it do.
struct ConsentRequest {
    using Kind = Consent; // identify or act
    Kind kind = Kind::identify;
    std::string origin;
    std::string action; // what the page wants, as the dialog names it ("getVirtualCSR")
    // The connection it came by: the question is withdrawn, or never shown, once it ends.
    std::shared_ptr<RequestPeer> peer;
};

// The seam to the window that asks: answers true for "Allow", false for "Deny" or a closed
// window. Answers exactly once per call; a request made while another is open waits its turn.
// A request whose peer leaves is answered false.
class ConsentPrompt
{
public:
    virtual ~ConsentPrompt() = default;
    virtual QCoro::Task<bool> askConsent(ConsentRequest request) = 0;
};

// Trusted requesters (local programs, trusted origins) pass at once. An untrusted origin reads
// identifying data once the user allowed that origin in the running session; every action it
// asks for is confirmed on its own. Without a prompt, untrusted requests are refused, and so are
// those whose peer left: nobody would read the answer.
class OriginConsent : public QObject
{
    Q_OBJECT
public:
    // The user's "Deny", or no one to ask: the answer's text.
    static constexpr std::string_view deniedMessage = "Denied by the user";
    // Questions waiting for the user at once; past it a request is refused without asking.
    static constexpr std::size_t maxWaiting = 8;

    explicit OriginConsent(ConsentPrompt* prompt = nullptr, QObject* parent = nullptr);
    void setPrompt(ConsentPrompt* prompt) { prompt_ = prompt; }

    QCoro::Task<bool> mayIdentify(SigningRequester requester, std::string action);
    QCoro::Task<bool> mayAct(SigningRequester requester, std::string action);

    // Origins allowed to read identifying data in this session.
    bool isAllowed(const std::string& origin) const { return allowed_.contains(origin); }

private:
    QCoro::Task<bool> ask(ConsentRequest request);

    ConsentPrompt* prompt_;
    std::set<std::string> allowed_;
    std::size_t waiting_ = 0;
};

} // namespace orvo
