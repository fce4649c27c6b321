// Test-side chunks for the WebSocket server: a raw socket client driven from the test's event
// loop, client frames, and the endpoint-log records of a session folder.
#pragma once

#include "platform/EndpointLogReader.h"
#include "support/EventLoop.h"
#include "support/TestTime.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

// Runs the event loop until `done` holds or `ms` pass (the WebSocket tests' name for waitUntil).
inline bool pumpUntil(const std::function<bool()>& done, int ms = 5000)
{
    return waitUntil(done, ms);
}

// A client frame, masked as clients send them.
inline std::string clientFrame(std::uint8_t opcode, const std::string& payload, bool fin = true)
{
    static constexpr std::uint8_t mask[4] = { 0x11, 0x22, 0x33, 0x44 };
    std::string bytes(1, char((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        bytes += char(0x80 | n);
    } else if (n <= 0xFFFF) {
        bytes += char(0x80 | 126);
        bytes += char(n >> 8);
        bytes += char(n & 0xFF);
    } else {
        bytes += char(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            bytes += char((std::uint64_t(n) >> (8 * i)) & 0xFF);
    }
    bytes.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
        bytes += char(std::uint8_t(payload[i]) ^ mask[i % 4]);
    return bytes;
}

inline std::string upgradeRequest(const std::string& extraHeaders = {}, const std::string& host = "127.0.0.1")
{
    return "GET / HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n"
        + extraHeaders + "\r\n";
}

inline const std::string acceptAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                        "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A server frame read off the wire.
struct ServerFrame {
    std::uint8_t first = 0; // FIN, RSV and opcode
    std::uint8_t lengthByte = 0; // the second byte as sent
    std::string payload;
    std::size_t headerSize = 0;
};

// A plain TCP client on the test's own thread: every wait runs the event loop, so a server in the
// same thread keeps working.
class RawClient
{
public:
    explicit RawClient(quint16 port, const QHostAddress& host = QHostAddress::LocalHost)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll().toStdString(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { ended = true; });
        socket.connectToHost(host, port);
        // A refused connection goes back to unconnected without a disconnected() signal.
        pumpUntil([this] {
            return socket.state() == QAbstractSocket::ConnectedState
                || socket.state() == QAbstractSocket::UnconnectedState;
        });
    }

    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    // "127.0.0.1:<local port>", as the server names this client.
    std::string description() const
    {
        const QString host = socket.localAddress().protocol() == QAbstractSocket::IPv6Protocol
            ? '[' + socket.localAddress().toString() + ']'
            : socket.localAddress().toString();
        return (host + ':' + QString::number(socket.localPort())).toStdString();
    }

    void send(const std::string& bytes)
    {
        socket.write(bytes.data(), qint64(bytes.size()));
        socket.flush();
    }
    // Each chunk goes out on its own, with the event loop run in between.
    void sendInChunks(const std::string& bytes, std::size_t chunk, int pauseMs = 5)
    {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            send(bytes.substr(at, chunk));
            pumpFor(pauseMs);
        }
    }

    bool waitForBytes(std::size_t count, int ms = 5000)
    {
        return pumpUntil([&] { return received.size() >= count; }, ms);
    }
    bool waitForEnd(int ms = 5000)
    {
        return pumpUntil([&] { return ended; }, ms);
    }
    // Completes the opening handshake; false when the answer is not the 101.
    bool handshake(const std::string& extraHeaders = {})
    {
        send(upgradeRequest(extraHeaders));
        if (!waitForBytes(acceptAnswer.size()))
            return false;
        const bool accepted = received.substr(0, acceptAnswer.size()) == acceptAnswer;
        received.erase(0, acceptAnswer.size());
        return accepted;
    }

    // The next whole server frame, taken off the received bytes.
    std::optional<ServerFrame> nextFrame(int ms = 5000)
    {
        std::optional<ServerFrame> frame;
        pumpUntil([&] { return (frame = takeFrame()).has_value(); }, ms);
        return frame;
    }
    // A native request as one text frame; answers the reply's payload.
    std::optional<std::string> request(const std::string& json)
    {
        send(clientFrame(0x1, json));
        auto frame = nextFrame();
        return frame ? std::optional(frame->payload) : std::nullopt;
    }

    void close()
    {
        socket.disconnectFromHost();
        pumpUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }

    QTcpSocket socket;
    std::string received;
    bool ended = false;

private:
    std::optional<ServerFrame> takeFrame()
    {
        if (received.size() < 2)
            return std::nullopt;
        const auto* b = reinterpret_cast<const std::uint8_t*>(received.data());
        std::uint64_t length = b[1] & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            if (received.size() < 4)
                return std::nullopt;
            length = (std::uint64_t(b[2]) << 8) | b[3];
            header = 4;
        } else if (length == 127) {
            if (received.size() < 10)
                return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | b[i];
            header = 10;
        }
        if (received.size() < header + length)
            return std::nullopt;
        ServerFrame frame { b[0], b[1], received.substr(header, std::size_t(length)), header };
        received.erase(0, header + std::size_t(length));
        return frame;
    }
};

