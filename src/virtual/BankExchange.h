// One request to a bank over a connection of its own: the post, then the answer read as it is
// offered, a piece at a time, through the bounded HTTP reader. It stops reading the moment the
// answer passes its cap or its time is up, so a bank cannot make the agent hold more.
#pragma once

#include "core/HTTPResponseReader.h"
#include "virtual/BoundedReply.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

class QAbstractSocket;

namespace orvo
{

class BankExchange : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(BoundedReply)>;

    // Starts from the event loop, not in the constructor. `done` runs once: with how the exchange
    // ended, from the event loop, the exchange gone by then; or, when the exchange is destroyed
    // first (its parent went away), with `cancelled` from its destructor, when nothing of the
    // parent may be touched. The request's transfer time-out ends a connection that stays
    // silent; `total` ends one however busy.
    BankExchange(
        const QNetworkRequest& request, QByteArray body, std::chrono::milliseconds total, Done done, QObject* parent);
    ~BankExchange() override;

private:
    void start();
    void send();
    void read();
    void answer(); // the reader holds a complete answer
    void closed();
    void socketFailed();
    void fail(std::string shown, const std::string& detail);
    // An answer that is not valid HTTP, or not the coding it names: the same text for the user.
    void failInvalid(const std::string& detail);
    void end(BoundedReply reply);
    void deliver();
    void touched(); // bytes moved: the idle time starts again

    QNetworkRequest request_;
    QByteArray body_;
    Done done_;
    QAbstractSocket* socket_ = nullptr;
    HTTPResponseReader reader_;
    QTimer idle_;
    QTimer deadline_;
    QString tlsFailure_;
    std::optional<BoundedReply> result_;
};

} // namespace orvo
