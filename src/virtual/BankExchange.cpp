#include "virtual/BankExchange.h"

#include "core/HTTPContentCoding.h"
#include "core/Log.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

namespace orvo
{

namespace
{

// Read from the socket a piece at a time, and let it hold little more between two reads: what the
// agent holds of an answer is the reader's bounded copy, not the socket's buffer.
constexpr qint64 readPiece = 16 * 1024;
constexpr qint64 socketBuffer = 64 * 1024;

// The proxy the system's configuration names for the URL, chosen as Qt's network access manager
// chooses it: the first that can carry a connection through.
std::optional<QNetworkProxy> proxyFor(const QUrl& url)
{
    for (const QNetworkProxy& proxy : QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url))) {
        if (proxy.type() == QNetworkProxy::NoProxy || (proxy.capabilities() & QNetworkProxy::TunnelingCapability))
            return proxy;
    }
    return std::nullopt;
}

QByteArray requestHead(const QNetworkRequest& request, qsizetype bodySize)
{
    const QUrl url = request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += "?" + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = "[" + host + "]";
    if (url.port() != -1)
        host += ":" + QByteArray::number(url.port());
    QByteArray head = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray& name : request.rawHeaderList())
        head += name + ": " + request.rawHeader(name) + "\r\n";
    // One connection per exchange: the bank closes it after its answer.
    head += "Content-Length: " + QByteArray::number(bodySize)
        + "\r\nAccept-Encoding: " + QByteArray(acceptedContentCodings.data(), qsizetype(acceptedContentCodings.size()))
        + "\r\nConnection: close\r\n\r\n";
    return head;
}

} // namespace

BankExchange::BankExchange(
    const QNetworkRequest& request, QByteArray body, std::chrono::milliseconds total, Done done, QObject* parent)
    : QObject(parent)
    , request_(request)
    , body_(std::move(body))
    , done_(std::move(done))
    , reader_(HTTPResponseReader::Limits { .body = std::size_t(maxBankAnswerBytes) })
{
    idle_.setSingleShot(true);
    deadline_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, [this] { end({ .end = BoundedReply::End::timedOut }); });
    connect(&deadline_, &QTimer::timeout, this, [this] { end({ .end = BoundedReply::End::timedOut }); });
    deadline_.start(total);
    // A failure found at once still reaches `done` from the event loop, never inside the caller.
    QMetaObject::invokeMethod(this, &BankExchange::start, Qt::QueuedConnection);
}

BankExchange::~BankExchange()
{
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
    if (done_) {
        const Done done = std::move(done_);
        done_ = nullptr;
        done({ .end = BoundedReply::End::cancelled });
    }
}

void BankExchange::start()
{
    if (result_)
        return;
    const QUrl url = request_.url();
    const QString scheme = url.scheme().toLower();
    if (scheme != "https" && scheme != "http") {
        fail(transportFailureText(QAbstractSocket::UnknownSocketError),
            "Protocol \"" + scheme.toStdString() + "\" is unknown");
        return;
    }
    const auto proxy = proxyFor(url);
    if (!proxy) {
        fail(transportFailureText(QAbstractSocket::ProxyNotFoundError), "No suitable proxy found");
        return;
    }
    const bool tls = scheme == "https";
    QSslSocket* secure = tls ? new QSslSocket(this) : nullptr;
    socket_ = secure ? secure : new QTcpSocket(this);
    socket_->setProxy(*proxy);
    socket_->setReadBufferSize(socketBuffer);
    connect(socket_, &QAbstractSocket::readyRead, this, &BankExchange::read);
    connect(socket_, &QAbstractSocket::bytesWritten, this, &BankExchange::touched);
    connect(socket_, &QAbstractSocket::disconnected, this, &BankExchange::closed);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &BankExchange::socketFailed);
    if (request_.transferTimeout() > 0)
        idle_.start(request_.transferTimeout());
    const QString host = url.host(QUrl::FullyEncoded);
    if (secure) {
        // The default TLS configuration, as the network access manager used: the system's
        // authorities, the peer verified against the host name.
        connect(secure, &QSslSocket::encrypted, this, &BankExchange::send);
        connect(secure, &QSslSocket::encryptedBytesWritten, this, &BankExchange::touched);
        connect(secure, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            QStringList texts;
            for (const QSslError& error : errors)
                texts << error.errorString();
            tlsFailure_ = "SSL handshake failed: " + texts.join("; ");
        });
        secure->connectToHostEncrypted(host, quint16(url.port(443)));
    } else {
        connect(socket_, &QAbstractSocket::connected, this, &BankExchange::send);
        socket_->connectToHost(host, quint16(url.port(80)));
    }
}