// One endpoint-log entry, split into its lines.
struct LogRecord {
    std::string channel;
    std::string method; // OPEN, REJECT, NATIVE, ORVO, CLOSE
    std::string path;
    std::string client;
    std::string origin;
    std::optional<std::string> request;
    std::string response;
};

// The WebSocket records of a session folder, channel by channel: paths with "sign", "pin" or
// "auth" (/sign, /ping) have channels of their own, and entries carry the time they were written,
// so only the order within one channel tells what happened first.
inline std::vector<LogRecord> webSocketRecords(const std::filesystem::path& sessionDir, const LogCrypto::Key32& key)
{
    std::vector<LogRecord> records;
    for (const char* channel : { "ws", "sign", "auth" }) {
        for (const std::string& entry : readChannel(sessionDir, channel, key)) {
            const auto summary = entry.find("  WS ");
            if (summary == std::string::npos)
                continue;
            LogRecord record;
            record.channel = channel;
            const auto lineEnd = entry.find('\n', summary);
            const std::string head = entry.substr(summary + 5, lineEnd - summary - 5);
            record.method = head.substr(0, head.find(' '));
            record.path = head.substr(head.find(' ') + 1);
            std::size_t at = lineEnd + 1;
            while (at < entry.size()) {
                const auto end = entry.find('\n', at);
                const std::string line = entry.substr(at, end - at);
                at = end == std::string::npos ? entry.size() : end + 1;
                if (line.starts_with("    req   ")) {
                    record.request = line.substr(10);
                } else if (line.starts_with("    resp  ")) {
                    record.response = line.substr(10);
                } else if (line.starts_with("    client ") || line.starts_with("    origin=")) {
                    for (std::string rest = line.substr(4); !rest.empty();) {
                        const auto gap = rest.find("   ");
                        const std::string part = rest.substr(0, gap);
                        if (part.starts_with("client "))
                            record.client = part.substr(7);
                        else if (part.starts_with("origin="))
                            record.origin = part.substr(7);
                        rest = gap == std::string::npos ? std::string() : rest.substr(gap + 3);
                    }
                }
            }
            records.push_back(record);
        }
    }
    return records;
}

inline std::vector<LogRecord> recordsOf(const std::vector<LogRecord>& all, const std::string& client)
{
    std::vector<LogRecord> mine;
    for (const auto& record : all) {
        if (record.client == client)
            mine.push_back(record);
    }
    return mine;
}

inline std::vector<std::string> methodsOf(const std::vector<LogRecord>& records)
{
    std::vector<std::string> methods;
    for (const auto& record : records)
        methods.push_back(record.method + " " + record.path);
    return methods;
}

} // namespace orvo::test
