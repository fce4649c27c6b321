// One WebSocket message to its reply: the text is parsed once (off the main thread when large)
// into the request type of its protocol (a "function" member: the command protocol; else a native
// action), the row of its function or action is read for what an untrusted page needs first, the
// user is asked when needed, and the protocol's handler answers. The transport only reads, sends
// and logs.
#pragma once

#include "server/common/Consent.h"
#include "server/common/EntryPoint.h"
#include "server/common/OriginConsent.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class NativeActionHandler;
class WebSocketCommandHandler;

class WebSocketRouter
{
public:
    // What the transport sends and what its log keeps.
    struct Reply {
        std::string text;
        std::string_view protocol; // "ORVO" or "NATIVE"
        std::string path; // "/" and the function or action; "/?" when it has none
        std::optional<std::string> logged; // the log's record of the reply when not `text`
        bool validUtf8 = false; // whether the message itself was UTF-8, as the log keeps it
        // What the log shows of a large message, made as it was parsed (none when not UTF-8).
        std::optional<std::string> shownMessage;
        // A text message that is not UTF-8, left unanswered: the connection is closed for it.
        bool invalidText = false;
        // It may wait and found no place among the requests waiting: `text` says busy.
        bool busy = false;
    };
    // Takes the request's place among those waiting, for a row that may wait; false when none
    // can be had. `busyReply` is the busy refusal in the request's protocol, for the transport to
    // send should the place be taken back.
    using WaitForRoom = std::function<bool(std::string busyReply)>;

    // commands may be null while the command protocol is not built: its messages are then
    // answered with a command-protocol error. Both handlers outlive every message in progress.
    WebSocketRouter(NativeActionHandler& nativeActions, WebSocketCommandHandler* commands);

    // Without it, requests that need the user's word are refused.
    void setConsent(OriginConsent* consent) { consent_ = consent; }
    const OriginConsent* consent() const { return consent_.data(); }

    // Never fails. The router may be destroyed while a message is in progress: what the call needs
    // is copied first, and once `transport` is gone no handler is called (the empty reply). A large
    // message's text is given up (emptied) once it is parsed: the request holds what is needed of
    // it, and the reply what the log shows of it.
    // `text`: the message came as WebSocket text, which must be UTF-8; a large one is checked
    // here, off the main thread, before anything it asks is done.
    // `waitForRoom` is asked before a request that may wait goes on (none: every request goes).
    QCoro::Task<Reply> route(std::string& message, SigningRequester requester, QPointer<QObject> transport,
        bool text = false, WaitForRoom waitForRoom = {}) const;

    // Whether the row allows the requester through, asking the user with its words when it must;
    // no row (a name the table does not hold) asks nothing.
    static QCoro::Task<ConsentAnswer> consented(
        QPointer<OriginConsent> consent, SigningRequester requester, const EntryPoint* row);

private:
    NativeActionHandler& nativeActions_;
    WebSocketCommandHandler* commands_;
    QPointer<OriginConsent> consent_;
};

} // namespace orvo
