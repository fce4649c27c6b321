// The native actions of the WebSocket server: status, event subscription, token, slot and
// certificate listings, login and logout, signing and ping.
#pragma once

#include "core/Models.h"
#include "server/common/Consent.h"
#include "server/common/EntryPoint.h"
#include "server/ws/WebSocketMessages.h"
#include "token/SigningPIN.h"
#include "usecase/SignPayload.h"
#include "usecase/SigningUseCase.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvo
{

class AuthenticationService;
class TokenDirectory;

// The certificates of the logged-in token.
class NativeCertificateSource
{
public:
    virtual ~NativeCertificateSource() = default;
    // Throws with a description for the reply when the listing fails.
    virtual QCoro::Task<std::vector<CertificateInfo>> certificates(std::uint64_t sessionID, std::string tokenID) = 0;
};

// Makes a CMS SignedData over data with the logged-in token's key.
using NativeSigner = SessionKeySigner;

// What the sign action takes of its request: params.data (Base64) as the payload signed, read by
// the dispatcher like every table's request (off the main thread when large), the rest freed there.
struct NativeSignRequest {
    std::optional<std::string> requestID;
    // None when params.data is missing or not a text.
    std::optional<SignPayload> payload;
};
NativeSignRequest readRequest(std::type_identity<NativeSignRequest>, WebSocketRequest&& request);

class NativeActionHandler
{
public:
    struct Services {
        // Any of them may be missing (not built, or gone); the actions then answer as such.
        QPointer<AuthenticationService> authService;
        TokenDirectory* tokens = nullptr;
        NativeCertificateSource* certificates = nullptr;
        NativeSigner* signer = nullptr;
        QPointer<SigningPINPolicy> pinPolicy;
    };

    explicit NativeActionHandler(Services services);

    // Never fails: every problem is an error reply. The requester decides how the sign action
    // asks for the PIN.
    // `announced`: the size of the message, from which the dispatcher decides where the action's
    // request is read.
    QCoro::Task<WebSocketResponse> processRequest(
        WebSocketRequest request, SigningRequester requester, std::size_t announced);

    // The reply to a message that is not a native request.
    static WebSocketResponse invalidRequest();

    // One row per action: its name, what an untrusted page needs first and the words it is asked
    // with, its summary, and its handler.
    struct Call {
        QCoro::Task<WebSocketResponse> (*run)(
            NativeActionHandler& handler, WebSocketRequest request, SigningRequester requester, std::size_t announced);
        bool atOnce = false; // the handler answers at once
    };
    using Row = EntryRow<Call>;
    // Whether a request for this action may wait (see `mayWait`); an unknown one is refused at once.
    static bool mayWaitFor(std::string_view action);
    // The rows without their handlers, in the table's order.
    static std::vector<EntryPoint> entryPoints();
    // The row of an action; none for a name that is no action.
    static const EntryPoint* entryNamed(std::string_view action);
    // Consent::none for a name that is no action.
    static Consent consentOf(std::string_view action);

private:
    // The table, in its order.
    static std::span<const Row> rows();
    // Calls a handler with what it takes of the request and the requester.
    template <auto method>
    static QCoro::Task<WebSocketResponse> call(
        NativeActionHandler& handler, WebSocketRequest request, SigningRequester requester, std::size_t announced);
    static const Row* rowFor(std::string_view action);
    template <auto method> static constexpr Call on()
    {
        return { &call<method>, answersAtOnce<method, WebSocketRequest> };
    }

    static WebSocketResponse handlePingRequest(const WebSocketRequest& request);
    // Whether a token is logged in to, as the card holds it now (AuthenticationService::confirmLogin).
    QCoro::Task<WebSocketResponse> handleStatusRequest(WebSocketRequest request);
    static WebSocketResponse handleSubscribeRequest(const WebSocketRequest& request);
    static WebSocketResponse handleUnsubscribeRequest(const WebSocketRequest& request);
    QCoro::Task<WebSocketResponse> handleGetTokensRequest(WebSocketRequest request);
    QCoro::Task<WebSocketResponse> handleGetSlotsRequest(WebSocketRequest request);
    QCoro::Task<WebSocketResponse> handleGetCertificatesRequest(WebSocketRequest request);
    QCoro::Task<WebSocketResponse> handleSignRequest(NativeSignRequest request, SigningRequester requester);
    // A trusted requester's params.pin logs in on params.slotID; anyone else types the PIN in the
    // agent's window, which names the page, as for /auth/request.
    QCoro::Task<WebSocketResponse> handleLoginRequest(WebSocketRequest request, SigningRequester requester);
    QCoro::Task<WebSocketResponse> handleLogoutRequest(WebSocketRequest request);
    // The answer to a request that needs a login when nobody is logged in: no token when none is
    // there to log in to (and why, when the words say), else not authenticated.
    QCoro::Task<WebSocketResponse> notLoggedIn(std::optional<std::string> requestID);

    Services services_;
};

} // namespace orvo
