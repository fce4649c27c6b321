#include "virtual/BoundedReply.h"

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
        return "answer larger than " + std::to_string(maxBankAnswerBytes / 1024) + " KiB";
    case End::timedOut:
        return "The request timed out.";
    case End::failed:
        return error;
    }
    return {};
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
        return { .end = End::failed, .error = reply.errorString().toStdString() };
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
