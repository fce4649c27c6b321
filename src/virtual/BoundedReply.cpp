#include "virtual/BoundedReply.h"

#include "core/Log.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

namespace orvo
{

namespace
{

constexpr const char* tooLargeProperty = "orvoAnswerTooLarge";
constexpr const char* overDeadlineProperty = "orvoOverDeadline";

// The reply dies with its network manager, so it is held weakly.
struct ReplyGuard {
    QPointer<QNetworkReply> reply;
    ~ReplyGuard()
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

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

std::string transportFailureText(int networkError)
{
    switch (QNetworkReply::NetworkError(networkError)) {
    case QNetworkReply::ConnectionRefusedError:
        return "The bank's server refused the connection.";
    case QNetworkReply::RemoteHostClosedError:
        return "The bank's server closed the connection.";
    case QNetworkReply::HostNotFoundError:
        return "The bank's server was not found. Check the internet connection.";
    case QNetworkReply::SslHandshakeFailedError:
        return "No secure connection to the bank's server could be made.";
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return "No connection to the network. Check the internet connection.";
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return "The proxy did not let the request through.";
    default:
        break;
    }
    return "The bank's server could not be reached.";
}

void boundReply(QNetworkReply* reply, std::chrono::milliseconds total)
{
    const auto tooLarge = [reply] {
        reply->setProperty(tooLargeProperty, true);
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > maxBankAnswerBytes)
            tooLarge();
    });
    // Every arrival, not the progress signal: that one comes at most ten times a second, and a fast
    // server sends many megabytes in between.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, tooLarge] {
        if (reply->bytesAvailable() > maxBankAnswerBytes)
            tooLarge();
    });
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] {
        reply->setProperty(overDeadlineProperty, true);
        reply->abort();
    });
    deadline->start(total);
}

BoundedReply readBoundedReply(QNetworkReply& reply)
{
    using End = BoundedReply::End;
    if (reply.property(tooLargeProperty).toBool())
        return { .end = End::tooLarge };
    if (reply.property(overDeadlineProperty).toBool())
        return { .end = End::timedOut };
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // The transfer time-out ends the reply as cancelled.
        if (reply.error() == QNetworkReply::OperationCanceledError || reply.error() == QNetworkReply::TimeoutError)
            return { .end = End::timedOut };
        Log::debug("🌐", "Bank exchange failed:", reply.errorString().toStdString());
        return { .end = End::failed, .error = transportFailureText(int(reply.error())) };
    }
    return { .end = End::answered, .status = status.toInt(), .body = reply.readAll() };
}

QCoro::Task<BoundedReply> postBounded(
    QNetworkAccessManager* network, QNetworkRequest request, QByteArray body, std::chrono::milliseconds total)
{
    ReplyGuard guard { network->post(request, body) };
    boundReply(guard.reply, total);
    QNetworkReply* pending = guard.reply;
    co_await pending;
    if (!guard.reply)
        co_return BoundedReply { .end = BoundedReply::End::cancelled };
    co_return readBoundedReply(*guard.reply);
}

} // namespace orvo
