/*
 * Serves loopback HTTP for tests: each POST is recorded in received as its path and parsed JSON
 * body, then answered by the route for its path, or by 404 if no route is set. Each connection
 * gets its own buffer. serve answers once the headers and the Content-Length body have arrived,
 * and then closes the connection. The constructor also makes a self-signed CA with openssl in
 * folder_; issue uses it to sign a Base64 DER request and returns the certificate as Base64, so
 * the stub can stand in for the bank.
 */
#include "BankServerStub.h"

#include "core/Conversions.h"
#include "support/OpenSSLTool.h"

#include <QTcpSocket>
#include <memory>

namespace orvo::test
{

BankServerStub::BankServerStub()
{
    // Port 0 lets the system pick a port; address() reads it back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            // Each connection's buffer is shared with its readyRead handler and lives as long as
            // that handler, so bytes from several reads can add up to one request.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] { serve(socket, *buffer); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
                   "/CN=Stub Bank CA", "-days", "30" },
        folder_.path());
}

BankServerStub::~BankServerStub() = default;

std::string BankServerStub::address() const
{
    return "http://127.0.0.1:" + std::to_string(server_.serverPort());
}

std::string BankServerStub::issue(const std::string& csrBase64)
{
    // An undecodable string writes an empty request for openssl.
    folder_.write("request.der", base64Data(csrBase64).value_or(Bytes {}));
    runOpenSSL({ "x509", "-req", "-inform", "DER", "-in", "request.der", "-CA", "ca.pem", "-CAkey", "ca.key", "-days",
                   "30", "-set_serial", std::to_string(++serial_), "-outform", "DER", "-out", "issued.der" },
        folder_.path());
    return base64String(folder_.read("issued.der"));
}

void BankServerStub::serve(QTcpSocket* socket, QByteArray& buffer)
{
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    // The headers are not complete yet; the next readyRead calls serve again with more bytes in
    // the buffer.
    if (headEnd < 0)
        return;
    const QByteArray head = buffer.left(headEnd);
    qsizetype length = 0;
    for (const QByteArray& line : head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    // For example, headers ending at 100 with Content-Length 20 need 124 bytes in the buffer
    // before the request is served.
    if (buffer.size() < headEnd + 4 + length)
        return;
    const QByteArray body = buffer.mid(headEnd + 4, length);
    // The second word of a request line such as "POST /check_user HTTP/1.1".
    const std::string path = head.split(' ').value(1).toStdString();
    // The non-throwing parse records a body that is not JSON as a discarded value instead of
    // stopping the stub.
    const auto json = nlohmann::json::parse(body.toStdString(), nullptr, false);
    received.emplace_back(path, json);
    Reply reply { 404, R"({"status":"error"})" };
    if (const auto route = routes_.find(path); route != routes_.end())
        reply = route->second(json);
    const std::string answer = "HTTP/1.1 " + std::to_string(reply.status)
        + " Stub\r\nContent-Type: application/json\r\n" + "Content-Length: " + std::to_string(reply.body.size())
        + "\r\nConnection: close\r\n\r\n" + reply.body;
    socket->write(answer.data(), qint64(answer.size()));
    // One answer per connection, as the Connection: close header says.
    socket->disconnectFromHost();
}

} // namespace orvo::test
