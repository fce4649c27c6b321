/*
 * Serves HTTP/1.1 on loopback with a QTcpServer, one request per connection. Each accepted socket
 * gathers bytes in its own buffer until parseRequest sees the whole header block and a body as
 * long as Content-Length. The request is then recorded and passed to the handler registered for
 * its exact path, or answered 404 when there is none. The reply is written whole and closed, left
 * unsent for a hanging answer, or handed to trickle, which sends pieces on a timer owned by the
 * socket.
 */
#include "StubBank.h"

#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <stdexcept>

namespace orvo::test
{

namespace
{

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        // Any status not listed still gets a phrase, so the status line keeps its three parts.
        return "Status";
    }
}

// Parses one complete request from the buffer; false while more bytes are needed.
bool parseRequest(const QByteArray& buffer, StubRequest& request)
{
    // Without the blank line that ends the headers, the request is incomplete and the caller waits
    // for more bytes.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    // Lines are split on '\n' alone; trimming each name and value removes the '\r' left at their
    // ends.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.front().trimmed().split(' ');
    request.method = first.value(0).toStdString();
    request.path = first.value(1).toStdString();
    request.headers.clear();
    // Lines with no colon, or a colon first, are skipped; a header name repeated keeps its last
    // value.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers[lower(lines[i].left(colon).trimmed().toStdString())]
                = lines[i].mid(colon + 1).trimmed().toStdString();
    }
    // A missing Content-Length counts as 0; a value that is not a number makes std::stoul throw.
    const std::size_t length
        = std::stoul(request.header("content-length").empty() ? "0" : request.header("content-length"));
    // For example, with headerEnd at 100 and 120 bytes buffered, 16 body bytes have arrived, so a
    // length of 20 returns false.
    if (std::size_t(buffer.size() - headerEnd - 4) < length)
        return false;
    // Bytes past the declared length are not part of the body, and the caller then clears the
    // whole buffer.
    request.body = buffer.mid(headerEnd + 4, qsizetype(length)).toStdString();
    return true;
}

// Sends the pieces on the socket's own timer, which goes with the socket when the client leaves.
void trickle(QTcpSocket* socket, const QByteArray& body, StubTrickle plan)
{
    // A chunk is the size in hex, then the body: a 26-byte body is sent as "1a\r\n", the body,
    // then "\r\n".
    const QByteArray piece = plan.chunked ? QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n" : body;
    auto* timer = new QTimer(socket);
    timer->setInterval(plan.every);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, piece, plan, left = plan.pieces]() mutable {
        // A piece more only once the last has gone: the stub holds little whatever the client does.
        if (socket->bytesToWrite() > 0)
            return;
        // left counts down after the test: with pieces = 2, the first two ticks write and the
        // third stops the timer.
        if (left-- == 0) {
            timer->stop();
            // The closing zero-length chunk is sent only when the connection will close; a hanging
            // answer never finishes its chunked body.
            if (plan.chunked && !plan.thenHang)
                socket->write("0\r\n\r\n");
            if (!plan.thenHang)
                socket->disconnectFromHost();
            return;
        }
        socket->write(piece);
    });
    timer->start();
}

} // namespace

std::string StubRequest::header(const std::string& name) const
{
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string {} : it->second;
}

std::map<std::string, std::string> StubRequest::formFields() const
{
    std::map<std::string, std::string> fields;
    for (const QByteArray& pair : QByteArray::fromStdString(body).split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const std::string name = QByteArray::fromPercentEncoding(pair.left(eq)).toStdString();
        const std::string value = QByteArray::fromPercentEncoding(pair.mid(eq + 1)).toStdString();
        EXPECT_TRUE(fields.emplace(name, value).second) << "field sent twice: " << name;
    }
    return fields;
}

StubBank::StubBank()
{
    // Port 0 lets the system choose a free port, which url() reads back from the server.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the stub bank cannot listen");
    connect(&server_, &QTcpServer::newConnection, this, &StubBank::accept);
}

StubBank::~StubBank() = default;

std::string StubBank::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
}

void StubBank::on(const std::string& path, Handler handler)
{
    handlers_[path] = std::move(handler);
}

void StubBank::accept()
{
    // Drains every connection queued since the signal, not just one.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            StubRequest request;
            if (!parseRequest(*buffer, request))
                return;
            buffer->clear();
            // Recorded before the handler runs, so requests whose answers hang or fail still show
            // in requests().
            requests_.push_back(request);
            const auto handler = handlers_.find(request.path);
            // The match is on the request target as sent, so "/x?a=1" does not reach a handler for
            // "/x".
            const StubAnswer answer = handler == handlers_.end() ? StubAnswer { 404, "no such method", "text/plain" }
                                                                 : handler->second(request);
            if (answer.hang)
                return;
            std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status)
                + "\r\nContent-Type: " + answer.contentType;
            for (const auto& [name, value] : answer.headers)
                head += "\r\n" + name + ": " + value;
            if (answer.trickle) {
                if (answer.trickle->chunked)
                    head += "\r\nTransfer-Encoding: chunked";
                // No Content-Length here: the client finds the end from the last chunk or from the
                // close.
                socket->write(QByteArray::fromStdString(head + "\r\nConnection: close\r\n\r\n"));
                trickle(socket, QByteArray::fromStdString(answer.body), *answer.trickle);
                return;
            }
            head += "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
            socket->write(QByteArray::fromStdString(head + answer.body));
            // disconnectFromHost closes only after the pending bytes have been written.
            socket->disconnectFromHost();
        });
    }
}

} // namespace orvo::test