void BankExchange::touched()
{
    if (!result_ && idle_.isActive())
        idle_.start();
}

void BankExchange::send()
{
    touched();
    socket_->write(requestHead(request_, body_.size()) + body_);
    body_.clear();
}

void BankExchange::read()
{
    touched();
    char piece[readPiece];
    while (!result_ && socket_->bytesAvailable() > 0) {
        const qint64 got = socket_->read(piece, sizeof piece);
        if (got <= 0)
            return;
        switch (reader_.append(std::string_view(piece, std::size_t(got)))) {
        case HTTPResponseReader::State::incomplete:
            break;
        case HTTPResponseReader::State::complete:
            answer();
            return;
        case HTTPResponseReader::State::tooLarge:
            end({ .end = BoundedReply::End::tooLarge });
            return;
        case HTTPResponseReader::State::invalid:
            failInvalid("The bank server's answer is not valid HTTP: " + reader_.failure());
            return;
        }
    }
}

void BankExchange::answer()
{
    const std::string coding = reader_.header("Content-Encoding").value_or("");
    DecodedContent content = decodeHTTPContent(reader_.body(), coding, std::size_t(maxBankAnswerBytes));
    switch (content.end) {
    case DecodedContent::End::decoded:
        end({ .end = BoundedReply::End::answered,
            .status = reader_.status(),
            .body = QByteArray::fromStdString(content.body) });
        return;
    case DecodedContent::End::tooLarge:
        end({ .end = BoundedReply::End::tooLarge });
        return;
    case DecodedContent::End::invalid:
        failInvalid("The bank server's answer is not the " + coding + " it claims");
        return;
    }
}

void BankExchange::closed()
{
    read();
    if (result_)
        return;
    // An answer that runs to the end of the stream is complete only now.
    if (reader_.finish() == HTTPResponseReader::State::complete) {
        answer();
        return;
    }
    fail(transportFailureText(QAbstractSocket::RemoteHostClosedError),
        "Connection closed before the answer was complete");
}

void BankExchange::socketFailed()
{
    // The bank closing the connection ends a body that runs to the end: `disconnected` follows.
    if (result_ || socket_->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    const QString detail = tlsFailure_.isEmpty() ? socket_->errorString() : tlsFailure_;
    fail(transportFailureText(tlsFailure_.isEmpty() ? socket_->error() : QAbstractSocket::SslHandshakeFailedError),
        detail.toStdString());
}

void BankExchange::fail(std::string shown, const std::string& detail)
{
    // The user reads the agent's own words; the transport's text, with hosts and codes, is for the
    // debug log.
    Log::debug("🌐", "Bank exchange failed:", detail);
    end({ .end = BoundedReply::End::failed, .error = std::move(shown) });
}

void BankExchange::failInvalid(const std::string& detail)
{
    fail("The bank's server answered with data that is not valid.", detail);
}

void BankExchange::end(BoundedReply reply)
{
    if (result_)
        return;
    result_ = std::move(reply);
    idle_.stop();
    deadline_.stop();
    // Nothing more is read: the connection goes at once, whatever the bank still sends.
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
    QTimer::singleShot(0, [exchange = QPointer<BankExchange>(this)] {
        if (exchange)
            exchange->deliver();
    });
}

void BankExchange::deliver()
{
    const Done done = std::move(done_);
    done_ = nullptr;
    BoundedReply reply = std::move(*result_);
    // Gone before `done` runs: whatever it does next (its parent deleted, a new exchange) finds
    // nothing of this one.
    delete this;
    done(std::move(reply));
}

} // namespace orvo

#include "moc_BankExchange.cpp"
