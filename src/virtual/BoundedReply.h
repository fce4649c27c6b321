// A bank server's HTTP answer read within bounds: a size cap, and a total deadline beside the
// request's idle time-out. Every client that talks to a bank sends through it.
#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <string>

class QObject;

namespace orvo
{

// Largest answer read from a bank, before and after its decompression; reading stops there.
inline constexpr qint64 maxBankAnswerBytes = 1024 * 1024;

// How an exchange with a bank ended: an HTTP status and body, or why there is none.
struct BoundedReply {
    enum class End {
        answered,
        cancelled, // the client that sent it went away first
        tooLarge, // past maxBankAnswerBytes
        timedOut, // silent past the idle time-out, or busy past the total deadline
        failed, // any other transport failure
    };

    End end = End::answered;
    int status = 0;
    QByteArray body;
    std::string error; // what went wrong, in the agent's own words, for `failed`

    // The text of an end other than `answered` ("The request timed out.").
    std::string failureText() const;
};

// A transport failure in the agent's own words (the screens translate them): Qt's texts are
// English only and carry host names and codes that tell the user nothing.
std::string transportFailureText(QAbstractSocket::SocketError error);

// Posts the body to the request's URL (its headers, its transfer time-out as the idle time-out)
// over a connection of its own that ends with `context`, and awaits the answer within the bounds.
// A redirect is an answer like any other, never followed: it would carry the bank's token and the
// user's data elsewhere.
QCoro::Task<BoundedReply> postBounded(
    QObject* context, QNetworkRequest request, QByteArray body, std::chrono::milliseconds total);

// The same for a report nobody awaits: `done` runs once the exchange ends, and never once `context`
// went away.
void sendBounded(QObject* context, const QNetworkRequest& request, QByteArray body, std::chrono::milliseconds total,
    std::function<void(BoundedReply)> done);

} // namespace orvo
