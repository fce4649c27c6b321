// A bank server's HTTP answer read within bounds: a size cap, and a total deadline beside the
// request's idle time-out. Every client that talks to a bank sends through it.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QtGlobal>
#include <chrono>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace orvo
{

// Largest answer read from a bank; a larger one is aborted as it arrives.
inline constexpr qint64 maxBankAnswerBytes = 1024 * 1024;

// How an exchange with a bank ended: an HTTP status and body, or why there is none.
struct BoundedReply {
    enum class End {
        answered,
        cancelled, // the network manager went away first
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

// Aborts the reply once its answer passes maxBankAnswerBytes, or once `total` has passed however
// steadily bytes come: the request's transfer time-out only ends a reply that stays silent.
void boundReply(QNetworkReply* reply, std::chrono::milliseconds total);

// A transport failure in the agent's own words (the screens translate them): Qt's texts are
// English only and carry host names and codes that tell the user nothing.
std::string transportFailureText(int networkError);

// How a finished reply that boundReply watched ended, with its body.
BoundedReply readBoundedReply(QNetworkReply& reply);

// Posts the body and awaits the answer within those bounds.
QCoro::Task<BoundedReply> postBounded(
    QNetworkAccessManager* network, QNetworkRequest request, QByteArray body, std::chrono::milliseconds total);

} // namespace orvo
