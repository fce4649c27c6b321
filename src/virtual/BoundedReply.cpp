/*
 * Sends a body to a bank through a BankExchange and hands back the BoundedReply it ends with. The
 * reply goes either to an awaiting coroutine (postBounded, through ExchangeAwaiter) or to a
 * callback (sendBounded). A cancelled end comes while the client is being destroyed: it resumes
 * the coroutine later, from the event loop, and never reaches the callback. The failure texts turn
 * an end or a socket error into the user-facing wording.
 */
#include "virtual/BoundedReply.h"

#include "virtual/BankExchange.h"

#include <QTimer>
#include <coroutine>
#include <optional>

namespace orvo
{

namespace
{

// Suspends the posting coroutine until its exchange ends.
class ExchangeAwaiter
{
public:
    ExchangeAwaiter(QObject* context, QNetworkRequest request, QByteArray body, std::chrono::milliseconds total)
        : context_(context)
        , request_(request)
        , body_(std::move(body))
        , total_(total)
    {
    }

    // Always suspends, because the exchange starts only in await_suspend, so no reply can be ready
    // beforehand.
    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        // The callback captures the awaiter itself, which lives in postBounded's suspended frame
        // until it resumes. The body is moved into the exchange, so body_ is empty from here on.
        new BankExchange(
            request_, std::move(body_), total_,
            [this, awaiting](BoundedReply reply) {
                // `cancelled` comes from inside the destruction of the client: the coroutine goes
                // on from the event loop, once that is over.
                const bool cancelled = reply.end == BoundedReply::End::cancelled;
                // Stored before resuming, because resuming runs await_resume at once, and that
                // reads reply_.
                reply_ = std::move(reply);
                if (cancelled)
                    QTimer::singleShot(0, [awaiting] { awaiting.resume(); });
                else
                    awaiting.resume();
            },
            context_);
    }

    // reply_ is always set here, since the only path back into the coroutine fills it first.
    BoundedReply await_resume() { return std::move(*reply_); }

private:
    QObject* context_;
    QNetworkRequest request_;
    QByteArray body_;
    std::chrono::milliseconds total_;
    std::optional<BoundedReply> reply_;
};

} // namespace

// An answered end has no failure and gives an empty text; a failed end gives the error the
// exchange recorded.
std::string BoundedReply::failureText() const
{
    switch (end) {
    case End::answered:
        break;
    case End::cancelled:
        return "The request was cancelled.";
    case End::tooLarge:
        return "The bank's answer is too large.";
    case End::timedOut:
        return "The request timed out.";
    case End::failed:
        return error;
    }
    return {};
}

// Groups Qt's socket errors into a few texts. Every error not listed, such as the socket's own
// time-out, falls through to the generic text at the end.
std::string transportFailureText(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return "The bank's server refused the connection.";
    case QAbstractSocket::RemoteHostClosedError:
        return "The bank's server closed the connection.";
    case QAbstractSocket::HostNotFoundError:
        return "The bank's server was not found. Check the internet connection.";
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return "No secure connection to the bank's server could be made.";
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::TemporaryError:
        return "No connection to the network. Check the internet connection.";
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return "The proxy did not let the request through.";
    default:
        break;
    }
    return "The bank's server could not be reached.";
}

QCoro::Task<BoundedReply> postBounded(
    QObject* context, QNetworkRequest request, QByteArray body, std::chrono::milliseconds total)
{
    ExchangeAwaiter exchange(context, request, std::move(body), total);
    co_return co_await exchange;
}

void sendBounded(QObject* context, const QNetworkRequest& request, QByteArray body, std::chrono::milliseconds total,
    std::function<void(BoundedReply)> done)
{
    new BankExchange(
        request, std::move(body), total,
        [done = std::move(done)](BoundedReply reply) {
            // A cancelled end means the context is going away, so `done` is dropped rather than
            // run.
            if (reply.end != BoundedReply::End::cancelled)
                done(std::move(reply));
        },
        context);
}

} // namespace orvo
